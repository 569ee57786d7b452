"""The main road, run for real: n phases, p phases with candidate training
through the plug-in, and dendrites installed at every switch back."""

import os
import sys

import pytest
import torch

from host_helpers import (
    KINDS,
    epoch,
    full_loss,
    longest_queue,
    make_data,
    optimizer,
    step,
    wrapped,
)
from ondrel import driver
from ondrel import globals_ondrel as GON

ROUNDS = 2
P_EPOCHS = 25  # 100 batches per p phase, 200 in all
INITIAL_BATCHES = 20

pytestmark = pytest.mark.usefixtures("one_thread")


@pytest.mark.parametrize("candidates", [1, 3])
@pytest.mark.parametrize("live", [False, True], ids=["frozen", "live"])
@pytest.mark.parametrize("kind", KINDS)
def test_main_road(kind, live, candidates, capsys):
    GON.oc.set_ond_forward_function(torch.tanh)
    GON.oc.set_learn_dendrites_live(live)
    GON.oc.set_global_candidates(candidates)
    GON.oc.set_initial_correlation_batches(INITIAL_BATCHES)
    net = wrapped(kind)
    data = make_data(kind)
    probe = data[0][0]
    opt = optimizer(net)
    for _ in range(20):
        epoch(net, opt, data)

    for round_index in range(1, ROUNDS + 1):
        driver.switch_to_p(net)
        opt = optimizer(net, lr=0.02)
        scores = []
        longest = 0
        for _ in range(P_EPOCHS):
            for x, y in data:
                step(net, opt, x, y)
                longest = max(longest, longest_queue(net))
            driver.end_p_epoch(net)
            tracker = net[0].dendrite_module.dendrite_values[0]
            if tracker.initialized.item() >= INITIAL_BATCHES:
                # Best scores only start to hold once the initial averaging ends.
                scores.append(tracker.best_score.sum().item())
        assert longest <= 1, "candidate queues must be drained every batch"
        assert longest_queue(net) == 0
        assert scores == sorted(scores) and scores[-1] > scores[0], (
            "candidate 0's best score must rise"
        )

        net.eval()
        with torch.no_grad():
            before = net(probe)
        driver.switch_to_n(net)
        with torch.no_grad():
            after = net(probe)
        net.train()
        torch.testing.assert_close(after, before, msg="installing a dendrite changed the output")

        for neuron in driver.neuron_modules(net):
            dm = neuron.dendrite_module
            C = neuron.out_channels
            assert dm.num_dendrites == len(dm.layers) == round_index
            assert [tuple(w.shape) for w in dm.dendrites_to_dendrites] == [
                (d, C) for d in range(round_index)
            ]
            assert tuple(neuron.dendrites_to_top[-1].shape) == (round_index, C)
            new_row = neuron.dendrites_to_top[-1][-1]
            if live:
                assert new_row.abs().sum() > 0, "the live weight is the new row"
            else:
                assert new_row.abs().sum() == 0
            assert GON.ond_tracker.member_vars["mode"] == dm.mode == "n"
            assert all(t.locked[0] == 1 for t in dm.dendrite_values)

        loss_before = full_loss(net, data)
        opt = optimizer(net)
        for _ in range(10):
            epoch(net, opt, data)
        assert full_loss(net, data) < loss_before
    assert capsys.readouterr().out == "", "the road must run without diagnostics"


@pytest.mark.parametrize("live", [False, True], ids=["frozen", "live"])
@pytest.mark.parametrize("kind", KINDS)
def test_converted_network_computes_what_the_wrapped_one_did(kind, live):
    from sylvane import blockwise_syl as BON
    from ondrel import utils_ondrel as UON

    GON.oc.set_ond_forward_function(torch.tanh)
    GON.oc.set_learn_dendrites_live(live)
    net = wrapped(kind)
    data = make_data(kind)
    for _ in range(2):
        driver.switch_to_p(net)
        opt = optimizer(net)
        for _ in range(3):
            epoch(net, opt, data)
        driver.switch_to_n(net)
        opt = optimizer(net)
        for _ in range(3):
            epoch(net, opt, data)
    net.eval()
    x = data[0][0]
    with torch.no_grad():
        expected = net(x)
        converted = BON.blockwise_network(UON.deep_copy_ond(net))
        assert "ONDLayer" in [type(m).__name__ for m in converted]
        torch.testing.assert_close(converted(x), expected)


def test_a_p_phase_leaves_the_network_alone_without_live_learning():
    GON.oc.set_global_candidates(2)
    net = wrapped("linear")
    data = make_data("linear")
    weights = [p.detach().clone() for p in driver.trainable_parameters(net, "n")]
    driver.switch_to_p(net)
    opt = optimizer(net)
    for x, y in data:
        step(net, opt, x, y)
    for before, p in zip(weights, driver.trainable_parameters(net, "n")):
        torch.testing.assert_close(p, before)
    candidate = net[0].dendrite_module.candidate_module[1]
    assert candidate.weight.grad is not None, "every candidate trains"


def _two_spirals():
    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
    sys.path.insert(0, examples)
    try:
        import two_spirals
    finally:
        sys.path.remove(examples)
    return two_spirals


def test_two_spirals_dendrites_beat_the_plain_network():
    demo = _two_spirals()
    config = demo.Config(rounds=4)
    lines = []
    with_dendrites = demo.train(config, dendrites=True, log=lines.append)
    without = demo.train(config, dendrites=False, log=lines.append)
    assert with_dendrites.epochs == without.epochs
    assert [r.dendrites for r in with_dendrites.rows] == [0, 2, 4, 6, 8]
    assert with_dendrites.rows[-1].parameters > without.rows[-1].parameters
    gain = with_dendrites.rows[-1].accuracy - without.rows[-1].accuracy
    assert gain >= 10, f"dendrites gained only {gain:.1f} points"
    assert any("p phase" in line for line in lines)
    table = demo.format_table(with_dendrites.rows)
    assert table.splitlines()[0].split() == ["round", "dendrites", "parameters", "accuracy", "best", "score"]
