"""Host stand-in: value trackers and the name lists they are built from.

The host owns three lists of value-tracker attributes (tensor values, single
values and per-device queues). The plug-in extends each through its hooks
(``update_dendrite_tensor_values``, ``update_dendrite_single_values``,
``update_value_tracker_arrays``), and users who define dendrite variants add
names with ``register_dendrite_variant_values``. The composed lists are cached
here; the plug-in resets the caches when variant names are registered.
"""

import torch

# The host's own names, before the plug-in's additions.
DENDRITE_TENSOR_VALUES = []
DENDRITE_SINGLE_VALUES = ["initialized"]
VALUE_TRACKER_ARRAYS = ["dendrite_outs"]

# Composed lists and the plug-in state they were composed from. The plug-in
# sets them to None when variant names are registered; None means "compose
# again at the next use".
_cached_dendrite_tensor_values = None
_cached_dendrite_tensor_sy_state = None
_cached_dendrite_single_values = None
_cached_dendrite_single_sy_state = None


def _plugin():
    from sylvane import modules_syl

    return modules_syl


def get_DENDRITE_SINGLE_VALUES():
    """The host's own single-value names (a new list)."""
    return list(DENDRITE_SINGLE_VALUES)


def dendrite_tensor_values():
    """Tensor-value names: the host's, then the plug-in's, then variants'."""
    global _cached_dendrite_tensor_values, _cached_dendrite_tensor_sy_state
    SY = _plugin()
    state = len(SY._variant_tensor_values)
    if _cached_dendrite_tensor_values is None or _cached_dendrite_tensor_sy_state != state:
        names = SY.update_dendrite_tensor_values(list(DENDRITE_TENSOR_VALUES))
        _cached_dendrite_tensor_values = names + list(SY._variant_tensor_values)
        _cached_dendrite_tensor_sy_state = state
    return list(_cached_dendrite_tensor_values)


def dendrite_single_values():
    """Single-value names: the host's (with the plug-in's `doing_thing` extras
    when it made them), then the plug-in's, then variants'."""
    global _cached_dendrite_single_values, _cached_dendrite_single_sy_state
    SY = _plugin()
    state = len(SY._variant_single_values)
    if _cached_dendrite_single_values is None or _cached_dendrite_single_sy_state != state:
        base = getattr(SY, "DENDRITE_SINGLE_VALUES", None)
        if base is None:
            base = get_DENDRITE_SINGLE_VALUES()
        names = SY.update_dendrite_single_values(list(base))
        _cached_dendrite_single_values = names + list(SY._variant_single_values)
        _cached_dendrite_single_sy_state = state
    return list(_cached_dendrite_single_values)


def value_tracker_arrays():
    """Per-device queue names."""
    return _plugin().update_value_tracker_arrays(list(VALUE_TRACKER_ARRAYS))


def get_DENDRITE_REINIT_VALUES():
    """Names zeroed when a layer switches from n mode to p mode: every
    statistic of the trackers, so new candidates start from scratch."""
    return dendrite_tensor_values() + dendrite_single_values()


def device_slots():
    """Number of per-device queue entries: one per device index in use."""
    return max(1, torch.cuda.device_count())


class ValueTracker(torch.nn.Module):
    """The statistics and queues of one candidate of one wrapped layer.

    ``storage_shape`` is the shape of one value per node (the neuron
    dimension and any retained dimensions, in order), e.g. ``[C]``.
    ``this_output_dimensions`` holds one entry per output dimension: 1 marks a
    dimension kept whole, anything else a dimension reduced over; the entry
    at ``this_node_index`` is not read.
    """

    def __init__(
        self,
        layer_name,
        this_node_index,
        this_output_dimensions,
        storage_shape,
        *,
        dtype=None,
        device=None,
    ):
        super().__init__()
        factory = {"dtype": dtype or torch.get_default_dtype(), "device": device}
        self.layer_name = layer_name
        self.this_node_index = this_node_index
        self.register_buffer(
            "this_output_dimensions", torch.tensor(list(this_output_dimensions))
        )
        self.register_buffer(
            "dendrite_storage_shape", torch.tensor(list(storage_shape), dtype=torch.long)
        )
        ndims = len(this_output_dimensions)
        self.register_buffer("full_mult_cache", torch.zeros(1, dtype=torch.long))
        self.register_buffer("math_tuple_cache", torch.full((ndims,), -1, dtype=torch.long))
        self.register_buffer("view_tuple_cache", torch.zeros(ndims, dtype=torch.long))

        for name in value_tracker_arrays():
            setattr(self, name, [[] for _ in range(device_slots())])
        for name in dendrite_tensor_values():
            self.register_buffer(name, torch.zeros(list(storage_shape), **factory))
        for name in dendrite_single_values():
            self.register_buffer(name, torch.zeros(1, **factory))

    def fill_shape_caches(self, math_tuple, view_tuple, full_mult):
        """Records the reduction shapes, as the host does once input sizes
        are known to be fixed."""
        self.math_tuple_cache.fill_(-1)
        self.math_tuple_cache[: len(math_tuple)] = torch.tensor(list(math_tuple))
        self.view_tuple_cache.copy_(torch.tensor(list(view_tuple)))
        self.full_mult_cache[0] = full_mult


# The neuron module and its dendrite module live in their own file.
from ondrel.neuron_modules import (  # noqa: E402
    DendriteModule,
    NeuronModuleConfig,
    ONDNeuronModule,
    fresh_copy,
    layer_shape_data,
    reduction_shapes,
)
