// Scoring statistics: the per-node covariance of a candidate output with its
// neuron's error, and the running averages a value tracker keeps of it.
#include <pybind11/gil_safe_call_once.h>

#include <utility>

#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

// Decay of the moving phase. The new-value weight is 1 - kFactor worked out in
// double precision (0.010000000000000009, not 0.01): statistics kept in double
// precision see the difference, single-precision ones do not.
constexpr double kFactor = 0.99;
// Weights of the neuron-error average.
constexpr double kErrorDecay = 0.99;
constexpr double kErrorNewWeight = 0.01;
// Lower clamp of both standard deviations: a constant error must not divide by zero.
constexpr double kStdFloor = 1e-08;

// What the statistics take from `torch.finfo` of a dtype: the floor of a
// standard deviation and the least positive product of two spreads.
struct DtypeFloors {
  py::object std_floor;
  py::object least_product;
};

DtypeFloors floors_of(py::handle torch, py::handle dtype) {
  py::object finfo = torch.attr("finfo"_name)(dtype);
  py::object tiny = finfo.attr("tiny"_name);
  // Half precision rounds 1e-08 to 0, so where the smallest normal number
  // of the dtype is larger, that is the floor.
  py::object floor = tiny > py::float_(kStdFloor) ? tiny : py::float_(kStdFloor);
  // Two floored spreads can still multiply to 0 in half precision. The
  // smallest positive number of the dtype keeps the Pearson quotient finite
  // (0 for a constant node); every product of floored spreads in a wider
  // dtype is far above it.
  return {floor, tiny * finfo.attr("eps"_name)};
}

// The floor of a standard deviation in its own dtype.
py::object std_floor(py::handle torch, py::handle spread) {
  return floors_of(torch, spread.attr("dtype"_name)).std_floor;
}

py::object positive_product(py::handle torch, py::handle a, py::handle b) {
  py::object product = a * b;
  return product.attr("clamp"_name)("min"_a =
                                        floors_of(torch, product.attr("dtype"_name)).least_product);
}

// An empty `math_tuple`: a layout that reduces no dimension.
bool reduces_nothing(py::handle math_tuple) {
  return (py::isinstance<py::list>(math_tuple) || py::isinstance<py::tuple>(math_tuple)) &&
         py::len(math_tuple) == 0;
}

// A per-node value keeps the sizes of the dimensions that are not reduced,
// so with none reduced it is the tensor itself. A reduction over a new last
// dimension of size one gives just that (the element for mean and sum, 0 for
// the population spread) in the tensor's own shape, with or without keepdim,
// as a tensor of its own and by the reduction's own dtype and NaN rules.
py::object one_element_dim(py::handle tensor) { return tensor.attr("unsqueeze"_name)(-1); }

// `f()` with every torch function mode and dispatch mode off and out of
// inference mode: what it makes is what a plain call makes, whatever the
// caller has switched on.
template <typename Make>
py::object context_free(py::handle torch, Make make) {
  py::object c = torch.attr("_C"_name);
  return with_context(c.attr("DisableTorchFunction"_name)(), [&](py::handle) {
    return with_context(c.attr("_DisableTorchDispatch"_name)(), [&](py::handle) {
      return with_context(torch.attr("inference_mode"_name)(false),
                          [&](py::handle) { return make(); });
    });
  });
}

// `tensor * weight` or `tensor + weight` for one of the fixed numbers of the
// statistics. Torch wraps a Python float into a new tensor of double
// precision at every such call, and casts it to the other operand's dtype.
// For a plain CPU tensor of single or double precision, a zero-dim CPU tensor
// of that dtype, made once, holds the very number the float is cast to; the
// operation then reads the same operands and rounds alike, to the last bit,
// without the wrapping. Half precision reads the float in its original
// double precision, and under a torch function mode the mode would see the
// tensor where the float belongs, so there and for every other tensor the
// operand is the float.
class Weight {
 public:
  explicit constexpr Weight(double value) : value_(value) {}

  py::object times(py::handle torch, py::handle tensor) const {
    return py::reinterpret_borrow<py::object>(tensor) * operand(torch, tensor);
  }
  py::object plus(py::handle torch, py::handle tensor) const {
    return py::reinterpret_borrow<py::object>(tensor) + operand(torch, tensor);
  }

 private:
  // Made for one torch module; another one (a rebound `torch`) gets its own.
  struct Made {
    py::object torch;
    py::object single_dtype, double_dtype;
    py::object single_value, double_value;
  };

  py::object operand(py::handle torch, py::handle tensor) const {
    if (!is_exactly(tensor, torch.attr("Tensor"_name)) || !truth(tensor.attr("is_cpu"_name)) ||
        truth(torch.attr("_C"_name).attr("_is_torch_function_mode_enabled"_name)())) {
      return py::float_(value_);
    }
    const Made& made = made_for(torch);
    py::object dtype = tensor.attr("dtype"_name);
    if (dtype.is(made.single_dtype)) return made.single_value;
    if (dtype.is(made.double_dtype)) return made.double_value;
    return py::float_(value_);
  }

  // The tensors are made in no caller's context: on the CPU by name, in
  // their dtype by name, with no mode and out of inference mode.
  const Made& made_for(py::handle torch) const {
    Made& made = made_.call_once_and_store_result([] { return Made(); }).get_stored();
    if (!made.torch.is(torch)) {
      Made fresh;
      fresh.torch = py::reinterpret_borrow<py::object>(torch);
      fresh.single_dtype = torch.attr("float32"_name);
      fresh.double_dtype = torch.attr("float64"_name);
      auto scalar = [&](py::handle dtype) {
        return context_free(torch, [&] {
          return torch.attr("tensor"_name)(value_, "dtype"_a = dtype, "device"_a = "cpu");
        });
      };
      fresh.single_value = scalar(fresh.single_dtype);
      fresh.double_value = scalar(fresh.double_dtype);
      made = std::move(fresh);
    }
    return made;
  }

  double value_;
  // Kept for the process and never destroyed: the interpreter may be gone
  // by the time static destructors run.
  mutable py::gil_safe_call_once_and_store<Made> made_;
};

PYBIND11_CONSTINIT const Weight factor_weight(kFactor);
PYBIND11_CONSTINIT const Weight new_value_weight(1.0 - kFactor);
PYBIND11_CONSTINIT const Weight error_decay_weight(kErrorDecay);
PYBIND11_CONSTINIT const Weight error_new_weight(kErrorNewWeight);
PYBIND11_CONSTINIT const Weight one_weight(1.0);

py::object storage_shape(py::handle values) {
  return values.attr("dendrite_storage_shape"_name).attr("tolist"_name)();
}

// The layer name of a tracker, or "" without one: the covariance can be
// computed without a tracker, and its report must still print.
py::object layer_name_of(py::handle values) {
  if (values.is_none()) return py::str("");
  return values.attr("layer_name"_name);
}

void print_covariance_report(py::handle values) {
  py::object name = layer_name_of(values);
  sylvane::print("Covariance contains NaN values.");
  sylvane::print(percent("For layer: %s", py::make_tuple(name)));
  sylvane::print(
      py::str("Try not adding dendrites here with GON.oc.append_module_ids_to_track(['") +
      py::str(name) + py::str("'])"));
}

// What the two updates of the running statistics read of their arguments:
// the loss and the neuron error are passed for updates a user binds in their
// place, and neither of these reads them.
struct UpdateArguments {
  py::handle saved_values, dendrite_outs, covariance, math_tuple;
};

UpdateArguments update_arguments(const Call& c) {
  auto [saved_values, dendrite_outs, covariance, loss, last_parent_d, math_tuple] = c.take<6>();
  (void)loss;
  (void)last_parent_d;
  return {saved_values, dendrite_outs, covariance, math_tuple};
}

}  // namespace

py::object mean_over(py::handle torch, py::handle tensor, py::handle math_tuple) {
  if (reduces_nothing(math_tuple)) return torch.attr("mean"_name)(one_element_dim(tensor), -1);
  return torch.attr("mean"_name)(tensor, math_tuple);
}

py::object mean_over_keepdim(py::handle torch, py::handle tensor, py::handle math_tuple) {
  if (reduces_nothing(math_tuple)) return torch.attr("mean"_name)(one_element_dim(tensor), -1);
  return torch.attr("mean"_name)(tensor, math_tuple, "keepdim"_a = true);
}

py::object sum_over(py::handle torch, py::handle tensor, py::handle math_tuple) {
  if (reduces_nothing(math_tuple)) return torch.attr("sum"_name)(one_element_dim(tensor), -1);
  return torch.attr("sum"_name)(tensor, math_tuple);
}

py::object std_over(py::handle torch, py::handle tensor, py::handle math_tuple) {
  if (reduces_nothing(math_tuple)) {
    return torch.attr("std"_name)(one_element_dim(tensor), -1, "correction"_a = 0);
  }
  return torch.attr("std"_name)(tensor, math_tuple, "correction"_a = 0);
}

py::object get_current_covariance(const Call& c) {
  auto [dendrite_outs, new_neuron_error, math_tuple, view_tuple, values] = c.take<5>();
  const Module& mod = c.mod;
  py::object torch = mod.torch();

  auto func = mod.flag("correlations_by_mean") ? mean_over : sum_over;
  // Only torch reads these below.
  py::object dendrite_outs_clean = detached_for_reading(torch, dendrite_outs);
  py::object parent_d_clean = detached_for_reading(torch, new_neuron_error);

  py::object parent_centre;
  py::object candidate_centre;
  if (mod.flag("running_average_sy")) {
    parent_centre = values.attr("parents_average_d_vector"_name);
    candidate_centre = values.attr("prev_dendrite_candidate_average"_name);
  } else {
    parent_centre = mean_over(torch, parent_d_clean, math_tuple);
    candidate_centre = mean_over(torch, dendrite_outs_clean, math_tuple);
  }
  // Full-size temporaries live in their own scopes: freed as soon as they
  // are used, they do not add up to the pass's peak memory.
  py::object covariance;
  {
    py::object centered_dendrites =
        dendrite_outs_clean - candidate_centre.attr("view"_name)(view_tuple);
    py::object centered_parent = parent_d_clean - parent_centre.attr("view"_name)(view_tuple);
    covariance = func(
        torch, product(torch, centered_dendrites, centered_parent, centered_dendrites), math_tuple);
  }

  py::object std_parent = std_over(torch, parent_d_clean, math_tuple);
  std_parent = std_parent.attr("clamp"_name)("min"_a = std_floor(torch, std_parent));
  py::object std_candidate = std_over(torch, dendrite_outs_clean, math_tuple);
  std_candidate = std_candidate.attr("clamp"_name)("min"_a = std_floor(torch, std_candidate));

  // The Pearson value is always centred on the batch's own means, whatever
  // the covariance was centred on, so it stays comparable across batches.
  if (!values.is_none()) {
    py::object pearson_num;
    {
      py::object parent_batch_centred =
          parent_d_clean - mean_over_keepdim(torch, parent_d_clean, math_tuple);
      py::object dendrites_batch_centred =
          dendrite_outs_clean - mean_over_keepdim(torch, dendrite_outs_clean, math_tuple);
      pearson_num = mean_over(
          torch,
          product(torch, parent_batch_centred, dendrites_batch_centred, parent_batch_centred),
          math_tuple);
    }
    // The quotient is new and held nowhere else: detached, it is a copy.
    values.attr("current_batch_pearson"_name) =
        (pearson_num / positive_product(torch, std_parent, std_candidate)).attr("detach"_name)();
  }

  // Only the error's spread is divided out: the candidate is meant to grow
  // its output where that raises the covariance.
  if (mod.flag("normalized_covariance")) covariance = covariance / std_parent;

  // Every covariance above is a new tensor: detached, it is a copy.
  covariance = covariance.attr("detach"_name)();

  if (has_nan_or_inf(torch, covariance)) print_covariance_report(values);
  return covariance;
}

py::object update_running_averages(const Call& c) {
  auto [new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, covariance] =
      c.take<7>();
  const Module& mod = c.mod;
  py::object torch = mod.torch();

  try {
    {
      NoGrad no_grad(torch);
      py::object stored = values.attr("normal_pass_average_d"_name);
      py::object decayed = error_decay_weight.times(torch, stored);
      py::object batch_mean =
          (error_new_weight.times(
               torch, sum_over(torch, new_neuron_error.attr("detach"_name)(), math_tuple)) /
           full_mult)
              .attr("view"_name)(storage_shape(values));
      stored.attr("copy_"_name)(decayed + batch_mean);
    }
    if (mod.flag("dpp_verbose")) {
      sylvane::print("no error with");
      sylvane::print(new_neuron_error.attr("shape"_name));
      sylvane::print(values.attr("this_node_index"_name));
      sylvane::print(math_tuple);
      sylvane::print(full_mult);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A shape mismatch here means the host built the tracker for another
    // layer shape: nothing after this point could be trusted, so the run ends
    // with a failure status.
    sylvane::print(e.value());
    sylvane::print(
        percent("Error with type shape in %s", py::make_tuple(values.attr("layer_name"_name))));
    sylvane::print(new_neuron_error.attr("shape"_name));
    sylvane::print(values.attr("this_node_index"_name));
    sylvane::print(math_tuple);
    sylvane::print(full_mult);
    exit_with(1);
  }

  if (mod.flag("learn_dendrites_live")) {
    NoGrad no_grad(torch);
    py::object reference = values.attr("parents_average_d_vector"_name);
    reference.attr("copy_"_name)(detached_copy(values.attr("normal_pass_average_d"_name)));
    values.attr("parents_average_d_vector"_name).attr("requires_grad"_name) = false;
  }

  py::object initialized = values.attr("initialized"_name).attr("item"_name)();
  const char* update = initialized < mod.setting("initial_correlation_batches")
                           ? "update_saved_values_averages_initial"
                           : "update_saved_values_averages";
  mod.call(update, values, dendrite_outs, covariance, loss, new_neuron_error, math_tuple);
  return py::none();
}

py::object print_correlation_values(const Call& c) {
  auto [values, dendrite_outs, covariance, loss, new_neuron_error] = c.take<5>();
  py::object torch = c.mod.torch();

  sylvane::print("Correlation Values:");
  sylvane::print("Last Dendrite Outs:", dendrite_outs);
  sylvane::print("New Neuron Error:", new_neuron_error);
  sylvane::print("Current Correlations:", covariance);
  sylvane::print("Loss:", loss);
  sylvane::print("Initialized:", values.attr("initialized"_name));

  for (py::handle tensor : {dendrite_outs, covariance, loss, new_neuron_error}) {
    if (has_nan(torch, tensor)) {
      sylvane::print("got a nan in correlation function");
      break;
    }
  }
  return py::none();
}

py::object update_saved_values_averages_initial(const Call& c) {
  auto [saved_values, dendrite_outs, covariance, math_tuple] = update_arguments(c);
  py::object torch = c.mod.torch();
  NoGrad no_grad(torch);

  py::object n = saved_values.attr("initialized"_name);
  py::object shape = storage_shape(saved_values);
  py::object next_count = one_weight.plus(torch, n);

  // Cumulative means: after k batches from a zero counter each statistic is
  // the plain mean of the k batch values.
  auto cumulative = [&](const char* name, py::object batch_value) {
    py::object stored = saved_values.attr(interned(name));
    stored.attr("copy_"_name)((stored * n + batch_value.attr("view"_name)(shape)) / next_count);
  };
  cumulative("prev_dendrite_candidate_average",
             mean_over(torch, detached_for_reading(torch, dendrite_outs), math_tuple));
  cumulative("prev_dendrite_candidate_correlation", detached_for_reading(torch, covariance));
  cumulative("prev_dendrite_candidate_pearson",
             detached_for_reading(torch, saved_values.attr("current_batch_pearson"_name)));

  // Scores of the initial phase are not kept; multiplying (not filling)
  // leaves a NaN visible.
  for (const char* name : {"best_score", "previous_best_score", "best_pearson_correlation"}) {
    py::object best = saved_values.attr(interned(name));
    best.attr("copy_"_name)(best.attr("detach"_name)() * py::int_(0));
  }
  saved_values.attr("running_scalar"_name).attr("fill_"_name)(1.0);
  n.attr("copy_"_name)(one_weight.plus(torch, n.attr("detach"_name)()));
  return py::none();
}

py::object update_saved_values_averages(const Call& c) {
  auto [saved_values, dendrite_outs, covariance, math_tuple] = update_arguments(c);
  py::object torch = c.mod.torch();
  NoGrad no_grad(torch);

  const Weight& factor = factor_weight;
  const Weight& weight = new_value_weight;
  py::object shape = storage_shape(saved_values);

  // The new average is worked out in full before it is copied in, so the
  // stored values are read, not copied, on the way.
  py::object average = saved_values.attr("prev_dendrite_candidate_average"_name);
  average.attr("copy_"_name)(
      factor.times(torch, detached_for_reading(torch, average)) +
      weight.times(torch, mean_over(torch, detached_for_reading(torch, dendrite_outs), math_tuple)
                              .attr("view"_name)(shape)));

  // The correlation and Pearson tensors get new data (not a copy into the old
  // storage), so they take the dtype of the computed value. That value is a
  // new tensor held nowhere else, as a copy of it would be.
  auto moving = [&](const char* name, py::object batch_value) {
    py::object stored = saved_values.attr(interned(name));
    stored.attr("data"_name) = factor.times(torch, detached_for_reading(torch, stored)) +
                               weight.times(torch, batch_value.attr("view"_name)(shape));
  };
  moving("prev_dendrite_candidate_correlation", detached_for_reading(torch, covariance));
  moving("prev_dendrite_candidate_pearson",
         detached_for_reading(torch, saved_values.attr("current_batch_pearson"_name)));
  return py::none();
}

}  // namespace sylvane::modules_syl
