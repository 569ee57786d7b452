import sys

import pytest
import torch

from builders import DendriteModule, p_mode, queue_lengths, tracker
from helpers import run_python
from host_helpers import longest_queue, make_data, optimizer, step, wrapped
from ondrel import driver
from ondrel import globals_ondrel as GON
from sylvane import modules_syl as S


@pytest.mark.parametrize(
    "shape, node_index, output_dims, expected",
    [
        ((8, 16, 5, 5), 1, (-1, -1, -1, -1), ([0, 2, 3], [1, -1, 1, 1], 200)),
        ((8, 16, 5, 5), 1, (-1, -1, 1, -1), ([0, 3], [1, -1, 5, 1], 40)),
        ((7,), 0, (-1,), ([], [-1], 1)),
        # Only 1 keeps a dimension; the entry at the neuron dimension is not read.
        ((2, 3, 4, 5), 1, (0, "unread", 2, -1), ([0, 2, 3], [1, -1, 1, 1], 40)),
        ((6, 3, 4), 2, (1, 1, 1), ([], [6, 3, -1], 1)),
    ],
)
def test_computed_reduction_shapes(shape, node_index, output_dims, expected):
    values = type("Values", (), {"this_node_index": node_index, "this_output_dimensions": output_dims})()
    assert S.get_tuples_and_mult(torch.zeros(shape), values) == expected


@pytest.fixture
def cached_tracker(host_defaults):
    host_defaults.oc.set_fixed_input_sizes(True)
    return tracker((1, 16, 1, 1, 1))


def test_cached_path_waits_for_the_host_caches(cached_tracker):
    val = torch.zeros(8, 16, 5, 5, 2)
    # Caches not filled yet: computed, nothing stored.
    assert S.get_tuples_and_mult(val, cached_tracker) == ([0, 2, 3, 4], [1, -1, 1, 1, 1], 400)
    assert not hasattr(cached_tracker, "_tuples_py_cache")

    # The cache triple differs from the computed one, so its use is visible.
    cached_tracker.fill_shape_caches([0, 2, 3], [1, -1, 1, 1, 2], 200)
    first = S.get_tuples_and_mult(val, cached_tracker)
    assert first == ([0, 2, 3], [1, -1, 1, 1, 2], 200)
    assert cached_tracker._tuples_py_cache is first
    assert all(type(x) is int for x in first[0] + first[1] + [first[2]])

    # From now on the stored triple itself, even after the host's caches change.
    cached_tracker.fill_shape_caches([0], [1, -1, 5, 5, 2], 8)
    assert S.get_tuples_and_mult(val, cached_tracker) is first


def test_cached_path_keeps_dimension_zero(cached_tracker):
    cached_tracker.math_tuple_cache.copy_(torch.tensor([0, 2, 3, -1, -1]))
    cached_tracker.full_mult_cache[0] = 200
    math_tuple, _, _ = S.get_tuples_and_mult(torch.zeros(8, 16, 5, 5, 2), cached_tracker)
    assert math_tuple == [0, 2, 3]


def test_without_fixed_input_sizes_the_stored_triple_is_ignored():
    values = tracker((1, 16, 1, 1))
    values._tuples_py_cache = ("stale", "stale", 0)
    assert S.get_tuples_and_mult(torch.zeros(8, 16, 5, 5), values) == ([0, 2, 3], [1, -1, 1, 1], 200)


@pytest.fixture
def dm():
    p_mode(candidates=3)
    return DendriteModule(candidates=3, neurons=4)


def test_filter_backward_sy_queues_the_error_on_every_candidate(dm):
    error = torch.randn(5, 4, requires_grad=True) * 1
    S.filter_backward_sy(error, dm.dendrite_values)
    for values in dm.dendrite_values:
        queued = values.current_parent_d[0]
        assert len(queued) == 1
        assert queued[0].data_ptr() == error.data_ptr() and not queued[0].requires_grad
        assert values.device == 0


@pytest.mark.parametrize("setting", ["host mode n", "learn mode off"])
def test_filter_backward_sy_queues_nothing(dm, host_defaults, capsys, monkeypatch, setting):
    if setting == "host mode n":
        host_defaults.ond_tracker.member_vars["mode"] = "n"
    else:
        host_defaults.oc.set_dendrite_learn_mode(False)
    host_defaults.oc.set_extra_verbose(True)
    seen = []
    original = S.get_tuples_and_mult
    monkeypatch.setattr(
        S, "get_tuples_and_mult", lambda val, values: seen.append(values) or original(val, values)
    )
    S.filter_backward_sy(torch.randn(5, 4), dm.dendrite_values)
    assert seen == [dm.dendrite_values[0]]
    assert all(queue_lengths(v) == (0, 0) and not hasattr(v, "device") for v in dm.dendrite_values)
    assert capsys.readouterr().out == "dm.values0 completing backward\n"


@pytest.mark.parametrize("learn_mode", [True, False])
def test_filter_backward_sy_reports_a_stacked_error(dm, host_defaults, capsys, learn_mode):
    values = dm.dendrite_values[1]
    values.dendrite_outs[0].extend([torch.zeros(1)] * 3)
    S.filter_backward_sy(torch.randn(5, 4), dm.dendrite_values)
    host_defaults.oc.set_dendrite_learn_mode(learn_mode)
    capsys.readouterr()
    S.filter_backward_sy(torch.randn(5, 4), dm.dendrite_values)
    out = capsys.readouterr().out
    assert out.count("called backward but didn't clear the previous error.") == 3
    report = out.split("dm.values1 ", 1)[1]
    assert report.startswith(
        "called backward but didn't clear the previous error.\n"
        "This can cause a memory leak.\n"
        "If it is, make sure you are calling optimizer.step() and zero_grad() each iteration.\n"
        "You may need to reduce the total batches in gradient accumulation if this is intentional.\n"
        "\n"
        "Dendrite outs and neuron errors are currently stacked (3/1) times\n"
    )
    # Reported, and queued all the same while learning.
    assert queue_lengths(values) == (3, 2 if learn_mode else 1)


def queued_tracker(errors, outputs):
    dm = DendriteModule(candidates=1)
    values = dm.dendrite_values[0]
    values.device = 0
    values.current_parent_d[0].extend(torch.full((1,), float(k)) for k in range(errors))
    values.dendrite_outs[0].extend(torch.full((1,), float(k)) for k in range(outputs))
    return dm, values


@pytest.mark.parametrize(
    "errors, outputs, kept, report, retained",
    [
        (0, 3, (3, 0), "", False),
        (2, 2, (0, 0), "1122", False),
        (1, 3, (1, 0), "122", True),
        # An error that outnumbers the outputs can never meet its own output.
        (3, 1, (0, 0), "1112", False),
        (2, 0, (0, 0), "11", False),
    ],
)
def test_apply_sy_zero_trim_table(host_defaults, capsys, errors, outputs, kept, report, retained):
    host_defaults.oc.set_verbose(True)
    dm, values = queued_tracker(errors, outputs)
    outputs_before = list(values.dendrite_outs[0])
    S.apply_sy_zero(dm)
    assert queue_lengths(values) == kept
    if retained:
        assert values.dendrite_outs[0] == outputs_before[-1:]
    lines = capsys.readouterr().out.splitlines()
    expected = ["dm.values0 retaining::dendrite_outs"] if retained else []
    expected += [
        f"dm.values0 cleared:: {report}",
        f"dendrite_outs and current_parent_d lenghts are now: {kept[0]}/{kept[1]}",
    ]
    assert lines == expected


def test_apply_sy_zero_without_a_device_is_silent(host_defaults, capsys):
    host_defaults.oc.set_verbose(True)
    host_defaults.oc.set_extra_verbose(True)
    dm, values = queued_tracker(2, 2)
    values.device = None
    S.apply_sy_zero(dm)
    del values.device
    S.apply_sy_zero(dm)
    assert capsys.readouterr().out == ""
    assert queue_lengths(values) == (2, 2)


class AskedTracker(type(tracker())):
    """A tracker that finds `device` only through a `__getattr__` of its own."""

    def __getattr__(self, name):
        if name == "device":
            return 0
        return super().__getattr__(name)


class FailingProperty(type(tracker())):
    """A tracker whose `device` property fails to compute: the lookup goes on
    to torch's `__getattr__`, as for a missing attribute."""

    @property
    def device(self):
        raise AttributeError("not yet")


def found_device(values, how):
    """Gives `values` its device index 0 by way of `how`, or none at all."""
    del values.device
    if how == "instance attribute":
        values.device = 0
    elif how == "registered buffer":
        values.register_buffer("device", torch.tensor(0))
    elif how == "own __getattr__":
        values.__class__ = AskedTracker
    elif how == "failing property, buffer":
        values.__class__ = FailingProperty
        values.register_buffer("device", torch.tensor(0))
    elif how == "failing property":
        values.__class__ = FailingProperty


@pytest.mark.parametrize(
    "how, trimmed",
    [("missing", False), ("instance attribute", True), ("registered buffer", True),
     ("own __getattr__", True), ("failing property, buffer", True), ("failing property", False)],
)
def test_apply_sy_zero_finds_the_device_wherever_getattr_finds_it(host_defaults, how, trimmed):
    dm, values = queued_tracker(2, 2)
    found_device(values, how)
    S.apply_sy_zero(dm)
    assert queue_lengths(values) == ((0, 0) if trimmed else (2, 2))


def test_apply_sy_zero_finds_a_missing_device_missing_without_asking_torch(host_defaults):
    # nn.Module's __getattr__ can only say so by raising, which costs more
    # than the rest of the call; what it would look in is read directly.
    dm, values = queued_tracker(2, 2)
    del values.device
    asked = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is torch.nn.Module.__getattr__.__code__:
            asked.append(frame.f_locals.get("name"))

    sys.setprofile(profile)
    try:
        S.apply_sy_zero(dm)
    finally:
        sys.setprofile(None)
    assert asked == []
    assert queue_lengths(values) == (2, 2)


@pytest.mark.parametrize(
    "errors, outputs, kept", [(1, 2, (1, 0)), (3, 1, (0, 0))], ids=["E<O", "E>O"]
)
def test_apply_sy_zero_trims_every_candidate_silently(
    dm, host_defaults, capsys, errors, outputs, kept
):
    host_defaults.oc.set_extra_verbose(True)
    for values in dm.dendrite_values:
        values.current_parent_d[0].extend([torch.zeros(1)] * errors)
        values.dendrite_outs[0].extend([torch.zeros(1)] * outputs)
        values.device = 0
    S.apply_sy_zero(dm)
    assert [queue_lengths(v) for v in dm.dendrite_values] == [kept] * 3
    assert capsys.readouterr().out == "clearing out values in zero_grad\n"


def test_backward_passes_in_eval_mode_queue_no_lasting_errors(capsys):
    # An eval-mode forward queues no output, its backward pass an error all
    # the same.
    GON.oc.set_global_candidates(2)
    net = wrapped("linear")
    data = make_data("linear", batches=6)
    driver.switch_to_p(net)
    opt = optimizer(net)
    net.eval()
    for x, y in data:
        step(net, opt, x, y)
        assert longest_queue(net) <= 1
    driver.zero_grad(net, opt)
    assert longest_queue(net) == 0
    # Nothing stacked up, so no memory-leak report either.
    assert capsys.readouterr().out == ""


# A tracker whose queue attributes are new outer lists at every read, around
# per-device lists that persist.
FRESH_OUTER_LISTS = """
    import torch
    from sylvane import modules_syl as S

    errors, outputs = {errors}, {outputs}

    class Tracker:
        layer_name = "t"
        device = 0

        def __init__(self):
            self.errors = [[torch.zeros(1) for _ in range(errors)]]
            self.outputs = [[torch.zeros(1) for _ in range(outputs)]]

        current_parent_d = property(lambda self: list(self.errors))
        dendrite_outs = property(lambda self: list(self.outputs))

    class DendriteModule:
        dendrite_values = [Tracker()]

    S.apply_sy_zero(DendriteModule())
    tracker = DendriteModule.dendrite_values[0]
    print(len(tracker.outputs[0]), len(tracker.errors[0]))
"""


@pytest.mark.parametrize(
    "errors, outputs, kept", [(1, 3, "1 0"), (0, 3, "3 0"), (3, 1, "0 0"), (2, 2, "0 0")]
)
def test_apply_sy_zero_on_queue_lists_read_afresh(errors, outputs, kept):
    result = run_python(FRESH_OUTER_LISTS.format(errors=errors, outputs=outputs), check=False)
    assert (result.returncode, result.stdout.strip()) == (0, kept), result.stderr


def test_many_batches_keep_every_queue_bounded(dm, capsys):
    x = torch.randn(5, 3)
    for _ in range(200):
        S.forward_candidates(dm, [1], [], x)
        S.filter_backward_sy(torch.randn(5, 4), dm.dendrite_values)
        S.apply_sy_zero(dm)
        assert all(max(queue_lengths(v)) <= 1 for v in dm.dendrite_values)
    # No stacked outputs or errors, so no memory-leak report either.
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("outputs, errors, printed", [(0, 1, True), (1, 0, False)])
def test_check_dendrite_outs(capsys, outputs, errors, printed):
    _, values = queued_tracker(errors, outputs)
    assert S.check_dendrite_outs(values, 0) is None
    expected = (
        "Dendrite does not have output Value for layer dm.values0\n"
        "This can be caused by your model being in eval mode when you call loss.backwards()\n"
    )
    assert capsys.readouterr().out == (expected if printed else "")
