// sylvane.modules_syl: the dendrite learning core.
//
// This file is the module body: its imports, the function table (in the order
// in which the functions are bound) with their help texts, and the module
// values bound between them.
#include <cstring>
#include <iterator>

#include "modules_syl.hpp"

namespace sylvane::modules_syl {
namespace {

// Each entry holds one Python function's name and its argument names with a count: 0 of 3 for
// register_dendrite_variant_values, whose help text calls all three optional. Only preprocess_sy
// and forward_candidates carry two further flags. Then come the help text or nullptr, and the C++
// function. Array order is binding order. body's through() stops must appear here in the same
// order body names them, or import ends in internal_error.
const Function kFunctions[] = {
    {"update_dendrite_tensor_values",
     {{"DENDRITE_TENSOR_VALUES"}, 1},
     nullptr,
     update_dendrite_tensor_values},
    {"update_dendrite_single_values",
     {{"DENDRITE_SINGLE_VALUES"}, 1},
     nullptr,
     update_dendrite_single_values},
    {"register_dendrite_variant_values",
     {{"tensor_values", "single_values", "reinit_skip_values"}, 0},
     R"(Register additional tensor/single value names needed by a dendrite variant.

    Call this once inside ``initialize_variant_dendrite``, before ``sylvanize_model``.
    The values are appended after both the base list and any SYL additions.

    Parameters
    ----------
    tensor_values : list[str], optional
        Extra tensor attribute names to add to DENDRITE_TENSOR_VALUES.
    single_values : list[str], optional
        Extra scalar attribute names to add to DENDRITE_SINGLE_VALUES.
    reinit_skip_values : list[str], optional
        Names that should NOT be zeroed by reinitialize_for_sy (added to NON_LIVE_SKIP_VALUES).
    )",
     register_dendrite_variant_values},
    {"update_value_tracker_arrays",
     {{"VALUE_TRACKER_ARRAYS"}, 1},
     nullptr,
     update_value_tracker_arrays},
    {"get_tuples_and_mult",
     {{"val", "values"}, 2},
     R"(
    This function uses this_node_index to create returned values
        math_tuple - tuple of dimensions to do math over
        view_tuple - tuple of dimensions to view with -1 at this_node_index
        full_mult - product of all dimensions except this_node_index
    Dimensions marked 1 in this_output_dimensions are retained (not reduced).
    Dimensions marked -1 are summed/averaged over.

    When fixed_input_sizes is True and the cache buffers have been populated,
    the pre-computed values are returned directly.  After the first cache read,
    the Python-converted values are stored as plain attributes on the values
    object so subsequent calls are pure Python attribute lookups with no tensor
    operations at all.
    )",
     get_tuples_and_mult},
    {"filter_backward_sy", {{"val", "values"}, 2}, nullptr, filter_backward_sy},
    {"custom_set_module_n_sy",
     {{"neuron_module"}, 1},
     R"(
    Function can be overwritten by someone writing a custom module
    Is called after the internal Sylvan set module n
    )",
     custom_set_module_n_sy},
    {"set_module_n_sy", {{"neuron_module"}, 1}, nullptr, set_module_n_sy},
    {"custom_set_module_p_sy",
     {{"neuron_module"}, 1},
     R"(
    Function can be overwritten by someone writing a custom module
    Is called after the internal Sylvan set module p
    )",
     custom_set_module_p_sy},
    {"set_module_p_sy",
     {{"neuron_module"}, 1},
     "Set the module to p mode - this means the dendrites learn and the main module does not",
     set_module_p_sy},
    {"apply_live_candidate_to_output",
     {{"neuron_module", "out", "candidate_nonlinear_outs"}, 3},
     "During p mode with learn_dendrites_live, add the candidate output to the neuron output\n"
     "    via the live learned weight current_candidate_to_top.",
     apply_live_candidate_to_output},
    {"load_tagger_values", {{"neuron_module"}, 1}, nullptr, load_tagger_values},
    {"set_parameters",
     {{"module", "parameter_type"}, 2},
     R"(
    Initialize parameters SY by setting parameter_type for all parameters
    )",
     set_parameters},
    {"set_main_parameters",
     {{"module"}, 1},
     R"(
    Initialize parameters SY by setting parameter_type for only top-level parameters
    )",
     set_main_parameters},
    {"set_neuron_parameters",
     {{"module"}, 1},
     R"(
    Neuron parameters train during n mode
    )",
     set_neuron_parameters},
    {"set_dendrite_parameters",
     {{"module"}, 1},
     R"(
    dendrite parameters train during n mode if learn_dendrites_live is true
    )",
     set_dendrite_parameters},
    {"set_candidate_parameters",
     {{"module"}, 1},
     R"(
    candidate parameters train during p mode
    )",
     set_candidate_parameters},
    {"set_ignored_parameters",
     {{"module"}, 1},
     R"(
    ignored parameters never train
    )",
     set_ignored_parameters},
    {"covariance_loss",
     {{"current_cov", "error", "average_error", "output"}, 4},
     nullptr,
     covariance_loss},
    {"update_running_averages",
     {{"new_neuron_error", "dendrite_outs", "loss", "values", "math_tuple", "full_mult",
       "covariance"},
      7},
     nullptr,
     update_running_averages},
    {"print_correlation_values",
     {{"values", "dendrite_outs", "covariance", "loss", "new_neuron_error"}, 5},
     nullptr,
     print_correlation_values},
    {"update_saved_values_averages_initial",
     {{"saved_values", "dendrite_outs", "covariance", "loss", "last_parent_d", "math_tuple"}, 6},
     nullptr,
     update_saved_values_averages_initial},
    {"update_saved_values_averages",
     {{"saved_values", "dendrite_outs", "covariance", "loss", "last_parent_d", "math_tuple"}, 6},
     nullptr,
     update_saved_values_averages},
    {"check_new_best_score", {{"saved_values"}, 1}, nullptr, check_new_best_score},
    {"get_current_covariance",
     {{"dendrite_outs", "new_neuron_error", "math_tuple", "view_tuple", "values"}, 4},
     nullptr,
     get_current_covariance},
    {"calculate_and_backwards_dendrite_loss",
     {{"values"}, 1},
     nullptr,
     calculate_and_backwards_dendrite_loss},
    {"apply_sy_grads", {{"self"}, 1}, nullptr, apply_sy_grads},
    {"get_cc_loss", {{"dendrite_values"}, 1}, nullptr, get_cc_loss},
    {"apply_sy_zero", {{"self"}, 1}, nullptr, apply_sy_zero},
    {"create_extra_tensors",
     {{"dendrite_module"}, 1},
     R"(
    for DendriteModules this creates the extra tensors needed for Cascor
    )",
     create_extra_tensors},
    {"init_candidates", {{"dendrite_module", "j"}, 2}, nullptr, init_candidates},
    {"set_sy_mode", {{"dendrite_module", "mode"}, 2}, nullptr, set_sy_mode},
    {"killer_recursive",
     {{"in_vals", "killing"}, 2},
     R"(
    If killing is true go through in_vals and kill all of the tensor gradients
    If killing is false, this function is still required to return the correct device
    )",
     killer_recursive},
    {"preprocess_sy",
     {{}, 0, true, true},
     R"(
    Applies killer to args and kwargs
    )",
     preprocess_sy},
    {"add_dendrite_inputs",
     {{"dendrite_module", "i", "candidate_outs", "outs", "view_tuple", "device"}, 6},
     nullptr,
     add_dendrite_inputs},
    {"forward_candidates",
     {{"dendrite_module", "view_tuple", "dendrite_outs"}, 3, true, true},
     R"(
    This is the main forward function to process dendrite candidates
    )",
     forward_candidates},
    {"check_dendrite_outs",
     {{"values", "device_index"}, 2},
     R"(
    This function checks that the outputs and current parent d lists are the correct length
    )",
     check_dendrite_outs},
    {"new_best",
     {{"saved_values"}, 1},
     R"(
    This function checks if the new correlation is better than the previous best
    and returns the updated best score and indexes of best scores
    )",
     new_best},
    {"dendrite_score_beats_current_best",
     {{"new_score", "old_score"}, 2},
     R"(
    Returns if any neurons new score is better than the old score by the required percentage and raw amount.
    Tries fast GPU version first, falls back to CPU-synchronized version on timeout.
    )",
     dendrite_score_beats_current_best},
    {"grad_killer",
     {{"inp"}, 1},
     R"(
    Kills the gradient for the input tensor but keeps forward
    )",
     grad_killer},
    {"reinitialize_for_sy",
     {{"dendrite_module"}, 1},
     R"(
    When filling from n mode to p mode this function reinitializes the dendrite module variables
    And copies over the accumulated averages so Cascor has access to them
    )",
     reinitialize_for_sy},
};

// Binds each imported module under its alias in the module's namespace. Three-part entries bind
// one attribute of a module instead, as with itertools.chain and datetime.datetime. The functions
// read GON, MON and math back through mod.global.
void import_modules(py::module_ m) {
  bind_imports(m, {{"torch", "torch"},
                   {"nn", "torch.nn"},
                   {"init", "torch.nn.init"},
                   {"F", "torch.nn.functional"},
                   {"math", "math"},
                   {"sys", "sys"},
                   {"np", "numpy"},
                   {"pdb", "pdb"},
                   {"os", "os"},
                   {"time", "time"},
                   {"chain", "itertools", "chain"},
                   {"datetime", "datetime", "datetime"},
                   {"GON", "ondrel.globals_ondrel"},
                   {"MON", "ondrel.modules_ondrel"},
                   {"copy", "copy"},
                   {"random", "random"},
                   {"traceback", "traceback"}});
}

// The `doing_thing` reading made once at import: it decides which extra
// single values the host tracks and which of them survive the p-mode fill.
void bind_doing_thing_lists(py::module_ m) {
  Module mod(m);
  // Without doing_thing, this module binds no DENDRITE_SINGLE_VALUES of its own, and
  // NON_LIVE_SKIP_VALUES keeps only the base name bound in body.
  if (!mod.flag("doing_thing")) return;
  // Takes the host's list as it stands at import and extends it by concatenation into a new list,
  // so later changes to the host's list are not seen here.
  py::object host_list = mod.global("MON").attr("get_DENDRITE_SINGLE_VALUES"_name)();
  m.attr("DENDRITE_SINGLE_VALUES"_name) =
      host_list + names_of({"normal_pass_max_mean_act", "parent_max_mean_act"});
  // mod.global reads the NON_LIVE_SKIP_VALUES that body binds just before this call, so those two
  // lines in body must keep their order. Concatenation again leaves the base list object as it
  // was.
  m.attr("NON_LIVE_SKIP_VALUES"_name) =
      mod.global("NON_LIVE_SKIP_VALUES") + names_of({"normal_pass_max_mean_act"});
}

// Binds the table's functions in table order, a stretch at a time, so that
// the module's own values come between them where the body puts them.
class FunctionsInOrder {
 public:
  // table_ comes from FunctionTable::of over the same kFunctions array that through() and rest()
  // index, so names and positions agree.
  explicit FunctionsInOrder(py::module_ module)
      : module_(std::move(module)),
        table_(FunctionTable::of<std::size(kFunctions), kFunctions>()) {}

  // The functions not bound yet, up to and including `last`.
  void through(const char* last) {
    // Binds entries from next_ onward up to the one named last. On return next_ points past it, so
    // the next stretch resumes there. Starting from 0, through("update_dendrite_single_values")
    // binds entries 0 and 1.
    while (next_ < std::size(kFunctions)) {
      const char* name = kFunctions[next_++].name;
      table_.bind(module_, name);
      if (std::strcmp(name, last) == 0) return;
    }
    // Reached when last is misspelt, absent, or already bound by an earlier stretch. By then every
    // remaining entry has been bound.
    internal_error(__FILE__, __LINE__, "the module body names a function the table lacks");
  }

  // Binds whatever the stops left. Across through() and rest(), each entry is bound once.
  void rest() {
    while (next_ < std::size(kFunctions)) table_.bind(module_, kFunctions[next_++].name);
  }

 private:
  py::module_ module_;
  const FunctionTable& table_;
  // Index of the first entry not yet bound; it only grows.
  std::size_t next_ = 0;
};

// Each module value stands right after the function it belongs with.
void body(py::module_ m) {
  // Imports come first, so the names the functions later read through mod.global, such as MON and
  // math, are in place.
  import_modules(m);
  FunctionsInOrder functions(m);
  functions.through("update_dendrite_single_values");
  // These start empty. register_dendrite_variant_values extends these same list objects in place
  // rather than rebinding them.
  m.attr("_variant_tensor_values"_name) = py::list();
  m.attr("_variant_single_values"_name) = py::list();
  functions.through("register_dendrite_variant_values");
  // The base skip list, which reinitialize_for_sy reads at every call.
  // register_dendrite_variant_values and bind_doing_thing_lists each rebind it to a longer new
  // list rather than appending to this one.
  m.attr("NON_LIVE_SKIP_VALUES"_name) = names_of({"normal_pass_average_d"});
  bind_doing_thing_lists(m);
  // Stops after calculate_and_backwards_dendrite_loss so that dendrite_loss_fn, which starts as
  // None, is bound right after the function it stands with.
  functions.through("calculate_and_backwards_dendrite_loss");
  m.attr("dendrite_loss_fn"_name) = py::none();
  // Binds the remaining entries, from apply_sy_grads through reinitialize_for_sy.
  functions.rest();
}

}  // namespace
}  // namespace sylvane::modules_syl

SYLVANE_MODULE(modules_syl, ::sylvane::modules_syl::body)
