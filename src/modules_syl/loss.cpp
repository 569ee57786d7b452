// Candidate loss and update: queued (error, output) pairs of candidate 0 are
// turned into covariance losses, backpropagated into the candidate, and fed
// to the running statistics.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

py::object queue_at(py::handle values, const char* queue) {
  return values.attr(queue)[values.attr("device")];
}

}  // namespace

py::object covariance_loss(const Call& c) {
  auto [current_cov, error, average_error, output] = c.take<4>();
  py::object torch = c.mod.torch();
  // Minimising this raises |covariance| in the direction of its sign: the
  // gradient at the output is -sign(cov) * (error - average error).
  return (-py::reinterpret_borrow<py::object>(output) * torch.attr("sign")(current_cov)) *
         (error - average_error);
}

py::object get_cc_loss(const Call& c) {
  py::handle values = c[0];
  const Module& mod = c.mod;
  py::object torch = mod.torch();

  py::object device = values.attr("device");
  py::object parent_d;
  py::object output;
  py::object math_tuple;
  py::object view_tuple;
  py::object full_mult;
  {
    NoGrad no_grad(torch);
    mod.call("check_dendrite_outs", values, device);
    parent_d = detached_copy(values.attr("current_parent_d")[device][py::int_(0)]);
    output = values.attr("dendrite_outs")[device][py::int_(0)];
    auto shapes = unpack(mod.call("get_tuples_and_mult", parent_d, values), 3);
    math_tuple = shapes[0];
    view_tuple = shapes[1];
    full_mult = shapes[2];
  }

  py::object loss;
  if (mod.flag("running_average_sy")) {
    loss = mod.call("covariance_loss",
                    values.attr("prev_dendrite_candidate_correlation").attr("view")(view_tuple),
                    parent_d, values.attr("parents_average_d_vector").attr("view")(view_tuple),
                    output);
  } else {
    py::object average;
    {
      NoGrad no_grad(torch);
      average = mean_over(torch, detached_for_reading(torch, parent_d), math_tuple);
    }
    py::object covariance = mod.call("get_current_covariance", output, parent_d, math_tuple,
                                     view_tuple, "values"_a = values);
    loss = mod.call("covariance_loss", covariance.attr("view")(view_tuple), parent_d,
                    average.attr("view")(view_tuple), output);
  }

  py::tuple update_data;
  {
    NoGrad no_grad(torch);
    update_data = py::make_tuple(detached_copy(parent_d), detached_copy(output),
                                 detached_copy(loss), values, math_tuple, full_mult, view_tuple);
  }
  return py::make_tuple(torch.attr("sum")(loss), update_data);
}

py::object calculate_and_backwards_dendrite_loss(const Call& c) {
  const Module& mod = c.mod;
  py::object torch = mod.torch();

  auto result = unpack(mod.call("get_cc_loss", c[0]), 2);
  result[0].attr("backward")();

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
  py::object values = c[0].attr("dendrite_values")[py::int_(0)];

  if (mod.flag("extra_verbose")) {
    sylvane::print(
        percent("calling apply sy grads for %s", py::make_tuple(values.attr("layer_name"))));
  }
  if (attr_or_none(values, "device").is_none()) {
    sylvane::print(percent("skipping sy batch for %s", py::make_tuple(values.attr("layer_name"))));
    return py::none();
  }
  if (mod.flag("extra_verbose")) {
    sylvane::print(py::str("with {}/{} tensors")
                       .format(length(queue_at(values, "current_parent_d")),
                               length(queue_at(values, "dendrite_outs"))));
  }

  py::object loss_fn = mod.global("dendrite_loss_fn");
  if (loss_fn.is_none()) loss_fn = mod.global("calculate_and_backwards_dendrite_loss");

  while (length(queue_at(values, "current_parent_d")) > 0 &&
         length(queue_at(values, "dendrite_outs")) > 0) {
    loss_fn(values);
    if (mod.flag("extra_verbose")) {
      sylvane::print(percent("%s applied grads and clearing first tensor",
                             py::make_tuple(values.attr("layer_name"))));
      sylvane::print(
          percent("with %d tensors", py::make_tuple(length(queue_at(values, "current_parent_d")))));
    }
    // The pair leaves the queues only once its loss has been applied, so a
    // failing loss function leaves it in place for the caller to inspect.
    del_item(queue_at(values, "current_parent_d"), py::int_(0));
    del_item(queue_at(values, "dendrite_outs"), py::int_(0));
  }
  return py::none();
}

}  // namespace sylvane::modules_syl
