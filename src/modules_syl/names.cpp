// Value-name lists: the names the plug-in adds to the host's lists of
// value-tracker attributes, and the names that dendrite variants register.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

// List concatenation on purpose: the host's list is left as it was, and a
// host that hands in anything but a list hears about it (TypeError).
py::object update_dendrite_tensor_values(const Call& c) {
  return c[0] +
         names_of({"prev_dendrite_candidate_correlation", "covariance_for_parallel", "best_score",
                   "previous_best_score", "prev_dendrite_candidate_average",
                   "main_grad_average_for_scaling", "candidate_grad_average_for_scaling",
                   "indexes_of_best", "nodes_best_improved_this_epoch", "nodes_improved_any",
                   "parents_average_d_vector", "normal_pass_average_d", "epoch_start_best_score",
                   "prev_dendrite_candidate_pearson", "best_pearson_correlation"});
}

py::object update_dendrite_single_values(const Call& c) {
  return c[0] +
         names_of({"breaking", "locked", "best_score_improved_this_epoch", "running_scalar"});
}

py::object register_dendrite_variant_values(const Call& c) {
  auto [tensor_values, single_values, reinit_skip_values] = c.take<3>();
  py::object host = import_module("ondrel.modules_ondrel");

  if (truth(tensor_values)) {
    c.mod.global("_variant_tensor_values").attr("extend"_name)(tensor_values);
    // The host composes its lists lazily; dropping its caches makes it
    // compose them again with the new names.
    host.attr("_cached_dendrite_tensor_values"_name) = py::none();
    host.attr("_cached_dendrite_tensor_sy_state"_name) = py::none();
  }
  if (truth(single_values)) {
    c.mod.global("_variant_single_values").attr("extend"_name)(single_values);
    host.attr("_cached_dendrite_single_values"_name) = py::none();
    host.attr("_cached_dendrite_single_sy_state"_name) = py::none();
  }
  if (truth(reinit_skip_values)) {
    // A new list, not an extension: whoever holds the old one keeps it.
    py::setattr(c.mod.handle(), "NON_LIVE_SKIP_VALUES",
                c.mod.global("NON_LIVE_SKIP_VALUES") + reinit_skip_values);
  }
  return py::none();
}

py::object update_value_tracker_arrays(const Call& c) {
  return c[0] + names_of({"current_parent_d"});
}

}  // namespace sylvane::modules_syl
