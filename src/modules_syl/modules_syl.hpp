// The functions of sylvane.modules_syl, one per Python function. The module
// body (module.cpp) binds them in the order of its function table; each
// concern lives in its own file.
#pragma once

#include <initializer_list>

#include "sylvane.hpp"

namespace sylvane::modules_syl {

// Helpers shared by the concerns below.

// A copy without autograd history, in storage of its own.
inline py::object detached_copy(py::handle tensor) {
  return tensor.attr("detach"_name)().attr("clone"_name)();
}

// A tensor of torch's own class (no subclass whose operators could see or
// keep what they are given) in the ordinary strided layout.
inline bool plain_tensor(py::handle torch, py::handle value) {
  return is_exactly(value, torch.attr("Tensor"_name)) &&
         value.attr("layout"_name).is(torch.attr("strided"_name)) &&
         !truth(value.attr("is_nested"_name));
}

// The values of a detached copy, for a tensor that is only read. Its own
// storage guards nothing then, but its layout counts: how a reduction adds
// up, and whether a view fits, depend on the strides. A contiguous tensor
// clones to the same strides, so a plain one serves detached, and one that
// does not require grad serves as it is (its detached alias would compute
// the same, with no history either); anything else (other layouts,
// subclasses, strided views) gets a detached copy of its own.
inline py::object detached_for_reading(py::handle torch, py::handle tensor) {
  if (plain_tensor(torch, tensor) && truth(tensor.attr("is_contiguous"_name)())) {
    if (!truth(tensor.attr("requires_grad"_name)))
      return py::reinterpret_borrow<py::object>(tensor);
    return tensor.attr("detach"_name)();
  }
  return detached_copy(tensor);
}

// The host's training mode, read from its tracker at every use.
inline py::object host_mode(const Module& mod) {
  return mod.global("GON").attr("ond_tracker"_name).attr("member_vars"_name)["mode"];
}

// Whether a mode (the host's or a dendrite module's) is p mode.
inline bool is_p_mode(py::handle mode) { return mode.equal(py::str("p")); }

// The line that reports how many candidate outputs and neuron errors wait
// in a tracker's queues.
inline std::string stacked_report(std::size_t outputs, std::size_t errors) {
  return "Dendrite outs and neuron errors are currently stacked (" + std::to_string(outputs) + "/" +
         std::to_string(errors) + ") times";
}

// temporaries.cpp: `a * b` as a new tensor, or written into `into`, one of
// the two and a temporary of the caller's that nothing else holds, where
// that cannot change a bit.
py::object product(py::handle torch, py::handle a, py::handle b, py::handle into);

// Whether a tensor of shape `part` broadcasts into shape `whole` without
// making it any larger.
bool broadcasts_into(py::handle part, py::handle whole);

// nan_scan.cpp: whether `tensor` holds a NaN; and whether it holds a NaN
// or, tested only when it holds none, an infinity.
bool has_nan(py::handle torch, py::handle tensor);
bool has_nan_or_inf(py::handle torch, py::handle tensor);

// A new list of the given names.
inline py::list names_of(std::initializer_list<const char*> names) {
  py::list out;
  for (const char* name : names) out.append(name);
  return out;
}

// names.cpp: value-name lists
py::object update_dendrite_tensor_values(const Call& c);
py::object update_dendrite_single_values(const Call& c);
py::object register_dendrite_variant_values(const Call& c);
py::object update_value_tracker_arrays(const Call& c);

// queues.cpp: output and error queues, reduction shapes
py::object get_tuples_and_mult(const Call& c);
py::object filter_backward_sy(const Call& c);
py::object apply_sy_zero(const Call& c);
py::object check_dendrite_outs(const Call& c);

// The queue index of a torch device: 0 on the CPU, else the device's index.
py::object device_index(py::handle device);
// The list of `queue` ("dendrite_outs" or "current_parent_d") at the
// tracker's recorded device, both read now. The result owns the list: the
// tracker may build a new outer list at every read.
py::object queue_at(py::handle values, const char* queue);

// modes.cpp: dendrite set-up and the n/p mode switch
py::object custom_set_module_n_sy(const Call& c);
py::object set_module_n_sy(const Call& c);
py::object custom_set_module_p_sy(const Call& c);
py::object set_module_p_sy(const Call& c);
py::object apply_live_candidate_to_output(const Call& c);
py::object load_tagger_values(const Call& c);
py::object create_extra_tensors(const Call& c);
py::object init_candidates(const Call& c);
py::object set_sy_mode(const Call& c);
py::object reinitialize_for_sy(const Call& c);

// tags.cpp: parameter role tags
py::object set_parameters(const Call& c);
py::object set_main_parameters(const Call& c);
py::object set_neuron_parameters(const Call& c);
py::object set_dendrite_parameters(const Call& c);
py::object set_candidate_parameters(const Call& c);
py::object set_ignored_parameters(const Call& c);

// loss.cpp: candidate loss and update
py::object covariance_loss(const Call& c);
py::object calculate_and_backwards_dendrite_loss(const Call& c);
py::object apply_sy_grads(const Call& c);
py::object get_cc_loss(const Call& c);

// statistics.cpp: per-node reductions over `math_tuple`. A layout may reduce
// no dimension at all; torch reads the empty list as "every dimension", so
// these reduce nothing then and every node keeps its own value.
py::object mean_over(py::handle torch, py::handle tensor, py::handle math_tuple);
py::object mean_over_keepdim(py::handle torch, py::handle tensor, py::handle math_tuple);
py::object sum_over(py::handle torch, py::handle tensor, py::handle math_tuple);
py::object std_over(py::handle torch, py::handle tensor, py::handle math_tuple);

// statistics.cpp: scoring statistics
py::object update_running_averages(const Call& c);
py::object print_correlation_values(const Call& c);
py::object update_saved_values_averages_initial(const Call& c);
py::object update_saved_values_averages(const Call& c);
py::object get_current_covariance(const Call& c);

// best_score.cpp: best-score tracking
py::object check_new_best_score(const Call& c);
py::object new_best(const Call& c);
py::object dendrite_score_beats_current_best(const Call& c);

// grad_cut.cpp: gradient cut
py::object killer_recursive(const Call& c);
py::object preprocess_sy(const Call& c);
py::object grad_killer(const Call& c);

// forward.cpp: candidate forward pass
py::object add_dendrite_inputs(const Call& c);
py::object forward_candidates(const Call& c);

}  // namespace sylvane::modules_syl
