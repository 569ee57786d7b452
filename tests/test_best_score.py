"""Best-score tracking: the improvement test, new best scores and the
bookkeeping of an accepted improvement."""

import re

import pytest
import torch

from builders import tracker
from sylvane import modules_syl as M


def scores(*values):
    return torch.tensor(values, dtype=torch.float64)


@pytest.mark.parametrize(
    "new,old,expected",
    [
        pytest.param([0.56], [0.5], True, id="passes-both"),
        pytest.param([0.55], [0.5], False, id="relative-fails"),
        pytest.param([0.00005], [0.0], False, id="absolute-fails"),
        pytest.param([0.5], [0.5], False, id="equal"),
        pytest.param([0.56, 0.00005], [0.5, 0.0], True, id="one-node-passes-both"),
        # Node A passes only the relative test, node B only the absolute one.
        pytest.param([0.00005, 0.55], [0.0, 0.5], False, id="split-across-nodes"),
    ],
)
def test_threshold_table(host_defaults, new, old, expected):
    result = M.dendrite_score_beats_current_best(scores(*new), scores(*old))
    assert isinstance(result, torch.Tensor) and result.numel() == 1
    assert bool(result) is expected


def test_thresholds_are_read_at_every_call(host_defaults):
    host_defaults.oc.set_ond_improvement_threshold(0.0)
    assert bool(M.dendrite_score_beats_current_best(scores(0.55), scores(0.5)))
    host_defaults.oc.set_ond_improvement_threshold_raw(0.1)
    assert not bool(M.dendrite_score_beats_current_best(scores(0.55), scores(0.5)))


def failing_once(monkeypatch, oc, error):
    real = oc.get_ond_improvement_threshold
    calls = []

    def getter():
        calls.append(1)
        if len(calls) == 1:
            raise error
        return real()

    monkeypatch.setattr(oc, "get_ond_improvement_threshold", getter)


@pytest.mark.parametrize(
    "text",
    ["CUDA error: unspecified LAUNCH failure", "watchdog Timeout", "kernel launch \udcff failed"],
)
def test_launch_or_timeout_failure_falls_back_to_a_plain_bool(
    host_defaults, monkeypatch, capsys, text
):
    failing_once(monkeypatch, host_defaults.oc, RuntimeError(text))
    result = M.dendrite_score_beats_current_best(scores(0.56), scores(0.5))
    assert result is True
    assert capsys.readouterr().out == (
        "Warning: GPU timeout detected in dendrite_score_beats_current_best, "
        "falling back to CPU-synchronized check\n"
    )


@pytest.mark.parametrize(
    "error",
    [RuntimeError("out of memory"), ValueError("launch failed"), RuntimeError("bad \udcff byte")],
    ids=["runtime", "value", "surrogate"],
)
def test_other_failures_propagate_unchanged(host_defaults, monkeypatch, capsys, error):
    failing_once(monkeypatch, host_defaults.oc, error)
    with pytest.raises(type(error)) as excinfo:
        M.dendrite_score_beats_current_best(scores(0.56), scores(0.5))
    assert excinfo.value is error
    assert capsys.readouterr().out == ""


def test_new_best_keeps_index_0_on_ties(host_defaults):
    values = tracker()
    values.best_score.copy_(scores(0.5, 0.5, 0.5))
    values.prev_dendrite_candidate_correlation.copy_(scores(-0.7, 0.5, 0.2))
    best, indices = M.new_best(values)
    assert best.tolist() == [0.7, 0.5, 0.5]
    assert indices.tolist() == [1, 0, 0]
    assert values.best_score.tolist() == [0.5, 0.5, 0.5]


def scored_tracker(best, previous, correlation, *, initialized=3, name="fc1"):
    values = tracker((8, len(best)), name=name)
    values.best_score.copy_(scores(*best))
    values.previous_best_score.copy_(scores(*previous))
    values.prev_dendrite_candidate_correlation.copy_(scores(*correlation))
    values.initialized.fill_(initialized)
    return values


def test_accepted_improvement_bookkeeping(host_defaults, capsys):
    values = scored_tracker([0.1, 0.2, 0.3], [0.1, 0.2, 0.3], [0.1, -0.5, 0.6])
    values.best_pearson_correlation.copy_(scores(0.4, 0.4, 0.4))
    values.prev_dendrite_candidate_pearson.copy_(scores(-0.9, 0.1, 0.5))

    M.check_new_best_score(values)

    assert values.best_score.tolist() == [0.1, 0.5, 0.6]
    assert values.previous_best_score.tolist() == [0.1, 0.5, 0.6]
    assert values.indexes_of_best.tolist() == [0, 1, 1]
    assert values.nodes_improved_any.tolist() == [0, 1, 1]
    assert values.nodes_best_improved_this_epoch.tolist() == [0, 1, 1]
    assert values.best_score_improved_this_epoch.tolist() == [1]
    assert values.best_pearson_correlation.tolist() == [0.9, 0.4, 0.5]
    assert capsys.readouterr().out == ""


def test_improvement_below_the_thresholds_only_raises_the_best_score(host_defaults):
    values = scored_tracker([0.5, 0.5], [0.5, 0.5], [0.52, 0.1])
    before = {
        name: getattr(values, name).clone() for name in ("previous_best_score", "indexes_of_best")
    }

    M.check_new_best_score(values)

    assert values.best_score.tolist() == [0.52, 0.5]
    assert values.nodes_improved_any.tolist() == [1, 0]
    for name, tensor in before.items():
        assert torch.equal(getattr(values, name), tensor)
    assert values.best_score_improved_this_epoch.tolist() == [0]


def test_before_any_batch_every_check_is_accepted(host_defaults):
    values = scored_tracker([0.5, 0.5], [0.2, 0.1], [0.1, 0.1], initialized=0)
    values.best_pearson_correlation.fill_(0.3)
    values.prev_dendrite_candidate_pearson.fill_(-0.7)
    M.check_new_best_score(values)
    assert values.best_score_improved_this_epoch.tolist() == [1]
    assert values.indexes_of_best.tolist() == [0, 0]
    assert values.nodes_improved_any.tolist() == [0, 0]
    assert values.previous_best_score.tolist() == [0.5, 0.5]
    assert values.best_pearson_correlation.tolist() == [0.7, 0.7]


def test_report_is_printed_once_with_the_largest_change(host_defaults, capsys):
    host_defaults.oc.set_verbose(True)
    values = scored_tracker([0.1, 0.1, 0.1], [0.1, 0.1, 0.1], [0.3, 0.4, -0.4], initialized=7)

    M.check_new_best_score(values)
    values.prev_dendrite_candidate_correlation.copy_(scores(0.9, 0.9, 0.9))
    M.check_new_best_score(values)

    assert capsys.readouterr().out == (
        "Score from 0.1000000000000000 to 0.4000000000000000 for fc1 with initialized 7\n"
    )
    assert values.previous_best_score.tolist() == [0.9, 0.9, 0.9]


@pytest.mark.parametrize(
    "correlation,line",
    [
        pytest.param([0.5, 1.0], "0.5000000000000000 to 1.0000000000000000", id="largest"),
        pytest.param([0.75, 1.0], "0.2500000000000000 to 0.7500000000000000", id="tie-first"),
    ],
)
def test_report_shows_the_node_with_the_largest_change(host_defaults, capsys, correlation, line):
    host_defaults.oc.set_verbose(True)
    values = scored_tracker([0.25, 0.5], [0.25, 0.5], correlation)
    M.check_new_best_score(values)
    assert capsys.readouterr().out == f"Score from {line} for fc1 with initialized 3\n"


def test_report_of_a_nan_count_raises_after_the_best_score_is_written(host_defaults):
    host_defaults.oc.set_verbose(True)
    values = scored_tracker([0.1], [0.1], [0.5], initialized=float("nan"))
    with pytest.raises(ValueError, match=re.escape("cannot convert float NaN to integer")):
        M.check_new_best_score(values)
    assert values.best_score.tolist() == [0.5]
    assert values.best_score_improved_this_epoch.tolist() == [0]


def test_check_looks_its_helpers_up_at_call_time(host_defaults, monkeypatch):
    monkeypatch.setattr(M, "dendrite_score_beats_current_best", lambda new, old: True)
    values = scored_tracker([0.5], [0.5], [0.5])
    M.check_new_best_score(values)
    assert values.best_score_improved_this_epoch.tolist() == [1]
