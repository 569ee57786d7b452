"""Candidate loss and update: the covariance loss and its gradient, the loss
of a queued pair, and the draining of candidate 0's queues."""

import gc
import weakref

import pytest
import torch
from torch.testing import assert_close

from builders import DendriteModule, queue_pair, queued_tracker, tracker
from sylvane import modules_syl as M


def test_gradient_at_the_output_is_minus_sign_times_centred_error():
    cov = torch.tensor([0.7, 0.0, -0.2], dtype=torch.float64).view(1, -1, 1)
    error = torch.randn(4, 3, 5, dtype=torch.float64)
    average = torch.randn(3, dtype=torch.float64).view(1, -1, 1)
    output = torch.rand(4, 3, 5, dtype=torch.float64, requires_grad=True)

    loss = M.covariance_loss(cov, error, average, output)

    assert_close(loss, -output * cov.sign() * (error - average))
    (grad,) = torch.autograd.grad(loss.sum(), output)
    assert_close(grad, -cov.sign() * (error - average))
    # A zero covariance gives neither loss nor gradient for its node.
    assert loss[:, 1].eq(0).all() and grad[:, 1].eq(0).all()


def same_numbers(a, b):
    """Equal to the last bit, zeros' signs included; NaN where the other has NaN."""
    assert a.dtype == b.dtype and a.shape == b.shape and a.stride() == b.stride()
    nan = a.isnan()
    assert torch.equal(nan, b.isnan())
    assert torch.equal(a[~nan], b[~nan])
    assert torch.equal(a[~nan].signbit(), b[~nan].signbit())


def f32(*values):
    return torch.tensor(values, dtype=torch.float32)


@pytest.mark.parametrize("cov, error, average, output", [
    pytest.param(f32(0.5, 0.0, -0.0, -2.0), torch.randn(5, 4), torch.randn(4),
                 torch.randn(5, 4), id="signs-and-signed-zeros"),
    pytest.param(f32(float("nan"), 1.0, -1.0, 0.0),
                 torch.tensor([[float("inf"), -float("inf"), float("nan"), 1.0]] * 3),
                 f32(0.0, 1.0, float("inf"), 0.0),
                 torch.tensor([[0.0, float("inf"), -0.0, float("nan")]] * 3), id="nan-and-inf"),
    pytest.param(f32(1.0, -1.0, 0.5), torch.randn(6, 3), torch.randn(3),
                 torch.randn(6, 3, dtype=torch.float64), id="wider-output"),
    pytest.param(f32(1.0, -1.0, 0.5), torch.randn(6, 3, dtype=torch.float64), torch.randn(3),
                 torch.randn(6, 3).half(), id="half-output"),
    pytest.param(f32(1.0, -1.0, 0.5).double(), torch.randn(6, 3), torch.randn(3),
                 torch.randn(6, 3), id="wider-covariance"),
    pytest.param(f32(1.0, -1.0, 0.5), torch.randn(3, 6).t(), torch.randn(3),
                 torch.randn(6, 3), id="transposed-error"),
    pytest.param(f32(1.0, -1.0, 0.5), torch.randn(6, 3), torch.randn(3),
                 torch.randn(1, 3), id="output-smaller-than-the-error"),
    pytest.param(torch.tensor([3, -2, 0]), torch.randn(6, 3), torch.randn(3),
                 torch.randn(6, 3), id="integer-covariance"),
    # Large enough that the centred error is signed in place.
    pytest.param(torch.cat([f32(float("nan"), 0.0, -0.0), torch.randn(253)]),
                 torch.randn(300, 256).index_fill_(0, torch.tensor([7]), float("inf")),
                 torch.randn(256), torch.randn(300, 256), id="large"),
])
def test_covariance_loss_is_the_formula_to_the_last_bit(cov, error, average, output):
    output = output.clone().requires_grad_(output.is_floating_point())
    inputs = (cov, error, average, output)
    before = [t.detach().clone() for t in inputs]
    loss = M.covariance_loss(cov, error, average, output)
    # Intermediate results may be worked in place; the caller's tensors never.
    for t, kept in zip(inputs, before):
        same_numbers(t.detach(), kept)
    expected = (-output * torch.sign(cov)) * (error - average)
    same_numbers(loss.detach(), expected.detach())
    (grad,) = torch.autograd.grad(loss.sum(), output)
    (expected_grad,) = torch.autograd.grad(expected.sum(), output)
    same_numbers(grad, expected_grad)


@pytest.mark.parametrize("helper, kept_as", [
    ("get_tuples_and_mult", 0),
    ("covariance_loss", 2),
])
def test_the_record_does_not_share_storage_with_what_a_replaced_helper_kept(
        host_defaults, monkeypatch, helper, kept_as):
    kept = []
    original = getattr(M, helper)

    def keeping(*args):
        result = original(*args)
        kept.append(result if helper == "covariance_loss" else args[0])
        return result

    monkeypatch.setattr(M, helper, keeping)
    values, _ = queued_tracker()
    record = M.get_cc_loss(values)[1][kept_as]
    (held,) = kept
    assert_close(record, held.detach())
    assert record.untyped_storage().data_ptr() != held.untyped_storage().data_ptr()


def test_loss_of_a_queued_pair_with_running_averages(host_defaults):
    values, _ = queued_tracker()
    values.prev_dendrite_candidate_correlation.copy_(torch.tensor([0.5, -0.5, 0.0]))
    values.parents_average_d_vector.copy_(torch.tensor([0.1, 0.2, 0.3]))
    output = values.dendrite_outs[0][0]
    error = values.current_parent_d[0][0]

    loss, update_data = M.get_cc_loss(values)

    terms = -output * torch.tensor([1.0, -1.0, 0.0]) * (error - torch.tensor([0.1, 0.2, 0.3]))
    assert loss.dim() == 0 and loss.requires_grad
    assert_close(loss, terms.sum())
    parent_d, out_copy, loss_terms, saved, math_tuple, full_mult, view_tuple = update_data
    assert saved is values
    assert (math_tuple, full_mult, view_tuple) == ([0], 8, [1, -1])
    assert_close(loss_terms, terms.detach())
    for copy, source in ((parent_d, error), (out_copy, output)):
        assert_close(copy, source.detach())
        assert not copy.requires_grad and copy.data_ptr() != source.data_ptr()
    # The pair stays queued: removing it is the caller's business.
    assert len(values.dendrite_outs[0]) == len(values.current_parent_d[0]) == 1


def test_flipping_the_stored_covariance_of_a_node_flips_its_loss(host_defaults):
    values, _ = queued_tracker()
    values.prev_dendrite_candidate_correlation.copy_(torch.tensor([0.5, -0.5, 0.2]))
    first = M.get_cc_loss(values)[1][2]
    values.prev_dendrite_candidate_correlation[1] = 0.5
    second = M.get_cc_loss(values)[1][2]
    assert_close(second[:, 1], -first[:, 1])
    assert_close(second[:, [0, 2]], first[:, [0, 2]])


def test_batch_centring_takes_the_sign_of_the_batch_covariance(host_defaults):
    host_defaults.oc.set_running_average_sy(False)
    values, _ = queued_tracker()
    output, error = values.dendrite_outs[0][0], values.current_parent_d[0][0]

    loss, _ = M.get_cc_loss(values)

    centred = error - error.mean(0)
    batch_cov = ((output - output.mean(0)) * centred).mean(0)
    assert_close(loss, (-output * batch_cov.sign() * centred).sum())
    assert values.current_batch_pearson.shape == (3,)


# Layouts that reduce no dimension (math_tuple []): (shape, node index, kept
# dimensions, view_tuple).
NOTHING_REDUCED = {
    "1-D": ((3,), 0, (), [-1]),
    "all-kept": ((4, 3, 2), 1, (0, 2), [4, -1, 2]),
}


@pytest.mark.parametrize("layout", list(NOTHING_REDUCED))
@pytest.mark.parametrize("running", [True, False], ids=["running", "batch"])
def test_a_layout_that_reduces_nothing_has_a_loss_per_element(host_defaults, layout, running):
    host_defaults.oc.set_running_average_sy(running)
    shape, node_index, kept, view_tuple = NOTHING_REDUCED[layout]
    values = tracker(shape, node_index, kept)
    correlation = values.prev_dendrite_candidate_correlation.uniform_(-1, 1).view(view_tuple)
    average = values.parents_average_d_vector.uniform_(-0.5, 0.5).view(view_tuple)
    output = torch.rand(shape, dtype=torch.float64, requires_grad=True)
    error = torch.randn(shape, dtype=torch.float64)
    queue_pair(values, output, error)

    loss, update_data = M.get_cc_loss(values)

    assert update_data[4:] == ([], 1, view_tuple)
    if running:
        expected = -output * correlation.sign() * (error - average)
    else:
        # Each node's error, centred on its own batch mean, is 0.
        expected = torch.zeros(shape, dtype=torch.float64)
    assert_close(update_data[2], expected.detach())
    M.apply_sy_grads(DendriteModule(values=[values]))
    assert values.initialized.item() == 1
    assert values.dendrite_outs[0] == [] and values.current_parent_d[0] == []


def test_apply_sy_grads_processes_pairs_until_one_queue_is_empty(host_defaults):
    values, weight = queued_tracker(pairs=2)
    values.current_parent_d[0].append(torch.randn(8, 3, dtype=torch.float64))
    left = values.current_parent_d[0][2]
    outputs = list(values.dendrite_outs[0])
    errors = list(values.current_parent_d[0][:2])

    M.apply_sy_grads(DendriteModule(values=[values]))

    assert values.current_parent_d[0] == [left]
    assert values.dendrite_outs[0] == []
    assert values.initialized.item() == 2
    for name, tensor in values.named_buffers():
        assert tensor.grad_fn is None and not tensor.requires_grad, name
    assert not values.current_batch_pearson.requires_grad
    # The stored covariance is 0 before the first pair, so only the second
    # pair's loss reaches the weight, with the sign of the first pair's
    # covariance (centred on the stored averages, still 0).
    first_cov = (outputs[0] * errors[0]).mean(0) / errors[0].std(0, correction=0)
    expected = -(outputs[1] / weight) * first_cov.sign() * errors[1]
    assert_close(weight.grad, expected.sum(0).detach())


def test_user_loss_function_is_called_once_per_pair(host_defaults, monkeypatch):
    values, weight = queued_tracker(pairs=3)
    seen = []
    monkeypatch.setattr(M, "dendrite_loss_fn", lambda v: seen.append((v, len(v.dendrite_outs[0]))))

    M.apply_sy_grads(DendriteModule(values=[values]))

    assert seen == [(values, 3), (values, 2), (values, 1)]
    assert values.dendrite_outs[0] == [] and values.current_parent_d[0] == []
    assert weight.grad is None

    monkeypatch.setattr(M, "dendrite_loss_fn", None)
    queue_pair(values, torch.ones(8, 3, dtype=torch.float64, requires_grad=True), torch.ones(8, 3))
    M.apply_sy_grads(DendriteModule(values=[values]))
    assert values.initialized.item() == 1


def test_a_failing_loss_function_leaves_the_pair_queued(host_defaults, monkeypatch):
    values, _ = queued_tracker(pairs=2)

    def fail(v):
        raise ValueError("bad pair")

    monkeypatch.setattr(M, "dendrite_loss_fn", fail)
    with pytest.raises(ValueError, match="bad pair"):
        M.apply_sy_grads(DendriteModule(values=[values]))
    assert len(values.dendrite_outs[0]) == len(values.current_parent_d[0]) == 2


@pytest.mark.parametrize("grad_enabled", [True, False], ids=["grad on", "grad off"])
def test_a_failure_in_a_no_grad_step_keeps_its_error_and_the_grad_mode(
    host_defaults, monkeypatch, grad_enabled
):
    values, _ = queued_tracker()
    modes_seen = []

    def fail(values, device_index):
        modes_seen.append(torch.is_grad_enabled())
        raise ValueError("bad queue")

    monkeypatch.setattr(M, "check_dendrite_outs", fail)
    with torch.set_grad_enabled(grad_enabled):
        with pytest.raises(ValueError, match="bad queue"):
            M.get_cc_loss(values)
        assert torch.is_grad_enabled() is grad_enabled
    assert modes_seen == [False]


def test_trackers_and_queued_tensors_are_released(host_defaults):
    values, weight = queued_tracker(pairs=2)
    output = weakref.ref(values.dendrite_outs[0][0])
    values_ref = weakref.ref(values)
    M.apply_sy_grads(DendriteModule(values=[values]))
    del values, weight
    gc.collect()
    assert output() is None and values_ref() is None


@pytest.mark.parametrize("device", ["missing", None])
def test_tracker_without_a_device_is_skipped(host_defaults, capsys, device):
    host_defaults.oc.set_extra_verbose(True)
    values = tracker(name="fc1")
    values.dendrite_outs[0].append(torch.ones(8, 3))
    if device is None:
        values.device = None
    M.apply_sy_grads(DendriteModule(values=[values]))
    assert capsys.readouterr().out == "calling apply sy grads for fc1\nskipping sy batch for fc1\n"
    assert len(values.dendrite_outs[0]) == 1


def test_extra_verbose_reports_each_pair(host_defaults, capsys, monkeypatch):
    host_defaults.oc.set_extra_verbose(True)
    monkeypatch.setattr(M, "dendrite_loss_fn", lambda v: None)
    values, _ = queued_tracker(pairs=2)
    values.dendrite_outs[0].append(values.dendrite_outs[0][0])
    values.layer_name = "fc1"
    M.apply_sy_grads(DendriteModule(values=[values]))
    assert capsys.readouterr().out == (
        "calling apply sy grads for fc1\n"
        "with 2/3 tensors\n"
        "fc1 applied grads and clearing first tensor\nwith 2 tensors\n"
        "fc1 applied grads and clearing first tensor\nwith 1 tensors\n"
    )


def test_get_cc_loss_reports_an_empty_output_queue(host_defaults, capsys):
    values = tracker(name="fc1")
    values.device = 0
    values.current_parent_d[0].append(torch.ones(8, 3))
    with pytest.raises(IndexError):
        M.get_cc_loss(values)
    assert "Dendrite does not have output Value for layer fc1" in capsys.readouterr().out


def test_the_loss_step_looks_its_helpers_up_at_call_time(host_defaults, monkeypatch):
    calls = []
    real_loss, real_update = M.covariance_loss, M.update_running_averages
    monkeypatch.setattr(
        M, "covariance_loss", lambda *args: calls.append("loss") or real_loss(*args)
    )
    monkeypatch.setattr(
        M, "update_running_averages", lambda *args: calls.append("update") or real_update(*args)
    )
    values, _ = queued_tracker(pairs=2)
    M.apply_sy_grads(DendriteModule(values=[values]))
    assert calls == ["loss", "update", "loss", "update"]
