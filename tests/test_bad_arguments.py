"""Wrong arguments to the statistics, loss, best-score and mode-switch
functions: a wrong count raises TypeError, a call keeps no reference to its
arguments, and every wrong value for every parameter ends the one way stated
for it."""

import inspect
from types import SimpleNamespace

import pytest
import torch

from builders import (
    RETURNS_NONE,
    RETURNS_TENSOR,
    WRONG,
    DendriteModule,
    NeuronModule,
    assert_argument_counts,
    assert_no_reference_leak,
    assert_outcome,
    candidate_weights,
    filled_tracker,
    outcomes_by_wrong_value,
    queue_pair,
    queued_tracker,
    tracker,
)
from sylvane import modules_syl as M


def float64(*shape):
    return torch.rand(shape, dtype=torch.float64)


def tracker_with_pearson():
    values = tracker()
    values.current_batch_pearson = torch.zeros(3, dtype=torch.float64)
    return values


def leaf_queued_tracker():
    # The queued output is a leaf, so its pair can be backpropagated again.
    values = tracker()
    queue_pair(values, torch.rand(8, 3, requires_grad=True), torch.randn(8, 3))
    return values


def live_neuron():
    neuron = NeuronModule(live=True)
    M.set_module_p_sy(neuron)
    return neuron


# name: (required arguments, the arguments of a call that works)
CALLS = {
    "get_current_covariance": (
        4,
        lambda: (float64(8, 3), float64(8, 3), [0], [1, -1], tracker()),
    ),
    "update_running_averages": (
        7,
        lambda: (float64(8, 3), float64(8, 3), None, tracker_with_pearson(), [0], 8, float64(3)),
    ),
    "print_correlation_values": (
        5,
        lambda: (tracker(), float64(2), float64(2), float64(2), float64(2)),
    ),
    "update_saved_values_averages_initial": (
        6,
        lambda: (tracker_with_pearson(), float64(8, 3), float64(3), None, None, [0]),
    ),
    "update_saved_values_averages": (
        6,
        lambda: (tracker_with_pearson(), float64(8, 3), float64(3), None, None, [0]),
    ),
    "covariance_loss": (
        4,
        lambda: (torch.ones(3), torch.ones(8, 3), torch.zeros(3), torch.ones(8, 3)),
    ),
    "get_cc_loss": (1, lambda: (queued_tracker()[0],)),
    "calculate_and_backwards_dendrite_loss": (1, lambda: (leaf_queued_tracker(),)),
    "apply_sy_grads": (1, lambda: (DendriteModule(values=[queued_tracker()[0]]),)),
    "new_best": (1, lambda: (tracker(),)),
    "dendrite_score_beats_current_best": (
        2,
        lambda: (torch.tensor([0.5, 0.1], dtype=torch.float64), torch.tensor([0.2, 0.3])),
    ),
    "check_new_best_score": (1, lambda: (tracker(),)),
    "create_extra_tensors": (1, lambda: (SimpleNamespace(),)),
    "init_candidates": (2, lambda: (candidate_weights(True, 50, rows=2)[0], 1)),
    "load_tagger_values": (1, lambda: (NeuronModule(),)),
    "reinitialize_for_sy": (1, lambda: (filled_tracker(),)),
    "set_module_p_sy": (1, lambda: (NeuronModule(live=True),)),
    "custom_set_module_p_sy": (1, lambda: (NeuronModule(),)),
    "set_module_n_sy": (1, lambda: (NeuronModule(),)),
    "custom_set_module_n_sy": (1, lambda: (NeuronModule(),)),
    "set_sy_mode": (2, lambda: (DendriteModule(values=[tracker()]), "n")),
    "apply_live_candidate_to_output": (
        3,
        lambda: (live_neuron(), torch.ones(2, 3), {0: torch.ones(2, 3)}),
    ),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_wrong_argument_counts_raise_type_error(host_defaults, name):
    required, build_args = CALLS[name]
    assert_argument_counts(getattr(M, name), required, len(build_args()) - required)


@pytest.mark.parametrize("name", list(CALLS))
def test_a_call_keeps_no_reference_to_its_arguments(host_defaults, capsys, name):
    assert_no_reference_leak(getattr(M, name), CALLS[name][1]())


def scores(*values):
    return torch.tensor(values, dtype=torch.float64)


# Hand-picked calls, several wrong at once or short of arguments: the
# exception each one raises.
BAD_CALLS = [
    ("get_current_covariance", "None-tensors", AttributeError, (None, None, [0], [1, -1])),
    (
        "get_current_covariance",
        "str-math_tuple",
        TypeError,
        (torch.zeros(2, 3), torch.zeros(2, 3), "x", [1, -1]),
    ),
    ("get_current_covariance", "no-arguments", TypeError, ()),
    (
        "update_running_averages",
        "object-values",
        AttributeError,
        (torch.zeros(2, 3), None, None, object(), [0], 2, None),
    ),
    (
        "update_saved_values_averages_initial",
        "object-saved_values",
        AttributeError,
        (object(), None, None, None, None, None),
    ),
    ("update_saved_values_averages", "all-ints", AttributeError, (1, 2, 3, 4, 5, 6)),
    ("update_saved_values_averages", "one-argument", TypeError, (1,)),
    ("print_correlation_values", "str-values", AttributeError, ("x", None, None, None, None)),
    ("covariance_loss", "None-covariance", TypeError, (None, 1, 2, 3)),
    ("covariance_loss", "all-str", TypeError, ("a", "b", "c", "d")),
    ("covariance_loss", "three-arguments", TypeError, (1, 2, 3)),
    ("get_cc_loss", "object-tracker", AttributeError, (object(),)),
    ("get_cc_loss", "None-tracker", AttributeError, (None,)),
    ("calculate_and_backwards_dendrite_loss", "int-tracker", AttributeError, (1,)),
    ("apply_sy_grads", "None-module", AttributeError, (None,)),
    ("apply_sy_grads", "no-trackers", IndexError, (DendriteModule(values=[]),)),
    ("apply_sy_grads", "no-arguments", TypeError, ()),
    ("new_best", "None-tracker", AttributeError, (None,)),
    ("new_best", "object-tracker", AttributeError, (object(),)),
    ("dendrite_score_beats_current_best", "str-and-None", TypeError, ("a", None)),
    ("dendrite_score_beats_current_best", "one-argument", TypeError, (scores(1.0),)),
    ("check_new_best_score", "int-tracker", AttributeError, (1,)),
    ("check_new_best_score", "no-arguments", TypeError, ()),
    ("create_extra_tensors", "None-module", AttributeError, (None,)),
    ("create_extra_tensors", "int-module", AttributeError, (1,)),
    ("init_candidates", "None-module", AttributeError, (None, 0)),
    (
        "init_candidates",
        "no-candidate-weights",
        IndexError,
        (SimpleNamespace(dendrites_to_candidates=[]), 0),
    ),
    ("load_tagger_values", "str-module", AttributeError, ("x",)),
    ("reinitialize_for_sy", "object-module", AttributeError, (object(),)),
    ("set_module_p_sy", "None-module", AttributeError, (None,)),
    ("set_module_n_sy", "no-arguments", TypeError, ()),
    ("set_sy_mode", "None-module", AttributeError, (None, "n")),
    ("set_sy_mode", "no-mode", TypeError, (DendriteModule(values=[]),)),
    ("apply_live_candidate_to_output", "all-None", AttributeError, (None, None, None)),
    (
        "apply_live_candidate_to_output",
        "int-outs",
        TypeError,
        lambda: (live_neuron(), torch.ones(1), 5),
    ),
    ("custom_set_module_p_sy", "two-arguments", TypeError, (1, 2)),
]


@pytest.mark.parametrize(
    "name, error, args",
    [pytest.param(name, error, args, id=f"{name}-{case}") for name, case, error, args in BAD_CALLS],
)
def test_bad_calls_raise(host_defaults, name, error, args):
    # Without the running average the covariance reads no tracker, so each
    # call reaches the argument its row names.
    host_defaults.oc.set_running_average_sy(False)
    if callable(args):
        args = args()
    assert_outcome(getattr(M, name), args, error)


TENSORS = ("empty-tensor", "tensor-2x7")
SCALARS = ("int", "nan")

# (function, parameter): (the outcome of most wrong values, {the wrong
# values, one or a tuple of them: their own outcome}). An exception type
# means that exception and no other is raised; a Returns, that the call
# returns such a value.
WRONG_VALUE_OUTCOMES = {
    ("get_current_covariance", "dendrite_outs"): (AttributeError, {TENSORS: RuntimeError}),
    ("get_current_covariance", "new_neuron_error"): (AttributeError, {TENSORS: RuntimeError}),
    # None, an int and an empty sequence are dimensions torch reduces over.
    ("get_current_covariance", "math_tuple"): (
        TypeError,
        {("None", "int", "list", "tuple"): RETURNS_TENSOR},
    ),
    ("get_current_covariance", "view_tuple"): (
        TypeError,
        {("int", "list", "tuple"): RuntimeError},
    ),
    ("get_current_covariance", "values"): (AttributeError, {}),
    # A tensor of the wrong shape fails the error average, which reports and exits.
    ("update_running_averages", "new_neuron_error"): (AttributeError, {TENSORS: SystemExit}),
    ("update_running_averages", "dendrite_outs"): (AttributeError, {TENSORS: RuntimeError}),
    ("update_running_averages", "loss"): (RETURNS_NONE, {}),
    ("update_running_averages", "values"): (AttributeError, {}),
    ("update_running_averages", "math_tuple"): (SystemExit, {}),
    ("update_running_averages", "full_mult"): (SystemExit, {SCALARS: RETURNS_NONE}),
    ("update_running_averages", "covariance"): (AttributeError, {TENSORS: RuntimeError}),
    ("print_correlation_values", "values"): (AttributeError, {}),
    ("print_correlation_values", "dendrite_outs"): (TypeError, {TENSORS: RETURNS_NONE}),
    ("print_correlation_values", "covariance"): (TypeError, {TENSORS: RETURNS_NONE}),
    ("print_correlation_values", "loss"): (TypeError, {TENSORS: RETURNS_NONE}),
    ("print_correlation_values", "new_neuron_error"): (TypeError, {TENSORS: RETURNS_NONE}),
    ("update_saved_values_averages_initial", "saved_values"): (AttributeError, {}),
    ("update_saved_values_averages_initial", "dendrite_outs"): (
        AttributeError,
        {TENSORS: RuntimeError},
    ),
    ("update_saved_values_averages_initial", "covariance"): (
        AttributeError,
        {TENSORS: RuntimeError},
    ),
    ("update_saved_values_averages_initial", "loss"): (RETURNS_NONE, {}),
    ("update_saved_values_averages_initial", "last_parent_d"): (RETURNS_NONE, {}),
    ("update_saved_values_averages_initial", "math_tuple"): (
        TypeError,
        {("None", "int", "list", "tuple"): RuntimeError},
    ),
    ("update_saved_values_averages", "saved_values"): (AttributeError, {}),
    ("update_saved_values_averages", "dendrite_outs"): (AttributeError, {TENSORS: RuntimeError}),
    ("update_saved_values_averages", "covariance"): (AttributeError, {TENSORS: RuntimeError}),
    ("update_saved_values_averages", "loss"): (RETURNS_NONE, {}),
    ("update_saved_values_averages", "last_parent_d"): (RETURNS_NONE, {}),
    ("update_saved_values_averages", "math_tuple"): (
        TypeError,
        {("None", "int", "list", "tuple"): RuntimeError},
    ),
    ("covariance_loss", "current_cov"): (TypeError, {TENSORS: RuntimeError}),
    # Python numbers broadcast like tensors of one element.
    ("covariance_loss", "error"): (TypeError, {SCALARS: RETURNS_TENSOR, TENSORS: RuntimeError}),
    ("covariance_loss", "average_error"): (
        TypeError,
        {SCALARS: RETURNS_TENSOR, TENSORS: RuntimeError},
    ),
    ("covariance_loss", "output"): (TypeError, {SCALARS: RETURNS_TENSOR, TENSORS: RuntimeError}),
    ("get_cc_loss", "dendrite_values"): (AttributeError, {}),
    ("calculate_and_backwards_dendrite_loss", "values"): (AttributeError, {}),
    ("apply_sy_grads", "self"): (AttributeError, {}),
    ("new_best", "saved_values"): (AttributeError, {}),
    ("dendrite_score_beats_current_best", "new_score"): (
        TypeError,
        {SCALARS: RETURNS_TENSOR, TENSORS: RuntimeError},
    ),
    ("dendrite_score_beats_current_best", "old_score"): (
        TypeError,
        {SCALARS: RETURNS_TENSOR, TENSORS: RuntimeError},
    ),
    ("check_new_best_score", "saved_values"): (AttributeError, {}),
    # A tensor takes new attributes like any module.
    ("create_extra_tensors", "dendrite_module"): (AttributeError, {TENSORS: RETURNS_NONE}),
    ("init_candidates", "dendrite_module"): (AttributeError, {}),
    # The wrong int is the right index of the working call.
    ("init_candidates", "j"): (TypeError, {"int": RETURNS_NONE}),
    ("load_tagger_values", "neuron_module"): (AttributeError, {}),
    ("reinitialize_for_sy", "dendrite_module"): (AttributeError, {}),
    ("set_module_p_sy", "neuron_module"): (AttributeError, {}),
    ("custom_set_module_p_sy", "neuron_module"): (RETURNS_NONE, {}),
    ("set_module_n_sy", "neuron_module"): (RETURNS_NONE, {}),
    ("custom_set_module_n_sy", "neuron_module"): (RETURNS_NONE, {}),
    ("set_sy_mode", "dendrite_module"): (AttributeError, {}),
    # Every mode but "n" leaves the trackers alone.
    ("set_sy_mode", "mode"): (RETURNS_NONE, {}),
    ("apply_live_candidate_to_output", "neuron_module"): (AttributeError, {}),
    ("apply_live_candidate_to_output", "out"): (AttributeError, {TENSORS: RuntimeError}),
    # Without a candidate output the output is handed back as it is.
    ("apply_live_candidate_to_output", "candidate_nonlinear_outs"): (
        TypeError,
        {
            ("list", "dict", "tuple", "empty-tensor"): RETURNS_TENSOR,
            "str": AttributeError,
            "tensor-2x7": RuntimeError,
        },
    ),
}


def parameter_names(name):
    return list(inspect.signature(getattr(M, name)).parameters)[: len(CALLS[name][1]())]


def test_every_parameter_has_its_wrong_value_outcomes():
    stated = {(name, parameter) for name in CALLS for parameter in parameter_names(name)}
    assert set(WRONG_VALUE_OUTCOMES) == stated


def wrong_value_cases():
    for (name, parameter), (usual, others) in WRONG_VALUE_OUTCOMES.items():
        for wrong, outcome in outcomes_by_wrong_value(usual, others).items():
            yield pytest.param(name, parameter, wrong, outcome, id=f"{name}-{parameter}-is-{wrong}")


@pytest.mark.parametrize("name, parameter, wrong, outcome", list(wrong_value_cases()))
def test_wrong_values_end_as_stated(host_defaults, capsys, name, parameter, wrong, outcome):
    args = list(CALLS[name][1]())
    args[parameter_names(name).index(parameter)] = WRONG[wrong]()
    assert_outcome(getattr(M, name), args, outcome)
