"""Dendrite set-up and the n/p mode switch, with the live candidate weight."""

import math
import re
from types import SimpleNamespace

import pytest
import torch
from torch.testing import assert_close

from builders import DendriteModule, NeuronModule, candidate_weights, filled_tracker, tracker
from ondrel import modules_ondrel as MON
from sylvane import modules_syl as M


@pytest.mark.parametrize("live", [False, True])
def test_reinitialize_zeroes_the_host_names_and_hands_over_the_error_average(host_defaults, live):
    host_defaults.oc.set_learn_dendrites_live(live)
    values = filled_tracker()
    values.best_score[1] = float("nan")
    average = values.normal_pass_average_d.clone()
    old = {name: getattr(values, name) for name in MON.get_DENDRITE_REINIT_VALUES()}

    M.reinitialize_for_sy(values)

    for name, tensor in old.items():
        now = getattr(values, name)
        if name == "parents_average_d_vector":
            continue  # receives the error average afterwards
        if name == "normal_pass_average_d" and not live:
            assert now is tensor and torch.equal(now, average)
        else:
            # Rebound to value * 0: a new tensor, and a NaN stays NaN.
            assert now is not tensor and tensor.ne(0).any(), name
            assert torch.equal(now.nan_to_num(5.0), (tensor * 0).nan_to_num(5.0)), name
    assert values.best_score[1].isnan()
    expected = average if not live else torch.zeros_like(average)
    assert torch.equal(values.parents_average_d_vector, expected)
    assert not values.parents_average_d_vector.requires_grad


def test_reinitialize_reads_the_skip_list_at_call_time(host_defaults, monkeypatch):
    values = filled_tracker()
    monkeypatch.setattr(M, "NON_LIVE_SKIP_VALUES", ["best_score", "not_a_host_name"])
    M.reinitialize_for_sy(values)
    assert values.best_score.ne(0).all()
    assert values.normal_pass_average_d.eq(0).all()


def test_reinitialize_with_doing_thing_copies_the_max_mean_activation(host_defaults):
    host_defaults.oc.set_doing_thing(1)
    values = filled_tracker()
    values.register_buffer("normal_pass_max_mean_act", torch.tensor([4.0]))
    values.register_buffer("parent_max_mean_act", torch.tensor([0.0]))
    M.reinitialize_for_sy(values)
    assert values.parent_max_mean_act.tolist() == [4.0]
    assert not values.parent_max_mean_act.requires_grad


def test_reinitialize_stops_at_a_missing_name(host_defaults, monkeypatch):
    values = filled_tracker()
    monkeypatch.setattr(
        MON, "get_DENDRITE_REINIT_VALUES", lambda: ["best_score", "missing", "locked"]
    )
    with pytest.raises(AttributeError, match="missing"):
        M.reinitialize_for_sy(values)
    assert values.best_score.eq(0).all() and values.locked.ne(0).all()


def test_set_module_p_sy_makes_a_zero_live_weight_under_both_names(host_defaults, monkeypatch):
    neuron = NeuronModule(out_channels=4, live=True, dtype=torch.float64)
    seen = []
    monkeypatch.setattr(
        M, "custom_set_module_p_sy", lambda module: seen.append((module, module.candidate_to_top))
    )

    M.set_module_p_sy(neuron)
    first = neuron.candidate_to_top
    M.set_module_p_sy(neuron)

    weight = neuron.candidate_to_top
    assert weight is not first
    assert neuron.current_candidate_to_top is weight
    assert isinstance(weight, torch.nn.Parameter) and weight.requires_grad
    assert weight.shape == (1, 4) and weight.dtype == torch.float64 and weight.eq(0).all()
    assert weight.parameter_type == "candidate"
    params = dict(neuron.named_parameters(remove_duplicate=False))
    assert params["candidate_to_top"] is weight and params["current_candidate_to_top"] is weight
    assert seen == [(neuron, first), (neuron, weight)]


def test_set_module_p_sy_without_live_learning_only_runs_the_hook(host_defaults, monkeypatch):
    neuron = NeuronModule(live=False)
    seen = []
    monkeypatch.setattr(M, "custom_set_module_p_sy", seen.append)
    M.set_module_p_sy(neuron)
    assert seen == [neuron]
    assert list(neuron.parameters()) == [] and not hasattr(neuron, "candidate_to_top")


def test_set_module_n_sy_runs_the_hook_and_keeps_the_live_weight(host_defaults, monkeypatch):
    neuron = NeuronModule(live=True)
    M.set_module_p_sy(neuron)
    seen = []
    monkeypatch.setattr(M, "custom_set_module_n_sy", seen.append)
    M.set_module_n_sy(neuron)
    assert seen == [neuron] and neuron.current_candidate_to_top is neuron.candidate_to_top


def test_default_hooks_do_nothing(host_defaults):
    neuron = NeuronModule()
    assert M.custom_set_module_p_sy(neuron) is None
    assert M.custom_set_module_n_sy(neuron) is None
    assert M.set_module_n_sy(neuron) is None


@pytest.mark.parametrize("case", ["not-live", "no-weight", "weight-none", "no-outputs"])
def test_live_output_early_returns_give_out_itself(host_defaults, case):
    neuron = NeuronModule(live=case != "not-live")
    if case in ("not-live", "no-outputs"):
        M.set_module_p_sy(neuron)
    if case == "weight-none":
        neuron.current_candidate_to_top = None
    out = torch.ones(2, 3)
    outputs = {} if case == "no-outputs" else {0: torch.ones(2, 3)}
    assert M.apply_live_candidate_to_output(neuron, out, outputs) is out


def test_live_output_weights_candidate_0_per_neuron(host_defaults):
    neuron = NeuronModule(out_channels=3, this_node_index=1, live=True)
    M.set_module_p_sy(neuron)
    with torch.no_grad():
        neuron.candidate_to_top.copy_(torch.tensor([[1.0, -2.0, 0.5]]))
    out = torch.randn(2, 3, 4, 5, requires_grad=True)
    candidate = torch.randn(2, 3, 4, 5, requires_grad=True)
    other = torch.randn(2, 3, 4, 5, requires_grad=True)

    result = M.apply_live_candidate_to_output(neuron, out, {0: candidate, 1: other})

    assert_close(result, out + candidate * torch.tensor([1.0, -2.0, 0.5]).view(1, 3, 1, 1))
    result.sum().backward()
    assert_close(neuron.candidate_to_top.grad[0], candidate.sum((0, 2, 3)))
    assert candidate.grad is None and other.grad is None
    assert out.grad is not None


@pytest.mark.parametrize(
    "candidate_shape,node_index,weight_shape",
    [((), 1, (3,)), ((2, 3), 1, (1, 3)), ((3, 2), 0, (3, 1)), ((2, 3), 5, (1, 1, 3))],
)
def test_live_weight_row_gains_an_axis_at_every_other_dimension(
    host_defaults, candidate_shape, node_index, weight_shape
):
    neuron = NeuronModule(out_channels=3, this_node_index=node_index, live=True)
    M.set_module_p_sy(neuron)
    with torch.no_grad():
        neuron.candidate_to_top.copy_(torch.tensor([[1.0, 2.0, 3.0]]))
    candidate = torch.full(candidate_shape, 2.0)
    result = M.apply_live_candidate_to_output(neuron, torch.zeros(()), {0: candidate})
    assert_close(result, candidate * torch.tensor([1.0, 2.0, 3.0]).view(weight_shape))


def test_create_extra_tensors_replaces_the_containers(host_defaults):
    host_defaults.oc.set_default_random_ond_to_candidates(True)
    dendrites = SimpleNamespace(current_recurrent_pass_tensors=[1], normal_learning_taggers={1: 2})
    M.create_extra_tensors(dendrites)
    first = dendrites.current_recurrent_pass_tensors
    assert first == [] and dendrites.current_recurrent_pass_candidate_tensors == []
    assert dendrites.normal_learning_taggers == {} and dendrites.random_ond_to_candidates is True
    host_defaults.oc.set_default_random_ond_to_candidates(False)
    M.create_extra_tensors(dendrites)
    assert dendrites.current_recurrent_pass_tensors is not first
    assert dendrites.random_ond_to_candidates is False


@pytest.mark.parametrize("random", [True, False])
def test_init_candidates_tags_and_optionally_fills_the_weights(host_defaults, random):
    torch.manual_seed(0)
    dendrites, weights = candidate_weights(random, out_channels=50)
    M.init_candidates(dendrites, 1)
    assert weights.ond_wrapped is True
    if random:
        assert abs(weights.std().item() / math.sqrt(2.0 / 50) - 1) < 0.03
        assert abs(weights.mean().item()) < 0.01
    else:
        assert weights.eq(0).all()


@pytest.mark.parametrize(
    "out_channels,error,message",
    [
        (0, ZeroDivisionError, "float division by zero"),
        (0.0, ZeroDivisionError, "float division by zero"),
        (-3, ValueError, "math domain error"),
    ],
)
def test_init_candidates_with_a_bad_neuron_count(host_defaults, out_channels, error, message):
    dendrites, weights = candidate_weights(True, out_channels)
    with pytest.raises(error, match=re.escape(message)):
        M.init_candidates(dendrites, 1)
    assert weights.ond_wrapped is True and weights.eq(0).all()
    assert torch.is_grad_enabled()


def test_init_candidates_before_create_extra_tensors(host_defaults):
    dendrites = SimpleNamespace(dendrites_to_candidates=[torch.zeros(1, 3)])
    with pytest.raises(AttributeError, match="random_ond_to_candidates"):
        M.init_candidates(dendrites, 0)


def test_load_tagger_values_hands_over_to_the_dendrite_module(host_defaults):
    calls = []
    neuron = SimpleNamespace(
        dendrite_module=SimpleNamespace(load_tagger_values=lambda: calls.append(1) or 5)
    )
    assert M.load_tagger_values(neuron) is None
    assert calls == [1]


@pytest.mark.parametrize("mode", ["p", "x", None])
def test_set_sy_mode_acts_only_on_n(host_defaults, capsys, mode):
    host_defaults.oc.set_verbose(True)
    values = tracker()
    M.set_sy_mode(DendriteModule(values=[values]), mode)
    assert values.locked.tolist() == [0] and capsys.readouterr().out == ""


def test_set_sy_mode_n_locks_every_candidate(host_defaults, capsys):
    host_defaults.oc.set_verbose(True)
    host_defaults.oc.set_global_candidates(2)
    trackers = [tracker() for _ in range(3)]
    trackers[0].locked = torch.zeros(2)
    trackers[1].locked.fill_(1)
    M.set_sy_mode(DendriteModule(values=trackers), "n")
    # Only element 0 is set, also where it is 1 already.
    assert [t.locked.tolist() for t in trackers] == [[1, 0], [1], [0]]
    assert capsys.readouterr().out == "so calling all the things to add to layers\n"


def test_set_sy_mode_with_too_few_trackers(host_defaults):
    host_defaults.oc.set_global_candidates(3)
    trackers = [tracker() for _ in range(2)]
    with pytest.raises(IndexError):
        M.set_sy_mode(DendriteModule(values=trackers), "n")
    assert [t.locked.tolist() for t in trackers] == [[1], [1]]
