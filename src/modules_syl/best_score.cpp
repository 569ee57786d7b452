// Best-score tracking: the best absolute running covariance of every
// candidate node, and whether the candidate improved enough since the last
// accepted improvement.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

// A node counts only when it beats both thresholds itself. The thresholds
// are read afresh at every test.
py::object improvement_checks(const Module& mod, py::handle new_score, py::handle old_score) {
  py::object percentage_threshold = py::float_(1.0) - mod.setting("ond_improvement_threshold");
  py::object percentage_check = compare(new_score * percentage_threshold, old_score, Py_GT);
  py::object raw_threshold = mod.setting("ond_improvement_threshold_raw");
  py::object raw_check = compare(new_score - raw_threshold, old_score, Py_GT);
  return mod.torch().attr("logical_and"_name)(percentage_check, raw_check);
}

bool is_device_failure(const Module& mod, py::error_already_set& e) {
  bool matches = e.matches(PyExc_RuntimeError);
  if (!matches) {
    py::object cuda_error = attr_or_none(mod.torch().attr("cuda"_name), "CudaError");
    matches = !cuda_error.is_none() && e.matches(cuda_error);
  }
  return matches;
}

// The test stays on the Python string: a text that holds no valid UTF-8 (a
// lone surrogate) must not turn the caller's exception into a cast error.
bool mentions_timeout_or_launch(py::error_already_set& e) {
  py::object text = py::str(e.value()).attr("lower"_name)();
  return contains(text, py::str("timeout")) || contains(text, py::str("launch"));
}

}  // namespace

py::object new_best(const Call& c) {
  py::handle saved_values = c[0];
  py::object torch = c.mod.torch();

  py::object temp_abs = detached_copy(saved_values.attr("prev_dendrite_candidate_correlation"_name))
                            .attr("abs"_name)();
  // The stored best comes first, so a node that only equals it keeps index 0
  // and does not count as improved.
  py::object stacked =
      torch.attr("stack"_name)(py::make_tuple(saved_values.attr("best_score"_name), temp_abs));
  auto result = unpack(torch.attr("max"_name)(stacked, 0), 2);
  return py::make_tuple(result[0], result[1]);
}

py::object dendrite_score_beats_current_best(const Call& c) {
  auto [new_score, old_score] = c.take<2>();
  const Module& mod = c.mod;
  try {
    // Stays on the scores' device: the caller's truth test is the only wait.
    return improvement_checks(mod, new_score, old_score).attr("any"_name)();
  } catch (py::error_already_set& e) {
    if (!is_device_failure(mod, e) || !mentions_timeout_or_launch(e)) throw;
  }
  sylvane::print(
      "Warning: GPU timeout detected in dendrite_score_beats_current_best, falling back to "
      "CPU-synchronized check");
  py::object combined = improvement_checks(mod, new_score, old_score).attr("cpu"_name)();
  return py::bool_(truth(combined.attr("any"_name)()));
}

namespace {

// The running best: each node's best |covariance| so far, and the count of
// nodes whose best moved. Returns the index of each node's winner (1 where
// the current covariance beat the stored best).
py::object record_best(const Module& mod, py::handle saved_values) {
  auto best = unpack(mod.call("new_best", saved_values), 2);
  py::object& new_best_score = best[0];
  py::object& best_indices = best[1];

  py::object any_improvement = compare(new_best_score, saved_values.attr("best_score"_name), Py_GT);
  if (truth(any_improvement.attr("any"_name)())) {
    saved_values.attr("nodes_improved_any"_name) =
        in_place_add(saved_values.attr("nodes_improved_any"_name), best_indices);
  }
  saved_values.attr("best_score"_name).attr("copy_"_name)(new_best_score);
  return best_indices;
}

// Whether the best improved on the last accepted one by both thresholds;
// before the first batch any best is accepted.
bool improved_enough(const Module& mod, py::handle saved_values) {
  py::object beat_best =
      mod.call("dendrite_score_beats_current_best", saved_values.attr("best_score"_name),
               saved_values.attr("previous_best_score"_name));
  return truth(beat_best) ||
         !not_equal(saved_values.attr("initialized"_name).attr("item"_name)(), py::int_(0));
}

// The line for the first accepted improvement of an epoch: the node that
// moved most, from and to.
void report_improvement(py::handle torch, py::handle saved_values) {
  py::object best_score = saved_values.attr("best_score"_name);
  py::object previous_best_score = saved_values.attr("previous_best_score"_name);
  py::object score_delta = best_score - previous_best_score;
  py::object max_improvement_idx = builtin("int")(
      torch.attr("argmax"_name)(torch.attr("abs"_name)(score_delta).attr("flatten"_name)()));
  py::object previous_best =
      previous_best_score.attr("flatten"_name)()[max_improvement_idx].attr("item"_name)();
  py::object best_now = best_score.attr("flatten"_name)()[max_improvement_idx].attr("item"_name)();
  py::object initialized =
      builtin("int")(saved_values.attr("initialized"_name).attr("item"_name)());
  sylvane::print(
      py::str("Score from {:.16f} to {:.16f} for {} with initialized {:d}")
          .format(previous_best, best_now, saved_values.attr("layer_name"_name), initialized));
}

// The accepted improvement becomes the new reference: the epoch's flag, the
// winning indices and their count, the previous best and the best Pearson
// value, each copied into the tracker's own tensors.
void accept_improvement(py::handle torch, py::handle saved_values, py::handle best_indices) {
  saved_values.attr("best_score_improved_this_epoch"_name)[py::int_(0)].attr("copy_"_name)(
      torch.attr("tensor"_name)(1));
  saved_values.attr("indexes_of_best"_name).attr("copy_"_name)(best_indices);
  saved_values.attr("nodes_best_improved_this_epoch"_name) =
      in_place_add(saved_values.attr("nodes_best_improved_this_epoch"_name),
                   saved_values.attr("indexes_of_best"_name));
  py::object previous_best = torch.attr("maximum"_name)(
      saved_values.attr("best_score"_name), saved_values.attr("previous_best_score"_name));
  saved_values.attr("previous_best_score"_name)
      .attr("copy_"_name)(previous_best.attr("detach"_name)());
  py::object best_pearson = torch.attr("maximum"_name)(
      saved_values.attr("best_pearson_correlation"_name),
      torch.attr("abs"_name)(saved_values.attr("prev_dendrite_candidate_pearson"_name)));
  saved_values.attr("best_pearson_correlation"_name)
      .attr("copy_"_name)(best_pearson.attr("detach"_name)());
}

}  // namespace

py::object check_new_best_score(const Call& c) {
  py::handle saved_values = c[0];
  const Module& mod = c.mod;
  py::object torch = mod.torch();

  py::object best_indices = record_best(mod, saved_values);
  if (!improved_enough(mod, saved_values)) return py::none();
  if (py::object(saved_values.attr("best_score_improved_this_epoch"_name)[py::int_(0)])
          .equal(py::int_(0)) &&
      mod.flag("verbose")) {
    report_improvement(torch, saved_values);
  }
  accept_improvement(torch, saved_values, best_indices);
  return py::none();
}

}  // namespace sylvane::modules_syl
