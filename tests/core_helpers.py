"""Builders for the dendrite-core tests: small dendrite modules with value
trackers, processors that record their calls, and the p-mode switch."""

import torch

from ondrel import globals_ondrel as GON
from ondrel import modules_ondrel as MON


def tracker(neurons=4, *, layer_name="layer", node_index=1, output_dims=(-1, -1), storage=None):
    """A host value tracker for outputs of shape (batch, neurons, ...)."""
    return MON.ValueTracker(
        layer_name, node_index, list(output_dims), list(storage or [neurons])
    )


class DendriteModule(torch.nn.Module):
    """The attributes of a host dendrite module that the core reads.

    Candidate j is a linear layer from `in_features` to `neurons`; the
    weights from the existing dendrites into it are `dendrites_to_candidates[j]`,
    shape (num_dendrites, neurons).
    """

    def __init__(self, candidates=1, neurons=4, in_features=3, num_dendrites=0, name="dm"):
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
        # A plain list, as the host keeps it: trackers are not sub-modules here.
        self.__dict__["dendrite_values"] = [
            tracker(neurons, layer_name=f"{name}.values{j}") for j in range(candidates)
        ]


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


def queue_lengths(values, device=0):
    """(outputs, errors) queued on one tracker for one device index."""
    return len(values.dendrite_outs[device]), len(values.current_parent_d[device])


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
