// Candidate loss and update: queued (error, output) pairs of candidate 0 are
// turned into covariance losses, backpropagated into the candidate, and fed
// to the running statistics.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

bool plain_float(py::handle torch, py::handle value) {
  return plain_tensor(torch, value) && truth(value.attr("is_floating_point"_name)());
}

// Whether the loss may take the sign into the centred error first: plain
// floating-point tensors (integer products could wrap), the output and the
// error contiguous and the output of the full broadcast shape, so that both
// forms lay their results out alike and every element meets the same
// factors.
bool sign_folds_into_error(py::handle torch, py::handle current_cov, py::handle error,
                           py::handle average_error, py::handle output) {
  for (py::handle value : {current_cov, error, average_error, output}) {
    if (!plain_float(torch, value)) return false;
  }
  if (!truth(output.attr("is_contiguous"_name)()) || !truth(error.attr("is_contiguous"_name)())) {
    return false;
  }
  py::object shape = output.attr("shape"_name);
  for (py::handle value : {error, average_error, current_cov}) {
    if (!broadcasts_into(value.attr("shape"_name), shape)) return false;
  }
  return true;
}

// A record copy of `tensor`: the tensor itself, detached, where nothing else
// can hold it (a copy would show no difference, only cost a pass).
py::object record_copy(py::handle tensor, bool held_elsewhere) {
  if (held_elsewhere) return detached_copy(tensor);
  return tensor.attr("detach"_name)();
}

}  // namespace

py::object covariance_loss(const Call& c) {
  auto [current_cov, error, average_error, output] = c.take<4>();
  py::object torch = c.mod.torch();
  if (sign_folds_into_error(torch, current_cov, error, average_error, output)) {
    // The same numbers as the form below, bit for bit: the sign is -1, 0, +1
    // or NaN, so multiplying it into the centred error first rounds nothing,
    // and a product's sign is that of its factors taken together. The
    // output's gradient is then one product, where the form below needs
    // three passes over the output to reach it.
    py::object centred_error = error - average_error;
    return py::reinterpret_borrow<py::object>(output) *
           product(torch, -torch.attr("sign"_name)(current_cov), centred_error, centred_error);
  }
  // Minimising this raises |covariance| in the direction of its sign: the
  // gradient at the output is -sign(cov) * (error - average error).
  return (-py::reinterpret_borrow<py::object>(output) * torch.attr("sign"_name)(current_cov)) *
         (error - average_error);
}

py::object get_cc_loss(const Call& c) {
  py::handle values = c[0];
  const Module& mod = c.mod;
  py::object torch = mod.torch();

  py::object device = values.attr("device"_name);
  py::object parent_d;
  py::object output;
  py::object math_tuple;
  py::object view_tuple;
  py::object full_mult;
  // parent_d is a copy made here. While only this module's own functions see
  // it, and only as plain tensors, nothing else can hold it, and the record
  // may take it as its copy; the same holds for the loss.
  bool error_shared = false;
  {
    NoGrad no_grad(torch);
    mod.call("check_dendrite_outs", values, device);
    parent_d = detached_copy(values.attr("current_parent_d"_name)[device][py::int_(0)]);
    output = values.attr("dendrite_outs"_name)[device][py::int_(0)];
    py::object tuples = mod.global("get_tuples_and_mult");
    error_shared = !mod.is_own(tuples, "get_tuples_and_mult");
    auto shapes = unpack(tuples(parent_d, values), 3);
    math_tuple = shapes[0];
    view_tuple = shapes[1];
    full_mult = shapes[2];
  }

  py::object sign_source;
  py::object centre;
  if (mod.flag("running_average_sy")) {
    sign_source =
        values.attr("prev_dendrite_candidate_correlation"_name).attr("view"_name)(view_tuple);
    centre = values.attr("parents_average_d_vector"_name).attr("view"_name)(view_tuple);
  } else {
    py::object average;
    {
      NoGrad no_grad(torch);
      average = mean_over(torch, detached_for_reading(torch, parent_d), math_tuple);
    }
    py::object covariance_fn = mod.global("get_current_covariance");
    if (!mod.is_own(covariance_fn, "get_current_covariance")) error_shared = true;
    py::object covariance =
        covariance_fn(output, parent_d, math_tuple, view_tuple, "values"_a = values);
    sign_source = covariance.attr("view"_name)(view_tuple);
    centre = average.attr("view"_name)(view_tuple);
  }
  py::object loss_fn = mod.global("covariance_loss");
  py::object loss = loss_fn(sign_source, parent_d, centre, output);
  bool loss_shared = !mod.is_own(loss_fn, "covariance_loss");
  for (py::handle value : {sign_source, parent_d, centre, output}) {
    if (!plain_tensor(torch, value)) loss_shared = true;
  }
  error_shared = error_shared || loss_shared;

  py::tuple update_data;
  {
    NoGrad no_grad(torch);
    update_data =
        py::make_tuple(record_copy(parent_d, error_shared), detached_copy(output),
                       record_copy(loss, loss_shared), values, math_tuple, full_mult, view_tuple);
  }
  return py::make_tuple(torch.attr("sum"_name)(loss), update_data);
}

py::object calculate_and_backwards_dendrite_loss(const Call& c) {
  const Module& mod = c.mod;
  py::object torch = mod.torch();

  auto result = unpack(mod.call("get_cc_loss", c[0]), 2);
  result[0].attr("backward"_name)();

  auto update_data = unpack(result[1], 7);
  py::object& new_neuron_error = update_data[0];
  py::object& dendrite_outs = update_data[1];
  py::object& loss = update_data[2];
  py::object& values = update_data[3];
  py::object& math_tuple = update_data[4];
  py::object& full_mult = update_data[5];
  py::object& view_tuple = update_data[6];

  py::object covariance;
  {
    NoGrad no_grad(torch);
    covariance = mod.call("get_current_covariance", dendrite_outs, new_neuron_error, math_tuple,
                          view_tuple, "values"_a = values);
  }
  {
    NoGrad no_grad(torch);
    mod.call("update_running_averages", new_neuron_error, dendrite_outs, loss, values, math_tuple,
             full_mult, covariance);
  }
  return py::none();
}

py::object apply_sy_grads(const Call& c) {
  const Module& mod = c.mod;
  py::object values = c[0].attr("dendrite_values"_name)[py::int_(0)];

  if (mod.flag("extra_verbose")) {
    sylvane::print(
        percent("calling apply sy grads for %s", py::make_tuple(values.attr("layer_name"_name))));
  }
  if (attr_or_none_cheaply(values, "device"_name).is_none()) {
    sylvane::print(
        percent("skipping sy batch for %s", py::make_tuple(values.attr("layer_name"_name))));
    return py::none();
  }
  if (mod.flag("extra_verbose")) {
    sylvane::print(py::str("with {}/{} tensors")
                       .format(py::len(queue_at(values, "current_parent_d")),
                               py::len(queue_at(values, "dendrite_outs"))));
  }

  py::object loss_fn = mod.global("dendrite_loss_fn");
  if (loss_fn.is_none()) loss_fn = mod.global("calculate_and_backwards_dendrite_loss");

  while (py::len(queue_at(values, "current_parent_d")) > 0 &&
         py::len(queue_at(values, "dendrite_outs")) > 0) {
    check_signals();
    loss_fn(values);
    if (mod.flag("extra_verbose")) {
      sylvane::print(percent("%s applied grads and clearing first tensor",
                             py::make_tuple(values.attr("layer_name"_name))));
      sylvane::print(percent("with %d tensors",
                             py::make_tuple(py::len(queue_at(values, "current_parent_d")))));
    }
    // The pair leaves the queues only once its loss has been applied, so a
    // failing loss function leaves it in place for the caller to inspect.
    del_item(queue_at(values, "current_parent_d"), py::int_(0));
    del_item(queue_at(values, "dendrite_outs"), py::int_(0));
  }
  return py::none();
}

}  // namespace sylvane::modules_syl
