import functools
import re

import pytest
import torch

from builders import (
    DendriteModule,
    RecordingProcessor,
    count_setting_reads,
    p_mode,
    queue_lengths,
)
from helpers import run_python
from sylvane import modules_syl as S

ADVICE_HEAD = "dm is in backwards graph multiple times."


@pytest.fixture
def dm():
    torch.manual_seed(0)
    p_mode(candidates=2)
    return DendriteModule(candidates=2, neurons=4, in_features=3, num_dendrites=2)


def dendrite_outputs(batch=5, neurons=4, count=2):
    return [torch.randn(batch, neurons) for _ in range(count)]


def expected_outs(dm, j, x, outs, activation=torch.sigmoid):
    out = dm.candidate_module[j](x)
    for d in range(dm.num_dendrites):
        out = out + dm.dendrites_to_candidates[j][d, :] * outs[d]
    return out, activation(out)


@pytest.mark.parametrize("host_mode, dendrite_mode", [("n", "p"), ("p", "n"), ("n", "n")])
def test_outside_p_mode_nothing_runs(dm, host_defaults, host_mode, dendrite_mode):
    host_defaults.ond_tracker.member_vars["mode"] = host_mode
    dm.mode = dendrite_mode
    called = []
    dm.candidate_module[0].register_forward_hook(lambda *a: called.append(1))
    result = S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    assert result == ({}, {}, {})
    assert not called
    assert all(queue_lengths(v) == (0, 0) for v in dm.dendrite_values)


def test_results_and_queues_of_a_training_call(dm):
    x = torch.randn(5, 3, requires_grad=True)
    outs = dendrite_outputs()
    candidate_outs, nonlinear, non_zeroed = S.forward_candidates(dm, [1], outs, x)

    assert list(candidate_outs) == [0, 1]
    for j in range(2):
        out, act = expected_outs(dm, j, x, outs)
        torch.testing.assert_close(candidate_outs[j], out)
        torch.testing.assert_close(nonlinear[j], act)
        torch.testing.assert_close(non_zeroed[j], act.detach())
        assert non_zeroed[j].grad_fn is None
        assert non_zeroed[j].data_ptr() != nonlinear[j].data_ptr()
        # The very tensor is queued, autograd history and all.
        assert dm.dendrite_values[j].dendrite_outs[0] == [nonlinear[j]]
        assert dm.dendrite_values[j].dendrite_outs[0][0] is nonlinear[j]

    # A loss on the queued output reaches the candidate but not the input.
    nonlinear[0].sum().backward()
    assert dm.candidate_module[0].weight.grad is not None
    assert x.grad is None or not x.grad.any()


@pytest.mark.parametrize("learn_mode, training", [(True, False), (False, True)])
def test_nothing_is_queued_in_eval_mode_or_without_learn_mode(
    dm, host_defaults, setting_reads, learn_mode, training
):
    host_defaults.oc.set_dendrite_learn_mode(learn_mode)
    dm.train(training)
    results = S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    assert all(len(r) == 2 for r in results)
    assert all(queue_lengths(v) == (0, 0) for v in dm.dendrite_values)
    # No memory-leak check in eval mode; no per-candidate NaN test in either.
    assert ("debugging_memory_leak" in setting_reads) == training
    assert "verbose" not in setting_reads and "extra_verbose" not in setting_reads


@pytest.mark.parametrize("workaround", [True, False])
def test_memory_leak_check(dm, host_defaults, capsys, workaround):
    host_defaults.oc.set_no_backward_workaround(workaround)
    host_defaults.oc.set_verbose(True)
    x = torch.randn(5, 3)
    S.forward_candidates(dm, [1], dendrite_outputs(), x)
    first_output = dm.dendrite_values[0].dendrite_outs[0][0]
    dm.dendrite_values[0].current_parent_d[0].append(torch.zeros(5, 4))
    capsys.readouterr()

    S.forward_candidates(dm, [1], dendrite_outputs(), x)

    lines = capsys.readouterr().out.splitlines()
    queue = dm.dendrite_values[0].dendrite_outs[0]
    if workaround:
        assert queue_lengths(dm.dendrite_values[0]) == (1, 1)
        assert queue[0] is not first_output
        assert lines == ["dm.values0 clearing values in workaround", "dm.values1 clearing values in workaround"]
    else:
        assert queue_lengths(dm.dendrite_values[0]) == (2, 1)
        assert lines.count(ADVICE_HEAD) == 2
        second = lines.index(ADVICE_HEAD, 1)
        # Counted on candidate 0 at device 0, also while candidate 1 (one
        # output, no error) is the one checked.
        assert lines[second + 2] == "Dendrite outs and neuron errors are currently stacked (2/1) times"
        assert lines[:second] == [
            ADVICE_HEAD,
            "This will cause a memory leak unless it is a recurrent layer.",
            "Dendrite outs and neuron errors are currently stacked (1/1) times",
            "If this is coming up before a memory leak that happens anywhere other than the first batch of an epoch you NEED to debug this.",
            "Check the Memory Leak section of the debugging MD file.",
            "If this is just being printed but there is not a memory leak you can set GON.oc.set_debugging_memory_leak(False)",
            "If you don't have any recurrent layers you can also clear this by in a more memory efficient way by setting GON.oc.set_no_backward_workaround(True)",
            "If you set GON.oc.set_no_backward_workaround(True) and it causes a IndexError: list index out of range error, that means you do have a recurrent layer",
            "If this comes up just once or twice and not every single batch you are likely using",
            "a library or method that sometime does forwards and backwards without optimizer.step()",
            "In this cases we now handle this properly and you can just set GON.oc.set_debugging_memory_leak(False)",
        ]


# A dendrite module whose `dendrite_values` hands out a new tracker at every
# read, around queues that persist; one output is pending, so the memory-leak
# advice prints (as it does by default).
FRESH_TRACKERS = """
    import types
    import torch
    from ondrel import globals_ondrel as GON
    from sylvane import modules_syl as S

    GON.ond_tracker.member_vars["mode"] = "p"
    GON.oc.set_global_candidates(1)
    outputs, errors = [[torch.zeros(5, 4)]], [[]]

    class FreshTrackers:
        def __getitem__(self, i):
            return types.SimpleNamespace(
                dendrite_outs=outputs, current_parent_d=errors, layer_name="t"
            )

    dm = types.SimpleNamespace(
        name="dm", mode="p", training=True, candidate_processors=[], num_dendrites=0,
        candidate_module=[torch.nn.Linear(3, 4)], dendrite_values=FreshTrackers(),
    )
    S.forward_candidates(dm, [1], [], torch.randn(5, 3))
"""


def test_memory_leak_advice_reads_a_tracker_made_at_each_read():
    result = run_python(FRESH_TRACKERS, check=False)
    assert result.returncode == 0, result.stderr
    assert "currently stacked (1/0) times" in result.stdout


def test_processors_shape_inputs_and_outputs(dm):
    dm.candidate_processors = [RecordingProcessor(), RecordingProcessor()]
    x = torch.randn(5, 3)
    outs = dendrite_outputs()
    candidate_outs, _, _ = S.forward_candidates(dm, [1], outs, x)
    assert [p.calls for p in dm.candidate_processors] == [["pre_d", "post_d"]] * 2
    base = dm.candidate_module[1](x) * 2
    expected = base + sum(dm.dendrites_to_candidates[1][d, :] * outs[d] for d in range(2))
    torch.testing.assert_close(candidate_outs[1], expected)


class CountingProcessors(DendriteModule):
    """Counts how often the layer's processor list is asked for."""

    reads = 0

    @property
    def candidate_processors(self):
        self.reads += 1
        return self._processors

    @candidate_processors.setter
    def candidate_processors(self, value):
        self._processors = value


@pytest.mark.parametrize("processors, reads", [(0, 4), (2, 8)])
def test_processor_list_is_asked_for_before_each_processor_step(processors, reads):
    p_mode(candidates=2)
    dm = CountingProcessors(candidates=2, num_dendrites=0)
    dm.candidate_processors = [RecordingProcessor() for _ in range(processors)]
    S.forward_candidates(dm, [1], [], torch.randn(5, 3))
    # Per candidate: the test before pre_d and before post_d, plus the two
    # fetches of the candidate's own processor.
    assert dm.reads == reads


PRE_LINES = [
    "Your candidate pre_d processor for dm caused this error",
    "You must check how this is defined and ensure that it is properly",
    "accepting inputs to the ONDModule and returning what will then be",
    "the input to the dendrite module",
]
POST_LINES = [
    "Your post_d processor for dm caused this error",
    "You must check how this is defined and ensure that it is properly",
    "accepting outputs from the dendrite module and returning the",
    "single tensor to be combined with the neurons output tensor",
]


@pytest.mark.parametrize(
    "processor, lines, module_called",
    [
        (RecordingProcessor(pre_error=ValueError("bad pre")), PRE_LINES, False),
        (RecordingProcessor(post_error=ValueError("bad post")), POST_LINES, True),
    ],
    ids=["pre_d", "post_d"],
)
def test_failing_processor_ends_the_run(dm, capsys, processor, lines, module_called):
    dm.candidate_processors = [processor, processor]
    called = []
    dm.candidate_module[0].register_forward_hook(lambda *a: called.append(1))
    with pytest.raises(SystemExit) as exit_info:
        S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    assert exit_info.value.code == 1
    captured = capsys.readouterr()
    assert captured.out.splitlines() == lines
    assert "Traceback (most recent call last)" in captured.err
    assert "ValueError: bad p" in captured.err
    assert bool(called) == module_called
    assert queue_lengths(dm.dendrite_values[0]) == (0, 0)


def test_pre_d_that_does_not_return_a_pair_ends_the_run(dm, capsys):
    processor = RecordingProcessor()
    processor.pre_d = lambda *a, **k: (a, k, "extra")
    dm.candidate_processors = [processor, processor]
    with pytest.raises(SystemExit):
        S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    assert "too many values to unpack" in capsys.readouterr().err


def test_keyboard_interrupt_in_processor_is_not_caught(dm):
    processor = RecordingProcessor(pre_error=KeyboardInterrupt())
    dm.candidate_processors = [processor]
    with pytest.raises(KeyboardInterrupt):
        S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))


def test_add_dendrite_inputs_without_view():
    dm = DendriteModule(candidates=2, neurons=4, num_dendrites=2)
    out, outs = torch.randn(5, 4), dendrite_outputs()
    result = S.add_dendrite_inputs(dm, 1, out, outs, [1], torch.device("cpu"))
    w = dm.dendrites_to_candidates[1]
    torch.testing.assert_close(result, out + w[0] * outs[0] + w[1] * outs[1])


def test_add_dendrite_inputs_with_view_tuple():
    dm = DendriteModule(candidates=1, neurons=4, num_dendrites=2)
    out = torch.randn(2, 4, 3, 3)
    outs = [torch.randn(2, 4, 3, 3) for _ in range(2)]
    result = S.add_dendrite_inputs(dm, 0, out, outs, [1, -1, 1, 1], torch.device("cpu"))
    w = dm.dendrites_to_candidates[0].view(2, 1, 4, 1, 1)
    torch.testing.assert_close(result, out + w[0] * outs[0] + w[1] * outs[1])
    assert out.shape == (2, 4, 3, 3)


def test_add_dendrite_inputs_without_dendrites_returns_the_same_tensor():
    dm = DendriteModule(candidates=1, num_dendrites=0)
    out = torch.randn(5, 4)
    assert S.add_dendrite_inputs(dm, 0, out, [], (1, -1), None) is out


def test_forward_uses_rebound_add_dendrite_inputs(dm, monkeypatch):
    seen = []

    def replacement(dendrite_module, i, candidate_outs, outs, view_tuple, device):
        seen.append((i, view_tuple, device))
        return candidate_outs * 0

    monkeypatch.setattr(S, "add_dendrite_inputs", replacement)
    candidate_outs, _, _ = S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    assert seen == [(0, [1], torch.device("cpu")), (1, [1], torch.device("cpu"))]
    assert not candidate_outs[0].any()


class KeywordCandidate(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.ones(4))

    def forward(self, flag, *, x):
        return x * self.scale


def test_device_comes_from_keyword_inputs_when_positional_hold_none(dm, host_defaults):
    host_defaults.oc.set_debugging_backwards_nan(False)  # meta tensors hold no values
    dm.candidate_module = torch.nn.ModuleList([KeywordCandidate(), KeywordCandidate()])
    dm.num_dendrites = 0
    dm.eval()
    S.forward_candidates(dm, [1], [], "no tensor", x=torch.ones(5, 4, device="meta"))
    assert dm.candidate_module[1].scale.device.type == "meta"


class ConstantCandidate(torch.nn.Module):
    def forward(self, x):
        return torch.full((5, 4), x)


class SurrogateName:
    def __repr__(self):
        return "'\udc80'"


@pytest.mark.parametrize("name", ["dm", SurrogateName()], ids=["plain", "lone surrogate"])
def test_training_call_without_any_input_tensor_is_refused(dm, name):
    dm.name = name
    dm.candidate_module = torch.nn.ModuleList([ConstantCandidate(), ConstantCandidate()])
    dm.num_dendrites = 0
    dm.train()
    with pytest.raises(ValueError, match=re.escape(f"dendrite module {name!r} hold")):
        S.forward_candidates(dm, [1], [], 3.0)
    assert all(queue_lengths(v) == (0, 0) for v in dm.dendrite_values)


class FilledCandidate(torch.nn.Module):
    """Outputs whose first column is `first` and the rest `rest`."""

    def __init__(self, first, rest):
        super().__init__()
        self.first, self.rest = first, rest

    def forward(self, x):
        out = torch.full((x.shape[0], 4), self.rest)
        out[:, 0] = self.first
        return out


BIG = 3e38  # finite in single precision; a sum of two overflows


@pytest.mark.parametrize(
    "first,rest,reported",
    [
        (float("inf"), float("inf"), True),
        (float("nan"), 0.0, True),
        (float("-inf"), float("inf"), True),
        (BIG, BIG, False),
        (-BIG, BIG, False),
    ],
    ids=["inf", "nan", "inf and -inf", "finite, sum overflows", "finite, large both ways"],
)
def test_nan_and_inf_are_reported_once_after_the_scan(dm, capsys, first, rest, reported):
    dm.candidate_module = torch.nn.ModuleList(
        [FilledCandidate(first, rest), FilledCandidate(first, rest)]
    )
    results = S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    assert all(len(r) == 2 for r in results)
    report = [
        "Got a NaN or inf in candidate outputs in layer dm",
        "Try using GON.oc.set_candidate_grad_clipping(1.0) to prevent large candidate gradients",
    ]
    assert capsys.readouterr().out.splitlines() == (report if reported else [])


class FixedCandidate(torch.nn.Module):
    """Outputs the tensor it was made with."""

    def __init__(self, out):
        super().__init__()
        self.out = out

    def forward(self, x):
        return self.out.clone()


def complex_with(real, imag):
    out = torch.zeros(5, 4, dtype=torch.complex64)
    out[0, 0] = complex(real, imag)
    return out


@pytest.mark.parametrize(
    "out,reported",
    [
        (complex_with(0.0, float("nan")), True),
        (complex_with(float("inf"), 0.0), True),
        (complex_with(1.0, -2.0), False),
        (torch.full((5, 4), 2**62, dtype=torch.long), False),
        (torch.ones(5, 4, dtype=torch.bool), False),
        (torch.full((5, 4), float("inf"), dtype=torch.float16), True),
        (torch.full((5, 4), 65504.0, dtype=torch.float16), False),
        (torch.full((5, 4), float("nan"), dtype=torch.bfloat16), True),
    ],
    ids=[
        "complex, NaN imaginary part",
        "complex, infinite real part",
        "complex, finite",
        "integer, sum wraps",
        "bool",
        "half, inf",
        "half, finite, sum overflows",
        "bfloat16, NaN",
    ],
)
def test_nan_and_inf_scan_of_other_dtypes(dm, host_defaults, capsys, out, reported):
    host_defaults.oc.set_ond_forward_function(lambda t: t)
    dm.num_dendrites = 0
    dm.candidate_module = torch.nn.ModuleList([FixedCandidate(out), FixedCandidate(out)])
    S.forward_candidates(dm, [1], [], torch.randn(5, 3))
    lines = capsys.readouterr().out.splitlines()
    assert lines[:1] == (["Got a NaN or inf in candidate outputs in layer dm"] if reported else [])


@pytest.mark.parametrize("verbose", [True, False])
def test_nan_in_queued_output_is_reported_and_kept(dm, host_defaults, capsys, verbose):
    host_defaults.oc.set_verbose(verbose)
    host_defaults.oc.set_debugging_backwards_nan(False)
    host_defaults.oc.set_ond_forward_function(lambda t: t * float("nan"))
    S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    expected = ["got candidate out nan"] * 2 if verbose else []
    assert capsys.readouterr().out.splitlines() == expected
    assert queue_lengths(dm.dendrite_values[0]) == (1, 0)


@pytest.fixture
def setting_reads(host_defaults, monkeypatch):
    return count_setting_reads(host_defaults.oc, monkeypatch)


def test_settings_are_read_at_every_use(dm, setting_reads):
    S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    assert setting_reads == {
        "global_candidates": 1,
        "candidate_graph_mode": 6,
        "ond_forward_function": 2,
        "debugging_memory_leak": 2,
        "dendrite_learn_mode": 2,
        "extra_verbose": 4,
        "verbose": 2,
        "debugging_backwards_nan": 1,
    }


def test_outside_p_mode_only_two_settings_are_read(dm, host_defaults, setting_reads):
    host_defaults.ond_tracker.member_vars["mode"] = "n"
    S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    assert setting_reads == {"global_candidates": 1, "debugging_backwards_nan": 1}


def test_memory_leak_check_runs_without_learn_mode(dm, host_defaults, capsys):
    dm.dendrite_values[1].dendrite_outs[0].append(torch.zeros(5, 4))
    host_defaults.oc.set_dendrite_learn_mode(False)
    S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == [
        ADVICE_HEAD,
        "This will cause a memory leak unless it is a recurrent layer.",
        "Dendrite outs and neuron errors are currently stacked (0/0) times",
    ]
    assert len(lines) == 11
    assert [queue_lengths(v) for v in dm.dendrite_values] == [(0, 0), (1, 0)]


class RecordingTensor(torch.Tensor):
    seen = []

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(getattr(func, "__name__", ""))
        return super().__torch_function__(func, types, args, kwargs or {})


class RecordingMode(torch.overrides.TorchFunctionMode):
    def __init__(self, seen):
        super().__init__()
        self.seen = seen

    def __torch_function__(self, func, types, args=(), kwargs=None):
        # Only what reaches the parameters: a move of the module.
        if args and isinstance(args[0], torch.nn.Parameter):
            self.seen.append(getattr(func, "__name__", ""))
        return func(*args, **(kwargs or {}))


def moving_candidate(case, seen):
    """A candidate whose move does more than hand it back, and how to see it."""
    if case in ("own _apply", "own to"):
        method = "_apply" if case == "own _apply" else "to"

        class Candidate(torch.nn.Linear):
            pass

        def recording(self, *args, **kwargs):
            seen.append(method)
            return getattr(torch.nn.Module, method)(self, *args, **kwargs)

        setattr(Candidate, method, recording)
        return Candidate(3, 4)
    candidate = torch.nn.Linear(3, 4)
    if case == "to on the instance":
        candidate.to = lambda *args, **kwargs: seen.append("to") or candidate
    if case == "subclass buffer":
        RecordingTensor.seen = seen
        candidate.register_buffer("scale", torch.ones(1).as_subclass(RecordingTensor))
    return candidate


def patch_torch_move(case, seen, monkeypatch):
    """A move of torch's classes patched in place, as device-placement tools do."""
    owner, method = {
        "to patched onto nn.Module": (torch.nn.Module, "to"),
        "_apply patched onto nn.Module": (torch.nn.Module, "_apply"),
        "Tensor.to patched": (torch.Tensor, "to"),
    }[case]
    original = getattr(owner, method)

    @functools.wraps(original)
    def recording(self, *args, **kwargs):
        # The core moves its own results too; only a parameter's move is the
        # candidate's.
        if owner is not torch.Tensor or isinstance(self, torch.nn.Parameter):
            seen.append(method)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(owner, method, recording)


PATCHED_MOVES = ["to patched onto nn.Module", "_apply patched onto nn.Module", "Tensor.to patched"]


@pytest.mark.parametrize(
    "case",
    ["own _apply", "own to", "to on the instance", "subclass buffer", "function mode",
     "overwrite switch", *PATCHED_MOVES],
)
def test_a_candidate_is_moved_wherever_the_move_could_do_something(dm, case, monkeypatch):
    seen = []
    dm.candidate_module[0] = moving_candidate(case, seen)
    if case in PATCHED_MOVES:
        patch_torch_move(case, seen, monkeypatch)
    weight = dm.candidate_module[0].weight
    x = torch.randn(5, 3)
    try:
        torch.__future__.set_overwrite_module_params_on_conversion(case == "overwrite switch")
        if case == "function mode":
            with RecordingMode(seen):
                S.forward_candidates(dm, [1], dendrite_outputs(), x)
        else:
            S.forward_candidates(dm, [1], dendrite_outputs(), x)
    finally:
        torch.__future__.set_overwrite_module_params_on_conversion(False)
    if case == "overwrite switch":
        # The move puts new parameter objects in place.
        assert dm.candidate_module[0].weight is not weight
    else:
        expected = {"own _apply": "_apply", "_apply patched onto nn.Module": "_apply"}
        assert expected.get(case, "to") in seen


def test_a_candidate_already_on_the_device_keeps_its_tensors(dm):
    candidate = dm.candidate_module[0]
    candidate.weight.grad = torch.ones_like(candidate.weight)
    before = [candidate.weight, candidate.weight.grad, candidate.bias]
    S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    assert all(a is b for a, b in zip([candidate.weight, candidate.weight.grad, candidate.bias],
                                      before))


def test_a_candidate_without_a_registry_fails_as_its_move_does(dm):
    del dm.candidate_module[0].__dict__["_buffers"]
    with pytest.raises(AttributeError, match="_buffers"):
        S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))


def test_a_candidate_that_contains_itself_fails_as_its_move_does(dm):
    dm.candidate_module[0].add_module("itself", dm.candidate_module[0])
    with pytest.raises(RecursionError):
        dm.candidate_module[0].to(torch.device("cpu"))
    with pytest.raises(RecursionError) as raised:
        S.forward_candidates(dm, [1], dendrite_outputs(), torch.randn(5, 3))
    # The move's own error, not one of the check that comes before it.
    assert "candidate module" not in str(raised.value)
