"""Builders for the tests of the host stand-in and the end-to-end road."""

import torch
from torch import nn

from ondrel import driver

KINDS = ["linear", "conv"]


def make_net(kind):
    """A two-layer network of the given kind, both layers to be wrapped."""
    if kind == "linear":
        return nn.Sequential(nn.Linear(3, 5), nn.Tanh(), nn.Linear(5, 2))
    return nn.Sequential(
        nn.Conv2d(2, 4, 3, padding=1), nn.Tanh(), nn.Conv2d(4, 2, 3, padding=1)
    )


def make_data(kind, batches=4, batch_size=8, seed=0):
    """Input batches and a fixed nonlinear target for `make_net(kind)`."""
    g = torch.Generator().manual_seed(seed)
    shape = (batch_size, 3) if kind == "linear" else (batch_size, 2, 5, 5)
    teacher = make_net(kind)
    with torch.no_grad():
        for p in teacher.parameters():
            p.copy_(torch.randn(p.shape, generator=g))
    data = []
    for _ in range(batches):
        x = torch.randn(shape, generator=g)
        with torch.no_grad():
            y = torch.sin(2.0 * teacher(x))
        data.append((x, y))
    return data


def wrapped(kind, seed=0):
    torch.manual_seed(seed)
    return driver.wrap_network(make_net(kind))


def optimizer(net, lr=0.01):
    return torch.optim.Adam(driver.trainable_parameters(net), lr=lr)


def step(net, opt, x, y):
    """One batch of the host's road; returns the loss."""
    driver.zero_grad(net, opt)
    loss = nn.functional.mse_loss(net(x), y)
    loss.backward()
    driver.after_backward(net)
    opt.step()
    return loss.item()


def epoch(net, opt, data):
    return sum(step(net, opt, x, y) for x, y in data) / len(data)


def full_loss(net, data):
    with torch.no_grad():
        return sum(nn.functional.mse_loss(net(x), y).item() for x, y in data) / len(data)


def longest_queue(net):
    """The longest per-device queue on any value tracker of `net`."""
    longest = 0
    for neuron in driver.neuron_modules(net):
        for tracker in neuron.dendrite_module.dendrite_values:
            for name in ("dendrite_outs", "current_parent_d"):
                for queue in getattr(tracker, name):
                    longest = max(longest, len(queue))
    return longest
