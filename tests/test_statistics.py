"""Scoring statistics: the batch covariance and Pearson value, and the running
averages of a value tracker in the initial and the moving phase."""

import itertools

import pytest
import torch
from torch.testing import assert_close

from builders import DendriteModule, queue_pair, reduction_shapes, tracker
from sylvane import modules_syl as M

# (shape, node_index, kept dimensions)
SHAPES = {
    "dense": ((16, 3), 1, ()),
    "conv": ((4, 3, 5, 2), 1, ()),
    "kept": ((4, 3, 5, 2), 1, (2,)),
    # Large enough that intermediate products are worked in place.
    "large": ((64, 8, 16, 16), 1, ()),
}


def reference_covariance(out, err, math_tuple, view_tuple, *, by_mean, running, normalized, values):
    func = torch.mean if by_mean else torch.sum
    if running:
        err_centre, out_centre = (
            values.parents_average_d_vector,
            values.prev_dendrite_candidate_average,
        )
    else:
        err_centre, out_centre = err.mean(math_tuple), out.mean(math_tuple)
    cov = func(
        (out - out_centre.view(view_tuple)) * (err - err_centre.view(view_tuple)), math_tuple
    )
    if normalized:
        cov = cov / err.std(math_tuple, correction=0).clamp(min=1e-8)
    return cov


def reference_pearson(out, err, node_dims):
    """Pearson per node with torch.corrcoef on each node's samples."""
    order = [d for d in range(out.dim()) if d not in node_dims] + list(node_dims)
    nodes = [out.shape[d] for d in node_dims]
    o = out.permute(order).reshape(-1, torch.Size(nodes).numel())
    e = err.permute(order).reshape(-1, torch.Size(nodes).numel())
    r = [torch.corrcoef(torch.stack([o[:, k], e[:, k]]))[0, 1] for k in range(o.shape[1])]
    return torch.stack(r).view(nodes)


# The three settings that choose how the covariance is formed, in all
# combinations.
EVERY_STATISTICS_SETTING = pytest.mark.parametrize(
    "by_mean,running,normalized",
    list(itertools.product([True, False], repeat=3)),
    ids=lambda v: str(int(v)),
)


def set_statistics_settings(oc, by_mean, running, normalized):
    oc.set_correlations_by_mean(by_mean)
    oc.set_running_average_sy(running)
    oc.set_normalized_covariance(normalized)


def pair(shape, seed=0):
    g = torch.Generator().manual_seed(seed)
    out = torch.rand(shape, generator=g, dtype=torch.float64)
    err = torch.randn(shape, generator=g, dtype=torch.float64) + 0.3 * out
    return out, err


@pytest.mark.parametrize("shape_id", list(SHAPES))
@EVERY_STATISTICS_SETTING
def test_covariance_and_pearson_match_plain_torch(
    host_defaults, shape_id, by_mean, running, normalized
):
    shape, node_index, kept = SHAPES[shape_id]
    set_statistics_settings(host_defaults.oc, by_mean, running, normalized)
    values = tracker(shape, node_index, kept)
    math_tuple, view_tuple, _ = reduction_shapes(shape, node_index, kept)
    values.parents_average_d_vector.uniform_(-0.5, 0.5)
    values.prev_dendrite_candidate_average.uniform_(0, 1)
    out, err = pair(shape)
    out.requires_grad_()

    cov = M.get_current_covariance(out, err, math_tuple, view_tuple, values=values)

    expected = reference_covariance(
        out.detach(),
        err,
        math_tuple,
        view_tuple,
        by_mean=by_mean,
        running=running,
        normalized=normalized,
        values=values,
    )
    assert_close(cov, expected)
    assert not cov.requires_grad
    node_dims = [node_index, *kept]
    assert_close(values.current_batch_pearson, reference_pearson(out.detach(), err, node_dims))
    assert not values.current_batch_pearson.requires_grad


def test_covariance_by_sum_is_full_mult_times_the_mean(host_defaults):
    shape, node_index, kept = SHAPES["conv"]
    host_defaults.oc.set_running_average_sy(False)
    math_tuple, view_tuple, full_mult = reduction_shapes(shape, node_index, kept)
    out, err = pair(shape)
    by_mean = M.get_current_covariance(out, err, math_tuple, view_tuple)
    host_defaults.oc.set_correlations_by_mean(False)
    by_sum = M.get_current_covariance(out, err, math_tuple, view_tuple)
    assert_close(by_sum, by_mean * full_mult)


def test_without_a_tracker_the_covariance_is_the_same_and_no_pearson_is_stored(host_defaults):
    host_defaults.oc.set_running_average_sy(False)
    values = tracker()
    out, err = pair((8, 3))
    alone = M.get_current_covariance(out, err, [0], [1, -1])
    assert not hasattr(values, "current_batch_pearson")
    assert_close(alone, M.get_current_covariance(out, err, [0], [1, -1], values))


def test_normalized_covariance_with_batch_centring_is_pearson_times_candidate_spread(host_defaults):
    host_defaults.oc.set_running_average_sy(False)
    values = tracker()
    out, err = pair((16, 3))
    cov = M.get_current_covariance(out, err, [0], [1, -1], values=values)
    assert_close(cov, values.current_batch_pearson * out.std(0, correction=0))


# The floor of both standard deviations: 1e-08, or the smallest normal number
# of a dtype in which 1e-08 rounds to 0.
FLOORS = {
    torch.float64: 1e-08,
    torch.float32: 1e-08,
    torch.bfloat16: 1e-08,
    torch.float16: torch.finfo(torch.float16).tiny,
}


@pytest.mark.parametrize("dtype", list(FLOORS), ids=str)
def test_constant_error_floors_the_spread(host_defaults, capsys, dtype):
    values = tracker(dtype=dtype)
    out = pair((8, 3))[0].to(dtype)
    err = torch.full((8, 3), 0.5, dtype=dtype)
    # The reference average differs from the constant, so the covariance is
    # not zero and the floor divides it.
    values.prev_dendrite_candidate_average.fill_(0.25)
    cov = M.get_current_covariance(out, err, [0], [1, -1], values=values)

    floor = torch.tensor(FLOORS[dtype], dtype=dtype)
    assert floor > 0
    assert torch.equal(values.current_batch_pearson, torch.zeros(3, dtype=dtype))
    assert torch.equal(cov, ((out - 0.25) * 0.5).mean(0) / floor)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("shape_id", ["kept", "large"])
def test_covariance_and_pearson_are_the_plain_formulas_to_the_bit(host_defaults, dtype, shape_id):
    host_defaults.oc.set_running_average_sy(False)
    shape, node_index, kept = SHAPES[shape_id]
    math_tuple, view_tuple, _ = reduction_shapes(shape, node_index, kept)
    values = tracker(shape, node_index, kept, dtype=dtype)
    out, err = (t.to(dtype) for t in pair(shape))
    before = out.clone(), err.clone()

    cov = M.get_current_covariance(out, err, math_tuple, view_tuple, values=values)
    assert torch.equal(out, before[0]) and torch.equal(err, before[1])

    def centred(t):
        return t - t.mean(math_tuple).view(view_tuple)

    std_err = err.std(math_tuple, correction=0).clamp(min=1e-08)
    std_out = out.std(math_tuple, correction=0).clamp(min=1e-08)
    assert torch.equal(cov, (centred(out) * centred(err)).mean(math_tuple) / std_err)
    num = ((err - err.mean(math_tuple, keepdim=True)) * (out - out.mean(math_tuple, keepdim=True)))
    assert torch.equal(values.current_batch_pearson, num.mean(math_tuple) / (std_err * std_out))


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=str)
@pytest.mark.parametrize("output", ["varied", "constant"])
@pytest.mark.parametrize("running", [True, False], ids=["running", "batch"])
def test_constant_error_in_low_precision_leaves_statistics_and_scores_finite(
    host_defaults, capsys, dtype, output, running
):
    host_defaults.oc.set_running_average_sy(running)
    host_defaults.oc.set_initial_correlation_batches(2)
    values = tracker(dtype=dtype)
    values.parents_average_d_vector.fill_(0.25)
    weight = torch.ones(3, dtype=dtype, requires_grad=True)
    g = torch.Generator().manual_seed(0)
    for _ in range(4):
        x = torch.rand(8, 3, generator=g) if output == "varied" else torch.full((8, 3), 0.3)
        queue_pair(values, x.to(dtype) * weight, torch.full((8, 3), 0.5, dtype=dtype))

    M.apply_sy_grads(DendriteModule(values=[values]))
    M.check_new_best_score(values)

    assert values.initialized.item() == 2
    for name in (
        "current_batch_pearson",
        "prev_dendrite_candidate_correlation",
        "prev_dendrite_candidate_pearson",
        "best_score",
        "best_pearson_correlation",
    ):
        assert torch.isfinite(getattr(values, name)).all(), name
    assert values.current_batch_pearson.eq(0).all()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
@pytest.mark.parametrize("with_tracker", [True, False], ids=["tracker", "no-tracker"])
def test_nan_or_infinite_covariance_is_reported_and_returned(
    host_defaults, capsys, bad, with_tracker
):
    host_defaults.oc.set_running_average_sy(False)
    values = tracker(name="conv3") if with_tracker else None
    out, err = pair((8, 3))
    out[2, 1] = bad
    cov = M.get_current_covariance(out, err, [0], [1, -1], values=values)
    name = "conv3" if with_tracker else ""
    assert capsys.readouterr().out == (
        "Covariance contains NaN values.\n"
        f"For layer: {name}\n"
        f"Try not adding dendrites here with GON.oc.append_module_ids_to_track(['{name}'])\n"
    )
    assert not torch.isfinite(cov[1])
    assert torch.isfinite(cov[[0, 2]]).all()


# Layouts that reduce no dimension (math_tuple []): a 1-D error, and an error
# whose every dimension but the neurons' is kept.
NOTHING_REDUCED = {"1-D": ((3,), 0, ()), "all-kept": ((4, 3, 2), 1, (0, 2))}


@pytest.mark.parametrize("layout", list(NOTHING_REDUCED))
@EVERY_STATISTICS_SETTING
def test_covariance_of_a_layout_that_reduces_nothing_is_per_element(
    host_defaults, layout, by_mean, running, normalized
):
    shape, node_index, kept = NOTHING_REDUCED[layout]
    set_statistics_settings(host_defaults.oc, by_mean, running, normalized)
    math_tuple, view_tuple, full_mult = reduction_shapes(shape, node_index, kept)
    assert (math_tuple, full_mult) == ([], 1)
    values = tracker(shape, node_index, kept)
    values.parents_average_d_vector.uniform_(-0.5, 0.5)
    values.prev_dendrite_candidate_average.uniform_(0, 1)
    out, err = pair(shape)

    cov = M.get_current_covariance(out, err, math_tuple, view_tuple, values=values)

    # Every node holds one element: centred on its own mean it is 0, and its
    # spread is the floor.
    if running:
        expected = (out - values.prev_dendrite_candidate_average.view(view_tuple)) * (
            err - values.parents_average_d_vector.view(view_tuple)
        )
    else:
        expected = torch.zeros(shape, dtype=torch.float64)
    if normalized:
        expected = expected / 1e-08
    assert_close(cov, expected)
    assert torch.equal(values.current_batch_pearson, torch.zeros(shape, dtype=torch.float64))


@pytest.mark.parametrize("layout", list(NOTHING_REDUCED))
@pytest.mark.parametrize("phase", ["initial", "moving"])
def test_running_averages_of_a_layout_that_reduces_nothing_are_per_element(
    host_defaults, capsys, layout, phase
):
    shape, node_index, kept = NOTHING_REDUCED[layout]
    host_defaults.oc.set_initial_correlation_batches(0 if phase == "moving" else 100)
    math_tuple, _, full_mult = reduction_shapes(shape, node_index, kept)
    values = tracker(shape, node_index, kept)
    values.normal_pass_average_d.fill_(1.0)
    out, err = pair(shape)
    cov, pearson = pair(shape, seed=1)
    values.current_batch_pearson = pearson

    M.update_running_averages(err, out, err * 0, values, math_tuple, full_mult, cov)

    assert capsys.readouterr().out == ""
    assert_close(values.normal_pass_average_d, 0.99 + 0.01 * err)
    weight = 1.0 if phase == "initial" else 1 - 0.99
    assert_close(values.prev_dendrite_candidate_average, out * weight)
    assert_close(values.prev_dendrite_candidate_correlation, cov * weight)
    assert_close(values.prev_dendrite_candidate_pearson, pearson * weight)


def run_pair(values, out, err, shape=(8, 3)):
    math_tuple, view_tuple, full_mult = reduction_shapes(shape)
    cov = M.get_current_covariance(out, err, math_tuple, view_tuple, values=values)
    M.update_running_averages(err, out, err * 0, values, math_tuple, full_mult, cov)
    return cov, values.current_batch_pearson.clone()


def test_initial_phase_keeps_cumulative_means_and_holds_best_scores_at_zero(host_defaults):
    host_defaults.oc.set_running_average_sy(False)
    values = tracker()
    values.best_score.copy_(torch.tensor([float("nan"), 2.0, 3.0]))
    values.previous_best_score.fill_(1.0)
    values.best_pearson_correlation.fill_(0.5)

    seen = [run_pair(values, *pair((8, 3), seed)) for seed in range(3)]

    covs = torch.stack([c for c, _ in seen])
    pearsons = torch.stack([p for _, p in seen])
    assert_close(values.prev_dendrite_candidate_correlation, covs.mean(0))
    assert_close(values.prev_dendrite_candidate_pearson, pearsons.mean(0))
    averages = torch.stack([pair((8, 3), s)[0].mean(0) for s in range(3)])
    assert_close(values.prev_dendrite_candidate_average, averages.mean(0))
    assert values.initialized.item() == 3
    assert values.running_scalar.item() == 1.0
    assert values.best_score[0].isnan() and values.best_score[1:].eq(0).all()
    assert values.previous_best_score.eq(0).all()
    assert values.best_pearson_correlation.eq(0).all()


def test_first_pair_stores_exactly_its_values(host_defaults):
    values = tracker()
    values.prev_dendrite_candidate_correlation.fill_(7.0)
    values.prev_dendrite_candidate_average.fill_(7.0)
    out, err = pair((8, 3))
    values.current_batch_pearson = torch.tensor([0.1, 0.2, 0.3], dtype=torch.float64)
    cov = torch.tensor([0.4, -0.5, 0.6], dtype=torch.float64, requires_grad=True)

    M.update_saved_values_averages_initial(values, out.requires_grad_(), cov, None, None, [0])

    assert torch.equal(values.prev_dendrite_candidate_correlation, cov.detach())
    assert torch.equal(values.prev_dendrite_candidate_pearson, values.current_batch_pearson)
    assert torch.equal(values.prev_dendrite_candidate_average, out.detach().mean(0))
    for name in ("prev_dendrite_candidate_correlation", "prev_dendrite_candidate_average"):
        assert not getattr(values, name).requires_grad


@pytest.mark.parametrize(
    "dtype,expected",
    [(torch.float64, 0.010000000000000009), (torch.float32, torch.tensor(0.01).item())],
)
def test_moving_phase_weight_is_one_minus_decay(host_defaults, dtype, expected):
    host_defaults.oc.set_initial_correlation_batches(5)
    values = tracker(dtype=dtype)
    values.initialized.fill_(5)
    values.best_score.fill_(0.3)
    values.current_batch_pearson = torch.ones(3, dtype=dtype)
    out = torch.ones(8, 3, dtype=dtype)
    cov = torch.ones(3, dtype=dtype)

    M.update_running_averages(out, out, out, values, [0], 8, cov)

    for name in (
        "prev_dendrite_candidate_correlation",
        "prev_dendrite_candidate_pearson",
        "prev_dendrite_candidate_average",
    ):
        assert getattr(values, name).tolist() == [expected] * 3, name
    assert values.initialized.item() == 5
    assert values.best_score.eq(0.3).all()
    assert values.running_scalar.item() == 0


def test_moving_phase_replaces_the_data_of_correlation_and_pearson(host_defaults):
    values = tracker(dtype=torch.float32)
    correlation = values.prev_dendrite_candidate_correlation
    values.current_batch_pearson = torch.ones(3, dtype=torch.float64)
    out = torch.ones(8, 3, dtype=torch.float64)

    M.update_saved_values_averages(values, out, torch.ones(3, dtype=torch.float64), None, None, [0])

    assert values.prev_dendrite_candidate_correlation is correlation
    assert correlation.dtype == torch.float64
    assert values.prev_dendrite_candidate_pearson.dtype == torch.float64
    assert values.prev_dendrite_candidate_average.dtype == torch.float32


@pytest.mark.parametrize("live", [False, True])
def test_error_average_moves_and_follows_into_the_reference_when_live(host_defaults, live):
    host_defaults.oc.set_learn_dendrites_live(live)
    shape = (4, 3, 5, 2)
    math_tuple, _, full_mult = reduction_shapes(shape)
    values = tracker(shape)
    values.normal_pass_average_d.fill_(1.0)
    values.parents_average_d_vector.fill_(-2.0)
    values.current_batch_pearson = torch.zeros(3, dtype=torch.float64)
    err = torch.randn(shape, dtype=torch.float64)

    M.update_running_averages(
        err, err, err, values, math_tuple, full_mult, torch.zeros(3, dtype=torch.float64)
    )

    expected = 0.99 + err.sum(math_tuple) * 0.01 / full_mult
    assert_close(values.normal_pass_average_d, expected)
    assert_close(values.normal_pass_average_d, 0.99 + 0.01 * err.mean(math_tuple))
    reference = expected if live else torch.full((3,), -2.0, dtype=torch.float64)
    assert_close(values.parents_average_d_vector, reference)
    assert not values.parents_average_d_vector.requires_grad


def test_dpp_verbose_prints_the_shapes(host_defaults, capsys):
    host_defaults.oc.set_dpp_verbose(True)
    values = tracker()
    values.current_batch_pearson = torch.zeros(3, dtype=torch.float64)
    err = torch.zeros(8, 3, dtype=torch.float64)
    M.update_running_averages(err, err, err, values, [0], 8, torch.zeros(3, dtype=torch.float64))
    assert capsys.readouterr().out == "no error with\ntorch.Size([8, 3])\n1\n[0]\n8\n"


def test_failing_error_average_reports_and_exits_with_status_1(host_defaults, capsys):
    values = tracker(name="fc2")
    values.dendrite_storage_shape = torch.tensor([4])
    err = torch.zeros(8, 3, dtype=torch.float64)

    with pytest.raises(SystemExit) as excinfo:
        M.update_running_averages(err, err, err, values, [0], 8, torch.zeros(3))

    assert excinfo.value.code == 1
    lines = capsys.readouterr().out.splitlines()
    assert "shape '[4]' is invalid for input of size 3" in lines[0]
    assert lines[1:] == ["Error with type shape in fc2", "torch.Size([8, 3])", "1", "[0]", "8"]
    assert values.initialized.item() == 0


def test_other_failures_propagate(host_defaults):
    values = tracker()
    err = torch.zeros(8, 3, dtype=torch.float64)
    # Without a Pearson value of the pair the initial update cannot run.
    with pytest.raises(AttributeError, match="current_batch_pearson"):
        M.update_running_averages(err, err, err, values, [0], 8, torch.zeros(3))
    with pytest.raises(AttributeError):
        M.get_current_covariance(err, err, [0], [1, -1], values=None)


@pytest.mark.parametrize(
    "where,value,nan_line",
    [
        (None, 0.0, False),
        ("loss", float("inf"), False),
        ("loss", float("nan"), True),
        ("dendrite_outs", float("nan"), True),
    ],
)
def test_print_correlation_values(host_defaults, capsys, where, value, nan_line):
    values = tracker()
    tensors = {
        name: torch.zeros(2) for name in ("dendrite_outs", "covariance", "loss", "new_neuron_error")
    }
    if where:
        tensors[where][0] = value
    M.print_correlation_values(values, **tensors)
    out = capsys.readouterr().out
    assert out.startswith("Correlation Values:\nLast Dendrite Outs: tensor(")
    for label in ("New Neuron Error: ", "Current Correlations: ", "Loss: ", "Initialized: "):
        assert "\n" + label in out
    assert out.count("got a nan in correlation function") == int(nan_line)


def test_update_running_averages_looks_the_phase_functions_up_at_call_time(
    host_defaults, monkeypatch
):
    calls = []
    monkeypatch.setattr(
        M, "update_saved_values_averages_initial", lambda *a: calls.append("initial")
    )
    monkeypatch.setattr(M, "update_saved_values_averages", lambda *a: calls.append("moving"))
    host_defaults.oc.set_initial_correlation_batches(1)
    values = tracker()
    err = torch.zeros(8, 3, dtype=torch.float64)
    for count in (0, 1):
        values.initialized.fill_(count)
        M.update_running_averages(err, err, err, values, [0], 8, torch.zeros(3))
    assert calls == ["initial", "moving"]
