// Dendrite set-up and the n/p mode switch, with the live candidate weight.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

// A hook that does nothing. set_module_n_sy reaches it by name through c.mod rather than by a
// direct C++ call.
py::object custom_set_module_n_sy(const Call&) { return py::none(); }

// The n switch has no work of its own here: it passes the neuron module, its first argument, to
// the custom hook and returns None.
py::object set_module_n_sy(const Call& c) {
  c.mod.call("custom_set_module_n_sy", c[0]);
  return py::none();
}

py::object custom_set_module_p_sy(const Call&) { return py::none(); }

// With live dendrite learning on, the p switch gives the neuron module a new trainable weight of
// shape (1, out_channels) on the configured device and dtype, tagged as a candidate. The custom
// hook runs last in either case.
py::object set_module_p_sy(const Call& c) {
  py::handle neuron_module = c[0];
  py::object torch = c.mod.torch();
  py::object module_config = neuron_module.attr("module_config"_name);

  if (truth(module_config.attr("get_learn_dendrites_live"_name)())) {
    py::object n = neuron_module.attr("out_channels"_name);
    py::object device = module_config.attr("get_device"_name)();
    py::object dtype = module_config.attr("get_d_type"_name)();
    // A fresh zero weight at every switch: the live output starts where the
    // neuron alone left off.
    py::object zeros =
        torch.attr("zeros"_name)(py::make_tuple(1, n), "device"_a = device, "dtype"_a = dtype);
    // The zeros pass through detached_copy, so the Parameter wraps storage with no autograd
    // history. requires_grad lets the neuron's loss train it.
    py::object weight = torch.attr("nn"_name).attr("Parameter"_name)(detached_copy(zeros),
                                                                     "requires_grad"_a = true);
    neuron_module.attr("candidate_to_top"_name) = weight;
    // Setting a Parameter as a torch module attribute already registers it as candidate_to_top.
    // This registers the same object again as current_candidate_to_top, the name that
    // apply_live_candidate_to_output looks for.
    neuron_module.attr("register_parameter"_name)("current_candidate_to_top",
                                                  neuron_module.attr("candidate_to_top"_name));
    // The candidate tag marks the weight for the parameter-role functions; the function table's
    // help texts say candidate parameters train during p mode.
    neuron_module.attr("current_candidate_to_top"_name).attr("parameter_type"_name) = "candidate";
  }
  c.mod.call("custom_set_module_p_sy", neuron_module);
  return py::none();
}

// Returns out itself when live learning is off, when no current_candidate_to_top exists yet, or
// when the candidate output list is empty. Otherwise it returns a new tensor: out plus candidate
// 0's output scaled per node.
py::object apply_live_candidate_to_output(const Call& c) {
  auto [neuron_module, out, candidate_nonlinear_outs] = c.take<3>();
  py::object module_config = neuron_module.attr("module_config"_name);
  if (!truth(module_config.attr("get_learn_dendrites_live"_name)())) {
    return py::reinterpret_borrow<py::object>(out);
  }
  if (attr_or_none(neuron_module, "current_candidate_to_top").is_none()) {
    return py::reinterpret_borrow<py::object>(out);
  }
  if (py::len(candidate_nonlinear_outs) < 1) return py::reinterpret_borrow<py::object>(out);

  // Row 0 of the weight has shape (n,). The loop unsqueezes it at every dimension but
  // this_node_index. For an output of shape (B, n, H, W) with this_node_index 1, it goes (n,),
  // then (1, n), then (1, n, 1), then (1, n, 1, 1), so one weight broadcasts per node.
  py::object to_top = neuron_module.attr(
      "current_candidate_to_top")[py::make_tuple(0, py::slice(py::none(), py::none(), py::none()))];
  py::object candidate_out = candidate_nonlinear_outs[py::int_(0)];
  py::object dims = builtin("range")(py::len(candidate_out.attr("shape"_name)));
  for (py::handle dim : dims) {
    check_signals();
    if (dim.equal(neuron_module.attr("this_node_index"_name))) continue;
    to_top = to_top.attr("unsqueeze"_name)(dim);
  }
  py::object device = out.attr("device"_name);
  // Detached: the neuron's loss trains the live weight, never candidate 0,
  // which learns from its own covariance loss.
  py::object weighted =
      candidate_out.attr("detach"_name)().attr("to"_name)(device) * to_top.attr("to"_name)(device);
  return out + weighted;
}

py::object load_tagger_values(const Call& c) {
  c[0].attr("dendrite_module"_name).attr("load_tagger_values"_name)();
  return py::none();
}

py::object create_extra_tensors(const Call& c) {
  py::handle dendrite_module = c[0];
  dendrite_module.attr("current_recurrent_pass_tensors"_name) = py::list();
  dendrite_module.attr("current_recurrent_pass_candidate_tensors"_name) = py::list();
  dendrite_module.attr("normal_learning_taggers"_name) = py::dict();
  dendrite_module.attr("random_ond_to_candidates"_name) =
      c.mod.setting("default_random_ond_to_candidates");
  return py::none();
}

// Marks candidate j's weights as wrapped. When random_ond_to_candidates is set, it refills them in
// place from a normal of std sqrt(2 / out_channels): 8 channels give variance 0.25 and std 0.5.
// NoGrad keeps the in-place fill out of autograd.
py::object init_candidates(const Call& c) {
  auto [dendrite_module, j] = c.take<2>();
  py::object weights = dendrite_module.attr("dendrites_to_candidates"_name)[j];
  weights.attr("data"_name).attr("ond_wrapped"_name) = true;

  if (truth(dendrite_module.attr("random_ond_to_candidates"_name))) {
    NoGrad no_grad(c.mod.torch());
    // Python's float division and math.sqrt, so a neuron count of 0 or below
    // fails with the interpreter's own errors before any weight changes.
    py::object variance = py::float_(2.0) / dendrite_module.attr("out_channels"_name);
    py::object std = c.mod.global("math").attr("sqrt"_name)(variance);
    dendrite_module.attr("dendrites_to_candidates"_name)[j].attr("normal_"_name)(0, std);
  }
  return py::none();
}

// Only mode "n" acts. It sets locked[0] to 1 on each of the first global_candidates dendrite value
// trackers; with 0 candidates nothing changes, and any other mode returns at once.
py::object set_sy_mode(const Call& c) {
  auto [dendrite_module, mode] = c.take<2>();
  if (!mode.equal(py::str("n"))) return py::none();

  if (c.mod.flag("verbose")) sylvane::print("so calling all the things to add to layers");
  py::object candidates = builtin("range")(c.mod.setting("global_candidates"));
  for (py::handle i : candidates) {
    check_signals();
    dendrite_module.attr("dendrite_values"_name)[i].attr("locked"_name)[py::int_(0)] = py::int_(1);
  }
  return py::none();
}

py::object reinitialize_for_sy(const Call& c) {
  py::handle dendrite_module = c[0];
  const Module& mod = c.mod;

  py::object names = mod.global("MON").attr("get_DENDRITE_REINIT_VALUES"_name)();
  for (py::handle name : names) {
    check_signals();
    // While dendrites do not learn live, the n-mode averages are what the
    // candidates are trained against, so they survive the switch.
    if (contains(mod.global("NON_LIVE_SKIP_VALUES"), name) && !mod.flag("learn_dendrites_live")) {
      continue;
    }
    py::object value = getattr(dendrite_module, name);
    // value * 0 builds a new zeroed object with the value's shape, dtype and device, then rebinds
    // the attribute rather than writing into the old object.
    setattr(dendrite_module, name, value * py::int_(0));
  }

  // copy_ writes into the existing target, so the target's shape must accept the source's. The
  // detached clone brings no autograd history, and the target is then kept out of gradients.
  auto copy_detached = [&](const char* target, const char* source) {
    dendrite_module.attr(interned(target))
        .attr("copy_"_name)(detached_copy(dendrite_module.attr(interned(source))));
    dendrite_module.attr(interned(target)).attr("requires_grad"_name) = false;
  };
  // parent_max_mean_act is a tracked single value only under doing_thing (see
  // bind_doing_thing_lists), so its copy is gated by the same flag.
  if (mod.flag("doing_thing")) copy_detached("parent_max_mean_act", "normal_pass_max_mean_act");
  copy_detached("parents_average_d_vector", "normal_pass_average_d");
  return py::none();
}

}  // namespace sylvane::modules_syl
