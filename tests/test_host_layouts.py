"""The host's road on layers whose layout reduces no dimension: every output
element is a node of its own, so each node's statistics come from one value
per batch."""

import pytest
import torch
from torch import nn

import host_helpers as H
from ondrel import driver
from ondrel.modules_ondrel import ONDNeuronModule

NEURONS, BATCH, IN_FEATURES = 2, 4, 3

# name: (neuron module keywords, input shape)
LAYOUTS = {
    # An unbatched layer: its error is 1-D, the neurons at dimension 0.
    "1-D": (
        dict(this_node_index=0, this_output_dimensions=[-1], dendrite_storage_shape=[NEURONS]),
        (IN_FEATURES,),
    ),
    # Every dimension but the neurons' kept: one node per batch position.
    "all-kept": (
        dict(
            this_node_index=1,
            this_output_dimensions=[1, -1],
            dendrite_storage_shape=[BATCH, NEURONS],
        ),
        (BATCH, IN_FEATURES),
    ),
}

SETTINGS = {
    "defaults": {},
    "batch-centred": {"running_average_sy": False},
    "by-sum-raw": {"correlations_by_mean": False, "normalized_covariance": False},
    "live": {"learn_dendrites_live": True},
    "fixed-sizes": {"fixed_input_sizes": True},
}


def data(input_shape, batches=3):
    g = torch.Generator().manual_seed(1)
    target_shape = (*input_shape[:-1], NEURONS)
    return [
        (torch.randn(input_shape, generator=g), torch.randn(target_shape, generator=g))
        for _ in range(batches)
    ]


@pytest.mark.parametrize("settings", list(SETTINGS))
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_p_phase_on_a_layout_that_reduces_nothing_trains_and_scores(
    host_defaults, capsys, one_thread, layout, settings
):
    oc = host_defaults.oc
    oc.set_initial_correlation_batches(2)
    for name, value in SETTINGS[settings].items():
        getattr(oc, f"set_{name}")(value)
    keywords, input_shape = LAYOUTS[layout]
    torch.manual_seed(0)
    layer = nn.Linear(IN_FEATURES, NEURONS)
    neuron = ONDNeuronModule(layer, "fc", out_channels=NEURONS, **keywords)
    net = driver.wrap_network(nn.Sequential(neuron))
    batches = data(input_shape)
    H.epoch(net, H.optimizer(net), batches)

    driver.switch_to_p(net)
    candidates = neuron.dendrite_module.candidate_module
    before = [p.detach().clone() for p in candidates.parameters()]
    opt = H.optimizer(net)
    for _ in range(2):
        H.epoch(net, opt, batches)
    driver.end_p_epoch(net)

    values = neuron.dendrite_module.dendrite_values[0]
    storage = keywords["dendrite_storage_shape"]
    assert values.initialized.item() == 2
    assert list(values.prev_dendrite_candidate_correlation.shape) == storage
    # Centred on its own batch mean a node's single error is 0: without the
    # running averages there is no covariance to score or to learn from.
    learns = settings != "batch-centred"
    assert torch.isfinite(values.best_score).all()
    assert values.best_score.gt(0).any() == learns
    moved = any(not torch.equal(a, p) for a, p in zip(before, candidates.parameters()))
    assert moved == learns

    driver.switch_to_n(net)
    H.epoch(net, H.optimizer(net), batches)
    assert driver.dendrite_count(net) == 1
    assert "Error with type shape" not in capsys.readouterr().out
