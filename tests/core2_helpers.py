"""Builders for the tests of the statistics, loss, best-score and mode-switch
functions: value trackers from the host stand-in, and small stand-ins of the
host's neuron and dendrite modules with just the attributes those functions
read."""

import sys
from types import SimpleNamespace

import pytest
import torch

from ondrel.modules_ondrel import ValueTracker


def make_tracker(shape=(8, 3), node_index=1, kept=(), *, dtype=torch.float64, name="layer1"):
    """A value tracker for errors of `shape` with neurons at `node_index`;
    the dimensions in `kept` are retained, every other one is reduced."""
    dims = [1 if i in kept else -1 for i in range(len(shape))]
    storage = [shape[i] for i in range(len(shape)) if i == node_index or i in kept]
    return ValueTracker(name, node_index, dims, storage, dtype=dtype)


def reduction_shapes(shape, node_index=1, kept=()):
    """(math_tuple, view_tuple, full_mult) worked out by hand."""
    math_tuple = [i for i in range(len(shape)) if i != node_index and i not in kept]
    view_tuple = [
        -1 if i == node_index else (shape[i] if i in kept else 1) for i in range(len(shape))
    ]
    full_mult = 1
    for i in math_tuple:
        full_mult *= shape[i]
    return math_tuple, view_tuple, full_mult


def queue_pair(values, output, error, device=0):
    """Queues one (output, error) pair as the forward and backward capture do."""
    values.dendrite_outs[device].append(output)
    values.current_parent_d[device].append(error.detach())
    values.device = device


def dendrite_module(*trackers):
    """The part of a dendrite module that the loss step and the mode switch read."""
    return SimpleNamespace(dendrite_values=list(trackers))


class ModuleConfig:
    """A neuron module's own configuration object."""

    def __init__(self, live=False, device="cpu", dtype=torch.float32):
        self.live = live
        self.device = device
        self.dtype = dtype

    def get_learn_dendrites_live(self):
        return self.live

    def get_device(self):
        return self.device

    def get_d_type(self):
        return self.dtype


class NeuronModule(torch.nn.Module):
    """What the mode switch and the live output read of a neuron module."""

    def __init__(self, out_channels=3, this_node_index=1, *, live=False, dtype=torch.float32):
        super().__init__()
        self.module_config = ModuleConfig(live=live, dtype=dtype)
        self.out_channels = out_channels
        self.this_node_index = this_node_index
        self.dendrite_module = SimpleNamespace(load_tagger_values=lambda: None)


# Values of the wrong kind for any parameter.
WRONG = [None, 1, "text", object(), [], {}, (), float("nan"), torch.zeros(0), torch.zeros(2, 7)]


def assert_argument_counts(fn, required, optional=0):
    """A wrong number of arguments raises TypeError before any work."""
    if required:
        with pytest.raises(TypeError, match="missing"):
            fn()
    args = [None] * (required + optional)
    with pytest.raises(TypeError, match="positional argument"):
        fn(*args, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        fn(*args, bogus=1)


def assert_no_reference_leak(fn, args):
    """A call keeps no reference to its arguments once its result is gone."""
    fn(*args)
    before = [sys.getrefcount(arg) for arg in args]
    for _ in range(3):
        fn(*args)
    assert [sys.getrefcount(arg) for arg in args] == before


def assert_wrong_values_end_in_exceptions(fn, build_args):
    """Each parameter in turn replaced by each wrong value: the call returns
    or raises a Python exception (the failure exit included), nothing worse."""
    size = len(build_args())
    for position in range(size):
        for wrong in WRONG:
            args = list(build_args())
            args[position] = wrong
            try:
                fn(*args)
            except (Exception, SystemExit):
                pass
