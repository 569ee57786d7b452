// The ONDLayer block: construction and forward pass.
//
// A block holds a neuron module's dendrite layers followed by its main layer.
// Every layer reads the block's own inputs; each layer's output (activated
// unless it is the last) reaches every later layer through a per-neuron skip
// weight.
#include "blockwise_syl.hpp"

namespace sylvane::blockwise_syl {

namespace {

void register_buffer(py::handle module, const char* name, py::handle tensor) {
  module.attr("register_buffer")(name, tensor);
}

}  // namespace

py::object ond_layer_init(const Call& c) {
  auto [self, layer_array, processor_array, dendrites_to_top, dendrites_to_dendrites, node_index,
        num_cycles, view_tuple] = c.take<8>();
  const Module& mod = c.mod;
  py::object torch = mod.torch();

  mod.global("nn").attr("Module").attr("__init__")(self);
  py::setattr(self, "layer_array", layer_array);
  register_buffer(self, "module_id", mark_tensor(mod, first_mark_text()));
  register_buffer(self, "num_cycles", num_cycles);
  register_buffer(self, "view_tuple", torch.attr("tensor")(view_tuple));

  py::str layer_text = second_mark_text();
  for (py::handle layer : py::iter(layer_array)) {
    // The layers are the host's own objects: they keep this buffer.
    register_buffer(layer, "module_id", mark_tensor(mod, layer_text));
  }
  py::setattr(self, "processor_array", processor_array);

  GatheredSkipWeights gathered =
      gather_skip_weights(mod, self, dendrites_to_top, dendrites_to_dendrites);
  SkipStatistics stats = collect_statistics(mod, gathered.entries);
  py::object new_skip = rebuild_skip_weights(mod, gathered.entries, stats);

  py::object parameter = mod.global("nn").attr("Parameter");
  py::object skip_weights = parameter(new_skip.attr("detach")());
  // Row 0 holds the weights into layer 0, which has no earlier layer.
  if (py::int_(skip_weights.attr("shape")[py::int_(0)]).cast<long long>() > 1) {
    py::object rest = skip_weights[py::slice(py::int_(1), py::none(), py::none())];
    skip_weights = parameter(rest.attr("detach")().attr("contiguous")());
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

// The skip weight from layer `in_index` into layer `out_index`, one value per
// neuron along the neuron dimension. Entry i of the gathered list held the
// weights into layer i and row 0 is gone, so layer `out_index` reads row
// `out_index - 1`.
py::object skip_weight(py::handle skip_weights, std::size_t out_index, std::size_t in_index,
                       py::handle view_shape, py::handle device) {
  py::object row = skip_weights[py::int_(out_index - 1)][py::int_(in_index)];
  return row.attr("reshape")(view_shape).attr("to")(device);
}

// None for a tensor that has no storage to show: a sparse tensor, or one that
// torch.func wraps while it transforms a function.
py::object storage_pointer(py::handle tensor) {
  try {
    return tensor.attr("untyped_storage")().attr("data_ptr")();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_NotImplementedError)) throw;
    return py::none();
  }
}

// Such a tensor can alias another only by being it.
bool same_storage(py::handle a, py::handle b) {
  if (a.ptr() == b.ptr()) return true;
  py::object a_pointer = storage_pointer(a);
  if (a_pointer.is_none()) return false;
  py::object b_pointer = storage_pointer(b);
  return !b_pointer.is_none() && equal(a_pointer, b_pointer);
}

// Whether `out` is, or is a view of, one of the tensors the block was called
// with: a layer that hands back its input (an identity, a flatten).
bool aliases_block_input(const Call& c, py::handle out, py::handle tensor_type) {
  if (!is_instance(out, tensor_type)) return false;
  for (py::handle arg : c.args) {
    if (is_instance(arg, tensor_type) && same_storage(out, arg)) return true;
  }
  for (auto item : c.kwargs) {
    if (is_instance(item.second, tensor_type) && same_storage(out, item.second)) return true;
  }
  return false;
}

}  // namespace

py::object ond_layer_forward(const Call& c) {
  py::handle self = c[0];
  py::list layers(self.attr("layer_array"));
  py::object processors = self.attr("processor_array");
  const std::size_t count = layers.size();
  if (count == 0) throw py::value_error("an ONDLayer without layers has no output");

  std::vector<py::object> odn_outs(count);
  for (std::size_t layer = 0; layer < count; ++layer) {
    py::object processor = processors[py::int_(layer)];
    if (processor.is_none()) {
      odn_outs[layer] = call_star(layers[layer], c.args, c.kwargs);
    } else {
      std::vector<py::object> pre = unpack(processor.attr("pre")(*c.args, **c.kwargs), 2);
      odn_outs[layer] = call_star(layers[layer], pre[0], pre[1]);
    }
  }

  py::object skip_weights;
  py::object view_shape;
  py::object tensor_type;
  if (count > 1) {
    skip_weights = self.attr("skip_weights");
    view_shape = py::tuple(self.attr("view_tuple").attr("tolist")());
    tensor_type = c.mod.torch().attr("Tensor");
  }
  for (std::size_t out_index = 0; out_index < count; ++out_index) {
    py::object current_out = odn_outs[out_index];
    if (count > 1 && out_index > 0) {
      // The mix goes in place into the layer's own output tensor, but never
      // into the caller's inputs.
      if (aliases_block_input(c, current_out, tensor_type)) {
        current_out = current_out.attr("clone")();
      }
      for (std::size_t in_index = 0; in_index < out_index; ++in_index) {
        py::object weight =
            skip_weight(skip_weights, out_index, in_index, view_shape, current_out.attr("device"));
        current_out = in_place_add(current_out, multiply(weight, odn_outs[in_index]));
      }
    }
    if (out_index + 1 < count) {
      current_out = self.attr("internal_nonlinearity")(current_out);
    }
    py::object processor = processors[py::int_(out_index)];
    odn_outs[out_index] = processor.is_none() ? current_out : processor.attr("post")(current_out);
  }
  // The last layer's output as its processor left it: what the wrapped layer
  // returned.
  return odn_outs[count - 1];
}

}  // namespace sylvane::blockwise_syl
