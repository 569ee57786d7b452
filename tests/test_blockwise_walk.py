"""The conversion walk: which modules become blocks, paths, skip lists, cycles."""

import re

import pytest
import torch
from torch import nn

from sylvane import blockwise_syl as BON

from blockwise_helpers import (
    DendriteProcessor,
    FakeNeuronModule,
    NeuronProcessor,
    fake_neuron,
    sample_input,
)


@pytest.fixture(autouse=True)
def neuron_class(monkeypatch):
    """The walk matches the host's neuron class; these tests use the fake."""
    from ondrel import modules_ondrel

    monkeypatch.setattr(modules_ondrel, "ONDNeuronModule", FakeNeuronModule, raising=False)
    return FakeNeuronModule


@pytest.fixture
def verbose(host_defaults):
    host_defaults.oc.set_extra_verbose(True)
    return host_defaults


class Holder(nn.Module):
    """A plain module with members; its forward is never run."""

    def __init__(self, **members):
        super().__init__()
        for name, value in members.items():
            setattr(self, name, value)


def test_network_without_neuron_modules_comes_back_unchanged():
    inner = nn.Linear(2, 2)
    net = Holder(seq=nn.Sequential(inner, nn.ReLU()), d=nn.ModuleDict({"x": nn.Linear(2, 1)}))
    children = list(net.modules())
    assert BON.blockwise_network(net) is net
    assert list(net.modules()) == children


class Hiding(nn.Module):
    """Leaves its member `cell` out of `__dir__()`."""

    def __dir__(self):
        return [name for name in super().__dir__() if name != "cell"]


@pytest.mark.parametrize(
    "owner, name", [(Hiding, "cell"), (nn.Module, "0")], ids=["hidden", "digit-name"]
)
def test_children_that_dir_does_not_list_are_not_reached(owner, name):
    neuron = fake_neuron()
    net = owner()
    net.add_module(name, neuron)
    BON.blockwise_network(net)
    assert net.get_submodule(name) is neuron


def test_sequential_child_is_replaced(verbose, capsys):
    neuron = fake_neuron(dendrites=1)
    net = nn.Sequential(nn.Linear(4, 4), neuron, nn.ReLU())
    assert BON.blockwise_network(net) is net
    assert type(net[1]) is BON.ONDLayer
    assert net[1].layer_array[1] is neuron.main_module
    assert capsys.readouterr().out == "Seq sub is OND so optimizing: [1]\n"


def test_root_neuron_module_and_subclass_are_walked_not_replaced():
    class Special(FakeNeuronModule):
        pass

    root = fake_neuron()
    special = Special(nn.Linear(4, 3))
    net = Holder(special=special)
    assert BON.blockwise_network(root) is root and type(root) is FakeNeuronModule
    BON.blockwise_network(net)
    assert net.special is special


def test_module_dict_is_walked_by_member_names(verbose, capsys):
    neuron = fake_neuron()
    net = Holder(d=nn.ModuleDict({"a": neuron}))
    BON.blockwise_network(net)
    assert type(net.d["a"]) is BON.ONDLayer
    out = capsys.readouterr().out
    assert "Sub is in conversion list so initiating optimization for: .d.a\n" in out


def test_member_paths_through_containers(verbose, capsys):
    neuron = fake_neuron()
    net = Holder(body=nn.Sequential(Holder(cell=neuron)))
    BON.blockwise_network(net)
    assert type(net.body[0].cell) is BON.ONDLayer
    assert "initiating optimization for: .body[0].cell\n" in capsys.readouterr().out


@pytest.mark.parametrize("how", ["host-list", "converted-list"])
def test_skipped_paths_are_neither_converted_nor_walked(how, verbose, capsys):
    neuron = fake_neuron()
    inner = fake_neuron()
    net = Holder(layer=neuron, box=Holder(cell=inner))
    converted = []
    if how == "host-list":
        verbose.oc.set_module_names_to_not_save([".layer", ".box"])
    else:
        converted = [".layer", ".box"]
    BON.optimize_module(net, 0, "", converted)
    assert net.layer is neuron and net.box.cell is inner
    out = capsys.readouterr().out
    assert "Skipping .layer during save\n" in out and "Skipping .box during save\n" in out


def test_converted_list_collects_the_walked_paths():
    net = Holder(box=Holder(seq=nn.Sequential(nn.Linear(1, 1))), layer=fake_neuron())
    converted = []
    BON.optimize_module(net, 0, "", converted)
    assert ".box" in converted and ".box.seq" in converted and ".box.seq[0]" in converted
    assert ".layer" not in converted  # converted, not descended into


def test_module_under_two_names_is_converted_once_per_name():
    neuron = fake_neuron(dendrites=2)
    x = sample_input("linear")
    expected = neuron(x)
    net = Holder(a=neuron, b=neuron)
    BON.blockwise_network(net)
    assert type(net.a) is BON.ONDLayer and type(net.b) is BON.ONDLayer and net.a is not net.b
    assert net.a.layer_array[2] is net.b.layer_array[2] is neuron.main_module
    # Each conversion appended the weights into the main layer to the host's list.
    assert len(neuron.dendrite_module.dendrites_to_dendrites) == 4
    torch.testing.assert_close(net.a(x), expected)
    torch.testing.assert_close(net.b(x), expected)


def test_shared_module_is_walked_under_both_parents():
    shared = Holder(cell=fake_neuron())
    net = Holder(left=Holder(s=shared), right=Holder(s=shared))
    converted = []
    BON.optimize_module(net, 0, "", converted)
    assert type(shared.cell) is BON.ONDLayer
    # The second time round the block itself is walked.
    assert ".left.s" in converted and ".right.s.cell" in converted


@pytest.mark.parametrize(
    "dims, node_index, expected",
    [
        ([-1, 0, -1, -1], 1, [1, -1, 1, 1]),
        ([-1, 0], 1, [1, -1]),
        ([-1, 0, -1], 5, [1, 1, 1]),
    ],
    ids=["four-dims", "two-dims", "no-match"],
)
def test_view_tuple_follows_value_tracker_0(dims, node_index, expected):
    neuron = FakeNeuronModule(nn.Linear(4, 3), this_output_dimensions=dims,
                              this_node_index=node_index)
    block = BON.convert_to_ond_layer_block(neuron)
    assert block.view_tuple.tolist() == expected


def test_block_takes_the_neuron_modules_parts():
    neuron = fake_neuron(dendrites=2, processors=True)
    dendrite_procs = neuron.dendrite_module.processors
    dendrite_procs[1] = None
    neuron.this_node_index = 7
    block = BON.convert_to_ond_layer_block(neuron)
    dm = neuron.dendrite_module
    assert list(block.layer_array) == [dm.layers[0], dm.layers[1], neuron.main_module]
    assert block.processor_array == [dendrite_procs[0], None, neuron.processor]
    assert block.node_index == 7 and block.num_cycles is dm.num_cycles
    proc, main_proc = dendrite_procs[0], neuron.processor
    assert proc.pre == proc.pre_d and proc.post == proc.post_d
    assert main_proc.pre == main_proc.post_n1 and main_proc.post == main_proc.post_n2
    assert not any("wrapped" in p.__dir__() for p in neuron.parameters())


def test_no_processors_and_no_dendrites():
    neuron = fake_neuron()
    neuron.processor = NeuronProcessor()
    block = BON.convert_to_ond_layer_block(neuron)
    assert list(block.layer_array) == [neuron.main_module]
    assert block.processor_array == [neuron.processor]
    neuron = fake_neuron(dendrites=2)
    assert BON.convert_to_ond_layer_block(neuron).processor_array == [None, None, None]


def test_cycles_end(verbose, capsys):
    a = Holder(cell=fake_neuron())
    b = Holder(inner=a)
    # b -> a -> b: a member that refers back to a module on the path.
    object.__setattr__(a, "parent", b)
    a._modules["parent"] = b
    seq = nn.Sequential(b)
    seq.add_module("me", seq)
    BON.blockwise_network(seq)
    assert type(a.cell) is BON.ONDLayer and a.parent is b
    out = capsys.readouterr().out
    assert "[0].inner.parent is a self pointer so skipping\n" in out
    assert "[me] is a self pointer so skipping\n" in out


def test_self_member_is_skipped(verbose, capsys):
    net = Holder(cell=fake_neuron())
    net.me = net
    BON.blockwise_network(net)
    assert type(net.cell) is BON.ONDLayer
    assert ".me is a self pointer so skipping\n" in capsys.readouterr().out


def test_deep_nesting_raises_recursion_error():
    net = nn.Linear(1, 1)
    for _ in range(5000):
        net = Holder(inner=net)
    with pytest.raises(RecursionError):
        BON.blockwise_network(net)


class Touchy(nn.Module):
    @property
    def broken(self):
        raise RuntimeError("cannot read")


def test_members_that_fail_to_read_are_skipped():
    net = Touchy()
    net.cell = fake_neuron()
    BON.blockwise_network(net)
    assert type(net.cell) is BON.ONDLayer


class Interrupted(nn.Module):
    @property
    def pressed(self):
        raise KeyboardInterrupt


def test_an_interrupt_while_a_member_is_read_ends_the_walk():
    net = Interrupted()
    net.cell = fake_neuron()
    with pytest.raises(KeyboardInterrupt):
        BON.blockwise_network(net)


def test_calls_look_the_callee_up_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(BON, "convert_to_ond_layer_block", lambda n: seen.append(n) or nn.Identity())
    neuron = fake_neuron()
    net = nn.Sequential(neuron)
    BON.blockwise_network(net)
    assert seen == [neuron] and isinstance(net[0], nn.Identity)


def test_unwrap_params_and_accessors():
    neuron = fake_neuron()
    assert all(getattr(p, "wrapped", False) for p in neuron.main_module.parameters())
    assert BON.unWrap_params(neuron) is None
    assert not any(hasattr(p, "wrapped") for p in neuron.parameters())
    assert BON.get_pretrained_ond_attr(None, "anything") is None
    assert BON.get_pretrained_ond_var(None, object()) is None
    assert BON.get_pretrained_ond_attr(neuron, "main_module") is neuron.main_module
    assert BON.get_pretrained_ond_var([4, 5], 1) == 5
    with pytest.raises(AttributeError):
        BON.get_pretrained_ond_attr(neuron, "missing")
    with pytest.raises(KeyError):
        BON.get_pretrained_ond_var({}, "missing")


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("blockwise_network", (), "missing 1 required positional argument: 'net'"),
        ("blockwise_network", (1, 2), "takes 1 positional argument but 2 were given"),
        ("optimize_module", (nn.Linear(1, 1),), "missing 3 required positional arguments"),
        ("convert_to_ond_layer_block", (), "missing 1 required positional argument"),
        ("unWrap_params", (1, 2), "takes 1 positional argument but 2 were given"),
        ("get_pretrained_ond_attr", (None,), "missing 1 required positional argument: 'member'"),
        ("get_pretrained_ond_var", (None, 1, 2), "takes 2 positional arguments but 3 were"),
    ],
)
def test_wrong_argument_counts(name, args, error):
    with pytest.raises(TypeError, match=re.escape(error)):
        getattr(BON, name)(*args)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: BON.optimize_module(Holder(a=nn.Linear(1, 1)), 0, None, []), TypeError),
        (lambda: BON.optimize_module(Holder(a=nn.Linear(1, 1)), 0, "", None), TypeError),
        (lambda: BON.optimize_module(nn.Sequential(nn.Linear(1, 1)), "x", "", []), TypeError),
        (lambda: BON.convert_to_ond_layer_block(nn.Linear(1, 1)), AttributeError),
        (lambda: BON.convert_to_ond_layer_block(None), AttributeError),
        (lambda: BON.unWrap_params(5), AttributeError),
        (lambda: BON.get_pretrained_ond_attr(nn.Linear(1, 1), 3), TypeError),
        (lambda: BON.blockwise_network(Holder(cell=_without_trackers())), IndexError),
    ],
    ids=["name-none", "list-none", "depth-str", "not-neuron", "none", "int", "attr-int",
         "no-trackers"],
)
def test_bad_arguments_raise(call, error):
    with pytest.raises(error) as raised:
        call()
    assert raised.type is error


def _without_trackers():
    neuron = fake_neuron()
    neuron.dendrite_module.dendrite_values = []
    return neuron


def test_processors_shorter_than_layers_raise():
    neuron = fake_neuron(dendrites=2)
    neuron.dendrite_module.processors = [DendriteProcessor()]
    with pytest.raises(IndexError):
        BON.convert_to_ond_layer_block(neuron)


def test_converted_network_is_released():
    import gc
    import weakref

    net = nn.Sequential(fake_neuron(dendrites=2, processors=True), nn.Linear(3, 3))
    BON.blockwise_network(net)
    net(sample_input("linear")).sum().backward()
    refs = [weakref.ref(m) for m in net.modules()]
    del net
    gc.collect()
    assert all(r() is None for r in refs)


class Listed(nn.Module):
    """Lists a member that it does not have."""

    def __dir__(self):
        return ["ghost", *super().__dir__()]


def test_listed_but_missing_members_are_left_alone():
    net = Listed()
    net.cell = fake_neuron()
    BON.blockwise_network(net)
    assert type(net.cell) is BON.ONDLayer
