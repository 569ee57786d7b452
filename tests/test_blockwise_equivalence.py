"""A converted network computes what the wrapped network computed, and trains."""

import pytest
import torch
from torch import nn

from sylvane import blockwise_syl as BON

from blockwise_helpers import FakeNeuronModule, fake_neuron, sample_input
from host_helpers import step

CASES = [
    (kind, dendrites, processors)
    for kind in ("linear", "conv")
    for dendrites in (0, 1, 2, 3)
    for processors in (False, True)
]


# These tensors are tiny: more threads only contend with each other.
pytestmark = pytest.mark.usefixtures("one_thread")


def case_id(case):
    kind, dendrites, processors = case
    return f"{kind}-{dendrites}d" + ("-proc" if processors else "")


@pytest.fixture
def fake_host(monkeypatch):
    from ondrel import modules_ondrel

    monkeypatch.setattr(modules_ondrel, "ONDNeuronModule", FakeNeuronModule, raising=False)


def fake_network(kind, dendrites, processors):
    neuron = fake_neuron(kind, dendrites, processors)
    tail = nn.Flatten() if kind == "conv" else nn.Identity()
    return nn.Sequential(neuron, nn.ReLU(), tail)


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_fake_host_layout_converts_exactly(case, fake_host):
    kind, dendrites, processors = case
    net = fake_network(kind, dendrites, processors)
    x = sample_input(kind)
    with torch.no_grad():
        expected = net(x)
        BON.blockwise_network(net)
        assert type(net[0]) is BON.ONDLayer
        torch.testing.assert_close(net(x), expected)


def train_converted(net, x, target, steps=5):
    """A few plain SGD steps on every parameter; the losses, in order."""
    optimizer = torch.optim.SGD(net.parameters(), lr=0.05)
    losses = []
    for _ in range(steps):
        optimizer.zero_grad()
        loss = nn.functional.mse_loss(net(x), target)
        loss.backward()
        losses.append(loss.item())
        optimizer.step()
    return losses


def test_converted_network_trains(fake_host):
    net = fake_network("conv", 2, False)
    BON.blockwise_network(net)
    block = net[0]
    x = sample_input("conv")
    target = torch.randn_like(net(x))
    losses = train_converted(net, x, target)
    # Only the cells that the forward pass reads get gradients.
    grad = block.skip_weights.grad
    assert grad[0, 0].abs().sum() > 0 and grad[1, :2].abs().sum() > 0
    assert grad[0, 1:].abs().sum() == 0 and grad[1, 2].abs().sum() == 0
    for layer in block.layer_array:
        assert layer.weight.grad.abs().sum() > 0
    assert losses[-1] < losses[0]


# Through the host stand-in: wrapped, trained in n and p phases, dendrites
# installed by the host's own schedule.


def host_network(kind):
    torch.manual_seed(0)
    if kind == "linear":
        return nn.Sequential(nn.Linear(4, 6), nn.Tanh(), nn.Linear(6, 3))
    return nn.Sequential(nn.Conv2d(2, 4, 3, padding=1), nn.Tanh(),
                         nn.Conv2d(4, 3, 3, padding=1), nn.Flatten())


def run_phase(net, x, target, batches, lr):
    from ondrel import driver

    optimizer = torch.optim.SGD(driver.trainable_parameters(net), lr=lr)
    for _ in range(batches):
        loss = step(net, optimizer, x, target)
    return loss


def trained_host_network(kind, dendrites, live=False):
    """A wrapped network after `dendrites` rounds of n and p phases, each
    ending with the host installing a dendrite, and a last n phase."""
    from ondrel import driver
    from ondrel import globals_ondrel as GON

    GON.oc.set_learn_dendrites_live(live)
    net = driver.wrap_network(host_network(kind))
    x = sample_input(kind, batch=8)
    target = torch.randn_like(net(x))
    for _ in range(dendrites):
        run_phase(net, x, target, 3, 0.05)
        driver.switch_to_p(net)
        run_phase(net, x, target, 3, 0.05)
        driver.end_p_epoch(net)
        driver.switch_to_n(net)
    run_phase(net, x, target, 3, 0.05)
    # A few batches move the dendrite weights only a little; spread them so
    # that a weight read from the wrong cell shows.
    gen = torch.Generator().manual_seed(1)
    with torch.no_grad():
        for neuron in driver.neuron_modules(net):
            weights = [*neuron.dendrites_to_top, *neuron.dendrite_module.dendrites_to_dendrites]
            for w in weights:
                w.add_(torch.randn(w.shape, generator=gen) * 0.5)
    return net, x, target


def give_processors(net):
    """Gives every neuron module of `net` a processor for each layer; the
    host's own forward runs them."""
    from ondrel import driver

    from blockwise_helpers import DendriteProcessor, NeuronProcessor

    for neuron in driver.neuron_modules(net):
        count = len(neuron.dendrite_module.layers)
        neuron.dendrite_module.processors = [DendriteProcessor() for _ in range(count)]
        neuron.processor = NeuronProcessor()


def layout_network_forward(net, x):
    """`net`'s output with each neuron module computed as the layout reads it."""
    from ondrel import driver

    from blockwise_helpers import layout_forward

    neurons = driver.neuron_modules(net)
    for module in net:
        x = layout_forward(module, x) if module in neurons else module(x)
    return x


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_host_trained_network_converts(case):
    from ondrel import driver

    kind, dendrites, processors = case
    net, x, target = trained_host_network(kind, dendrites)
    neurons = driver.neuron_modules(net)
    assert [n.dendrite_module.num_dendrites for n in neurons] == [dendrites] * 2
    with torch.no_grad():
        if processors:
            give_processors(net)
        expected = net(x)
        # The layout, as the tests read it, is the host's.
        torch.testing.assert_close(layout_network_forward(net, x), expected)
        assert BON.blockwise_network(net) is net
        assert driver.neuron_modules(net) == []
        assert [type(m) for m in net if type(m) is BON.ONDLayer] == [BON.ONDLayer] * 2
        torch.testing.assert_close(net(x), expected)

    # The converted network trains: gradients reach the skip weights that the
    # blocks read and every layer.
    net.zero_grad()
    nn.functional.mse_loss(net(x), target).backward()
    for block in (net[0], net[2]):
        for layer in block.layer_array:
            assert layer.weight.grad is not None and layer.weight.grad.abs().sum() > 0
        if dendrites:
            assert block.skip_weights.grad[dendrites - 1, :dendrites].abs().sum() > 0


def test_host_trained_network_with_live_dendrites_converts_and_trains():
    net, x, target = trained_host_network("conv", 2, live=True)
    with torch.no_grad():
        expected = net(x)
    BON.blockwise_network(net)
    torch.testing.assert_close(net(x), expected)
    losses = train_converted(net, x, target)
    assert losses[-1] < losses[0]
