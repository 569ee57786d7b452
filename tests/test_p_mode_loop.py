"""A p-mode training loop driven by hand, the way the host drives one wrapped
layer: forward with candidates, capture of the neuron error in backward,
candidate update, zero_grad trim and scoring."""

import torch

from builders import DendriteModule
from sylvane import modules_syl as M

IN_FEATURES, NEURONS, BATCH = 6, 4, 32


def queue_lengths(dendrites):
    return [
        len(queue)
        for values in dendrites.dendrite_values
        for name in ("dendrite_outs", "current_parent_d")
        for queue in getattr(values, name)
    ]


def test_candidates_learn_the_layer_error_with_bounded_queues(host_defaults, one_thread):
    torch.manual_seed(0)
    host_defaults.ond_tracker.member_vars["mode"] = "p"
    host_defaults.oc.set_global_candidates(2)
    layer = torch.nn.Linear(IN_FEATURES, NEURONS)
    # The layer's error is a function of the input that a candidate can learn.
    missing = torch.randn(IN_FEATURES, NEURONS)
    dendrites = DendriteModule(candidates=2, neurons=NEURONS, in_features=IN_FEATURES)
    for values in dendrites.dendrite_values:
        M.reinitialize_for_sy(values)
    optimizer = torch.optim.SGD(dendrites.candidate_module.parameters(), lr=0.01)
    values = dendrites.dendrite_values[0]

    for batch in range(300):
        x = torch.randn(BATCH, IN_FEATURES)
        target = (layer(x) + 0.5 * torch.tanh(x @ missing)).detach()
        out = layer(x)
        out.register_hook(lambda grad: M.filter_backward_sy(grad, dendrites.dendrite_values))
        M.forward_candidates(dendrites, [1], [], x)
        ((out - target) ** 2).sum().backward()
        M.apply_sy_grads(dendrites)
        optimizer.step()
        optimizer.zero_grad()
        M.apply_sy_zero(dendrites)
        M.check_new_best_score(values)
        if batch == 0:
            start = values.prev_dendrite_candidate_correlation.abs().clone()
        assert max(queue_lengths(dendrites)) <= 1, batch

    assert values.initialized.item() == 100
    assert (values.best_score > 3 * start).all(), (start, values.best_score)
    assert (values.prev_dendrite_candidate_pearson.abs() > 0.9).all()
    assert values.best_score_improved_this_epoch.item() == 1
