"""Bad input to the dendrite core ends the one way stated for it: a Python
exception of the stated type, or a stated return; never a crash."""

import gc
import types
import weakref

import pytest
import torch

from builders import (
    WRONG,
    DendriteModule,
    Returns,
    assert_outcome,
    outcomes_by_wrong_value,
    p_mode,
    tracker,
)
from sylvane import modules_syl as S

REQUIRED = {
    "update_dendrite_tensor_values": 1,
    "update_dendrite_single_values": 1,
    "update_value_tracker_arrays": 1,
    "get_tuples_and_mult": 2,
    "filter_backward_sy": 2,
    "apply_sy_zero": 1,
    "check_dendrite_outs": 2,
    "killer_recursive": 2,
    "grad_killer": 1,
    "add_dendrite_inputs": 6,
    "forward_candidates": 3,
    "set_parameters": 2,
    "set_main_parameters": 1,
    "set_neuron_parameters": 1,
    "set_dendrite_parameters": 1,
    "set_candidate_parameters": 1,
    "set_ignored_parameters": 1,
}


@pytest.mark.parametrize("name", sorted(REQUIRED))
def test_wrong_argument_counts(name):
    fn = getattr(S, name)
    with pytest.raises(TypeError, match="missing"):
        fn()
    args = [None] * REQUIRED[name]
    if name == "forward_candidates":
        # Extra arguments are the layer's own inputs; only a clash is refused.
        with pytest.raises(TypeError, match="multiple values for argument 'dendrite_module'"):
            fn(*args, dendrite_module=None)
        return
    with pytest.raises(TypeError, match="positional argument"):
        fn(*args, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        fn(*args, bogus=1)


def test_register_refuses_unexpected_keyword_and_extra_positional():
    with pytest.raises(TypeError):
        S.register_dendrite_variant_values(None, None, None, None)
    with pytest.raises(TypeError):
        S.register_dendrite_variant_values(extra=["a"])
    with pytest.raises(TypeError):
        S.register_dendrite_variant_values(tensor_values=5)


def broken_tracker(**changes):
    values = tracker((1, 4))
    for name, value in changes.items():
        if value is None:
            delattr(values, name)
        else:
            setattr(values, name, value)
    return values


def with_trackers(*trackers):
    return types.SimpleNamespace(dendrite_values=list(trackers))


TENSORS = ("empty-tensor", "tensor-2x7")

# (function, parameter): (the outcome of most wrong values, {the wrong
# values, one or a tuple of them: their own outcome}, the arguments around
# a wrong value).
WRONG_VALUE_OUTCOMES = {
    ("get_tuples_and_mult", "val"): (
        AttributeError,
        # Any tensor has a shape; one of too few dimensions is not checked.
        {TENSORS: Returns(tuple)},
        lambda w: (w, tracker((1, 4))),
    ),
    ("get_tuples_and_mult", "values"): (AttributeError, {}, lambda w: (torch.zeros(2, 4), w)),
    ("filter_backward_sy", "values"): (
        TypeError,
        {
            ("str", "tensor-2x7"): AttributeError,
            ("list", "tuple", "empty-tensor"): IndexError,
            "dict": KeyError,
        },
        lambda w: (torch.zeros(2, 4), w),
    ),
    ("apply_sy_zero", "self"): (AttributeError, {}, lambda w: (w,)),
    ("check_dendrite_outs", "values"): (AttributeError, {}, lambda w: (w, 0)),
    ("check_dendrite_outs", "device_index"): (
        TypeError,
        {"int": IndexError},
        lambda w: (tracker((1, 4)), w),
    ),
    ("add_dendrite_inputs", "dendrite_module"): (
        AttributeError,
        {},
        lambda w: (w, 0, torch.zeros(2, 4), [], [1], None),
    ),
    ("forward_candidates", "dendrite_module"): (
        AttributeError,
        # A tensor's mode is a method, not "p": the candidates are skipped.
        {TENSORS: Returns(tuple, ({}, {}, {}))},
        lambda w: (w, [1], [], torch.zeros(2, 3)),
    ),
    ("set_parameters", "module"): (AttributeError, {}, lambda w: (w, "neuron")),
    ("set_neuron_parameters", "module"): (AttributeError, {}, lambda w: (w,)),
}

BAD_CALLS = [
    *[
        pytest.param(name, build(WRONG[wrong]()), outcome, id=f"{name}-{parameter}-is-{wrong}")
        for (name, parameter), (usual, others, build) in WRONG_VALUE_OUTCOMES.items()
        for wrong, outcome in outcomes_by_wrong_value(usual, others).items()
    ],
    pytest.param(
        "get_tuples_and_mult",
        (torch.zeros(2, 4, 3), tracker((1, 4))),
        IndexError,
        id="get_tuples_and_mult-too-few-output-dimensions",
    ),
    pytest.param(
        "filter_backward_sy",
        (torch.zeros(2, 4), [broken_tracker(current_parent_d=[])]),
        IndexError,
        id="filter_backward_sy-no-error-queue",
    ),
    pytest.param(
        "filter_backward_sy",
        (torch.zeros(2, 4), [broken_tracker(current_parent_d=None)]),
        AttributeError,
        id="filter_backward_sy-tracker-without-error-queues",
    ),
    pytest.param("apply_sy_zero", (with_trackers(),), IndexError, id="apply_sy_zero-no-trackers"),
    pytest.param(
        "apply_sy_zero",
        (with_trackers(broken_tracker(device=7)),),
        IndexError,
        id="apply_sy_zero-device-7",
    ),
    pytest.param(
        "apply_sy_zero",
        (with_trackers(broken_tracker(device="cpu")),),
        TypeError,
        id="apply_sy_zero-device-cpu",
    ),
    pytest.param(
        "check_dendrite_outs",
        (tracker((1, 4)), 5),
        IndexError,
        id="check_dendrite_outs-device_index-is-5",
    ),
    pytest.param(
        "add_dendrite_inputs",
        (DendriteModule(num_dendrites=2), 0, torch.zeros(2, 4), [], [1], None),
        IndexError,
        id="add_dendrite_inputs-fewer-outputs-than-dendrites",
    ),
    pytest.param(
        "add_dendrite_inputs",
        (DendriteModule(num_dendrites=1), 0, torch.zeros(2, 4), [torch.zeros(2, 4)], [7, 7], None),
        RuntimeError,
        id="add_dendrite_inputs-view_tuple-of-wrong-size",
    ),
    pytest.param(
        "add_dendrite_inputs",
        (DendriteModule(num_dendrites=1), 3, torch.zeros(2, 4), [torch.zeros(2, 4)], [1], None),
        IndexError,
        id="add_dendrite_inputs-candidate-3-of-1",
    ),
]


@pytest.mark.parametrize("name, args, outcome", BAD_CALLS)
def test_bad_arguments_end_as_stated(name, args, outcome):
    p_mode(candidates=1)
    assert_outcome(getattr(S, name), args, outcome)


@pytest.mark.parametrize(
    "change, error",
    [
        pytest.param({"dendrite_values": []}, IndexError, id="no-trackers"),
        pytest.param({"candidate_module": []}, IndexError, id="no-candidate-layers"),
        # A broken processor gets the processor report and ends the run.
        pytest.param({"candidate_processors": None}, SystemExit, id="processors-None"),
        pytest.param({"candidate_processors": [object()]}, SystemExit, id="processor-object"),
        pytest.param({"training": torch.ones(3)}, RuntimeError, id="ambiguous-training-flag"),
    ],
)
def test_forward_candidates_on_broken_dendrite_modules(change, error, capsys):
    p_mode(candidates=1)
    dm = DendriteModule(candidates=1)
    for name, value in change.items():
        dm.__dict__[name] = value
        dm._modules.pop(name, None)
    assert_outcome(S.forward_candidates, (dm, [1], [], torch.zeros(2, 3)), error)


NON_TENSORS = [wrong for wrong in WRONG if wrong not in TENSORS]


@pytest.mark.parametrize("wrong", NON_TENSORS)
def test_grad_killer_passes_non_tensors_through(wrong):
    # Autograd functions hand non-tensor inputs back as they are.
    value = WRONG[wrong]()
    assert S.grad_killer(value) is value


@pytest.mark.parametrize("wrong", list(WRONG))
def test_set_main_parameters_on_non_modules(wrong):
    # dir() works on anything; objects without Parameters are left alone.
    assert S.set_main_parameters(WRONG[wrong]()) is None


def test_arguments_are_released():
    p_mode(candidates=1)
    dm = DendriteModule(candidates=1)
    x = torch.randn(2, 3)
    refs = [weakref.ref(dm), weakref.ref(x)]
    S.forward_candidates(dm, [1], [], x)
    S.filter_backward_sy(torch.randn(2, 4), dm.dendrite_values)
    S.apply_sy_zero(dm)
    S.killer_recursive([x, {"k": (x,)}], True)
    del dm, x
    gc.collect()
    assert all(ref() is None for ref in refs)
