// sylvane.globals_syl: the plug-in's settings with their defaults, and _TYPES.
// It imports nothing, so the host can read it before torch is importable.
#include "sylvane.hpp"

namespace sylvane {
namespace {

// The kind of a setting: the exact type of its values.
enum class Kind { kBool, kInt, kFloat };

struct Setting {
  const char* name;
  Kind kind;
  double value;  // the default, in the setting's kind
  // Where the setting stands in _TYPES, which groups the settings by kind
  // and lists two flags after the others.
  std::size_t types_position;
};

// Every setting once, in the order of the module's attributes.
const Setting kSettings[] = {
    {"debugging_memory_leak", Kind::kBool, 1, 0},
    {"debugging_backwards_nan", Kind::kBool, 1, 1},
    {"count_training_params", Kind::kBool, 0, 2},
    {"no_backward_workaround", Kind::kBool, 0, 3},
    {"dpp_verbose", Kind::kBool, 0, 17},
    {"variable_p", Kind::kInt, 142, 19},
    {"correlations_by_mean", Kind::kBool, 1, 4},
    {"normalized_covariance", Kind::kBool, 1, 5},
    {"grad_sum_first", Kind::kBool, 1, 6},
    {"default_random_ond_to_candidates", Kind::kBool, 0, 7},
    {"candidate_grad_clipping", Kind::kFloat, 0.0, 24},
    {"ond_improvement_threshold", Kind::kFloat, 0.1, 25},
    {"ond_improvement_threshold_raw", Kind::kFloat, 0.0001, 26},
    {"doing_mean_best", Kind::kInt, 0, 20},
    {"p_epochs_to_switch", Kind::kInt, 2, 21},
    {"cap_at_n", Kind::kBool, 0, 8},
    {"graphing_current_scores", Kind::kBool, 0, 9},
    {"doing_thing", Kind::kInt, 0, 22},
    {"learn_dendrites_live", Kind::kBool, 0, 10},
    {"no_extra_n_modes", Kind::kBool, 0, 11},
    {"fixed_input_sizes", Kind::kBool, 0, 18},
    {"initial_correlation_batches", Kind::kInt, 100, 23},
    {"running_average_sy", Kind::kBool, 1, 12},
    {"candidate_graph_mode", Kind::kBool, 1, 13},
    {"dendrite_graph_mode", Kind::kBool, 1, 14},
    {"dendrite_learn_mode", Kind::kBool, 1, 15},
    {"dendrite_update_mode", Kind::kBool, 1, 16},
};
constexpr std::size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

py::object default_value(const Setting& setting) {
  switch (setting.kind) {
    case Kind::kBool:
      return py::bool_(setting.value != 0);
    case Kind::kInt:
      return py::int_(static_cast<long long>(setting.value));
    case Kind::kFloat:
      return py::float_(setting.value);
  }
  internal_error(__FILE__, __LINE__, "a setting of no known kind");
}

// Each setting's default as a module attribute, then _TYPES: each setting's
// name and the type of its values.
void body(py::module_ m) {
  std::array<const Setting*, kSettingCount> by_types_position{};
  for (const Setting& setting : kSettings) {
    m.attr(interned(setting.name)) = default_value(setting);
    if (setting.types_position >= kSettingCount || by_types_position[setting.types_position]) {
      internal_error(__FILE__, __LINE__,
                     "the _TYPES positions of the settings are not a permutation");
    }
    by_types_position[setting.types_position] = &setting;
  }
  py::dict types;
  for (const Setting* setting : by_types_position) {
    types[interned(setting->name)] = py::type::of(default_value(*setting));
  }
  m.attr("_TYPES"_name) = types;
}

}  // namespace
}  // namespace sylvane

SYLVANE_MODULE(globals_syl, ::sylvane::body)
