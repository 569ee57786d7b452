"""Builders for the tests of the dendrite core: value trackers, stand-ins of
the host's dendrite and neuron modules with just the attributes the core
reads, recording processors, the p-mode switch, and for the bad-argument
tables the wrong values fed to every parameter and the checks of how each
call ends."""

import sys
from types import SimpleNamespace

import pytest
import torch

from ondrel import globals_ondrel as GON
from ondrel.modules_ondrel import ValueTracker


def tracker(shape=(8, 3), node_index=1, kept=(), *, dtype=torch.float64, name="layer1"):
    """A host value tracker for values of `shape` with neurons at
    `node_index`; the dimensions in `kept` are retained, every other one is
    reduced."""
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


def queue_lengths(values, device=0):
    """(outputs, errors) queued on one tracker for one device index."""
    return len(values.dendrite_outs[device]), len(values.current_parent_d[device])


def filled_tracker():
    """A tracker whose floating buffers each hold a different non-zero value."""
    values = tracker()
    for i, (_, tensor) in enumerate(values.named_buffers()):
        if tensor.is_floating_point():
            tensor.fill_(i + 1.0)
    return values


def queued_tracker(shape=(8, 3), pairs=1, *, seed=0):
    """A tracker with `pairs` (output, error) pairs queued, each output the
    product of a fresh input and the returned weight, which needs its grad."""
    g = torch.Generator().manual_seed(seed)
    values = tracker(shape)
    weight = torch.randn(shape[1], dtype=torch.float64, requires_grad=True)
    for _ in range(pairs):
        x = torch.rand(shape, generator=g, dtype=torch.float64)
        error = torch.randn(shape, generator=g, dtype=torch.float64)
        queue_pair(values, x * weight, error)
    return values, weight


class DendriteModule(torch.nn.Module):
    """The attributes of a host dendrite module that the core reads.

    Candidate j is a linear layer from `in_features` to `neurons`; the
    weights from the existing dendrites into it are `dendrites_to_candidates[j]`,
    shape (num_dendrites, neurons). `values` replaces the candidates' own
    value trackers, for the steps that read nothing else.
    """

    def __init__(
        self, candidates=1, neurons=4, in_features=3, num_dendrites=0, name="dm", *, values=None
    ):
        super().__init__()
        self.name = name
        self.mode = "p"
        self.candidate_module = torch.nn.ModuleList(
            [torch.nn.Linear(in_features, neurons) for _ in range(candidates)]
        )
        self.candidate_processors = []
        self.num_dendrites = num_dendrites
        self.dendrites_to_candidates = [
            torch.randn(num_dendrites, neurons) for _ in range(candidates)
        ]
        if values is None:
            values = [
                tracker((1, neurons), dtype=torch.float32, name=f"{name}.values{j}")
                for j in range(candidates)
            ]
        # A plain list, as the host keeps it: trackers are not sub-modules here.
        self.__dict__["dendrite_values"] = list(values)


class Weight:
    """A weight entry whose `data` is one stable tensor, so the tag can be seen."""

    def __init__(self, tensor):
        self.data = tensor

    def normal_(self, mean, std):
        self.data.normal_(mean, std)


def candidate_weights(random, out_channels, rows=400, channels=50):
    """What the candidate set-up reads of a dendrite module, and the weight
    tensor of candidate 1."""
    dendrites = SimpleNamespace(
        dendrites_to_candidates=[torch.zeros(1, 1), Weight(torch.zeros(rows, channels))],
        random_ond_to_candidates=random,
        out_channels=out_channels,
    )
    return dendrites, dendrites.dendrites_to_candidates[1].data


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


class RecordingProcessor:
    """A candidate processor that records its calls and passes values on."""

    def __init__(self, pre_error=None, post_error=None):
        self.calls = []
        self.pre_error = pre_error
        self.post_error = post_error

    def pre_d(self, *args, **kwargs):
        self.calls.append("pre_d")
        if self.pre_error is not None:
            raise self.pre_error
        return args, kwargs

    def post_d(self, output):
        self.calls.append("post_d")
        if self.post_error is not None:
            raise self.post_error
        return output * 2


def p_mode(candidates=1):
    """Puts the host tracker in p mode with `candidates` candidates."""
    GON.ond_tracker.member_vars["mode"] = "p"
    GON.oc.set_global_candidates(candidates)


def count_setting_reads(oc, monkeypatch):
    """Counts the calls of every getter of the configuration object `oc`, by
    setting name, from now until the test ends."""
    counts = {}
    for name in dir(type(oc)):
        if name.startswith("get_"):
            getter = getattr(oc, name)

            def counting(getter=getter, key=name[4:]):
                counts[key] = counts.get(key, 0) + 1
                return getter()

            monkeypatch.setattr(oc, name, counting)
    return counts


# Values of the wrong kind for any parameter, by the name they show in test
# ids. Each is built afresh for its call: a function may change a list or a
# tensor it was wrongly given, and the next call must not see that.
WRONG = {
    "None": lambda: None,
    "int": lambda: 1,
    "str": lambda: "text",
    "object": object,
    "list": list,
    "dict": dict,
    "tuple": tuple,
    "nan": lambda: float("nan"),
    "empty-tensor": lambda: torch.zeros(0),
    "tensor-2x7": lambda: torch.zeros(2, 7),
}


def outcomes_by_wrong_value(usual, others=()):
    """{wrong value id: outcome}: `usual` for every wrong value but those
    that `others` maps, by one id or a tuple of ids, to their own outcome."""
    outcomes = dict.fromkeys(WRONG, usual)
    for ids, outcome in dict(others).items():
        ids = (ids,) if isinstance(ids, str) else ids
        assert set(ids) <= set(WRONG), ids
        outcomes.update(dict.fromkeys(ids, outcome))
    return outcomes


class Returns:
    """The outcome of a call that returns a value of `kind`, equal to
    `value` where one is given."""

    def __init__(self, kind, *value):
        self.kind = kind
        self.value = value

    def __repr__(self):
        return f"Returns({self.kind.__name__}{''.join(f', {v!r}' for v in self.value)})"


RETURNS_NONE = Returns(type(None))
RETURNS_TENSOR = Returns(torch.Tensor)


def assert_outcome(fn, args, outcome):
    """`fn(*args)` ends as `outcome` states: an exception of exactly that
    type, or a return as a `Returns` describes it."""
    if isinstance(outcome, Returns):
        result = fn(*args)
        assert isinstance(result, outcome.kind)
        if outcome.value:
            assert result == outcome.value[0]
        return
    with pytest.raises(outcome) as raised:
        fn(*args)
    assert raised.type is outcome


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
