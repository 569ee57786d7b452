"""The host stand-in's configuration object."""

import pytest
import torch

import sylvane.globals_syl as SYL
from ondrel import globals_ondrel as GON

HOST_DEFAULTS = {
    "global_candidates": 1,
    "ond_forward_function": torch.sigmoid,
    "verbose": False,
    "extra_verbose": False,
    "module_names_to_not_save": [],
    "using_safe_tensors": True,
    "weight_tying_experimental": False,
}


def test_every_getter_returns_its_default():
    for name in SYL._TYPES:
        assert getattr(GON.oc, f"get_{name}")() == getattr(SYL, name), name
    for name, default in HOST_DEFAULTS.items():
        assert getattr(GON.oc, f"get_{name}")() == default, name
    assert GON.ond_tracker.member_vars == {"mode": "n"}


@pytest.mark.parametrize(
    "name, value",
    [
        ("debugging_memory_leak", False),
        ("doing_thing", 1),
        ("initial_correlation_batches", 3),
        ("ond_improvement_threshold", 0.25),
        ("global_candidates", 3),
        ("ond_forward_function", torch.tanh),
        ("module_names_to_not_save", [".skip"]),
    ],
)
def test_set_then_get(name, value):
    getattr(GON.oc, f"set_{name}")(value)
    assert getattr(GON.oc, f"get_{name}")() == value


@pytest.mark.parametrize(
    "name, value",
    [
        ("debugging_memory_leak", 1),
        ("doing_thing", True),
        ("initial_correlation_batches", 2.5),
        ("ond_improvement_threshold", "0.1"),
        ("ond_improvement_threshold_raw", False),
        ("global_candidates", None),
        ("ond_forward_function", 3),
        ("verbose", "yes"),
    ],
)
def test_wrong_type_is_refused(name, value):
    with pytest.raises(TypeError, match=name):
        getattr(GON.oc, f"set_{name}")(value)


def test_named_helpers_exist_and_reset_restores():
    GON.oc.set_debugging_memory_leak(False)
    GON.oc.set_no_backward_workaround(True)
    GON.oc.set_candidate_grad_clipping(1.0)
    GON.oc.append_module_ids_to_track([".layer"])
    GON.oc.get_module_names_to_not_save().append(".x")
    GON.ond_tracker.member_vars["mode"] = "p"
    assert GON.oc.get_module_ids_to_track() == [".layer"]
    GON.reset_defaults()
    assert GON.oc.get_debugging_memory_leak() is True
    assert GON.oc.get_no_backward_workaround() is False
    assert GON.oc.get_candidate_grad_clipping() == 0.0
    assert GON.oc.get_module_ids_to_track() == []
    assert GON.oc.get_module_names_to_not_save() == []
    assert GON.ond_tracker.member_vars == {"mode": "n"}


def test_lumora_refresh_net_returns_the_network():
    from sylvane import lumora

    net = torch.nn.Linear(2, 2)
    assert lumora.refresh_net(net) is net
