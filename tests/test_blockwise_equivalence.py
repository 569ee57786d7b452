"""A converted network computes what the wrapped network computed, and trains."""

import pytest
import torch
from torch import nn

from sylvane import blockwise_syl as BON

from blockwise_helpers import FakeNeuronModule, fake_neuron, sample_input

CASES = [
    (kind, dendrites, processors)
    for kind in ("linear", "conv")
    for dendrites in (0, 1, 2, 3)
    for processors in (False, True)
]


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


def test_converted_network_trains(fake_host):
    net = fake_network("conv", 2, False)
    BON.blockwise_network(net)
    block = net[0]
    x = sample_input("conv")
    target = torch.randn_like(net(x))
    optimizer = torch.optim.SGD(net.parameters(), lr=0.05)
    losses = []
    for _ in range(5):
        optimizer.zero_grad()
        loss = nn.functional.mse_loss(net(x), target)
        loss.backward()
        losses.append(loss.item())
        optimizer.step()
    # Only the cells that the forward pass reads get gradients.
    grad = block.skip_weights.grad
    assert grad[0, 0].abs().sum() > 0 and grad[1, :2].abs().sum() > 0
    assert grad[0, 1:].abs().sum() == 0 and grad[1, 2].abs().sum() == 0
    for layer in block.layer_array:
        assert layer.weight.grad.abs().sum() > 0
    assert losses[-1] < losses[0]
