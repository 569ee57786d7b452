"""The host's driver calls the plug-in as a host would: it follows the network
as it is at every call, leaves the plug-in's decisions to the plug-in and
leaves the rest of the process alone."""

import sys

import pytest
import torch
from torch import nn

from helpers import run_python
from host_helpers import make_data, make_net
from ondrel import driver
from ondrel import globals_ondrel as GON
from sylvane import modules_syl as SY

pytestmark = pytest.mark.usefixtures("one_thread")


def _p_mode_batch(net, x, y):
    driver.zero_grad(net)
    nn.functional.mse_loss(net(x), y).backward()
    driver.after_backward(net)


def _plug_in_calls(function, action):
    """How often `action` calls the builtin `function`, as the interpreter's
    profiler sees the calls."""
    calls = []

    def profile(frame, event, arg):
        if event == "c_call" and arg is function:
            calls.append(arg)

    sys.setprofile(profile)
    try:
        action()
    finally:
        sys.setprofile(None)
    return len(calls)


@pytest.mark.parametrize("candidates", [1, 3])
@pytest.mark.parametrize("state", ["n-mode", "p-mode-nothing-queued", "p-mode-after-a-batch"])
def test_zero_grad_calls_the_plug_ins_apply_sy_zero_once_per_tracker(candidates, state):
    GON.oc.set_global_candidates(candidates)
    net = driver.wrap_network(make_net("linear"))
    if state != "n-mode":
        driver.switch_to_p(net)
    if state == "p-mode-after-a-batch":
        x, y = make_data("linear")[0]
        _p_mode_batch(net, x, y)
    trackers = [t for n in driver.neuron_modules(net) for t in n.dendrite_module.dendrite_values]
    queued = [getattr(t, "device", None) is not None for t in trackers]
    assert len(trackers) == 2 * candidates
    assert any(queued) == (state == "p-mode-after-a-batch")

    calls = _plug_in_calls(SY.apply_sy_zero, lambda: driver.zero_grad(net))
    # Whether there is anything to trim is the plug-in's to decide.
    assert calls == len(trackers)


def test_zero_grad_looks_the_plug_in_function_up_at_every_call(monkeypatch):
    net = driver.wrap_network(make_net("linear"))
    seen = []
    monkeypatch.setattr(SY, "apply_sy_zero", lambda holder: seen.append(holder.dendrite_values[0]))
    driver.zero_grad(net)
    assert seen == [n.dendrite_module.dendrite_values[0] for n in driver.neuron_modules(net)]


def test_the_host_installs_no_process_wide_hooks():
    result = run_python(
        """
        import torch
        from torch import nn
        from torch.nn.modules import module as M

        def global_hooks():
            return {name: len(value) for name, value in vars(M).items()
                    if name.startswith("_global_") and name.endswith("_hooks")}

        assert global_hooks(), "torch keeps no global module hooks here"
        import ondrel.driver as driver
        from ondrel import utils_ondrel
        from sylvane import blockwise_syl, utils_syl

        # Also once the host has wrapped and trained a network.
        net = driver.wrap_network(nn.Sequential(nn.Linear(2, 3), nn.Tanh(), nn.Linear(3, 1)))
        for mode in "np":
            if mode == "p":
                driver.switch_to_p(net)
            driver.zero_grad(net)
            net(torch.randn(4, 2)).sum().backward()
            driver.after_backward(net)
        driver.switch_to_n(net)
        print({name: count for name, count in global_hooks().items() if count})
        """
    )
    assert result.stdout.splitlines()[-1] == "{}"


def _overwrite_to_double(net):
    before = torch.__future__.get_overwrite_module_params_on_conversion()
    torch.__future__.set_overwrite_module_params_on_conversion(True)
    try:
        net.double()
    finally:
        torch.__future__.set_overwrite_module_params_on_conversion(before)
    return torch.float64


def _to_empty_and_back(net):
    # Parameters move to new objects (meta and back) and get their values again.
    state = {k: v.clone() for k, v in net.state_dict().items()}
    net.to_empty(device="meta")
    net.to_empty(device="cpu")
    net.load_state_dict(state)
    return torch.float32


@pytest.mark.parametrize("replace", [_overwrite_to_double, _to_empty_and_back],
                         ids=["overwriting-double", "to-empty"])
def test_zero_grad_clears_parameters_replaced_without_a_registration(replace):
    GON.oc.set_global_candidates(2)
    net = driver.wrap_network(make_net("linear"))
    driver.switch_to_p(net)
    x, y = make_data("linear")[0]
    _p_mode_batch(net, x, y)
    old = list(net.parameters())

    dtype = replace(net)
    assert not {id(p) for p in old} & {id(p) for p in net.parameters()}
    for _ in range(2):
        _p_mode_batch(net, x.to(dtype), y.to(dtype))
    assert any(p.grad is not None for p in net.parameters())
    driver.zero_grad(net)
    assert [name for name, p in net.named_parameters() if p.grad is not None] == []
    assert torch.__future__.get_overwrite_module_params_on_conversion() is False


class _OwnZeroGrad(nn.Sequential):
    def zero_grad(self, set_to_none=True):
        self.calls = getattr(self, "calls", []) + [set_to_none]


@pytest.mark.parametrize("where", ["instance", "subclass"])
def test_zero_grad_runs_the_network_s_own_zero_grad(where):
    net = driver.wrap_network(make_net("linear"))
    if where == "subclass":
        net = driver.wrap_network(_OwnZeroGrad(*net))
    else:
        calls = []
        net.zero_grad = lambda set_to_none=True: calls.append(set_to_none)
    for p in net.parameters():
        p.grad = torch.ones_like(p)

    driver.zero_grad(net)
    assert (net.calls if where == "subclass" else calls) == [True]
    # The network's own zero_grad decides: it cleared nothing here.
    assert all(p.grad is not None for p in net.parameters())
