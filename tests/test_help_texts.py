"""The functions of modules_syl: names, parameters, order and help texts."""

import inspect
import types

import pytest

from sylvane import modules_syl as S


def block(*lines):
    """A help text that starts on a new line, one line per item (each item
    holds its own indentation), and ends on an indented empty line."""
    return "\n" + "".join(line + "\n" for line in lines) + "    "


def lines4(*lines):
    return block(*("    " + line if line else "" for line in lines))


HELP_TEXTS = {
    "set_parameters": lines4("Initialize parameters SY by setting parameter_type for all parameters"),
    "set_main_parameters": lines4(
        "Initialize parameters SY by setting parameter_type for only top-level parameters"
    ),
    "set_neuron_parameters": lines4("Neuron parameters train during n mode"),
    "set_dendrite_parameters": lines4(
        "dendrite parameters train during n mode if learn_dendrites_live is true"
    ),
    "set_candidate_parameters": lines4("candidate parameters train during p mode"),
    "set_ignored_parameters": lines4("ignored parameters never train"),
    "custom_set_module_p_sy": lines4(
        "Function can be overwritten by someone writing a custom module",
        "Is called after the internal Sylvan set module p",
    ),
    "custom_set_module_n_sy": lines4(
        "Function can be overwritten by someone writing a custom module",
        "Is called after the internal Sylvan set module n",
    ),
    "set_module_p_sy": "Set the module to p mode - this means the dendrites learn and the main module does not",
    "apply_live_candidate_to_output": (
        "During p mode with learn_dendrites_live, add the candidate output to the neuron output\n"
        "    via the live learned weight current_candidate_to_top."
    ),
    "killer_recursive": lines4(
        "If killing is true go through in_vals and kill all of the tensor gradients",
        "If killing is false, this function is still required to return the correct device",
    ),
    "preprocess_sy": lines4("Applies killer to args and kwargs"),
    "grad_killer": lines4("Kills the gradient for the input tensor but keeps forward"),
    "forward_candidates": lines4("This is the main forward function to process dendrite candidates"),
    "check_dendrite_outs": lines4(
        "This function checks that the outputs and current parent d lists are the correct length"
    ),
    "new_best": lines4(
        "This function checks if the new correlation is better than the previous best",
        "and returns the updated best score and indexes of best scores",
    ),
    "dendrite_score_beats_current_best": lines4(
        "Returns if any neurons new score is better than the old score by the required percentage and raw amount.",
        "Tries fast GPU version first, falls back to CPU-synchronized version on timeout.",
    ),
    "reinitialize_for_sy": lines4(
        "When filling from n mode to p mode this function reinitializes the dendrite module variables",
        "And copies over the accumulated averages so Cascor has access to them",
    ),
    "create_extra_tensors": lines4("for DendriteModules this creates the extra tensors needed for Cascor"),
    "get_tuples_and_mult": lines4(
        "This function uses this_node_index to create returned values",
        "    math_tuple - tuple of dimensions to do math over",
        "    view_tuple - tuple of dimensions to view with -1 at this_node_index",
        "    full_mult - product of all dimensions except this_node_index",
        "Dimensions marked 1 in this_output_dimensions are retained (not reduced).",
        "Dimensions marked -1 are summed/averaged over.",
        "",
        "When fixed_input_sizes is True and the cache buffers have been populated,",
        "the pre-computed values are returned directly.  After the first cache read,",
        "the Python-converted values are stored as plain attributes on the values",
        "object so subsequent calls are pure Python attribute lookups with no tensor",
        "operations at all.",
    ),
    "register_dendrite_variant_values": lines4(
        "",
        "Call this once inside ``initialize_variant_dendrite``, before ``sylvanize_model``.",
        "The values are appended after both the base list and any SYL additions.",
        "",
        "Parameters",
        "----------",
        "tensor_values : list[str], optional",
        "    Extra tensor attribute names to add to DENDRITE_TENSOR_VALUES.",
        "single_values : list[str], optional",
        "    Extra scalar attribute names to add to DENDRITE_SINGLE_VALUES.",
        "reinit_skip_values : list[str], optional",
        "    Names that should NOT be zeroed by reinitialize_for_sy (added to NON_LIVE_SKIP_VALUES).",
    ).replace("\n", "Register additional tensor/single value names needed by a dendrite variant.\n", 1),
}

# Name, parameters (a trailing "=None" marks the default None), in the order
# of definition.
FUNCTIONS = [
    ("update_dendrite_tensor_values", "DENDRITE_TENSOR_VALUES"),
    ("update_dendrite_single_values", "DENDRITE_SINGLE_VALUES"),
    ("register_dendrite_variant_values", "tensor_values=None single_values=None reinit_skip_values=None"),
    ("update_value_tracker_arrays", "VALUE_TRACKER_ARRAYS"),
    ("get_tuples_and_mult", "val values"),
    ("filter_backward_sy", "val values"),
    ("custom_set_module_n_sy", "neuron_module"),
    ("set_module_n_sy", "neuron_module"),
    ("custom_set_module_p_sy", "neuron_module"),
    ("set_module_p_sy", "neuron_module"),
    ("apply_live_candidate_to_output", "neuron_module out candidate_nonlinear_outs"),
    ("load_tagger_values", "neuron_module"),
    ("set_parameters", "module parameter_type"),
    ("set_main_parameters", "module"),
    ("set_neuron_parameters", "module"),
    ("set_dendrite_parameters", "module"),
    ("set_candidate_parameters", "module"),
    ("set_ignored_parameters", "module"),
    ("covariance_loss", "current_cov error average_error output"),
    ("update_running_averages", "new_neuron_error dendrite_outs loss values math_tuple full_mult covariance"),
    ("print_correlation_values", "values dendrite_outs covariance loss new_neuron_error"),
    ("update_saved_values_averages_initial", "saved_values dendrite_outs covariance loss last_parent_d math_tuple"),
    ("update_saved_values_averages", "saved_values dendrite_outs covariance loss last_parent_d math_tuple"),
    ("check_new_best_score", "saved_values"),
    ("get_current_covariance", "dendrite_outs new_neuron_error math_tuple view_tuple values=None"),
    ("calculate_and_backwards_dendrite_loss", "values"),
    ("apply_sy_grads", "self"),
    ("get_cc_loss", "dendrite_values"),
    ("apply_sy_zero", "self"),
    ("create_extra_tensors", "dendrite_module"),
    ("init_candidates", "dendrite_module j"),
    ("set_sy_mode", "dendrite_module mode"),
    ("killer_recursive", "in_vals killing"),
    ("preprocess_sy", "*args **kwargs"),
    ("add_dendrite_inputs", "dendrite_module i candidate_outs outs view_tuple device"),
    ("forward_candidates", "dendrite_module view_tuple dendrite_outs *args **kwargs"),
    ("check_dendrite_outs", "values device_index"),
    ("new_best", "saved_values"),
    ("dendrite_score_beats_current_best", "new_score old_score"),
    ("grad_killer", "inp"),
    ("reinitialize_for_sy", "dendrite_module"),
]


def test_twenty_one_help_texts():
    assert len(HELP_TEXTS) == 21 and set(HELP_TEXTS) <= {name for name, _ in FUNCTIONS}


@pytest.mark.parametrize("name, params", FUNCTIONS, ids=[name for name, _ in FUNCTIONS])
def test_function_identity_parameters_and_help_text(name, params):
    fn = getattr(S, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "sylvane.modules_syl")
    assert fn.__doc__ == HELP_TEXTS.get(name)
    shown = []
    for p in inspect.signature(fn).parameters.values():
        if p.kind is p.VAR_POSITIONAL:
            shown.append("*" + p.name)
        elif p.kind is p.VAR_KEYWORD:
            shown.append("**" + p.name)
        else:
            assert p.kind is p.POSITIONAL_OR_KEYWORD
            shown.append(p.name if p.default is p.empty else f"{p.name}={p.default!r}")
    assert " ".join(shown) == params


def test_definition_order_with_module_values():
    values = {"_variant_tensor_values", "_variant_single_values", "NON_LIVE_SKIP_VALUES", "dendrite_loss_fn"}
    functions = {name for name, _ in FUNCTIONS}
    order = [name for name in vars(S) if name in values or name in functions]
    expected = [name for name, _ in FUNCTIONS]
    expected[2:2] = ["_variant_tensor_values", "_variant_single_values"]
    expected.insert(expected.index("register_dendrite_variant_values") + 1, "NON_LIVE_SKIP_VALUES")
    expected.insert(expected.index("calculate_and_backwards_dendrite_loss") + 1, "dendrite_loss_fn")
    assert order == expected


def test_imported_modules_are_bound():
    import itertools
    import datetime

    import torch
    from ondrel import globals_ondrel, modules_ondrel

    assert (S.torch, S.nn, S.init, S.F) == (torch, torch.nn, torch.nn.init, torch.nn.functional)
    assert (S.GON, S.MON) == (globals_ondrel, modules_ondrel)
    assert S.chain is itertools.chain and S.datetime is datetime.datetime
    for name in ("math", "sys", "pdb", "os", "time", "copy", "random", "traceback"):
        assert getattr(S, name).__name__ == name
