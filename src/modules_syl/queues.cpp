// Output and error queues, reduction shapes.
//
// A candidate's output (forward pass) and the neuron's error (backward pass)
// arrive at different times; both wait in per-device queues on the value
// tracker until the loss step pairs them first in, first out.
#include <string>

#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

const char* const kMemoryLeakReport =
    "%s called backward but didn't clear the previous error.\n"
    "This can cause a memory leak.\n"
    "If it is, make sure you are calling optimizer.step() and zero_grad() each iteration.\n"
    "You may need to reduce the total batches in gradient accumulation if this is intentional.\n";

py::str named(const char* fmt, py::handle name) { return percent(fmt, py::make_tuple(name)); }

py::object cached_tuples(py::handle values) {
  py::object full_mult = values.attr("full_mult_cache"_name)[py::int_(0)].attr("item"_name)();
  if (!(full_mult > py::int_(0))) return py::none();
  py::list math_tuple;
  for (py::handle dim : values.attr("math_tuple_cache"_name).attr("tolist"_name)()) {
    check_signals();
    // Negative entries only pad the cache to its fixed length.
    if (!(dim < py::int_(0))) math_tuple.append(dim);
  }
  py::object view_tuple = values.attr("view_tuple_cache"_name).attr("tolist"_name)();
  py::tuple tuples = py::make_tuple(math_tuple, view_tuple, full_mult);
  py::setattr(values, "_tuples_py_cache", tuples);
  return tuples;
}

// The tracker's marks of retained dimensions (`this_output_dimensions`),
// read once, when the first dimension needs them. The host keeps them in a
// small 1-D tensor: its entries are then compared as plain numbers, which
// equal 1 exactly when the tensor's elements do, instead of one tensor
// index, comparison and truth test per dimension. Any other sequence, and an
// index past the end, is read entry by entry, with the sequence's own errors.
class RetainedMarks {
 public:
  RetainedMarks(py::handle torch, py::handle values) : torch_(torch), values_(values) {}

  bool retained(std::size_t i) {
    if (!marks_) read();
    py::int_ dim(i);
    if (!numbers_.is_none() && i < py::len(numbers_)) {
      return py::object(numbers_[dim]).equal(py::int_(1));
    }
    return py::object(marks_[dim]).equal(py::int_(1));
  }

 private:
  void read() {
    marks_ = values_.attr("this_output_dimensions"_name);
    numbers_ = py::none();
    if (is_exactly(marks_, torch_.attr("Tensor"_name)) &&
        marks_.attr("layout"_name).is(torch_.attr("strided"_name)) &&
        py::object(marks_.attr("device"_name).attr("type"_name)).equal(py::str("cpu")) &&
        !truth(marks_.attr("is_quantized"_name)) && marks_.attr("dim"_name)().equal(py::int_(1))) {
      numbers_ = marks_.attr("tolist"_name)();
    }
  }

  py::handle torch_;
  py::handle values_;
  py::object marks_;
  py::object numbers_;
};

py::object computed_tuples(py::handle torch, py::handle val, py::handle values) {
  py::list math_tuple, view_tuple;
  py::object full_mult = py::int_(1);
  py::object shape = val.attr("shape"_name);
  // A plain tensor's sizes are the entries of its shape; anything else is
  // asked for each size.
  const bool plain = is_exactly(val, torch.attr("Tensor"_name));
  RetainedMarks marks(torch, values);
  const std::size_t dims = py::len(shape);
  for (std::size_t i = 0; i < dims; ++i) {
    check_signals();
    py::int_ dim(i);
    py::object size = plain ? py::object(shape[dim]) : val.attr("size"_name)(dim);
    if (dim.equal(values.attr("this_node_index"_name))) {
      view_tuple.append(-1);
    } else if (marks.retained(i)) {
      view_tuple.append(size);
    } else {
      full_mult = full_mult * size;
      math_tuple.append(dim);
      view_tuple.append(1);
    }
  }
  return py::make_tuple(math_tuple, view_tuple, full_mult);
}

// The record of what zero_grad cleared holds one character per dropped
// entry: this mark for a neuron error, the other for a candidate output.
const char* const kErrorMark = "1";
const char* const kOutputMark = "2";

// Empties `queue` and returns a run of `count` copies of `mark` for the
// record. The run is a Python string: `count` is the queue's own len(), and
// a length that no string can take must fail as the interpreter words it.
py::object clear(py::handle queue, std::size_t count, const char* mark) {
  queue.attr("clear"_name)();
  return py::str(mark) * py::int_(count);
}

struct Trimmed {
  py::object cleared;     // the record of what was dropped
  bool retained = false;  // whether the newest output stayed queued
};

// The trim rule of zero_grad for one error list and one output list.
Trimmed trim(py::handle errors, py::handle outputs) {
  Trimmed trimmed{py::str(""), false};
  if (py::len(errors) == 0) return trimmed;
  if (py::len(errors) >= py::len(outputs)) {
    // Equal counts pair up and are done with. More errors than outputs come
    // from backward passes whose forward pass queued nothing (eval mode):
    // such an error can never meet its own output, and kept it would pair
    // with the output of a later batch.
    const std::size_t errors_count = py::len(errors);
    const std::size_t outputs_count = py::len(outputs);
    trimmed.cleared = trimmed.cleared + clear(errors, errors_count, kErrorMark);
    trimmed.cleared = trimmed.cleared + clear(outputs, outputs_count, kOutputMark);
  }
  // Tested afresh rather than as the other branch: after the clearing above
  // both lists are empty, so this holds only where that branch did not run.
  if (py::len(errors) < py::len(outputs)) {
    // More outputs than errors: the newest output belongs to a batch whose
    // backward pass has not come yet, so it stays.
    const std::size_t outputs_count = py::len(outputs);
    trimmed.cleared = trimmed.cleared + clear(errors, py::len(errors), kErrorMark);
    py::object newest = outputs[py::int_(-1)];
    trimmed.cleared = trimmed.cleared + clear(outputs, outputs_count - 1, kOutputMark);
    outputs.attr("append"_name)(newest);
    trimmed.retained = true;
  }
  return trimmed;
}

// Only tracker 0 at its recorded device is drained by the loss step; the
// other candidates' trackers and other devices would otherwise keep one
// autograd graph per batch alive for ever. They get the same rule, silently.
void trim_other_queues(py::handle trackers, py::handle first, py::handle first_device) {
  for (py::handle values : trackers) {
    py::object errors_by_device = values.attr("current_parent_d"_name);
    py::object outputs_by_device = values.attr("dendrite_outs"_name);
    const std::size_t devices = py::len(errors_by_device);
    for (std::size_t d = 0; d < devices; ++d) {
      check_signals();
      py::int_ index(d);
      if (values.is(first) && index.equal(first_device)) continue;
      py::object errors = errors_by_device[index];
      if (py::len(errors) == 0) continue;
      trim(errors, outputs_by_device[index]);
    }
  }
}

}  // namespace

py::object queue_at(py::handle values, const char* queue) {
  return values.attr(interned(queue))[values.attr("device"_name)];
}

py::object device_index(py::handle device) {
  if (py::object(device.attr("type"_name)).equal(py::str("cpu"))) return py::int_(0);
  return device.attr("index"_name);
}

py::object get_tuples_and_mult(const Call& c) {
  auto [val, values] = c.take<2>();
  if (c.mod.flag("fixed_input_sizes") && has_attr(values, "full_mult_cache")) {
    if (has_attr(values, "_tuples_py_cache")) return values.attr("_tuples_py_cache"_name);
    py::object tuples = cached_tuples(values);
    if (!tuples.is_none()) return tuples;
  }
  return computed_tuples(c.mod.torch(), val, values);
}

py::object filter_backward_sy(const Call& c) {
  auto [val, values] = c.take<2>();
  {
    NoGrad no_grad(c.mod.torch());
    // Called for its effect alone: on the cached path it fills tracker 0's
    // plain copy of the shapes, and shape data that do not fit fail here.
    c.mod.call("get_tuples_and_mult", val, values[py::int_(0)]);
    if (is_p_mode(host_mode(c.mod))) {
      for (py::handle i : builtin("range")(c.mod.setting("global_candidates"))) {
        check_signals();
        py::object d = device_index(val.attr("device"_name));
        py::object tracker = values[i];
        if (c.mod.flag("debugging_memory_leak") &&
            py::len(tracker.attr("current_parent_d"_name)[d]) != 0) {
          sylvane::print(named(kMemoryLeakReport, tracker.attr("layer_name"_name)));
          sylvane::print(
              stacked_report(py::len(tracker.attr("dendrite_outs"_name)[py::int_(0)]),
                             py::len(tracker.attr("current_parent_d"_name)[py::int_(0)])));
        }
        if (c.mod.flag("dendrite_learn_mode")) {
          if (c.mod.flag("extra_verbose")) {
            sylvane::print(
                named("%s appending parent d and setting device", tracker.attr("layer_name"_name)));
          }
          // Detached but not copied: the copy is made only when the pair is used.
          tracker.attr("current_parent_d"_name)[d].attr("append"_name)(val.attr("detach"_name)());
          py::setattr(tracker, "device", d);
        }
      }
    }
  }
  if (c.mod.flag("extra_verbose")) {
    sylvane::print(named("%s completing backward", values[py::int_(0)].attr("layer_name"_name)));
  }
  return py::none();
}

py::object apply_sy_zero(const Call& c) {
  py::handle self = c[0];
  py::object trackers = self.attr("dendrite_values"_name);
  py::object values = trackers[py::int_(0)];
  // Read once per batch for every wrapped layer, mostly to find that no
  // error was queued yet: that answer must cost no exception.
  if (attr_or_none_cheaply(values, "device"_name).is_none()) return py::none();
  if (c.mod.flag("extra_verbose")) sylvane::print("clearing out values in zero_grad");

  py::object errors = queue_at(values, "current_parent_d");
  py::object outputs = queue_at(values, "dendrite_outs");
  Trimmed trimmed = trim(errors, outputs);
  if (trimmed.retained && c.mod.flag("verbose")) {
    sylvane::print(named("%s retaining::dendrite_outs", values.attr("layer_name"_name)));
  }
  if (c.mod.flag("verbose")) {
    sylvane::print(
        py::str("{} cleared:: {}").format(values.attr("layer_name"_name), trimmed.cleared));
    const std::size_t outputs_left = py::len(queue_at(values, "dendrite_outs"));
    const std::size_t errors_left = py::len(queue_at(values, "current_parent_d"));
    sylvane::print(py::str("dendrite_outs and current_parent_d lenghts are now: {}/{}")
                       .format(outputs_left, errors_left));
  }

  trim_other_queues(trackers, values, values.attr("device"_name));
  return py::none();
}

py::object check_dendrite_outs(const Call& c) {
  auto [values, index] = c.take<2>();
  if (py::len(values.attr("dendrite_outs"_name)[index]) == 0) {
    // A consistency report: the run goes on.
    sylvane::print(
        named("Dendrite does not have output Value for layer %s", values.attr("layer_name"_name)));
    sylvane::print(
        "This can be caused by your model being in eval mode when you call loss.backwards()");
  }
  return py::none();
}

}  // namespace sylvane::modules_syl
