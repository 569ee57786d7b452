"""Bad input to the dendrite core ends in a Python exception, never a crash."""

import gc
import types
import weakref

import pytest
import torch

from builders import DendriteModule, p_mode, tracker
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


WRONG = [None, 1, "text", object(), [], {}]


def broken_tracker(**changes):
    values = tracker((1, 4))
    for name, value in changes.items():
        if value is None:
            delattr(values, name)
        else:
            setattr(values, name, value)
    return values


BAD_CALLS = [
    *[("get_tuples_and_mult", (torch.zeros(2, 4), w)) for w in WRONG],
    *[("get_tuples_and_mult", (w, tracker((1, 4)))) for w in WRONG],
    ("get_tuples_and_mult", (torch.zeros(2, 4, 3), tracker((1, 4)))),  # too few output dimensions
    *[("filter_backward_sy", (torch.zeros(2, 4), w)) for w in WRONG],
    ("filter_backward_sy", (torch.zeros(2, 4), [broken_tracker(current_parent_d=[])])),
    ("filter_backward_sy", (torch.zeros(2, 4), [broken_tracker(current_parent_d=None)])),
    *[("apply_sy_zero", (w,)) for w in WRONG],
    ("apply_sy_zero", (types.SimpleNamespace(dendrite_values=[]),)),
    ("apply_sy_zero", (types.SimpleNamespace(dendrite_values=[broken_tracker(device=7)]),)),
    ("apply_sy_zero", (types.SimpleNamespace(dendrite_values=[broken_tracker(device="cpu")]),)),
    *[("check_dendrite_outs", (w, 0)) for w in WRONG],
    *[("check_dendrite_outs", (tracker((1, 4)), w)) for w in [None, "text", 5, object()]],
    *[("add_dendrite_inputs", (w, 0, torch.zeros(2, 4), [], [1], None)) for w in WRONG],
    ("add_dendrite_inputs", (DendriteModule(num_dendrites=2), 0, torch.zeros(2, 4), [], [1], None)),
    ("add_dendrite_inputs", (DendriteModule(num_dendrites=1), 0, torch.zeros(2, 4), [torch.zeros(2, 4)], [7, 7], None)),
    ("add_dendrite_inputs", (DendriteModule(num_dendrites=1), 3, torch.zeros(2, 4), [torch.zeros(2, 4)], [1], None)),
    *[("forward_candidates", (w, [1], [], torch.zeros(2, 3))) for w in WRONG],
    *[("set_parameters", (w, "neuron")) for w in WRONG],
    *[("set_neuron_parameters", (w,)) for w in WRONG if w is not None],
]


@pytest.mark.parametrize("name, args", BAD_CALLS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(BAD_CALLS)])
def test_bad_arguments_raise(name, args):
    p_mode(candidates=1)
    with pytest.raises(Exception):
        getattr(S, name)(*args)


@pytest.mark.parametrize(
    "change",
    [
        {"dendrite_values": []},
        {"candidate_module": []},
        {"candidate_processors": None},
        {"candidate_processors": [object()]},
        {"training": torch.ones(3)},  # truth value is ambiguous
    ],
    ids=lambda c: next(iter(c)) + "=" + repr(next(iter(c.values()))),
)
def test_forward_candidates_on_broken_dendrite_modules(change, capsys):
    p_mode(candidates=1)
    dm = DendriteModule(candidates=1)
    for name, value in change.items():
        dm.__dict__[name] = value
        dm._modules.pop(name, None)
    with pytest.raises((Exception, SystemExit)):
        S.forward_candidates(dm, [1], [], torch.zeros(2, 3))


@pytest.mark.parametrize("value", WRONG, ids=repr)
def test_grad_killer_passes_non_tensors_through(value):
    # Autograd functions hand non-tensor inputs back as they are.
    assert S.grad_killer(value) is value


def test_set_main_parameters_on_non_modules():
    # dir() works on anything; objects without Parameters are left alone.
    for value in WRONG:
        assert S.set_main_parameters(value) is None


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
