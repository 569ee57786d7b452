// One host neuron module into one ONDLayer block, and the small helpers the
// host may call around a conversion.
#include "blockwise_syl.hpp"

namespace sylvane::blockwise_syl {

// Removes the `wrapped` attribute from each parameter of `model` whose `__dir__()` lists it; other
// parameters are left as they are, and the result is always None.
py::object unwrap_params(const Call& c) {
  py::handle model = c[0];
  py::str wrapped("wrapped");
  for (py::handle p : py::iter(model.attr("parameters"_name)())) {
    if (contains(p.attr("__dir__"_name)(), wrapped)) del_attr(p, "wrapped");
  }
  return py::none();
}

namespace {

// The block calls `pre` and `post` on every processor: a dendrite processor's
// are its own input and output steps, the main processor's its two neuron steps.
void prepare_processor(py::handle processor, const char* pre, const char* post) {
  py::setattr(processor, "pre", processor.attr(pre));
  py::setattr(processor, "post", processor.attr(post));
}

// -1 at the neuron dimension, 1 elsewhere, as value tracker 0 describes the
// neuron's output.
py::list view_tuple_of(py::handle dendrite_module) {
  // Only value tracker 0 is read. With three output dimensions and node index 1, the tuple is [1,
  // -1, 1].
  py::object tracker = dendrite_module.attr("dendrite_values"_name)[py::int_(0)];
  py::object node_index = tracker.attr("this_node_index"_name);
  const std::size_t dims = py::len(tracker.attr("this_output_dimensions"_name));
  py::list view_tuple;
  for (std::size_t dim = 0; dim < dims; ++dim) {
    check_signals();
    view_tuple.append(py::int_(dim).equal(node_index) ? -1 : 1);
  }
  return view_tuple;
}

}  // namespace

// The block's layers are the dendrite layers in order followed by the main module, with one
// processor slot per layer. The forward pass indexes processors by layer position, so both lists
// must keep the same length.
py::object convert_to_ond_layer_block(const Call& c) {
  py::handle pretrained_dendrite = c[0];
  const Module& mod = c.mod;
  // The call goes through the module's bound `unWrap_params`, so the parameters lose `wrapped`
  // before their layers are taken.
  mod.call("unWrap_params", pretrained_dendrite);

  py::list layer_array;
  py::list processor_array;
  py::object dendrite_module = pretrained_dendrite.attr("dendrite_module"_name);
  const std::size_t layer_count = py::len(dendrite_module.attr("layers"_name));
  for (std::size_t layer_id = 0; layer_id < layer_count; ++layer_id) {
    check_signals();
    py::int_ index(layer_id);
    layer_array.append(dendrite_module.attr("layers"_name)[index]);
    py::object processors = dendrite_module.attr("processors"_name);
    // A host with an empty processor list gets a None slot for every dendrite layer, which keeps
    // the two lists aligned.
    if (processors.equal(py::list())) {
      processor_array.append(py::none());
      continue;
    }
    py::object processor = processors[index];
    if (!processor.is_none()) prepare_processor(processor, "pre_d", "post_d");
    processor_array.append(processor);
  }
  // The main module is always last, so it is the layer whose output the block returns without the
  // activation.
  layer_array.append(pretrained_dendrite.attr("main_module"_name));
  py::object main_processor = pretrained_dendrite.attr("processor"_name);
  if (!main_processor.is_none()) prepare_processor(main_processor, "post_n1", "post_n2");
  processor_array.append(main_processor);

  py::list view_tuple = view_tuple_of(dendrite_module);
  py::object sequential = mod.global("nn").attr("Sequential"_name)(*layer_array);
  // The arguments follow the order of `ONDLayer.__init__`'s parameters after `self`.
  return mod.call("ONDLayer", sequential, processor_array,
                  pretrained_dendrite.attr("dendrites_to_top"_name),
                  dendrite_module.attr("dendrites_to_dendrites"_name),
                  pretrained_dendrite.attr("this_node_index"_name),
                  dendrite_module.attr("num_cycles"_name), view_tuple);
}

py::object get_pretrained_ond_attr(const Call& c) {
  auto [pretrained_dendrite, member] = c.take<2>();
  // A missing dendrite gives None instead of an error.
  if (pretrained_dendrite.is_none()) return py::none();
  return py::getattr(pretrained_dendrite, member);
}

py::object get_pretrained_ond_var(const Call& c) {
  auto [pretrained_dendrite, submodule_id] = c.take<2>();
  if (pretrained_dendrite.is_none()) return py::none();
  return pretrained_dendrite[submodule_id];
}

}  // namespace sylvane::blockwise_syl
