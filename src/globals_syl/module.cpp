// sylvane.globals_syl: the plug-in's settings with their defaults, and _TYPES.
// It imports nothing, so the host can read it before torch is importable.
#include "sylvane.hpp"

namespace sylvane {
namespace {

const char* const kBoolSettings[] = {
    "debugging_memory_leak",
    "debugging_backwards_nan",
    "count_training_params",
    "no_backward_workaround",
    "correlations_by_mean",
    "normalized_covariance",
    "grad_sum_first",
    "default_random_ond_to_candidates",
    "cap_at_n",
    "graphing_current_scores",
    "learn_dendrites_live",
    "no_extra_n_modes",
    "running_average_sy",
    "candidate_graph_mode",
    "dendrite_graph_mode",
    "dendrite_learn_mode",
    "dendrite_update_mode",
    "dpp_verbose",
    "fixed_input_sizes",
};

const char* const kIntSettings[] = {
    "variable_p",
    "doing_mean_best",
    "p_epochs_to_switch",
    "doing_thing",
    "initial_correlation_batches",
};

const char* const kFloatSettings[] = {
    "candidate_grad_clipping",
    "ond_improvement_threshold",
    "ond_improvement_threshold_raw",
};

template <std::size_t N>
py::dict group(const char* const (&names)[N], PyTypeObject& type) {
  py::dict out;
  for (const char* name : names) out[name] = py::handle(reinterpret_cast<PyObject*>(&type));
  return out;
}

void bind_defaults(py::module_ m) {
  m.attr("debugging_memory_leak"_name) = py::bool_(true);
  m.attr("debugging_backwards_nan"_name) = py::bool_(true);
  m.attr("count_training_params"_name) = py::bool_(false);
  m.attr("no_backward_workaround"_name) = py::bool_(false);
  m.attr("dpp_verbose"_name) = py::bool_(false);
  m.attr("variable_p"_name) = py::int_(142);
  m.attr("correlations_by_mean"_name) = py::bool_(true);
  m.attr("normalized_covariance"_name) = py::bool_(true);
  m.attr("grad_sum_first"_name) = py::bool_(true);
  m.attr("default_random_ond_to_candidates"_name) = py::bool_(false);
  m.attr("candidate_grad_clipping"_name) = py::float_(0.0);
  m.attr("ond_improvement_threshold"_name) = py::float_(0.1);
  m.attr("ond_improvement_threshold_raw"_name) = py::float_(0.0001);
  m.attr("doing_mean_best"_name) = py::int_(0);
  m.attr("p_epochs_to_switch"_name) = py::int_(2);
  m.attr("cap_at_n"_name) = py::bool_(false);
  m.attr("graphing_current_scores"_name) = py::bool_(false);
  m.attr("doing_thing"_name) = py::int_(0);
  m.attr("learn_dendrites_live"_name) = py::bool_(false);
  m.attr("no_extra_n_modes"_name) = py::bool_(false);
  m.attr("fixed_input_sizes"_name) = py::bool_(false);
  m.attr("initial_correlation_batches"_name) = py::int_(100);
  m.attr("running_average_sy"_name) = py::bool_(true);
  m.attr("candidate_graph_mode"_name) = py::bool_(true);
  m.attr("dendrite_graph_mode"_name) = py::bool_(true);
  m.attr("dendrite_learn_mode"_name) = py::bool_(true);
  m.attr("dendrite_update_mode"_name) = py::bool_(true);
}

void body(py::module_ m) {
  bind_defaults(m);
  py::dict bools = group(kBoolSettings, PyBool_Type);
  py::dict ints = group(kIntSettings, PyLong_Type);
  py::dict floats = group(kFloatSettings, PyFloat_Type);
  py::dict types = bools.attr("copy"_name)();
  types.attr("update"_name)(ints);
  types.attr("update"_name)(floats);
  m.attr("_TYPES"_name) = types;
}

}  // namespace
}  // namespace sylvane

SYLVANE_MODULE(globals_syl, ::sylvane::body)
