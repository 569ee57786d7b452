"""Networks for the checkpoint and network-tool tests."""

import functools

import torch
from torch import nn

from host_helpers import step


def plain_net(seed):
    """A small network as the host hands it over: with its tracker string."""
    torch.manual_seed(seed)
    net = nn.Sequential(nn.Linear(4, 6), nn.Tanh(), nn.Linear(6, 3))
    net.tracker_string = "tracker"
    return net


def tied_net(seed):
    """Weight tying: one parameter held by two layers."""
    torch.manual_seed(seed)
    net = nn.Sequential(nn.Linear(3, 3), nn.Tanh(), nn.Linear(3, 3))
    net[2].weight = net[0].weight
    net.tracker_string = "tracker"
    return net


def module_types(net):
    return [type(m) for m in net.modules()]


def dendrite_net(seed):
    """A network wrapped and trained through the host, with two dendrites
    installed on each wrapped layer, back in n mode (a copy of one trained
    once per process, as training is the slow part)."""
    from ondrel import utils_ondrel

    return utils_ondrel.deep_copy_ond(_trained_dendrite_net(seed))


def neuron_modules(net):
    from ondrel import driver

    return driver.neuron_modules(net)


def blocks(net):
    from sylvane import blockwise_syl

    return [m for m in net.modules() if type(m) is blockwise_syl.ONDLayer]


@functools.lru_cache(maxsize=None)
def _trained_dendrite_net(seed, rounds=2, epochs=2):
    from ondrel import driver

    torch.manual_seed(seed)
    net = driver.wrap_network(nn.Sequential(nn.Linear(4, 6), nn.Tanh(), nn.Linear(6, 3)))
    x = torch.randn(32, 4)
    y = torch.randn(32, 3)
    for _ in range(rounds):
        optimizer = torch.optim.SGD(driver.trainable_parameters(net), lr=0.05)
        for _ in range(epochs):
            step(net, optimizer, x, y)
        driver.switch_to_p(net)
        optimizer = torch.optim.SGD(driver.trainable_parameters(net), lr=0.05)
        for _ in range(epochs):
            step(net, optimizer, x, y)
            driver.end_p_epoch(net)
        driver.switch_to_n(net)
    optimizer = torch.optim.SGD(driver.trainable_parameters(net), lr=0.05)
    for _ in range(epochs):
        step(net, optimizer, x, y)
    return net
