"""Clean, count and the requires-grad report."""

import pytest
import torch
from torch import nn

from ondrel import utils_ondrel as UON

from checkpoint_helpers import (
    blocks,
    dendrite_net,
    module_types,
    neuron_modules,
    plain_net,
    tied_net,
)


@pytest.fixture
def utils():
    from sylvane import utils_syl

    return utils_syl


class WithParent(nn.Module):
    """A layer that keeps a reference to its parent's weights under "parent_module"."""

    def __init__(self):
        super().__init__()
        self.layer = nn.Linear(2, 3)
        self.parent_module = nn.Linear(2, 3)
        self.parent_module.weight = nn.Parameter(self.layer.weight.data)


@pytest.mark.parametrize("count_training_params", [False, True], ids=["cleaned", "training"])
@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: plain_net(0), 4 * 6 + 6 + 6 * 3 + 3),
        (lambda: tied_net(0), 9 + 3 + 3),
        (WithParent, 2 * 3 + 3),
        (nn.ReLU, 0),
    ],
    ids=["plain", "tied", "parent-module", "no-parameters"],
)
def test_count(utils, host_defaults, count_training_params, make, expected):
    host_defaults.oc.set_count_training_params(count_training_params)
    net = make()
    types_before = module_types(net)
    assert utils.sy_count_params(net) == expected
    assert module_types(net) == types_before


def test_count_of_a_network_with_dendrites(utils, host_defaults):
    net = dendrite_net(0)
    types_before = module_types(net)
    cleaned = utils.clean_net(UON.deep_copy_ond(net))
    cleaned_count = utils.sy_count_params(net)
    assert cleaned_count == sum(p.numel() for p in cleaned.parameters())
    assert module_types(net) == types_before

    host_defaults.oc.set_count_training_params(True)
    training_count = utils.sy_count_params(net)
    assert training_count == sum(p.numel() for p in net.parameters())
    # The blocks' skip weights make the two forms differ.
    assert training_count != cleaned_count


def test_clean_net_converts_the_callers_network_and_returns_a_separate_copy(utils):
    net = dendrite_net(0)
    x = torch.randn(5, 4)
    expected = net(x)
    cleaned = utils.clean_net(net)
    assert cleaned is not net
    assert len(blocks(net)) == len(blocks(cleaned)) == 2
    assert not neuron_modules(net)
    torch.testing.assert_close(cleaned(x), expected)

    types_after_first = module_types(net)
    again = utils.clean_net(net)
    assert module_types(net) == types_after_first
    torch.testing.assert_close(again.state_dict(), cleaned.state_dict(), rtol=0, atol=0)


def test_parameters_sharing_one_address_count_once(utils, host_defaults):
    host_defaults.oc.set_count_training_params(True)
    net = nn.Sequential(nn.Linear(3, 3), nn.Linear(3, 3))
    net[1].weight = nn.Parameter(net[0].weight.data)
    assert len(list(net.parameters())) == 4
    assert utils.sy_count_params(net) == 9 + 3 + 3


def test_count_reads_the_setting_and_clean_net_at_call_time(utils, host_defaults, monkeypatch):
    cleaned = []

    def small_clean(net):
        cleaned.append(net)
        return nn.Linear(1, 1)

    monkeypatch.setattr(utils, "clean_net", small_clean)
    net = plain_net(0)
    assert utils.sy_count_params(net) == 2
    (copy,) = cleaned
    assert copy is not net

    host_defaults.oc.set_count_training_params(True)
    assert utils.sy_count_params(net) == sum(p.numel() for p in net.parameters())
    assert len(cleaned) == 1


@pytest.mark.parametrize(
    "make, expected",
    [
        (nn.ReLU, False),
        (lambda: nn.Linear(2, 2).requires_grad_(False), False),
        (lambda: nn.Sequential(nn.Linear(2, 2).requires_grad_(False), nn.Linear(2, 2)), True),
    ],
    ids=["no-parameters", "frozen", "one-trains"],
)
def test_check_requires_grad(utils, make, expected):
    assert utils.check_requires_grad(make()) is expected


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.b = nn.Linear(2, 2)
        self.a = nn.ReLU()

    @property
    def unready(self):
        raise RuntimeError("read before set-up")


@pytest.mark.parametrize("back_reference", [False, True], ids=["tree", "child-refers-to-root"])
def test_report_lines_come_in_pre_order(utils, capsys, back_reference):
    root = nn.Sequential(nn.Linear(2, 2).requires_grad_(False), Block())
    if back_reference:
        # A plain attribute, not a sub-module: only the report walk sees it.
        root[1].__dict__["owner"] = root
    assert utils.debug_print_grad_modules(root, 0, "") is None
    assert capsys.readouterr().out.splitlines() == [
        ": has req grads: 1",
        ".0: has req grads: 0",
        ".1: has req grads: 1",
        ".1.a: has req grads: 0",
        ".1.b: has req grads: 1",
    ]


def test_report_on_a_deep_network_ends_in_recursion_error(utils, capsys):
    net = nn.Linear(1, 1)
    for _ in range(3000):
        net = nn.Sequential(net)
    with pytest.raises(RecursionError):
        utils.debug_print_grad_modules(net, 0, "")
    capsys.readouterr()


def test_report_calls_the_module_functions_bound_at_call_time(utils, capsys, monkeypatch):
    seen = []
    monkeypatch.setattr(utils, "check_requires_grad", lambda module: seen.append(module) or 7)
    root = nn.Sequential(nn.Linear(2, 2), nn.ReLU())
    utils.debug_print_grad_modules(root, 0, "net")
    assert capsys.readouterr().out.splitlines() == [
        "net: has req grads: 7",
        "net.0: has req grads: 7",
        "net.1: has req grads: 7",
    ]
    assert seen == [root, root[0], root[1]]


def test_report_hands_depth_on_through_the_bound_function(utils, capsys, monkeypatch):
    real = utils.debug_print_grad_modules
    seen = []

    def recording(net, depth, name_so_far):
        seen.append((name_so_far, depth))
        return real(net, depth, name_so_far)

    monkeypatch.setattr(utils, "debug_print_grad_modules", recording)
    real(nn.Sequential(nn.Linear(2, 2), Block()), 5, "n")
    assert seen == [("n.0", 6), ("n.1", 6), ("n.1.a", 7), ("n.1.b", 7)]
    # Nothing reads depth but the step to the sub-modules.
    capsys.readouterr()
    real(nn.Linear(1, 1), None, "leaf")
    assert capsys.readouterr().out == "leaf: has req grads: 1\n"
