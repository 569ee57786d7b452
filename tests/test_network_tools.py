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
from helpers import run_python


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


def reference_report(utils, net, depth, name_so_far, path=()):
    """The report walk written in Python, with a path of the modules entered
    that makes it pass over a member that refers back to one of them."""
    print(name_so_far + ": has req grads: %d" % utils.check_requires_grad(net))
    all_members = net.__dir__()
    path = (*path, net)

    def descends_into(sub):
        return net != sub and not any(sub is entered for entered in path)

    if isinstance(net, (nn.Sequential, nn.ModuleList)):
        for submodule_id, _ in net.named_children():
            sub_name = name_so_far + "." + str(submodule_id)
            if descends_into(net.get_submodule(submodule_id)):
                reference_report(utils, net.get_submodule(submodule_id), depth + 1, sub_name, path)
        return
    for member in all_members:
        sub_name = name_so_far + "." + member
        try:
            getattr(net, member, None)
        except Exception:
            continue
        value = getattr(net, member, None)
        if isinstance(value, nn.Module) and descends_into(value):
            reference_report(utils, getattr(net, member), depth + 1, sub_name, path)


class LoggedSequential(nn.Sequential):
    """A container that prints each step a walk takes on it."""

    def __init__(self, tag, *children):
        super().__init__(*children)
        self.tag = tag

    def __dir__(self):
        print(f"dir {self.tag}")
        return super().__dir__()

    def named_children(self):
        for name, child in super().named_children():
            print(f"next {self.tag}.{name}")
            yield name, child

    def get_submodule(self, target):
        print(f"get {self.tag}.{target}")
        return super().get_submodule(target)


class Holder(nn.Module):
    """A module whose member `held` prints each read and hands out a module
    that it also holds as a registered child."""

    def __init__(self, tag, target):
        super().__init__()
        self.tag = tag
        self.target = target

    def __dir__(self):
        print(f"dir {self.tag}")
        return super().__dir__()

    @property
    def held(self):
        print(f"read {self.tag}.held")
        return self.target


class AlwaysEqual(nn.Module):
    """Compares equal to everything, so no walk descends into it or from it."""

    def __init__(self):
        super().__init__()
        self.inner = nn.Linear(1, 1)

    def __eq__(self, other):
        return True

    __hash__ = nn.Module.__hash__


def logged_tree():
    leaf = nn.Linear(2, 2)
    holder = Holder("holder", leaf)
    root = LoggedSequential(
        "root",
        LoggedSequential("inner", nn.Linear(2, 2).requires_grad_(False), nn.ReLU()),
        nn.ModuleList([holder, nn.Tanh()]),
        Block(),
    )
    # Plain attributes, seen by the report walk only: references back to the
    # root (two levels up) and to the module itself, and a module shared with
    # another branch, which is reported again there.
    holder.__dict__["up"] = root
    holder.__dict__["me"] = holder
    root[2].__dict__["shared"] = leaf
    return root


def equal_members():
    root = nn.Sequential(AlwaysEqual(), nn.Linear(1, 1))
    root[1].__dict__["odd"] = AlwaysEqual()
    return root


def cycle_below_the_root():
    inner = nn.Sequential(nn.Linear(1, 1), Block())
    root = nn.Sequential(nn.ReLU(), inner)
    inner[1].__dict__["loop"] = inner
    inner[1].__dict__["top"] = root
    return root


@pytest.mark.parametrize("through_wrapper", [False, True], ids=["own", "rebound-wrapper"])
@pytest.mark.parametrize(
    "make", [logged_tree, equal_members, cycle_below_the_root], ids=lambda make: make.__name__
)
def test_report_takes_the_steps_of_the_python_walk(
    utils, capsys, monkeypatch, make, through_wrapper
):
    """Lines, names and every read of the network, in the order of the walk
    written in Python; a function bound in the report's place that hands on
    to the real one changes nothing, cycles through it included."""
    net = make()
    reference_report(utils, net, 0, "")
    expected = capsys.readouterr().out.splitlines()
    real = utils.debug_print_grad_modules
    if through_wrapper:
        monkeypatch.setattr(
            utils, "debug_print_grad_modules", lambda net, depth, name: real(net, depth, name)
        )
    real(net, 0, "")
    assert capsys.readouterr().out.splitlines() == expected


def test_logged_tree_report_reads_as_expected(utils, capsys):
    utils.debug_print_grad_modules(logged_tree(), 0, "net")
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if ": has req grads: " in line] == [
        "net: has req grads: 1",
        "net.0: has req grads: 0",
        "net.0.0: has req grads: 0",
        "net.0.1: has req grads: 0",
        "net.1: has req grads: 1",
        "net.1.0: has req grads: 1",
        "net.1.0.held: has req grads: 1",
        "net.1.0.target: has req grads: 1",
        "net.1.1: has req grads: 0",
        "net.2: has req grads: 1",
        "net.2.a: has req grads: 0",
        "net.2.b: has req grads: 1",
        "net.2.shared: has req grads: 1",
    ]
    # The member names are taken before the children are walked, and the
    # children one at a time, each fetched twice before its own report.
    assert lines[:7] == [
        "net: has req grads: 1",
        "dir root",
        "next root.0",
        "get root.0",
        "get root.0",
        "net.0: has req grads: 0",
        "dir inner",
    ]


def test_a_rebound_report_function_is_called_for_each_child_in_its_place(
    utils, capsys, monkeypatch
):
    real = utils.debug_print_grad_modules
    calls = []
    monkeypatch.setattr(
        utils, "debug_print_grad_modules", lambda *args: calls.append(args) or "ignored"
    )
    root = nn.Sequential(nn.Linear(2, 2), Block())
    assert real(root, 3, "r") is None
    assert capsys.readouterr().out == "r: has req grads: 1\n"
    assert [(id(net), depth, name) for net, depth, name in calls] == [
        (id(root[0]), 4, "r.0"),
        (id(root[1]), 4, "r.1"),
    ]


def test_rebinding_during_the_report_takes_effect_at_the_next_child(utils, capsys, monkeypatch):
    real, real_check = utils.debug_print_grad_modules, utils.check_requires_grad
    root = nn.Sequential(nn.Sequential(nn.Linear(1, 1), nn.Linear(1, 1)), nn.Linear(1, 1))
    calls = []

    def rebinding_check(module):
        if module is root[0][0]:
            monkeypatch.setattr(
                utils, "debug_print_grad_modules", lambda *args: calls.append(args)
            )
        return real_check(module)

    monkeypatch.setattr(utils, "check_requires_grad", rebinding_check)
    real(root, 0, "")
    assert capsys.readouterr().out.splitlines() == [
        ": has req grads: 1",
        ".0: has req grads: 1",
        ".0.0: has req grads: 1",
    ]
    # Both modules still being reported hand their remaining children over.
    assert [(id(net), depth, name) for net, depth, name in calls] == [
        (id(root[0][1]), 2, ".0.1"),
        (id(root[1]), 1, ".1"),
    ]


class Interrupted(nn.Module):
    @property
    def pressed(self):
        raise KeyboardInterrupt


def test_an_interrupt_while_a_member_is_read_ends_the_report(utils, capsys):
    root = nn.Sequential(nn.Linear(1, 1), Interrupted(), nn.ReLU())
    with pytest.raises(KeyboardInterrupt):
        utils.debug_print_grad_modules(root, 0, "")
    assert capsys.readouterr().out.splitlines() == [
        ": has req grads: 1",
        ".0: has req grads: 1",
        ".1: has req grads: 0",
    ]


def test_an_endless_member_list_gives_way_to_a_signal():
    # The member names come from a C iterator and are read without running
    # any Python code, where the interpreter would handle the signal itself.
    result = run_python(
        """
        import itertools, signal
        from torch import nn
        from sylvane import utils_syl as U

        class Endless(nn.Module):
            def __dir__(self):
                return itertools.repeat("training")

        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            U.debug_print_grad_modules(Endless(), 0, "")
        except KeyboardInterrupt:
            print("interrupted")
        """,
        timeout=60,
    )
    assert result.stdout.splitlines() == [": has req grads: 0", "interrupted"]
