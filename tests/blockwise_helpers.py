"""Small neuron modules in the host's dendrite layout, for the blockwise tests.

For C neurons and D dendrite layers:
- ``dendrite_module.layers[d]`` takes the neuron module's inputs;
- ``dendrite_module.dendrites_to_dendrites[d]`` has shape (d, C): the weights
  into dendrite d from dendrites 0..d-1 (entry 0 is empty);
- ``dendrites_to_top[-1]`` has shape (D, C): the weights into the main layer.

Dendrite d's value is act(layer_d(x) + sum over e<d of w[e] * value_e), the
output main(x) + sum over d of top[d] * value_d. Processors, when given, wrap
each layer the way a converted block calls them: a dendrite layer's inputs go
through ``pre_d`` and its activated value through ``post_d``; the main layer's
inputs go through ``post_n1`` and its output through ``post_n2``.
"""

import torch
from torch import nn


class ValueTracker:
    """The shape data of a host value tracker."""

    def __init__(self, this_node_index, this_output_dimensions):
        self.this_node_index = this_node_index
        self.this_output_dimensions = list(this_output_dimensions)


class DendriteProcessor:
    """Feeds a dendrite layer half its inputs and shifts its value."""

    def pre_d(self, x):
        return (x * 0.5,), {}

    def post_d(self, value):
        return value + 0.25


class NeuronProcessor:
    """Shifts the main layer's inputs and scales its output."""

    def post_n1(self, x):
        return (x - 0.1,), {}

    def post_n2(self, out):
        return out * 1.5


class FakeDendriteModule(nn.Module):
    def __init__(self, out_channels, this_node_index, this_output_dimensions):
        super().__init__()
        self.layers = nn.ModuleList()
        self.processors = []
        self.dendrites_to_dendrites = nn.ParameterList()
        self.register_buffer("num_cycles", torch.zeros(1, dtype=torch.long))
        self.dendrite_values = [ValueTracker(this_node_index, this_output_dimensions)]
        self.out_channels = out_channels


def _shape_data(main):
    if isinstance(main, nn.Linear):
        return main.out_features, 1, [-1, 0]
    if isinstance(main, nn.Conv2d):
        return main.out_channels, 1, [-1, 0, -1, -1]
    raise TypeError(type(main).__name__)


class FakeNeuronModule(nn.Module):
    """A neuron module in the host's layout, without the training machinery."""

    def __init__(self, main_module, this_output_dimensions=None, this_node_index=None):
        super().__init__()
        channels, node_index, dims = _shape_data(main_module)
        if this_output_dimensions is not None:
            dims = this_output_dimensions
        if this_node_index is not None:
            node_index = this_node_index
        self.main_module = main_module
        self.processor = None
        self.this_node_index = node_index
        self.out_channels = channels
        self.dendrites_to_top = nn.ParameterList()
        self.dendrite_module = FakeDendriteModule(channels, node_index, dims)
        for p in main_module.parameters():
            p.wrapped = True

    def add_dendrite(self, layer, generator=None):
        """Installs `layer` as the next dendrite with random weights (the
        host installs a trained candidate the same way)."""
        dm = self.dendrite_module
        d = len(dm.layers)
        channels = self.out_channels
        dm.layers.append(layer)
        dm.dendrites_to_dendrites.append(
            nn.Parameter(torch.randn(d, channels, generator=generator))
        )
        self.dendrites_to_top.append(nn.Parameter(torch.randn(d + 1, channels, generator=generator)))

    def forward(self, x):
        return layout_forward(self, x)


def layout_forward(neuron, x):
    """What a neuron module in the host's layout computes, with its processors."""
    act = _act()
    tracker = neuron.dendrite_module.dendrite_values[0]
    dims = len(tracker.this_output_dimensions)
    view = [-1 if d == tracker.this_node_index else 1 for d in range(dims)]
    dm = neuron.dendrite_module
    values = []
    for d, layer in enumerate(dm.layers):
        proc = dm.processors[d] if dm.processors else None
        inputs = proc.pre_d(x)[0] if proc is not None else (x,)
        out = layer(*inputs)
        for e in range(d):
            out = out + dm.dendrites_to_dendrites[d][e].view(view) * values[e]
        value = act(out)
        values.append(proc.post_d(value) if proc is not None else value)
    inputs = neuron.processor.post_n1(x)[0] if neuron.processor is not None else (x,)
    out = neuron.main_module(*inputs)
    if values:
        top = neuron.dendrites_to_top[-1]
        for d, value in enumerate(values):
            out = out + top[d].view(view) * value
    return neuron.processor.post_n2(out) if neuron.processor is not None else out


def _act():
    from ondrel import globals_ondrel as GON

    return GON.oc.get_ond_forward_function()


def layer_like(main):
    """A fresh layer of the same kind and shape as `main`."""
    if isinstance(main, nn.Linear):
        return nn.Linear(main.in_features, main.out_features)
    return nn.Conv2d(main.in_channels, main.out_channels, main.kernel_size, padding=main.padding)


def fake_neuron(kind="linear", dendrites=0, processors=False, seed=0):
    """A fake neuron module around a small Linear (4 -> 3) or Conv2d (2 -> 3)."""
    gen = torch.Generator().manual_seed(seed)
    torch.manual_seed(seed)
    main = nn.Linear(4, 3) if kind == "linear" else nn.Conv2d(2, 3, 3, padding=1)
    neuron = FakeNeuronModule(main)
    for _ in range(dendrites):
        neuron.add_dendrite(layer_like(main), gen)
    if processors:
        neuron.dendrite_module.processors = [DendriteProcessor() for _ in range(dendrites)]
        neuron.processor = NeuronProcessor()
    return neuron


def sample_input(kind, batch=5, seed=1):
    gen = torch.Generator().manual_seed(seed)
    if kind == "linear":
        return torch.randn(batch, 4, generator=gen)
    return torch.randn(batch, 2, 6, 6, generator=gen)
