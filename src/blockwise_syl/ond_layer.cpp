// The ONDLayer block: construction and forward pass.
//
// A block holds a neuron module's dendrite layers followed by its main layer.
// Every layer reads the block's own inputs; each layer's output (activated
// unless it is the last) reaches every later layer through a per-neuron skip
// weight.
#include <optional>

#include "blockwise_syl.hpp"

namespace sylvane::blockwise_syl {

namespace {

void register_buffer(py::handle module, const char* name, py::handle tensor) {
  module.attr("register_buffer"_name)(name, tensor);
}

}  // namespace

py::object ond_layer_init(const Call& c) {
  auto [self, layer_array, processor_array, dendrites_to_top, dendrites_to_dendrites, node_index,
        num_cycles, view_tuple] = c.take<8>();
  const Module& mod = c.mod;
  py::object torch = mod.torch();

  mod.global("nn").attr("Module"_name).attr("__init__"_name)(self);
  py::setattr(self, "layer_array", layer_array);
  register_buffer(self, "module_id", mark_tensor(mod, first_mark_text()));
  register_buffer(self, "num_cycles", num_cycles);
  register_buffer(self, "view_tuple", torch.attr("tensor"_name)(view_tuple));

  py::str layer_text = second_mark_text();
  for (py::handle layer : py::iter(layer_array)) {
    check_signals();
    // The layers are the host's own objects: they keep this buffer.
    register_buffer(layer, "module_id", mark_tensor(mod, layer_text));
  }
  py::setattr(self, "processor_array", processor_array);

  GatheredSkipWeights gathered =
      gather_skip_weights(mod, self, dendrites_to_top, dendrites_to_dendrites);
  SkipStatistics stats = collect_statistics(mod, gathered.entries);
  py::object new_skip = rebuild_skip_weights(mod, gathered.entries, stats);

  py::object parameter = mod.global("nn").attr("Parameter"_name);
  py::object skip_weights = parameter(new_skip.attr("detach"_name)());
  // Row 0 holds the weights into layer 0, which has no earlier layer.
  if (py::int_(skip_weights.attr("shape"_name)[py::int_(0)]).cast<long long>() > 1) {
    py::object rest = skip_weights[py::slice(py::int_(1), py::none(), py::none())];
    skip_weights = parameter(rest.attr("detach"_name)().attr("contiguous"_name)());
  }
  // Read once: the block keeps the activation it was built with.
  py::object activation = mod.setting("ond_forward_function");

  // Everything that can fail on the arguments or the host has run: only now
  // does the host's list grow.
  gathered.commit();
  py::setattr(self, "original", gathered.list);
  py::setattr(self, "skip_weights", skip_weights);
  py::setattr(self, "node_index", node_index);
  py::setattr(self, "internal_nonlinearity", activation);
  return py::none();
}

namespace {

// The skip weights as one forward pass reads them. Entry i of the gathered
// list held the weights into layer i and row 0 is gone, so layer `out_index`
// reads row `out_index - 1`, one column per earlier layer. Each weight is
// shaped to lie along the neuron dimension and moved to the device of the
// output it weights.
//
// The parameter is shaped once per pass and each receiving layer selects (and
// moves) its row once, so a weight costs one select rather than two selects,
// a reshape and a move; each weight has a path of its own back to the
// parameter, so its gradient is the sum over the weights' uses, as if each
// were taken on its own. A missing row or column raises the index error of
// that weight. Where the parameter cannot be shaped as a whole (another
// rank, a view that does not fit it) each weight is taken on its own, so
// that torch raises the error it raises for that weight.
class SkipWeightReader {
 public:
  SkipWeightReader(py::object skip_weights, py::object view_shape)
      : skip_weights_(std::move(skip_weights)), view_shape_(std::move(view_shape)) {}

  // Layer `out_index` receives next; `out` is its output.
  void start_layer(std::size_t out_index, py::handle out) {
    out_index_ = out_index;
    out_ = py::reinterpret_borrow<py::object>(out);
    row_ = py::object();
    row_moved_ = false;
    if (!shaped_ready_) shape_once();
    if (shaped_) row_ = shaped_[py::int_(out_index - 1)];
  }

  // The weight from layer `in_index` into the current layer.
  py::object weight(std::size_t in_index) {
    if (!row_) return weight_on_its_own(in_index);
    if (!row_moved_) {
      py::object device = out_.attr("device"_name);
      if (not_equal(device, skip_device_)) row_ = row_.attr("to"_name)(device);
      row_moved_ = true;
    }
    return row_[py::int_(in_index)];
  }

 private:
  void shape_once() {
    shaped_ready_ = true;
    try {
      py::object shape = skip_weights_.attr("shape"_name);
      if (!py::isinstance<py::tuple>(shape) || py::len(shape) != 3) return;
      py::object rows = shape[py::int_(0)];
      py::object columns = shape[py::int_(1)];
      if (!py::isinstance<py::int_>(rows) || !py::isinstance<py::int_>(columns)) return;
      py::object shaped = skip_weights_.attr("reshape"_name)(py::make_tuple(rows, columns) +
                                                             py::tuple(view_shape_));
      skip_device_ = skip_weights_.attr("device"_name);
      shaped_ = shaped;
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
    }
  }

  py::object weight_on_its_own(std::size_t in_index) const {
    py::object one = skip_weights_[py::int_(out_index_ - 1)][py::int_(in_index)];
    return one.attr("reshape"_name)(view_shape_).attr("to"_name)(out_.attr("device"_name));
  }

  py::object skip_weights_;
  py::object view_shape_;
  bool shaped_ready_ = false;
  py::object shaped_;  // (rows, columns, *view), or null: weights on their own
  py::object skip_device_;
  std::size_t out_index_ = 0;
  py::object out_;  // the receiving layer's output, before its first mix
  py::object row_;  // its row of `shaped_`, moved to its device at first use
  bool row_moved_ = false;
};

// None for a tensor that has no storage to show: a sparse tensor, or one that
// torch.func wraps while it transforms a function.
py::object storage_pointer(py::handle tensor) {
  try {
    return tensor.attr("untyped_storage"_name)().attr("data_ptr"_name)();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_NotImplementedError)) throw;
    return py::none();
  }
}

// The tensors the block was called with, positional then keyword, and their
// storages, probed once per pass.
class BlockInputs {
 public:
  BlockInputs(const Call& c, py::object tensor_type)
      : c_(c), tensor_type_(std::move(tensor_type)) {}

  // Whether `out` is, or shares its storage with, one of the block's input
  // tensors: a layer that hands back its input (an identity, a flatten, a
  // detach). A tensor without storage can alias another only by being it.
  bool aliased_by(py::handle out) {
    if (!py::isinstance(out, tensor_type_)) return false;
    collect();
    if (tensors_.empty()) return false;
    for (const py::object& input : tensors_) {
      if (input.ptr() == out.ptr()) return true;
    }
    py::object out_pointer = storage_pointer(out);
    if (out_pointer.is_none()) return false;
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
      if (i == pointers_.size()) pointers_.push_back(storage_pointer(tensors_[i]));
      if (!pointers_[i].is_none() && out_pointer.equal(pointers_[i])) return true;
    }
    return false;
  }

 private:
  void collect() {
    if (collected_) return;
    collected_ = true;
    for (py::handle arg : c_.args) {
      if (py::isinstance(arg, tensor_type_))
        tensors_.push_back(py::reinterpret_borrow<py::object>(arg));
    }
    for (auto item : c_.kwargs) {
      if (py::isinstance(item.second, tensor_type_)) {
        tensors_.push_back(py::reinterpret_borrow<py::object>(item.second));
      }
    }
  }

  const Call& c_;
  py::object tensor_type_;
  bool collected_ = false;
  std::vector<py::object> tensors_;
  std::vector<py::object> pointers_;  // storage pointers of `tensors_`, as far as probed
};

}  // namespace

py::object ond_layer_forward(const Call& c) {
  py::handle self = c[0];
  py::list layers(self.attr("layer_array"_name));
  py::object processors = self.attr("processor_array"_name);
  const std::size_t count = layers.size();
  if (count == 0) raise(PyExc_ValueError, "an ONDLayer without layers has no output");

  std::vector<py::object> odn_outs(count);
  for (std::size_t layer = 0; layer < count; ++layer) {
    check_signals();
    py::object processor = processors[py::int_(layer)];
    if (processor.is_none()) {
      odn_outs[layer] = call_star(layers[layer], c.args, c.kwargs);
    } else {
      std::vector<py::object> pre = unpack(processor.attr("pre"_name)(*c.args, **c.kwargs), 2);
      odn_outs[layer] = call_star(layers[layer], pre[0], pre[1]);
    }
  }

  std::optional<SkipWeightReader> skip_weights;
  std::optional<BlockInputs> inputs;
  if (count > 1) {
    skip_weights.emplace(self.attr("skip_weights"_name),
                         py::tuple(self.attr("view_tuple"_name).attr("tolist"_name)()));
    inputs.emplace(c, c.mod.torch().attr("Tensor"_name));
  }
  for (std::size_t out_index = 0; out_index < count; ++out_index) {
    check_signals();
    py::object current_out = odn_outs[out_index];
    if (count > 1 && out_index > 0) {
      // The mix goes in place into the layer's own output tensor, but never
      // into the caller's inputs.
      if (inputs->aliased_by(current_out)) current_out = current_out.attr("clone"_name)();
      skip_weights->start_layer(out_index, current_out);
      for (std::size_t in_index = 0; in_index < out_index; ++in_index) {
        current_out =
            in_place_add(current_out, skip_weights->weight(in_index) * odn_outs[in_index]);
      }
    }
    if (out_index + 1 < count) {
      current_out = self.attr("internal_nonlinearity"_name)(current_out);
    }
    py::object processor = processors[py::int_(out_index)];
    odn_outs[out_index] =
        processor.is_none() ? current_out : processor.attr("post"_name)(current_out);
  }
  // The last layer's output as its processor left it: what the wrapped layer
  // returned.
  return odn_outs[count - 1];
}

}  // namespace sylvane::blockwise_syl
