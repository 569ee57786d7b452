"""The host stand-in: neuron and dendrite modules, the driver's bookkeeping,
and the network utilities the plug-in calls."""

import gc
import weakref

import pytest
import torch
from safetensors import safe_open
from torch import nn

from host_helpers import make_net
from ondrel import driver
from ondrel import globals_ondrel as GON
from ondrel import modules_ondrel as MON
from ondrel import utils_ondrel as UON
from ondrel.modules_ondrel import ONDNeuronModule
from sylvane import modules_syl as SY

pytestmark = pytest.mark.usefixtures("one_thread")


@pytest.mark.parametrize(
    "layer, x_shape, out_channels, dims",
    [
        (nn.Linear(3, 4), (5, 3), 4, [-1, 0]),
        (nn.Conv1d(2, 4, 3), (5, 2, 7), 4, [-1, 0, -1]),
        (nn.Conv2d(2, 4, 3), (5, 2, 6, 6), 4, [-1, 0, -1, -1]),
    ],
    ids=["linear", "conv1d", "conv2d"],
)
def test_shape_data_per_layer_kind(host_defaults, layer, x_shape, out_channels, dims):
    GON.oc.set_global_candidates(2)
    neuron = MON.ONDNeuronModule(layer, "layer")
    assert MON.ONDNeuronModule is ONDNeuronModule
    assert neuron.out_channels == neuron.dendrite_module.out_channels == out_channels
    assert neuron.this_node_index == 1
    assert neuron.this_output_dimensions == dims
    assert neuron.dendrite_storage_shape == [out_channels]
    dm = neuron.dendrite_module
    assert len(dm.dendrite_values) == 2
    for tracker in dm.dendrite_values:
        assert tracker.layer_name == "layer"
        assert tracker.this_node_index == 1
        assert len(tracker.this_output_dimensions) == len(dims)
        assert tracker.dendrite_storage_shape.tolist() == [out_channels]
        assert tracker.normal_pass_average_d.shape == (out_channels,)
    assert dm.view_tuple == [-1 if d == 1 else 1 for d in range(len(dims))]
    assert (dm.name, dm.mode, dm.num_dendrites, dm.processors, dm.candidate_processors) == (
        "layer", "n", 0, [], [],
    )
    assert torch.is_tensor(dm.num_cycles)
    assert len(dm.layers) == len(dm.dendrites_to_dendrites) == len(neuron.dendrites_to_top) == 0
    assert neuron.processor is None
    assert all(p.wrapped for p in layer.parameters())
    x = torch.randn(x_shape)
    torch.testing.assert_close(neuron(x), layer(x))


def test_other_layers_need_their_shape_data():
    with pytest.raises(TypeError, match="cannot wrap LayerNorm"):
        ONDNeuronModule(nn.LayerNorm(4), "norm")
    neuron = ONDNeuronModule(
        nn.LayerNorm(4), "norm", out_channels=4, this_node_index=1, this_output_dimensions=[-1, 0]
    )
    assert neuron.dendrite_storage_shape == [4]


def test_module_config():
    layer = nn.Linear(2, 3).double()
    neuron = ONDNeuronModule(layer, "l")
    config = neuron.module_config
    assert config.get_device() == torch.device("cpu")
    assert config.get_d_type() == torch.float64
    assert config.get_learn_dendrites_live() is False
    GON.oc.set_learn_dendrites_live(True)
    assert config.get_learn_dendrites_live() is True
    config.set_learn_dendrites_live(False)
    assert config.get_learn_dendrites_live() is False


def _add_dendrite(neuron, layer, into_dendrite, into_top):
    """Installs `layer` with the given weights, as the layout prescribes."""
    dm = neuron.dendrite_module
    dm.layers.append(layer)
    dm.dendrites_to_dendrites.append(nn.Parameter(into_dendrite))
    neuron.dendrites_to_top.append(nn.Parameter(into_top))
    dm.num_dendrites += 1


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_forward_follows_the_dendrite_layout(kind):
    """Dendrite d is act(layer_d(x) + sum_e w[e] * value_e); the output is
    main(x) + sum_d top[d] * value_d, weights on the neuron dimension."""
    torch.manual_seed(0)
    if kind == "linear":
        main, x, view = nn.Linear(3, 4), torch.randn(6, 3), (1, -1)
        layers = [nn.Linear(3, 4), nn.Linear(3, 4)]
    else:
        main, x, view = nn.Conv2d(2, 4, 3), torch.randn(6, 2, 5, 5), (1, -1, 1, 1)
        layers = [nn.Conv2d(2, 4, 3), nn.Conv2d(2, 4, 3)]
    GON.oc.set_ond_forward_function(torch.tanh)
    neuron = ONDNeuronModule(main, "l")
    w1 = torch.randn(1, 4)
    top = torch.randn(2, 4)
    _add_dendrite(neuron, layers[0], torch.zeros(0, 4), top[:1].clone())
    _add_dendrite(neuron, layers[1], w1, top.clone())

    v0 = torch.tanh(layers[0](x))
    v1 = torch.tanh(layers[1](x) + w1[0].view(view) * v0)
    expected = main(x) + top[0].view(view) * v0 + top[1].view(view) * v1
    torch.testing.assert_close(neuron(x), expected)
    values = neuron.dendrite_module(x)
    torch.testing.assert_close(values[1], v1)


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_forward_runs_the_processors_as_a_converted_block_does(kind):
    """Each dendrite value passes through its processor's post_d before later
    layers read it; the neuron error is taken before the main post_n2."""
    from blockwise_helpers import DendriteProcessor, NeuronProcessor, layout_forward

    torch.manual_seed(0)
    if kind == "linear":
        main, x, layers = nn.Linear(3, 4), torch.randn(6, 3), [nn.Linear(3, 4) for _ in range(3)]
    else:
        main, x = nn.Conv2d(2, 4, 3), torch.randn(6, 2, 5, 5)
        layers = [nn.Conv2d(2, 4, 3) for _ in range(3)]
    GON.oc.set_ond_forward_function(torch.tanh)
    neuron = ONDNeuronModule(main, "l")
    top = torch.randn(3, 4)
    for d, layer in enumerate(layers):
        _add_dendrite(neuron, layer, torch.randn(d, 4), top[: d + 1].clone())
    plain = neuron(x).detach()
    neuron.dendrite_module.processors = [DendriteProcessor(), None, DendriteProcessor()]
    neuron.processor = NeuronProcessor()

    out = neuron(x)
    torch.testing.assert_close(out, layout_forward(neuron, x))
    assert not torch.allclose(out, plain)
    out.sum().backward()
    average = neuron.dendrite_module.dendrite_values[0].normal_pass_average_d
    torch.testing.assert_close(average, torch.full((4,), 0.01 * 1.5))


@pytest.mark.parametrize("kind", ["linear", "conv"])
def test_n_mode_keeps_the_neuron_error_average(kind):
    torch.manual_seed(0)
    layer = nn.Linear(3, 4) if kind == "linear" else nn.Conv2d(2, 4, 3)
    x_shape = (6, 3) if kind == "linear" else (6, 2, 5, 5)
    neuron = ONDNeuronModule(layer, "l")
    dims = [0] if kind == "linear" else [0, 2, 3]
    expected = torch.zeros(4)
    for _ in range(2):
        out = neuron(torch.randn(x_shape))
        target = torch.randn(out.shape)
        ((out - target) ** 3).sum().backward()
        error = 3 * (out.detach() - target) ** 2
        expected = expected * 0.99 + 0.01 * error.mean(dims)
    torch.testing.assert_close(neuron.dendrite_module.dendrite_values[0].normal_pass_average_d, expected)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["float", "double"])
def test_error_average_to_the_last_bit_across_batch_sizes_and_a_new_layout(dtype):
    # Output (batch, 4, 4): the neuron dimension can move without changing
    # the shape of the average. Each batch is reduced as the layout then set
    # says, step by step with Python numbers.
    torch.manual_seed(0)
    neuron = ONDNeuronModule(nn.Conv1d(2, 4, 3).to(dtype), "l")
    average = neuron.dendrite_module.dendrite_values[0].normal_pass_average_d
    expected = average.clone()
    for batch, node_index in [(6, 1), (3, 1), (6, 1), (6, 2), (3, 2)]:
        neuron.this_node_index = node_index
        out = neuron(torch.randn(batch, 2, 6, dtype=dtype))
        target = torch.randn(out.shape, dtype=dtype)
        ((out - target) ** 3).sum().backward()
        error = 3 * (out.detach() - target) ** 2
        dims = [d for d in range(3) if d != node_index]
        expected.mul_(0.99).add_(error.sum(dims).div_(error.numel() // 4) * 0.01)
        assert torch.equal(average, expected)


def test_error_average_fills_the_shape_caches_with_fixed_input_sizes():
    GON.oc.set_fixed_input_sizes(True)
    neuron = ONDNeuronModule(nn.Conv2d(2, 4, 3), "l")
    neuron(torch.randn(6, 2, 5, 5)).sum().backward()
    tracker = neuron.dendrite_module.dendrite_values[0]
    assert tracker.full_mult_cache[0].item() == 6 * 3 * 3
    assert tracker.math_tuple_cache.tolist() == [0, 2, 3, -1]
    assert tracker.view_tuple_cache.tolist() == [1, -1, 1, 1]


def test_eval_and_no_grad_leave_the_average_alone():
    neuron = ONDNeuronModule(nn.Linear(3, 4), "l")
    with torch.no_grad():
        neuron(torch.randn(2, 3))
    neuron.eval()
    neuron(torch.randn(2, 3)).sum().backward()
    assert neuron.dendrite_module.dendrite_values[0].normal_pass_average_d.abs().sum() == 0


class _Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.inner = nn.Sequential(nn.Linear(2, 3), nn.ReLU())
        self.conv = nn.Conv2d(1, 2, 1)
        self.norm = nn.LayerNorm(3)


def test_wrap_network_wraps_chosen_layers_below_the_root():
    net = nn.Sequential(_Block(), nn.Linear(3, 1))
    root = nn.Linear(2, 2)
    assert driver.wrap_network(net) is net
    assert driver.wrap_network(root) is root and type(root) is nn.Linear
    names = [n.name for n in driver.neuron_modules(net)]
    assert names == ["net.0.inner.0", "net.0.conv", "net.1"]
    assert type(net[0].norm) is nn.LayerNorm
    assert isinstance(net.tracker_string, str) and '"mode": "n"' in net.tracker_string
    # Wrapping again changes nothing.
    driver.wrap_network(net)
    assert len(driver.neuron_modules(net)) == 3
    only_linear = driver.wrap_network(nn.Sequential(nn.Conv2d(1, 1, 1), nn.Linear(1, 1)),
                                      layer_types=(nn.Linear,))
    assert [type(m).__name__ for m in only_linear] == ["Conv2d", "ONDNeuronModule"]


def _replace_neuron_module(net, spare):
    net[0] = net[0].main_module


def _delete_neuron_module(net, spare):
    del net[2]


def _insert_existing_neuron_module(net, spare):
    # Built before: the insert itself registers nothing.
    net.insert(1, spare[0])


def _more_trackers(net, spare):
    net[0].dendrite_module.make_value_trackers(3)


def _new_parameter(net, spare):
    net[1].scale = nn.Parameter(torch.ones(1))


@pytest.mark.parametrize(
    "change",
    [_replace_neuron_module, _delete_neuron_module, _insert_existing_neuron_module,
     _more_trackers, _new_parameter],
    ids=["replaced", "deleted", "inserted", "more-trackers", "new-parameter"],
)
def test_driver_follows_a_changed_module_tree(monkeypatch, change):
    net, spare = (driver.wrap_network(make_net("linear")) for _ in range(2))
    driver.zero_grad(net)  # the driver has seen the network
    change(net, spare)
    zeroed = []
    monkeypatch.setattr(SY, "apply_sy_zero", lambda holder: zeroed.append(holder.dendrite_values[0]))
    for p in net.parameters():
        p.grad = torch.ones_like(p)

    driver.zero_grad(net)
    neurons = [m for m in net.modules() if type(m) is ONDNeuronModule]
    assert driver.neuron_modules(net) == neurons
    assert zeroed == [t for n in neurons for t in n.dendrite_module.dendrite_values]
    assert all(p.grad is None for p in net.parameters())


@pytest.mark.parametrize("device", ["absent", None, 0], ids=["no-device", "device-none", "device-0"])
def test_zero_grad_trims_and_prints_as_the_plug_in_does_for_every_holder(capsys, device):
    GON.oc.set_verbose(True)
    GON.oc.set_extra_verbose(True)
    GON.oc.set_global_candidates(2)
    net = driver.wrap_network(make_net("linear"))
    driver.switch_to_p(net)
    driver.switch_to_n(net)
    holders = driver.tracker_holders(net)
    for holder in holders:
        tracker = holder.dendrite_values[0]
        tracker.__dict__.pop("device", None)
        if device != "absent":
            tracker.device = device
        tracker.dendrite_outs[0].append(torch.ones(1))
    capsys.readouterr()
    for holder in holders:
        SY.apply_sy_zero(holder)
    expected = capsys.readouterr().out
    kept = [len(h.dendrite_values[0].dendrite_outs[0]) for h in holders]

    driver.zero_grad(net)
    assert capsys.readouterr().out == expected
    assert [len(h.dendrite_values[0].dendrite_outs[0]) for h in holders] == kept
    assert (expected == "") == (device != 0)


@pytest.mark.parametrize("bare", [False, True], ids=["network", "neuron-module"])
def test_driver_keeps_no_network_alive(bare):
    net = driver.wrap_network(make_net("linear"))
    if bare:
        net = net[0]
    driver.switch_to_p(net)
    driver.zero_grad(net)
    alive = weakref.ref(net)
    del net
    gc.collect()
    assert alive() is None


def _ids(params):
    return {id(p) for p in params}


@pytest.mark.parametrize("live", [False, True])
def test_role_tags_choose_what_trains(live):
    GON.oc.set_learn_dendrites_live(live)
    GON.oc.set_global_candidates(2)
    net = driver.wrap_network(make_net("linear"))
    first = net[0]
    mains = _ids(p for n in driver.neuron_modules(net) for p in n.main_module.parameters())
    assert _ids(driver.trainable_parameters(net)) == mains
    assert driver.trainable_parameters(net, "p") == []

    driver.switch_to_p(net)
    candidates = set()
    for neuron in driver.neuron_modules(net):
        dm = neuron.dendrite_module
        candidates |= _ids(dm.candidate_module.parameters()) | _ids(dm.dendrites_to_candidates)
        if live:
            candidates.add(id(neuron.current_candidate_to_top))
        for p in dm.candidate_module.parameters():
            assert p.parameter_type == "candidate"
    assert _ids(driver.trainable_parameters(net)) == candidates
    assert len(first.dendrite_module.candidate_module) == 2

    driver.switch_to_n(net)
    tops = _ids(p for n in driver.neuron_modules(net) for p in n.dendrites_to_top)
    dendrites = _ids(
        p
        for n in driver.neuron_modules(net)
        for p in list(n.dendrite_module.layers.parameters()) + list(n.dendrite_module.dendrites_to_dendrites)
    )
    expected = mains | tops | (dendrites if live else set())
    assert _ids(driver.trainable_parameters(net)) == expected
    assert not hasattr(first, "current_candidate_to_top")
    assert len(first.dendrite_module.candidate_module) == 0


@pytest.mark.parametrize("live", [False, True])
@pytest.mark.parametrize(
    "wrapped_with, switched_with",
    [(2, 2), (1, 3), (3, 1)],
    ids=["same-count", "more-candidates-after-wrapping", "fewer-candidates-after-wrapping"],
)
def test_p_switch_hands_the_error_average_to_the_candidates(live, wrapped_with, switched_with):
    GON.oc.set_learn_dendrites_live(live)
    GON.oc.set_global_candidates(wrapped_with)
    net = driver.wrap_network(make_net("linear"))
    for _ in range(3):
        net(torch.randn(4, 3)).pow(2).sum().backward()
    average = net[0].dendrite_module.dendrite_values[0].normal_pass_average_d.clone()
    assert average.abs().sum() > 0
    GON.oc.set_global_candidates(switched_with)
    driver.switch_to_p(net)
    trackers = net[0].dendrite_module.dendrite_values
    assert len(trackers) == switched_with
    for tracker in trackers:
        expected = torch.zeros_like(average) if live else average
        torch.testing.assert_close(tracker.parents_average_d_vector, expected)
        assert tracker.initialized.item() == 0


@pytest.mark.parametrize("live", [False, True])
def test_switch_back_installs_candidate_0_whatever_the_scores(live):
    GON.oc.set_learn_dendrites_live(live)
    GON.oc.set_global_candidates(3)
    net = driver.wrap_network(make_net("linear"))
    driver.switch_to_p(net)
    neuron = net[0]
    dm = neuron.dendrite_module
    for j, score in enumerate([0.2, 0.1, 0.5]):
        dm.dendrite_values[j].best_score.fill_(score)
    candidates = list(dm.candidate_module)
    driver.switch_to_n(net)
    assert dm.layers[0] is candidates[0]
    assert dm.dendrites_to_dendrites[0].shape == (0, 5)


def test_p_mode_forward_without_a_graph_queues_nothing():
    net = driver.wrap_network(make_net("linear"))
    driver.switch_to_p(net)
    with torch.no_grad():
        net(torch.randn(4, 3))
    dm = net[0].dendrite_module
    assert dm.training
    assert dm.dendrite_values[0].dendrite_outs[0] == []
    net(torch.randn(4, 3))
    assert len(dm.dendrite_values[0].dendrite_outs[0]) == 1


def test_deep_copy_ond_copies_without_pending_queues():
    net = driver.wrap_network(make_net("linear"))
    tracker = net[0].dendrite_module.dendrite_values[0]
    tracker.dendrite_outs[0].append(torch.ones(1, requires_grad=True) * 2)
    copy = UON.deep_copy_ond(net)
    assert copy is not net and copy[0].main_module.weight is not net[0].main_module.weight
    torch.testing.assert_close(copy[0].main_module.weight, net[0].main_module.weight)
    assert copy[0].dendrite_module.dendrite_values[0].dendrite_outs[0] == []
    assert len(tracker.dendrite_outs[0]) == 1


def test_string_to_tensor():
    codes = UON.string_to_tensor("Az 9")
    assert codes.tolist() == [65, 122, 32, 57]
    assert (codes + 3).tolist() == [68, 125, 35, 60]


class _Tied(nn.Module):
    def __init__(self):
        super().__init__()
        self.encode = nn.Linear(4, 4, bias=False)
        self.decode = nn.Linear(4, 4, bias=False)
        self.decode.weight = self.encode.weight
        self.scale = nn.Parameter(torch.randn(4))
        self.shift = self.scale


def test_weight_tying_round_trip(tmp_path):
    torch.manual_seed(0)
    saved = _Tied()
    path = str(tmp_path / "tied.safetensors")
    UON.save_model_with_weight_tying(saved, path)
    with safe_open(path, "pt") as f:
        assert "weight_tying" in f.metadata()
    layout = _Tied()
    before = {k: v.clone() for k, v in layout.state_dict().items()}
    loaded = UON.load_model_with_weight_tying(layout, path)
    assert loaded is not layout
    torch.testing.assert_close(layout.state_dict(), before, rtol=0, atol=0)
    torch.testing.assert_close(loaded.encode.weight, saved.encode.weight)
    torch.testing.assert_close(loaded.scale, saved.scale)
    assert loaded.decode.weight is loaded.encode.weight and loaded.shift is loaded.scale


def test_a_failed_weight_tying_save_keeps_the_earlier_file(tmp_path, monkeypatch):
    path = tmp_path / "tied.safetensors"
    UON.save_model_with_weight_tying(_Tied(), str(path))
    earlier = path.read_bytes()

    def failing_save(tensors, filename, metadata=None):
        with open(filename, "wb") as f:
            f.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(UON, "save_file", failing_save)
    with pytest.raises(OSError, match="disk full"):
        UON.save_model_with_weight_tying(_Tied(), str(path))
    assert path.read_bytes() == earlier
    assert [p.name for p in tmp_path.iterdir()] == ["tied.safetensors"]


def test_load_net_from_dict_returns_a_loaded_copy():
    source, layout = nn.Linear(2, 2), nn.Linear(2, 2)
    before = {k: v.clone() for k, v in layout.state_dict().items()}
    loaded = UON.load_net_from_dict(layout, source.state_dict())
    assert loaded is not layout
    torch.testing.assert_close(loaded.state_dict(), source.state_dict())
    torch.testing.assert_close(layout.state_dict(), before, rtol=0, atol=0)
    with pytest.raises(RuntimeError):
        UON.load_net_from_dict(layout, {"weight": source.weight})
    torch.testing.assert_close(layout.state_dict(), before, rtol=0, atol=0)
