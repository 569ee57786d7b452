// Candidate forward pass: every candidate runs beside the wrapped layer on
// the layer's own inputs, and its output waits in a queue for the neuron
// error of the same batch.
#include <array>
#include <string>
#include <tuple>
#include <utility>

#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

// What a failing candidate processor prints after its traceback; %s is the
// dendrite module's name.
using FailureLines = std::array<const char*, 4>;

const FailureLines kPreDFailure = {
    "Your candidate pre_d processor for %s caused this error",
    "You must check how this is defined and ensure that it is properly",
    "accepting inputs to the ONDModule and returning what will then be",
    "the input to the dendrite module"};

const FailureLines kPostDFailure = {
    "Your post_d processor for %s caused this error",
    "You must check how this is defined and ensure that it is properly",
    "accepting outputs from the dendrite module and returning the",
    "single tensor to be combined with the neurons output tensor"};

// A processor step that fails ends the run: the user's processor does not fit
// the layer, and training on would only hide it. A failure must not look like
// success, hence status 1.
template <typename Step>
void guarded_processor(const Call& c, const FailureLines& lines, py::handle dendrite_module,
                       Step step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    c.mod.global("traceback")
        .attr("print_exception"_name)(e.type(), e.value(), traceback_of(e), "limit"_a = py::none(),
                                      "chain"_a = true);
    sylvane::print(percent(lines[0], py::make_tuple(dendrite_module.attr("name"_name))));
    for (std::size_t k = 1; k < lines.size(); ++k) sylvane::print(lines[k]);
    exit_with(1);
  }
}

void print_memory_leak_advice(py::handle dendrite_module) {
  // The counts always come from candidate 0 at device index 0. Held: the
  // container may hand out a new tracker at every read.
  py::object first = dendrite_module.attr("dendrite_values"_name)[py::int_(0)];
  std::size_t outputs = py::len(first.attr("dendrite_outs"_name)[py::int_(0)]);
  std::size_t errors = py::len(first.attr("current_parent_d"_name)[py::int_(0)]);
  sylvane::print(percent("%s is in backwards graph multiple times.",
                         py::make_tuple(dendrite_module.attr("name"_name))));
  sylvane::print("This will cause a memory leak unless it is a recurrent layer.");
  sylvane::print(stacked_report(outputs, errors));
  sylvane::print(
      "If this is coming up before a memory leak that happens anywhere other than the first "
      "batch of an epoch you NEED to debug this.");
  sylvane::print("Check the Memory Leak section of the debugging MD file.");
  sylvane::print(
      "If this is just being printed but there is not a memory leak you can set "
      "GON.oc.set_debugging_memory_leak(False)");
  sylvane::print(
      "If you don't have any recurrent layers you can also clear this by in a more memory "
      "efficient way by setting GON.oc.set_no_backward_workaround(True)");
  sylvane::print(
      "If you set GON.oc.set_no_backward_workaround(True) and it causes a IndexError: list "
      "index out of range error, that means you do have a recurrent layer");
  sylvane::print(
      "If this comes up just once or twice and not every single batch you are likely using\n"
      "a library or method that sometime does forwards and backwards without "
      "optimizer.step()\n"
      "In this cases we now handle this properly and you can just set "
      "GON.oc.set_debugging_memory_leak(False)");
}

// An output that still waits for its neuron error means the layer ran
// forward twice before one backward pass.
void check_memory_leak(const Call& c, py::handle dendrite_module, py::handle values,
                       py::handle device_index) {
  if (!c.mod.flag("debugging_memory_leak")) return;
  py::object pending = values.attr("dendrite_outs"_name)[device_index];
  if (py::len(pending) == 0) return;
  if (c.mod.flag("no_backward_workaround")) {
    if (c.mod.flag("verbose")) {
      sylvane::print(percent("%s clearing values in workaround",
                             py::make_tuple(values.attr("layer_name"_name))));
    }
    del_item(pending, py::int_(-1));
  } else {
    print_memory_leak_advice(dendrite_module);
  }
}

// Scans every result (no early stop) and reports once.
void check_results_for_nan(const Call& c, py::handle dendrite_module,
                           std::initializer_list<py::dict> results) {
  py::object torch = c.mod.torch();
  bool failed = false;
  for (const py::dict& result : results) {
    for (auto item : result) {
      if (has_nan_or_inf(torch, item.second)) failed = true;
    }
  }
  if (!failed) return;
  sylvane::print(percent("Got a NaN or inf in candidate outputs in layer %s",
                         py::make_tuple(dendrite_module.attr("name"_name))));
  sylvane::print(
      "Try using GON.oc.set_candidate_grad_clipping(1.0) to prevent large candidate gradients");
}

// killer_recursive(value, candidate_graph_mode), looked up now: the
// processed value and the device of the last tensor in it.
std::pair<py::object, py::object> cut_gradients(const Call& c, py::handle value) {
  std::vector<py::object> result =
      unpack(c.mod.call("killer_recursive", value, c.mod.setting("candidate_graph_mode")), 2);
  return {result[0], result[1]};
}

// The candidate's activated output waits, graph and all, for the neuron
// error of the same batch.
void queue_candidate_output(const Call& c, py::handle dendrite_module, py::handle i,
                            py::handle nonlinear, py::handle device) {
  if (device.is_none()) {
    // Formed in Python: a name that UTF-8 cannot hold must not turn this
    // error into a cast error.
    raise(PyExc_ValueError,
          py::str("forward_candidates: the inputs of dendrite module {!r} hold no tensor, "
                  "so there is no device whose queue could take the candidate outputs")
              .format(dendrite_module.attr("name"_name)));
  }
  py::object index = device_index(device);
  py::object values = dendrite_module.attr("dendrite_values"_name)[i];
  check_memory_leak(c, dendrite_module, values, index);
  if (!c.mod.flag("dendrite_learn_mode")) return;
  if (c.mod.flag("extra_verbose")) {
    sylvane::print(
        percent("%s appending dendrite_outs", py::make_tuple(values.attr("layer_name"_name))));
  }
  values.attr("dendrite_outs"_name)[index].attr("append"_name)(nonlinear);
  if (c.mod.flag("extra_verbose") || c.mod.flag("verbose")) {
    // A consistency report: the run goes on.
    if (has_nan(c.mod.torch(), nonlinear)) sylvane::print("got candidate out nan");
  }
}

// What `module.to(device)` runs on besides the module itself: torch's
// parameter and tensor classes, found now.
struct MoveRules {
  py::object parameter, tensor;
};

bool is_torch_module_method(py::handle fn, const char* qualname) {
  return defined_by(fn, "torch.nn.modules.module", qualname);
}

// Whether every tensor of `module` and of the modules under it already lies
// on `device`, in a form whose move is the tensor itself: a plain parameter
// (with no gradient, or a plain one on the device too) or a plain buffer, in
// modules whose `_apply` (and, for the module moved, `to`) are torch's own,
// on the class and not shadowed on the instance.
bool wholly_on(const MoveRules& rules, py::handle module, py::handle device, bool moved) {
  RecursionGuard guard(" while checking where a candidate module lies");
  check_signals();
  py::object cls = py::type::of(module);
  if (!is_torch_module_method(attr_or_none(cls, "_apply"), "Module._apply")) return false;
  if (moved && !is_torch_module_method(attr_or_none(cls, "to"), "Module.to")) return false;
  py::object own = attr_or_none(module, "__dict__");
  if (!is_exact_dict(own)) return false;
  py::dict dict = py::reinterpret_borrow<py::dict>(own);
  if (dict.contains("_apply"_name) || (moved && dict.contains("to"_name))) return false;
  // A registry that is missing, or not a plain dict, leaves the move to
  // nn.Module, which meets it (and fails on it) in its own way.
  auto registry = [&](py::handle name) -> py::object {
    if (!dict.contains(name)) return py::object();
    py::object found = dict[name];
    return is_exact_dict(found) ? found : py::object();
  };
  auto lies_on_device = [&](py::handle tensor, py::handle tensor_cls) {
    return is_exactly(tensor, tensor_cls) && py::object(tensor.attr("device"_name)).equal(device);
  };
  py::object parameters = registry("_parameters"_name);
  py::object buffers = registry("_buffers"_name);
  py::object children = registry("_modules"_name);
  if (!parameters || !buffers || !children) return false;
  for (py::handle parameter : py::reinterpret_borrow<py::dict>(parameters).attr("values"_name)()) {
    check_signals();
    if (parameter.is_none()) continue;
    if (!lies_on_device(parameter, rules.parameter)) return false;
    py::object grad = parameter.attr("grad"_name);
    if (!grad.is_none() && !lies_on_device(grad, rules.tensor)) return false;
  }
  for (py::handle buffer : py::reinterpret_borrow<py::dict>(buffers).attr("values"_name)()) {
    check_signals();
    if (!buffer.is_none() && !lies_on_device(buffer, rules.tensor)) return false;
  }
  for (py::handle child : py::reinterpret_borrow<py::dict>(children).attr("values"_name)()) {
    if (!child.is_none() && !wholly_on(rules, child, device, false)) return false;
  }
  return true;
}

// Whether a tensor of class `cls` moves by torch's own `Tensor.to` (whose
// class cannot be patched), which hands back a tensor already on the device.
bool moves_as_torch_tensor(py::handle torch, py::handle cls) {
  return attr_or_none(cls, "to").is(torch.attr("_C"_name).attr("TensorBase"_name).attr("to"_name));
}

// `candidate.to(device)`. A move of a module that already lies wholly on the
// device hands back the module itself and changes nothing (each tensor's own
// move is the tensor, written back into its place), yet walks the module in
// Python at every batch; such a module is handed back directly, but only
// where the move that would run is torch's own: torch's `Module.to` and
// `Module._apply` over tensors that torch's `Tensor.to` moves. Whatever else
// could make the move do more still moves: a `to` or `_apply` overridden,
// shadowed on an instance or patched onto nn.Module (as device-placement
// tools do), torch's switches that make a move replace or swap parameters,
// an active torch function mode (which would see each tensor's move), tensor
// subclasses, tensors elsewhere, and a module that contains itself (whose
// move raises its own error).
py::object moved_to(py::handle torch, py::handle candidate, py::handle device) {
  MoveRules rules{torch.attr("nn"_name).attr("Parameter"_name), torch.attr("Tensor"_name)};
  py::object future = torch.attr("__future__"_name);
  bool stays = !truth(future.attr("get_overwrite_module_params_on_conversion"_name)()) &&
               !truth(future.attr("get_swap_module_params_on_conversion"_name)()) &&
               !truth(torch.attr("_C"_name).attr("_is_torch_function_mode_enabled"_name)()) &&
               moves_as_torch_tensor(torch, rules.parameter) &&
               moves_as_torch_tensor(torch, rules.tensor);
  if (stays) {
    try {
      stays = wholly_on(rules, candidate, device, true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RecursionError)) throw;
      stays = false;
    }
  }
  if (stays) return py::reinterpret_borrow<py::object>(candidate);
  return candidate.attr("to"_name)(device);
}

// One candidate's inputs for this pass.
struct CandidateInputs {
  py::object args, kwargs;
  py::object device;  // of the positional arguments, else of the keyword ones
};

// The pass's arguments cut from their graph, and the dendrite outputs too:
// `dendrite_outs` takes their cut form, which later candidates cut again.
CandidateInputs cut_inputs(const Call& c, py::object& dendrite_outs) {
  CandidateInputs inputs;
  py::object keyword_device;
  std::tie(inputs.args, inputs.device) = cut_gradients(c, c.args);
  std::tie(inputs.kwargs, keyword_device) = cut_gradients(c, c.kwargs);
  dendrite_outs = cut_gradients(c, dendrite_outs).first;
  if (inputs.device.is_none()) inputs.device = keyword_device;
  return inputs;
}

// Asked afresh before each processor step, as the layer's processors may
// change under a running pass.
bool has_processors(py::handle dendrite_module) {
  return not_equal(dendrite_module.attr("candidate_processors"_name), py::list());
}

// Candidate `i`'s output before the dendrite inputs: its processor's `pre_d`
// on the inputs, the candidate module on their device, its `post_d`.
py::object candidate_output(const Call& c, py::handle dendrite_module, py::handle i,
                            CandidateInputs& inputs) {
  if (has_processors(dendrite_module)) {
    guarded_processor(c, kPreDFailure, dendrite_module, [&]() {
      py::object processor = dendrite_module.attr("candidate_processors"_name)[i];
      std::vector<py::object> processed =
          unpack(call_star(processor.attr("pre_d"_name), inputs.args, inputs.kwargs), 2);
      inputs.args = processed[0];
      inputs.kwargs = processed[1];
    });
  }
  py::object candidate = dendrite_module.attr("candidate_module"_name)[i];
  py::object out =
      call_star(moved_to(c.mod.torch(), candidate, inputs.device), inputs.args, inputs.kwargs);
  if (!has_processors(dendrite_module)) return out;
  py::object post;
  guarded_processor(c, kPostDFailure, dendrite_module, [&]() {
    py::object processor = dendrite_module.attr("candidate_processors"_name)[i];
    post = processor.attr("post_d"_name)(out);
  });
  return post;
}

}  // namespace

py::object add_dendrite_inputs(const Call& c) {
  auto [dendrite_module, i, candidate_outs, outs, view_tuple, device] = c.take<6>();
  py::object running = py::reinterpret_borrow<py::object>(candidate_outs);
  py::list no_reshaping;
  no_reshaping.append(1);
  for (py::handle in_index : builtin("range")(dendrite_module.attr("num_dendrites"_name))) {
    check_signals();
    py::object weights = dendrite_module.attr("dendrites_to_candidates"_name)[i];
    py::object row =
        weights[py::make_tuple(in_index, py::slice(py::none(), py::none(), py::none()))];
    if (not_equal(view_tuple, no_reshaping)) row = row.attr("view"_name)(view_tuple);
    row = row.attr("to"_name)(device);
    running = running.attr("to"_name)(device) + row * outs[in_index];
  }
  return running;
}

py::object forward_candidates(const Call& c) {
  auto [dendrite_module, view_tuple, dendrite_outs_in] = c.take<3>();
  py::object dendrite_outs = py::reinterpret_borrow<py::object>(dendrite_outs_in);
  py::dict candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed;

  for (py::handle i : builtin("range")(c.mod.setting("global_candidates"))) {
    check_signals();
    if (!is_p_mode(host_mode(c.mod)) || !is_p_mode(dendrite_module.attr("mode"_name))) continue;

    CandidateInputs inputs = cut_inputs(c, dendrite_outs);
    candidate_outs[i] = candidate_output(c, dendrite_module, i, inputs);
    candidate_outs[i] =
        c.mod.call("add_dendrite_inputs", dendrite_module, i, py::object(candidate_outs[i]),
                   dendrite_outs, view_tuple, inputs.device);
    py::object activation = c.mod.setting("ond_forward_function");
    py::object nonlinear = activation(py::object(candidate_outs[i])).attr("to"_name)(inputs.device);
    candidate_nonlinear_outs[i] = nonlinear;

    if (truth(dendrite_module.attr("training"_name))) {
      queue_candidate_output(c, dendrite_module, i, nonlinear, inputs.device);
    }

    candidate_non_zeroed[i] = detached_copy(nonlinear).attr("to"_name)(inputs.device);
  }

  if (c.mod.flag("debugging_backwards_nan")) {
    check_results_for_nan(c, dendrite_module,
                          {candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed});
  }
  return py::make_tuple(candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed);
}

}  // namespace sylvane::modules_syl
