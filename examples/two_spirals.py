"""Two spirals, learned with and without dendrites.

The two-spirals task (two interleaved spirals of 97 points each, one per
class) is the classic benchmark of cascade-correlation: a small network of
plain layers learns it slowly. Here a small MLP has its Linear layers wrapped
by the host. Training alternates n phases (the network's own weights train)
and p phases (candidate dendrites train to covary with each neuron's error);
at every switch back to n mode the best candidate of each layer is installed
as a new dendrite. Last, the same network is trained for the same number of
epochs without dendrites, for comparison.

Run with ``make demo`` or ``python examples/two_spirals.py`` (with ``host/``
on the import path); ``--save FOLDER`` keeps the checkpoint of the trained
network, which ``checkpoint_round_trip.py`` reloads in a new process.
"""

import argparse
import math
import time
from dataclasses import dataclass, field

import torch
from torch import nn

from ondrel import driver
from ondrel import globals_ondrel as GON


@dataclass
class Config:
    seed: int = 0
    hidden: int = 6
    rounds: int = 8  # p phases, each followed by an n phase
    n_epochs: int = 200  # epochs of each n phase (the first one included)
    p_epochs: int = 100
    lr: float = 0.02
    candidate_lr: float = 0.05
    candidates: int = 1
    initial_correlation_batches: int = 10
    points_per_spiral: int = 97


@dataclass
class RoundRow:
    round: int
    dendrites: int
    parameters: int
    accuracy: float
    best_candidate_score: float


@dataclass
class Result:
    rows: list = field(default_factory=list)
    epochs: int = 0
    net: nn.Module = None


def two_spirals(points_per_spiral=97):
    """The classic two-spirals set: inputs (2 * points, 2) and labels 0/1."""
    i = torch.arange(points_per_spiral, dtype=torch.float64)
    angle = i * math.pi / 16.0
    radius = 6.5 * (104 - i) / 104.0
    x = radius * torch.sin(angle)
    y = radius * torch.cos(angle)
    first = torch.stack([x, y], dim=1)
    inputs = torch.cat([first, -first]) / 6.5
    labels = torch.cat(
        [torch.zeros(points_per_spiral, dtype=torch.long), torch.ones(points_per_spiral, dtype=torch.long)]
    )
    return inputs.to(torch.get_default_dtype()), labels


def make_net(hidden):
    return nn.Sequential(nn.Linear(2, hidden), nn.Tanh(), nn.Linear(hidden, 2))


def accuracy(net, inputs, labels):
    was_training = net.training
    net.eval()
    with torch.no_grad():
        correct = (net(inputs).argmax(dim=1) == labels).float().mean().item()
    net.train(was_training)
    return 100.0 * correct


def parameter_count(net):
    """Parameters that compute the network's output (installed dendrites
    included; superseded weight lists and candidates left out)."""
    skipped = set()
    for neuron in driver.neuron_modules(net):
        for old in list(neuron.dendrites_to_top)[:-1]:
            skipped.add(id(old))
        skipped.update(id(p) for p in neuron.dendrite_module.candidate_module.parameters())
        skipped.update(id(p) for p in neuron.dendrite_module.dendrites_to_candidates.parameters())
        live = getattr(neuron, "current_candidate_to_top", None)
        if live is not None:
            skipped.add(id(live))
    return sum(p.numel() for p in net.parameters() if id(p) not in skipped)


def _epoch(net, optimizer, inputs, labels, loss_fn):
    driver.zero_grad(net, optimizer)
    loss = loss_fn(net(inputs), labels)
    loss.backward()
    driver.after_backward(net)
    optimizer.step()
    return loss.item()


def _optimizer(net, lr):
    params = driver.trainable_parameters(net)
    return torch.optim.Adam(params, lr=lr)


def _configure(config):
    GON.oc.set_ond_forward_function(torch.tanh)
    GON.oc.set_global_candidates(config.candidates)
    GON.oc.set_initial_correlation_batches(config.initial_correlation_batches)


def train(config=None, dendrites=True, log=print):
    """Trains the two-spirals MLP; returns a Result with one row per round.

    With `dendrites` the rounds alternate p and n phases; without, the same
    number of epochs is spent in n mode only, and the rows are taken at the
    same epochs.
    """
    config = config or Config()
    _configure(config)
    torch.manual_seed(config.seed)
    inputs, labels = two_spirals(config.points_per_spiral)
    net = driver.wrap_network(make_net(config.hidden), name="spirals")
    loss_fn = nn.CrossEntropyLoss()
    result = Result(net=net)
    label = "dendrites" if dendrites else "plain"

    def n_phase(round_index, epochs=config.n_epochs, phase=" n phase"):
        optimizer = _optimizer(net, config.lr)
        for epoch in range(epochs):
            loss = _epoch(net, optimizer, inputs, labels, loss_fn)
            result.epochs += 1
        acc = accuracy(net, inputs, labels)
        log(f"[{label}] round {round_index}{phase}: {epochs} epochs, loss {loss:.4f}, "
            f"training accuracy {acc:.1f}%")
        return acc

    def p_phase(round_index):
        driver.switch_to_p(net)
        optimizer = _optimizer(net, config.candidate_lr)
        for epoch in range(config.p_epochs):
            _epoch(net, optimizer, inputs, labels, loss_fn)
            driver.end_p_epoch(net)
            result.epochs += 1
        score = driver.best_candidate_score(net)
        log(f"[{label}] round {round_index} p phase: {config.p_epochs} epochs, "
            f"best candidate score {score:.4f}")
        driver.switch_to_n(net)
        return score

    start = time.perf_counter()
    acc = n_phase(0)
    result.rows.append(RoundRow(0, 0, parameter_count(net), acc, 0.0))
    # Without dendrites one plain optimiser state would run through; phases
    # are kept so both runs restart their optimiser at the same epochs.
    for round_index in range(1, config.rounds + 1):
        if dendrites:
            score = p_phase(round_index)
            acc = n_phase(round_index)
        else:
            score = 0.0
            # The plain network spends the p phase's epochs in n mode too.
            acc = n_phase(round_index, config.p_epochs + config.n_epochs, phase="")
        result.rows.append(
            RoundRow(round_index, driver.dendrite_count(net), parameter_count(net), acc, score)
        )
    log(f"[{label}] {result.epochs} epochs in {time.perf_counter() - start:.1f} s")
    return result


def format_table(rows):
    lines = [f"{'round':>5}  {'dendrites':>9}  {'parameters':>10}  {'accuracy':>9}  {'best score':>10}"]
    for row in rows:
        lines.append(
            f"{row.round:>5}  {row.dendrites:>9}  {row.parameters:>10}  "
            f"{row.accuracy:>8.1f}%  {row.best_candidate_score:>10.4f}"
        )
    return "\n".join(lines)


def convert_and_compare(net, config, log=print):
    """Converts a copy of the trained network to blockwise form (every neuron
    module becomes one ONDLayer block) and compares its outputs."""
    from ondrel import utils_ondrel as UON
    from sylvane import blockwise_syl as BON

    inputs, _ = two_spirals(config.points_per_spiral)
    converted = UON.deep_copy_ond(net)
    with torch.no_grad():
        before = net(inputs)
        BON.blockwise_network(converted)
        after = converted(inputs)
    blocks = sum(type(m) is BON.ONDLayer for m in converted.modules())
    difference = (after - before).abs().max().item()
    log(f"Converted to blockwise form: {blocks} ONDLayer blocks, "
        f"largest output difference {difference:.1e}")
    return converted, difference


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=Config.seed)
    parser.add_argument("--rounds", type=int, default=Config.rounds)
    parser.add_argument("--save", metavar="FOLDER",
                        help="keep the checkpoint of the network with dendrites in FOLDER")
    args = parser.parse_args(argv)
    config = Config(seed=args.seed, rounds=args.rounds)
    torch.set_num_threads(min(2, torch.get_num_threads()))

    with_dendrites = train(config, dendrites=True)
    print()
    print("With dendrites:")
    print(format_table(with_dendrites.rows))
    print()
    without = train(config, dendrites=False)
    print()
    print("Without dendrites (same network, same number of epochs):")
    print(format_table(without.rows))
    print()
    gain = with_dendrites.rows[-1].accuracy - without.rows[-1].accuracy
    print(f"Training accuracy after {with_dendrites.epochs} epochs: "
          f"{with_dendrites.rows[-1].accuracy:.1f}% with dendrites, "
          f"{without.rows[-1].accuracy:.1f}% without ({gain:+.1f} points)")
    convert_and_compare(with_dendrites.net, config)
    from checkpoint_round_trip import show_checkpoint_round_trip

    show_checkpoint_round_trip(with_dendrites.net, two_spirals(config.points_per_spiral)[0],
                               folder=args.save)
    return with_dendrites, without


if __name__ == "__main__":
    main()
