"""Host stand-in: value trackers and the name lists they are built from, and
the neuron module that wraps one layer, with its dendrite module.

The host owns three lists of value-tracker attributes (tensor values, single
values and per-device queues). The plug-in extends each through its hooks
(``update_dendrite_tensor_values``, ``update_dendrite_single_values``,
``update_value_tracker_arrays``), and users who define dendrite variants add
names with ``register_dendrite_variant_values``. The composed lists are cached
here; the plug-in resets the caches when variant names are registered.

Layout of one wrapped layer with C neurons and D installed dendrites:

- ``dendrite_module.layers[d]``: dendrite layer d, fed with the layer's inputs.
- ``dendrite_module.dendrites_to_dendrites[d]``: (d, C) weights into dendrite
  layer d from dendrites 0..d-1 (entry 0 is an empty (0, C) tensor).
- ``neuron.dendrites_to_top[-1]``: (D, C) weights from every dendrite into the
  main layer; each installation appends an entry one row longer.
- ``dendrite_module.dendrites_to_candidates[j]``: (D, C) weights from the
  installed dendrites into candidate j.

Dendrite d's value is act(layer_d(x) + sum over e<d of w[e] * value_e) and the
neuron output is main(x) + sum over d of top[d] * value_d, each weight row
viewed so that its C values lie on the neuron dimension. The blockwise
conversion gathers these lists as they are, so their order is a contract.

Processors, when the user sets them, wrap each layer as a converted block
calls them: ``dendrite_module.processors[d]`` feeds dendrite layer d through
its ``pre_d`` (which returns (args, kwargs)) and passes the activated value
through its ``post_d``, and that is the value later layers read; the neuron
module's ``processor`` feeds the main layer through ``post_n1`` and passes
the output, dendrites added, through ``post_n2``. ``processors == []`` and
``processor is None`` (the defaults) leave every layer as it is.
"""

import contextlib
import copy

import torch
from torch import nn
from torch.nn.modules import module as _torch_module
from torch.utils._python_dispatch import _disable_current_modes

from ondrel import globals_ondrel as GON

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


_modules_syl = None


def _plugin():
    # Imported at first use: the plug-in imports this module when it is
    # imported itself and reads it at once, so a top-level import would run
    # the plug-in's body against a module that is not complete yet. Its
    # functions are still looked up at every call.
    global _modules_syl
    if _modules_syl is None:
        from sylvane import modules_syl

        _modules_syl = modules_syl
    return _modules_syl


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
        # Kept for every later batch: written the same way whatever the
        # context of the batch that first fills them.
        with _context_free():
            device = self.math_tuple_cache.device
            self.math_tuple_cache.fill_(-1)
            self.math_tuple_cache[: len(math_tuple)] = torch.tensor(list(math_tuple), device=device)
            self.view_tuple_cache.copy_(torch.tensor(list(view_tuple), device=device))
            self.full_mult_cache[0] = full_mult


# -- the neuron module and its dendrite module ------------------------------

# Weight given to the newest batch in the neuron-error average kept in n mode.
ERROR_AVERAGE_NEW_WEIGHT = 0.01
ERROR_AVERAGE_DECAY = 1.0 - ERROR_AVERAGE_NEW_WEIGHT


def layer_shape_data(main_module):
    """(out_channels, this_node_index, this_output_dimensions, storage shape)
    for the layer kinds the stand-in knows.

    A Linear layer's neurons are its output features; a Conv2d layer has one
    node per output channel, its batch and spatial dimensions reduced over.
    In ``this_output_dimensions`` an entry 1 keeps a dimension whole and any
    other value reduces over it; the entry at the neuron dimension is unread.
    """
    if isinstance(main_module, nn.Linear):
        return main_module.out_features, 1, [-1, 0], [main_module.out_features]
    if isinstance(main_module, nn.Conv1d):
        return main_module.out_channels, 1, [-1, 0, -1], [main_module.out_channels]
    if isinstance(main_module, nn.Conv2d):
        return main_module.out_channels, 1, [-1, 0, -1, -1], [main_module.out_channels]
    raise TypeError(
        f"cannot wrap {type(main_module).__name__}: give out_channels, this_node_index "
        "and this_output_dimensions"
    )


def fresh_copy(layer):
    """A layer of the same kind and shape as `layer`, newly initialised."""
    new = copy.deepcopy(layer)
    for module in new.modules():
        reset = getattr(module, "reset_parameters", None)
        if callable(reset):
            reset()
    for p in new.parameters():
        p.__dict__.pop("parameter_type", None)
        p.__dict__.pop("wrapped", None)
    return new


class NeuronModuleConfig:
    """A neuron module's own configuration (``module_config``).

    ``learn_dendrites_live`` follows the host's setting unless it is set here
    for this module; device and dtype are those of the wrapped layer now.
    """

    def __init__(self, main_module, learn_dendrites_live=None):
        self.main_module = main_module
        self.learn_dendrites_live = learn_dendrites_live

    def get_learn_dendrites_live(self):
        if self.learn_dendrites_live is None:
            return GON.oc.get_learn_dendrites_live()
        return self.learn_dendrites_live

    def set_learn_dendrites_live(self, value):
        self.learn_dendrites_live = value

    def _reference(self):
        for tensor in list(self.main_module.parameters()) + list(self.main_module.buffers()):
            return tensor
        return None

    def get_device(self):
        ref = self._reference()
        return ref.device if ref is not None else torch.device("cpu")

    def get_d_type(self):
        ref = self._reference()
        return ref.dtype if ref is not None and ref.is_floating_point() else torch.get_default_dtype()


class DendriteModule(nn.Module):
    """The installed dendrites and the candidates of one wrapped layer."""

    def __init__(self, main_module, name, out_channels, this_node_index, this_output_dimensions,
                 dendrite_storage_shape):
        super().__init__()
        self.name = name
        self.mode = "n"
        self.out_channels = out_channels
        self.this_node_index = this_node_index
        self.this_output_dimensions = list(this_output_dimensions)
        self.dendrite_storage_shape = list(dendrite_storage_shape)
        # A template, kept outside the module tree so that it is neither saved
        # nor trained: new candidates are fresh copies of it.
        self.__dict__["_template"] = main_module
        self.layers = nn.ModuleList()
        self.processors = []
        self.dendrites_to_dendrites = nn.ParameterList()
        self.candidate_module = nn.ModuleList()
        self.candidate_processors = []
        self.dendrites_to_candidates = nn.ParameterList()
        self.num_dendrites = 0
        self.register_buffer("num_cycles", torch.zeros(1, dtype=torch.long))
        self.dendrite_values = nn.ModuleList()
        self.make_value_trackers(GON.oc.get_global_candidates())

    # -- shape helpers -----------------------------------------------------

    @property
    def view_tuple(self):
        """-1 at the neuron dimension, 1 elsewhere: one weight per neuron."""
        return [-1 if d == self.this_node_index else 1 for d in range(len(self.this_output_dimensions))]

    def _factory(self):
        ref = next(iter(self._template.parameters()), None)
        if ref is None:
            return {"dtype": torch.get_default_dtype(), "device": torch.device("cpu")}
        return {"dtype": ref.dtype, "device": ref.device}

    def make_value_trackers(self, count):
        """A fresh tracker per candidate.

        The values that the plug-in spares at the switch to p mode (the n-mode
        error average above all) belong to the layer, not to a candidate: they
        carry over from the first old tracker, so a change in the number of
        candidates neither restarts them nor has candidates centre on 0.
        """
        factory = self._factory()
        old = self.dendrite_values[0] if len(self.dendrite_values) else None
        self.dendrite_values = nn.ModuleList(
            ValueTracker(
                self.name,
                self.this_node_index,
                self.this_output_dimensions,
                self.dendrite_storage_shape,
                **factory,
            )
            for _ in range(count)
        )
        if old is not None:
            self._carry_n_mode_values(old)

    def _carry_n_mode_values(self, old):
        with torch.no_grad():
            for name in _plugin().NON_LIVE_SKIP_VALUES:
                kept = getattr(old, name, None)
                if not torch.is_tensor(kept):
                    continue
                for tracker in self.dendrite_values:
                    value = getattr(tracker, name, None)
                    if torch.is_tensor(value):
                        value.copy_(kept)

    def clear_queues(self):
        """Drops every queued candidate output and neuron error."""
        for tracker in self.dendrite_values:
            for name in value_tracker_arrays():
                for queue in getattr(tracker, name):
                    queue.clear()

    # -- candidates --------------------------------------------------------

    def new_candidates(self, count):
        """Fresh candidate modules and their weights from the installed dendrites."""
        factory = self._factory()
        self.candidate_module = nn.ModuleList(fresh_copy(self._template) for _ in range(count))
        self.candidate_processors = []
        self.dendrites_to_candidates = nn.ParameterList(
            nn.Parameter(torch.zeros(self.num_dendrites, self.out_channels, **factory))
            for _ in range(count)
        )
        if len(self.dendrite_values) != count:
            self.make_value_trackers(count)

    def drop_candidates(self):
        self.candidate_module = nn.ModuleList()
        self.candidate_processors = []
        self.dendrites_to_candidates = nn.ParameterList()

    def load_tagger_values(self):
        """Tags the dendrite and candidate parameters with their roles."""
        SY = _plugin()
        SY.set_dendrite_parameters(self.layers)
        SY.set_dendrite_parameters(self.dendrites_to_dendrites)
        SY.set_candidate_parameters(self.candidate_module)
        SY.set_candidate_parameters(self.dendrites_to_candidates)

    # -- forward -----------------------------------------------------------

    def forward(self, *args, **kwargs):
        """The values of the installed dendrites, in order, each as its
        processor's ``post_d`` left it."""
        act = GON.oc.get_ond_forward_function()
        view_tuple = self.view_tuple
        processors = self.processors
        values = []
        for d, layer in enumerate(self.layers):
            processor = None if processors == [] else processors[d]
            if processor is None:
                out = layer(*args, **kwargs)
            else:
                d_args, d_kwargs = processor.pre_d(*args, **kwargs)
                out = layer(*d_args, **d_kwargs)
            weights = self.dendrites_to_dendrites[d]
            for e in range(d):
                out = out + weights[e].view(view_tuple) * values[e]
            value = act(out)
            values.append(value if processor is None else processor.post_d(value))
        return values


class ONDNeuronModule(nn.Module):
    """Wraps one layer of the user's network and adds dendrites to it.

    ``main_module``: the layer. ``name``: its name in messages. Layer kinds
    other than Linear, Conv1d and Conv2d need ``out_channels``,
    ``this_node_index`` and ``this_output_dimensions`` (and, when dimensions
    are kept whole, ``dendrite_storage_shape``).
    """

    def __init__(self, main_module, name, *, out_channels=None, this_node_index=None,
                 this_output_dimensions=None, dendrite_storage_shape=None,
                 learn_dendrites_live=None):
        super().__init__()
        if this_output_dimensions is None:
            out_channels, this_node_index, this_output_dimensions, dendrite_storage_shape = (
                layer_shape_data(main_module)
            )
        elif dendrite_storage_shape is None:
            dendrite_storage_shape = [out_channels]
        self.main_module = main_module
        self.name = name
        self.processor = None
        self.out_channels = out_channels
        self.this_node_index = this_node_index
        self.this_output_dimensions = list(this_output_dimensions)
        self.dendrite_storage_shape = list(dendrite_storage_shape)
        self.module_config = NeuronModuleConfig(main_module, learn_dendrites_live)
        self.dendrites_to_top = nn.ParameterList()
        self.dendrite_module = DendriteModule(
            main_module, name, out_channels, this_node_index, this_output_dimensions,
            dendrite_storage_shape,
        )
        for p in main_module.parameters():
            p.wrapped = True

    @property
    def num_dendrites(self):
        return self.dendrite_module.num_dendrites

    def forward(self, *args, **kwargs):
        dm = _child(self, "dendrite_module")
        p_mode = GON.ond_tracker.member_vars["mode"] == "p"
        if p_mode:
            SY = _plugin()
            # Only the dendrite side reads the cut inputs: the main layer keeps
            # its inputs' graph so that errors still reach the layers below.
            d_args, d_kwargs = SY.preprocess_sy(*args, **kwargs)
        else:
            d_args, d_kwargs = args, kwargs
        processor = self.processor
        main_module = _child(self, "main_module")
        if processor is None:
            out = main_module(*args, **kwargs)
        else:
            n_args, n_kwargs = processor.post_n1(*args, **kwargs)
            out = main_module(*n_args, **n_kwargs)
        if len(_child(dm, "layers")) or _runs_hooks(dm):
            dendrite_outs = dm(*d_args, **d_kwargs)
        else:
            # Without layers it has no values: its call would only cost.
            dendrite_outs = []
        if dendrite_outs:
            top = _child(self, "dendrites_to_top")[-1]
            view_tuple = dm.view_tuple
            for d, value in enumerate(dendrite_outs):
                out = out + top[d].view(view_tuple) * value
        if p_mode:
            candidate_nonlinear_outs = self._forward_candidates(dm, dendrite_outs, d_args, d_kwargs)
            out = SY.apply_live_candidate_to_output(self, out, candidate_nonlinear_outs)
            if out.requires_grad:
                trackers = _child(dm, "dendrite_values")
                out.register_hook(lambda grad: SY.filter_backward_sy(grad, trackers))
        elif self.training and out.requires_grad:
            out.register_hook(self._average_neuron_error)
        # The errors above are taken where the dendrites add into the
        # neurons, before the user's last step.
        return out if processor is None else processor.post_n2(out)

    def _forward_candidates(self, dm, dendrite_outs, d_args, d_kwargs):
        SY = _plugin()
        # The plug-in detaches the list it is given in place.
        dendrite_outs = list(dendrite_outs)
        if dm.training and not torch.is_grad_enabled():
            # An output computed without a graph never meets an error: queued,
            # it would stay and pair with the error of a later batch.
            dm.training = False
            try:
                return SY.forward_candidates(dm, dm.view_tuple, dendrite_outs, *d_args, **d_kwargs)[1]
            finally:
                dm.training = True
        return SY.forward_candidates(dm, dm.view_tuple, dendrite_outs, *d_args, **d_kwargs)[1]

    def _average_neuron_error(self, grad):
        """Keeps each node's moving average of the neuron error in n mode: the
        candidates of the next p phase centre the error on it."""
        # Backward runs without grad mode unless it builds a graph itself.
        if torch.is_grad_enabled():
            with torch.no_grad():
                self._update_error_average(grad.detach())
        else:
            self._update_error_average(grad)

    def _update_error_average(self, error):
        reduction = self._error_reduction(error)
        math_tuple = reduction.math_tuple
        batch_mean = error.sum(math_tuple).div_(reduction.divisor) if math_tuple else error
        fill_caches = GON.oc.get_fixed_input_sizes()
        shared = None
        for tracker in _child(_child(self, "dendrite_module"), "dendrite_values"):
            if fill_caches and tracker.full_mult_cache[0] <= 0:
                tracker.fill_shape_caches(math_tuple, reduction.view_tuple, reduction.full_mult)
            average = _buffer(tracker, "normal_pass_average_d")
            # In place, step by step as average * (1 - w) + mean * w would
            # round; the weighted mean is made once for every tracker that
            # takes it as it is.
            if (batch_mean.shape == average.shape and batch_mean.dtype == average.dtype
                    and batch_mean.device == average.device):
                if shared is None:
                    shared = batch_mean.mul(reduction.new_weight)
                average.mul_(reduction.decay).add_(shared)
            else:
                weighted = batch_mean.view(average.shape).to(average).mul(ERROR_AVERAGE_NEW_WEIGHT)
                average.mul_(ERROR_AVERAGE_DECAY).add_(weighted)

    def _error_reduction(self, error):
        # Worked out once per kind of error: its shape changes at most at the
        # end of an epoch. The layout can be set anew at any time, so the
        # cache holds the layout it was made for.
        cache = self.__dict__.get("_error_reductions")
        if (cache is None or cache[0] != self.this_node_index
                or cache[1] != self.this_output_dimensions or len(cache[2]) >= 16):
            cache = self.this_node_index, list(self.this_output_dimensions), {}
            self.__dict__["_error_reductions"] = cache
        key = (error.shape, error.dtype, error.is_cpu)
        reduction = cache[2].get(key)
        if reduction is None:
            reduction = _ErrorReduction(error, self.this_node_index, self.this_output_dimensions)
            cache[2][key] = reduction
        return reduction


class _ErrorReduction:
    """How an error of one shape and kind is reduced to its batch mean and
    weighted into the average.

    The divisor and the weights are Python numbers, which torch wraps into a
    tensor at every call; on the CPU, float and double take 0-dim tensors of
    their own dtype instead, which give the same numbers (the same
    conversion of the value to the dtype, the same kernel) at a third of the
    cost. They are kept for later batches, so they are made the same way
    whatever the context of the batch that first needs them.
    """

    __slots__ = ("math_tuple", "view_tuple", "full_mult", "divisor", "new_weight", "decay")

    def __init__(self, error, this_node_index, this_output_dimensions):
        self.math_tuple, self.view_tuple, self.full_mult = reduction_shapes(
            error, this_node_index, this_output_dimensions)
        self.divisor = self.full_mult
        self.new_weight = ERROR_AVERAGE_NEW_WEIGHT
        self.decay = ERROR_AVERAGE_DECAY
        if error.is_cpu and error.dtype in (torch.float32, torch.float64):
            self.divisor, self.new_weight, self.decay = (
                _cpu_scalar(value, error.dtype)
                for value in (self.divisor, self.new_weight, self.decay))


@contextlib.contextmanager
def _context_free():
    """No torch-function or dispatch mode (a device context is one; others
    may change what comes out) and no inference mode: what is made inside is
    what a plain call makes."""
    with torch._C.DisableTorchFunction(), _disable_current_modes(), \
            torch.inference_mode(False):
        yield


def _cpu_scalar(value, dtype):
    """A plain 0-dim CPU tensor holding `value`, whatever the caller's context."""
    with _context_free():
        return torch.tensor(value, dtype=dtype, device="cpu")


def _child(module, name):
    """``getattr(module, name)`` for a registered child module.

    nn.Module finds children and buffers through a Python ``__getattr__``,
    which costs more than the rest of a small layer's host work; they live in
    the module's ``_modules`` and ``_buffers``. Anything else, and any object
    that is not a module, goes the usual way.
    """
    return _registered(module, "_modules", name)


def _buffer(module, name):
    """``getattr(module, name)`` for a registered buffer, as `_child`."""
    return _registered(module, "_buffers", name)


def _registered(module, registry, name):
    try:
        value = module.__dict__[registry].get(name)
    except (AttributeError, KeyError):
        value = None
    return value if value is not None else getattr(module, name)


def _runs_hooks(module):
    """Whether calling `module` runs hooks around its forward (its own or
    torch's global ones), as torch's module call decides it."""
    return bool(module._forward_hooks or module._forward_pre_hooks or module._backward_hooks
                or module._backward_pre_hooks or _torch_module._global_forward_hooks
                or _torch_module._global_forward_pre_hooks
                or _torch_module._global_backward_hooks
                or _torch_module._global_backward_pre_hooks)


def reduction_shapes(tensor, this_node_index, this_output_dimensions):
    """(math_tuple, view_tuple, full_mult) of a layer output."""
    math_tuple, view_tuple, full_mult = [], [], 1
    for i, size in enumerate(tensor.shape):
        if i == this_node_index:
            view_tuple.append(-1)
        elif this_output_dimensions[i] == 1:
            view_tuple.append(size)
        else:
            math_tuple.append(i)
            view_tuple.append(1)
            full_mult *= size
    return math_tuple, view_tuple, full_mult
