"""Networks for the checkpoint and network-tool tests."""

import torch
from torch import nn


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
