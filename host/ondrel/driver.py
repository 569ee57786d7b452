"""Host stand-in: the training schedule around wrapped layers.

A run alternates two modes. In n mode the network's own weights train; in p
mode candidate dendrites train beside every wrapped layer, each learning to
covary with its neurons' errors. At the switch back to n mode the chosen
candidate of every layer is installed as its next dendrite.

One batch, in either mode::

    driver.zero_grad(net, optimizer)
    loss = loss_fn(net(x), y)
    loss.backward()
    driver.after_backward(net)
    optimizer.step()

with ``optimizer`` built over ``driver.trainable_parameters(net)`` afresh
after every switch.
"""

import json

import torch
from torch import nn

from ondrel import globals_ondrel as GON
from ondrel.modules_ondrel import ONDNeuronModule

WRAPPED_LAYER_TYPES = (nn.Linear, nn.Conv2d)


def _sy():
    from sylvane import modules_syl

    return modules_syl


def mode():
    return GON.ond_tracker.member_vars["mode"]


def _set_mode(net, new_mode):
    GON.ond_tracker.member_vars["mode"] = new_mode
    net.tracker_string = json.dumps(GON.ond_tracker.member_vars, sort_keys=True, default=str)


def neuron_modules(net):
    """The neuron modules of `net` (exact class), in module order.

    The tree is walked at every call: modules and parameters can be replaced
    without torch registering anything (`to_empty`, a dtype conversion that
    overwrites parameters, a write into a module's dicts), and whatever the
    driver kept would then be stale.
    """
    return [m for m in net.modules() if type(m) is ONDNeuronModule]


def wrap_network(net, layer_types=WRAPPED_LAYER_TYPES, name="net"):
    """Wraps every sub-layer of one of `layer_types` in a neuron module.

    The root itself is never wrapped. Returns `net`, ready for n mode.
    """
    _wrap_children(net, tuple(layer_types), name)
    _set_mode(net, "n")
    tag_parameters(net)
    return net


def _wrap_children(module, layer_types, path):
    for child_name, child in list(module.named_children()):
        child_path = f"{path}.{child_name}"
        if type(child) is ONDNeuronModule:
            continue
        if isinstance(child, layer_types):
            setattr(module, child_name, ONDNeuronModule(child, child_path))
        else:
            _wrap_children(child, layer_types, child_path)


def tag_parameters(net):
    """Gives every parameter of the wrapped layers its role tag."""
    SY = _sy()
    for neuron in neuron_modules(net):
        SY.set_neuron_parameters(neuron.main_module)
        SY.set_neuron_parameters(neuron.dendrites_to_top)
        SY.load_tagger_values(neuron)
        live = getattr(neuron, "current_candidate_to_top", None)
        if live is not None:
            live.parameter_type = "candidate"


def trains_in(parameter, in_mode):
    """Whether `parameter` trains in mode `in_mode`, by its role tag.

    Parameters outside the wrapped layers carry no tag and train with the
    neurons.
    """
    tag = getattr(parameter, "parameter_type", "neuron")
    if in_mode == "p":
        return tag == "candidate"
    if tag == "dendrite":
        return bool(GON.oc.get_learn_dendrites_live())
    return tag == "neuron"


def trainable_parameters(net, in_mode=None):
    """The parameters that train in `in_mode` (default: the current mode)."""
    in_mode = mode() if in_mode is None else in_mode
    return [p for p in net.parameters() if trains_in(p, in_mode)]


def switch_to_p(net):
    """n -> p: fresh candidates on every wrapped layer."""
    SY = _sy()
    count = GON.oc.get_global_candidates()
    _set_mode(net, "p")
    for neuron in neuron_modules(net):
        dm = neuron.dendrite_module
        dm.clear_queues()
        dm.new_candidates(count)
        SY.create_extra_tensors(dm)
        for j in range(count):
            SY.init_candidates(dm, j)
        for tracker in dm.dendrite_values:
            SY.reinitialize_for_sy(tracker)
        SY.set_module_p_sy(neuron)
        dm.mode = "p"
    tag_parameters(net)


def switch_to_n(net, install=True):
    """p -> n: installs the chosen candidate of every wrapped layer as its
    next dendrite (unless `install` is false) and drops the candidates."""
    SY = _sy()
    count = GON.oc.get_global_candidates()
    for neuron in neuron_modules(net):
        dm = neuron.dendrite_module
        if install and dm.mode == "p" and len(dm.candidate_module):
            install_candidate(neuron, chosen_candidate(neuron))
        _drop_live_weight(neuron)
        dm.drop_candidates()
        dm.clear_queues()
        if len(dm.dendrite_values) < count:
            # Every candidate's tracker gets locked below.
            dm.make_value_trackers(count)
        SY.set_module_n_sy(neuron)
        SY.set_sy_mode(dm, "n")
        dm.mode = "n"
    _set_mode(net, "n")
    tag_parameters(net)


def candidate_scores(neuron):
    """Each candidate's best score: its nodes' best scores summed."""
    dm = neuron.dendrite_module
    return [float(dm.dendrite_values[j].best_score.sum()) for j in range(len(dm.candidate_module))]


def chosen_candidate(neuron):
    """The candidate to install: candidate 0. The plug-in's own statistics,
    best scores and live weight all follow candidate 0; the others train
    beside it and show in the scores."""
    return 0


def install_candidate(neuron, j):
    """Makes candidate `j` the next dendrite of `neuron`.

    Its new row into the neurons starts at zero, or at the live weight when
    candidate 0 learned live (its contribution is then already in the
    output), so installing never changes what the layer computes.
    """
    dm = neuron.dendrite_module
    C = neuron.out_channels
    with torch.no_grad():
        candidate = dm.candidate_module[j]
        into_candidate = dm.dendrites_to_candidates[j].detach().clone()
        live = getattr(neuron, "current_candidate_to_top", None)
        if j == 0 and live is not None and neuron.module_config.get_learn_dendrites_live():
            new_row = live.detach().clone().reshape(1, C)
        else:
            new_row = torch.zeros(1, C, dtype=into_candidate.dtype, device=into_candidate.device)
        if len(neuron.dendrites_to_top):
            old_rows = neuron.dendrites_to_top[-1].detach()
        else:
            old_rows = new_row.new_zeros(0, C)
        dm.layers.append(candidate)
        dm.dendrites_to_dendrites.append(nn.Parameter(into_candidate))
        neuron.dendrites_to_top.append(nn.Parameter(torch.cat([old_rows, new_row.to(old_rows)])))
        dm.num_dendrites += 1
        dm.num_cycles += 1


def _drop_live_weight(neuron):
    # Installed, its value lives on in dendrites_to_top; left registered it
    # would count and be saved as a parameter of its own.
    for name in ("current_candidate_to_top", "candidate_to_top"):
        if name in neuron._parameters:
            delattr(neuron, name)


class _OneTracker:
    """A view of a dendrite module holding one candidate's tracker first.

    The plug-in applies and trims the queues of a module's first tracker only;
    the host runs the same steps on each other candidate through these views,
    so every candidate trains and no queue grows without bound.
    """

    def __init__(self, dendrite_module, tracker):
        self._dendrite_module = dendrite_module
        self.dendrite_values = [tracker]

    @property
    def name(self):
        return self._dendrite_module.name


def tracker_holders(net):
    """What the plug-in's apply_sy_grads and apply_sy_zero are given, one per
    candidate's tracker: each wrapped layer's dendrite module, then a view for
    each of its other trackers. Made afresh from the network as it is now."""
    holders = []
    for neuron in neuron_modules(net):
        dm = neuron.dendrite_module
        holders.append(dm)
        holders += [_OneTracker(dm, tracker) for tracker in list(dm.dendrite_values)[1:]]
    return holders


def after_backward(net):
    """Applies the queued candidate losses (p mode)."""
    if mode() != "p":
        return
    SY = _sy()
    for holder in tracker_holders(net):
        SY.apply_sy_grads(holder)


def zero_grad(net, optimizer=None):
    """The optimiser's zero_grad, with the trim of the candidate queues."""
    if optimizer is not None:
        optimizer.zero_grad(set_to_none=True)
    # Also the parameters resting in this mode: the neuron error of p mode
    # flows through them and would pile up in their gradients. Through the
    # network itself, so that its own zero_grad is the one that runs.
    net.zero_grad(set_to_none=True)
    SY = _sy()
    for holder in tracker_holders(net):
        SY.apply_sy_zero(holder)


def end_p_epoch(net):
    """Score time: updates every candidate's best scores."""
    SY = _sy()
    for neuron in neuron_modules(net):
        for tracker in neuron.dendrite_module.dendrite_values:
            SY.check_new_best_score(tracker)


def best_candidate_score(net):
    """The best candidate score over every wrapped layer (0.0 without any)."""
    scores = [max(candidate_scores(n), default=0.0) for n in neuron_modules(net)]
    return max(scores, default=0.0)


def dendrite_count(net):
    return sum(n.dendrite_module.num_dendrites for n in neuron_modules(net))
