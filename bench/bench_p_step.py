"""What a p-mode batch costs, against the same work written directly in torch.

Three networks, each timed in six forms, round by round in turns (1 torch
thread, thread CPU time, one batch per sample):

- plain: the network alone (zero_grad, forward, loss, backward, step);
- n mode: wrapped by the host, as its driver runs a batch (driver.zero_grad,
  forward, loss, backward, driver.after_backward, step);
- p mode with 1 and with 4 candidates: the same batch while candidates train;
- hand-written with 1 and with 4 candidates: the same network, candidate
  losses and statistics in plain torch, in as few torch calls as the formulas
  allow. It is the floor of what a p-mode batch can cost.

Before any timing, the hand-written step and the plug-in run the same batches
from the same state, across the switch from the cumulative to the moving
averages, and must agree to 1e-6 of each tensor's largest magnitude: every
candidate's running statistics, its weights and, after a scoring call, its
best scores. Otherwise the run stops: a faster step that computes something
else proves nothing. The timing then runs in the moving phase, where a long p
phase spends its batches.

Each network's timing also prints the median minor page faults per batch of
each form: first touches of memory glibc has just taken from the system.
How often a batch pays them depends on where earlier allocations left the
heap, so they vary from one process to the next and explain much of the
spread of the conv rows between runs.

The table gives milliseconds per batch (median, q1-q3) and two ratios: p mode
over hand-written and n mode over plain, each the median (q1-q3) of the ratios
within a round. Last, the scaling of the gap (p mode minus hand-written) with
wrapped layers and candidates, on the tiny network.

Settings are the host's defaults. Run with `make bench`, options with
`make bench BENCH=p_step BENCH_ARGS="..."`: `--rounds-scale 5` for steadier
figures, `--networks tiny` for a quick look, `--memory-batches 10000` to see
that memory stays flat.
"""

import argparse
import copy
import gc
import itertools
import resource
import statistics
import sys
import time

import torch
from torch import nn

from ondrel import driver
from timing import in_turns, quartiles, ratio, scaled
from ondrel import globals_ondrel as GON
from ondrel import utils_ondrel as UON
from ondrel.modules_ondrel import ONDNeuronModule

CANDIDATES = (1, 4)
LEARNING_RATE = 0.01
# Batches run in n mode before the switch, so that the error average the
# candidates centre on is not zero.
N_BATCHES_BEFORE_P = 3
TOLERANCE = 1e-6
LOSS = nn.CrossEntropyLoss()

# The constants of the statistics.
ERROR_DECAY, ERROR_NEW_WEIGHT = 0.99, 0.01
FACTOR = 0.99
STD_FLOOR = 1e-8


class Network:
    def __init__(self, key, title, make, input_shape, classes, rounds):
        self.key, self.title, self.make = key, title, make
        self.input_shape, self.classes, self.rounds = input_shape, classes, rounds


def tiny_mlp():
    return nn.Sequential(nn.Linear(2, 6), nn.Tanh(), nn.Linear(6, 2))


def medium_mlp():
    return nn.Sequential(nn.Linear(784, 512), nn.ReLU(), nn.Linear(512, 512), nn.ReLU(),
                         nn.Linear(512, 10))


def medium_conv():
    return nn.Sequential(
        nn.Conv2d(3, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(64, 64, 3, padding=1), nn.ReLU(),
        nn.Flatten(), nn.Linear(64 * 8 * 8, 10),
    )


NETWORKS = {
    "tiny": Network("tiny", "tiny MLP 2-6-2 (tanh), batch 194", tiny_mlp, (194, 2), 2, 400),
    "mlp": Network("mlp", "medium MLP 784-512-512-10, batch 128", medium_mlp, (128, 784), 10, 40),
    "conv": Network("conv", "medium conv 32-64-64 3x3 on 3x32x32 + linear head, batch 64",
                    medium_conv, (64, 3, 32, 32), 10, 15),
}


def make_batches(network, count=4):
    g = torch.Generator().manual_seed(1)
    return [(torch.randn(network.input_shape, generator=g),
             torch.randint(network.classes, (network.input_shape[0],), generator=g))
            for _ in range(count)]


# -- the forms of a batch ------------------------------------------------------


class PlainStep:
    def __init__(self, name, net, batches):
        self.name, self.net = name, net
        self.batches = itertools.cycle(batches)
        self.optimizer = torch.optim.SGD(net.parameters(), lr=LEARNING_RATE)

    def enter(self):
        pass

    def step(self):
        x, y = next(self.batches)
        self.optimizer.zero_grad(set_to_none=True)
        LOSS(self.net(x), y).backward()
        self.optimizer.step()


class DriverStep:
    """A batch as the host's driver runs it, in the mode the network is in."""

    def __init__(self, name, net, mode, candidates, batches):
        self.name, self.net, self.mode, self.candidates = name, net, mode, candidates
        self.batches = itertools.cycle(batches)
        self.enter()
        self.optimizer = torch.optim.SGD(driver.trainable_parameters(net), lr=LEARNING_RATE)

    def enter(self):
        # The mode and the candidate count are the host's globals, shared by
        # every network of the process.
        GON.ond_tracker.member_vars["mode"] = self.mode
        GON.oc.set_global_candidates(self.candidates)

    def step(self):
        x, y = next(self.batches)
        driver.zero_grad(self.net, self.optimizer)
        LOSS(self.net(x), y).backward()
        driver.after_backward(self.net)
        self.optimizer.step()


class CandidateState:
    """One candidate's running statistics, kept in the shape that broadcasts
    against the layer output (the value tracker keeps them flat)."""

    def __init__(self, tracker, shape):
        def take(name):
            return getattr(tracker, name).detach().clone().view(shape)

        self.error_average = take("normal_pass_average_d")
        self.error_reference = take("parents_average_d_vector")
        self.output_average = take("prev_dendrite_candidate_average")
        self.covariance = take("prev_dendrite_candidate_correlation")
        self.pearson = take("prev_dendrite_candidate_pearson")
        self.best = take("best_score")
        self.previous_best = take("previous_best_score")
        self.best_pearson = take("best_pearson_correlation")
        self.batches = int(tracker.initialized.item())
        self.batch_pearson = None


class HandLayer(nn.Module):
    """A wrapped layer with its candidates, written out in torch.

    Candidates read the layer's inputs without their graph; the neuron error
    is the gradient at the layer output. Per candidate and batch: the loss
    gradient -sign(covariance) * (error - reference average) into its output,
    then the covariance (centred on the running averages, divided by the
    error's spread), the batch Pearson correlation, the error average and the
    running averages (cumulative, then moving).

    Each candidate keeps its own statistics and gets its own backward pass,
    as each value tracker and each queued pair of the plug-in do; nothing
    that the formulas compute per pair is shared between candidates.
    """

    def __init__(self, neuron):
        super().__init__()
        dm = neuron.dendrite_module
        if dm.num_dendrites:
            raise ValueError("the hand-written step covers layers without dendrites")
        dims = neuron.this_output_dimensions
        if any(d == 1 for i, d in enumerate(dims) if i != neuron.this_node_index):
            raise ValueError("the hand-written step covers layers without kept dimensions")
        self.main = neuron.main_module
        self.candidates = dm.candidate_module
        self.activation = GON.oc.get_ond_forward_function()
        self.node = neuron.this_node_index
        self.dims = [i for i in range(len(dims)) if i != self.node]
        shape = [-1 if i == neuron.this_node_index else 1 for i in range(len(dims))]
        self.states = [CandidateState(t, shape)
                       for t in list(dm.dendrite_values)[:len(self.candidates)]]
        self.error = None
        self.outputs = ()

    def _keep_error(self, grad):
        self.error = grad

    def forward(self, x):
        out = self.main(x)
        x = x.detach()
        self.outputs = [self.activation(candidate(x)) for candidate in self.candidates]
        out.register_hook(self._keep_error)
        return out

    def learn(self, initial_batches):
        error, dims = self.error, self.dims
        full_mult = error.numel() // error.shape[self.node]
        for output, s in zip(self.outputs, self.states):
            centred_error = error - s.error_reference
            output.backward(centred_error * s.covariance.sign().neg_())
            output = output.detach()
            covariance = ((output - s.output_average) * centred_error).mean(dims, keepdim=True)
            error_std, error_mean = torch.std_mean(error, dims, correction=0, keepdim=True)
            output_std, output_mean = torch.std_mean(output, dims, correction=0, keepdim=True)
            error_std.clamp_(min=STD_FLOOR)
            pearson = ((error - error_mean) * (output - output_mean)).mean(dims, keepdim=True)
            covariance.div_(error_std)
            pearson.div_(error_std.mul_(output_std.clamp_(min=STD_FLOOR)))
            s.error_average.mul_(ERROR_DECAY).add_(error.sum(dims, keepdim=True),
                                                   alpha=ERROR_NEW_WEIGHT / full_mult)
            if s.batches < initial_batches:
                # Cumulative means; scores of this phase are not kept.
                weight = 1.0 / (s.batches + 1)
                s.batches += 1
                for best in (s.best, s.previous_best, s.best_pearson):
                    best.mul_(0)
            else:
                weight = 1.0 - FACTOR
            s.output_average.lerp_(output_mean, weight)
            s.covariance.lerp_(covariance, weight)
            s.pearson.lerp_(pearson, weight)
            s.batch_pearson = pearson
        self.error, self.outputs = None, ()

    def score(self):
        """The scoring call: best |covariance|, and whether it improved enough."""
        relative = 1.0 - GON.oc.get_ond_improvement_threshold()
        raw = GON.oc.get_ond_improvement_threshold_raw()
        for s in self.states:
            s.best = torch.maximum(s.best, s.covariance.abs())
            improved = ((s.best * relative > s.previous_best) & (s.best - raw > s.previous_best))
            if s.batches == 0 or bool(improved.any()):
                s.previous_best = torch.maximum(s.best, s.previous_best)
                s.best_pearson = torch.maximum(s.best_pearson, s.pearson.abs())


class HandStep:
    """The hand-written p-mode batch, built from a copy of a p-mode network."""

    def __init__(self, name, p_net, batches):
        self.name = name
        self.net = UON.deep_copy_ond(p_net)
        self.layers = []
        self._replace_neuron_modules(self.net)
        self.batches = itertools.cycle(batches)
        candidates = [p for layer in self.layers for p in layer.candidates.parameters()]
        self.optimizer = torch.optim.SGD(candidates, lr=LEARNING_RATE)

    def _replace_neuron_modules(self, module):
        for child_name, child in module.named_children():
            if type(child) is ONDNeuronModule:
                layer = HandLayer(child)
                setattr(module, child_name, layer)
                self.layers.append(layer)
            else:
                self._replace_neuron_modules(child)

    def enter(self):
        pass

    def step(self):
        x, y = next(self.batches)
        self.net.zero_grad(set_to_none=True)
        LOSS(self.net(x), y).backward()
        initial_batches = GON.oc.get_initial_correlation_batches()
        for layer in self.layers:
            layer.learn(initial_batches)
        self.optimizer.step()

    def score(self):
        for layer in self.layers:
            layer.score()


# -- building and checking -----------------------------------------------------


def wrap(net, wrapped_layers):
    """Wraps the network's layers; only the first `wrapped_layers` stay wrapped."""
    driver.wrap_network(net)
    neurons = driver.neuron_modules(net)
    if wrapped_layers is not None:
        for path, module in list(net.named_modules()):
            if type(module) is ONDNeuronModule and module in neurons[wrapped_layers:]:
                parent, _, child = path.rpartition(".")
                setattr(net.get_submodule(parent), child, module.main_module)
    return net


def p_mode_pair(wrapped, candidates, batches, label=""):
    """A p-mode copy of `wrapped` and the hand-written step built from it."""
    net = UON.deep_copy_ond(wrapped)
    GON.oc.set_global_candidates(candidates)
    driver.switch_to_p(net)
    # The check runs across the end of the initial phase; the timing after
    # it runs in the moving phase, where a long p phase spends its batches.
    start = GON.oc.get_initial_correlation_batches() - 2
    for neuron in driver.neuron_modules(net):
        for tracker in neuron.dendrite_module.dendrite_values:
            tracker.initialized.fill_(start)
    plural = "s" if candidates > 1 else ""
    p_step = DriverStep(f"p mode{label}, {candidates} candidate{plural}", net, "p", candidates,
                        batches)
    hand = HandStep(f"hand-written{label}, {candidates} candidate{plural}", net, batches)
    return p_step, hand


def check_agreement(p_step, hand, batches):
    """Runs both steps on the same batches and compares what both compute;
    returns the largest relative difference, or stops the run."""
    for _ in range(batches):
        p_step.enter()
        p_step.step()
        hand.step()
    driver.end_p_epoch(p_step.net)
    hand.score()

    worst, where = 0.0, ""
    neurons = driver.neuron_modules(p_step.net)
    if len(neurons) != len(hand.layers):
        sys.exit(f"{hand.name}: {len(hand.layers)} layers against {len(neurons)} wrapped")
    for neuron, layer in zip(neurons, hand.layers):
        dm = neuron.dendrite_module
        compared = []
        for j, (tracker, s) in enumerate(zip(dm.dendrite_values, layer.states)):
            if int(tracker.initialized.item()) != s.batches:
                sys.exit(f"{hand.name}: {neuron.name} candidate {j} counts "
                         f"{s.batches} batches, the plug-in {tracker.initialized.item()}")
            compared += [
                (f"candidate {j} normal_pass_average_d", tracker.normal_pass_average_d,
                 s.error_average),
                (f"candidate {j} prev_dendrite_candidate_average",
                 tracker.prev_dendrite_candidate_average, s.output_average),
                (f"candidate {j} prev_dendrite_candidate_correlation",
                 tracker.prev_dendrite_candidate_correlation, s.covariance),
                (f"candidate {j} prev_dendrite_candidate_pearson",
                 tracker.prev_dendrite_candidate_pearson, s.pearson),
                (f"candidate {j} current_batch_pearson", tracker.current_batch_pearson,
                 s.batch_pearson),
                (f"candidate {j} best_score", tracker.best_score, s.best),
                (f"candidate {j} previous_best_score", tracker.previous_best_score,
                 s.previous_best),
                (f"candidate {j} best_pearson_correlation", tracker.best_pearson_correlation,
                 s.best_pearson),
            ]
        plugin_weights = list(dm.candidate_module.named_parameters())
        hand_weights = list(layer.candidates.parameters())
        if len(layer.states) != len(dm.candidate_module) or len(plugin_weights) != len(
                hand_weights):
            sys.exit(f"{hand.name}: {neuron.name} has other candidates than the plug-in")
        for (name, p), h in zip(plugin_weights, hand_weights):
            compared.append((f"candidate weight {name}", p, h))
        for what, plugin, mine in compared:
            plugin, mine = plugin.detach().reshape(-1), mine.detach().reshape(-1)
            if plugin.shape != mine.shape:
                sys.exit(f"{hand.name}: {neuron.name} {what}: shape {tuple(mine.shape)} "
                         f"against the plug-in's {tuple(plugin.shape)}")
            scale = max(1e-12, plugin.abs().max().item())
            difference = (plugin - mine).abs().max().item() / scale
            if not difference <= TOLERANCE:
                sys.exit(f"{hand.name}: {neuron.name} {what} differs from the plug-in's by "
                         f"{difference:.3g} (tolerance {TOLERANCE:g}); no timing of a step "
                         "that computes something else")
            if difference > worst:
                worst, where = difference, f"{neuron.name} {what}"
    return worst, where


# -- timing --------------------------------------------------------------------


def take_turns(forms, rounds, warmup=3, faults=None):
    """Thread CPU seconds per batch of each form, one sample per round; with
    a dict `faults`, also each batch's minor page faults, by form; the forms
    take turns (`in_turns`), after `warmup` rounds that are not kept.
    """

    def sample(form):
        form.enter()
        faulted = minor_faults()
        start = time.thread_time()
        form.step()
        elapsed = time.thread_time() - start
        return elapsed, minor_faults() - faulted

    gc.collect()
    samples = in_turns([(form.name, form) for form in forms], rounds, sample, warmup)
    if faults is not None:
        faults.update((name, [f for _, f in values]) for name, values in samples.items())
    return {name: [t for t, _ in values] for name, values in samples.items()}


def minor_faults():
    """Minor page faults of this thread so far: first touches of memory the
    allocator has just taken from the system, which a batch pays for in time
    when glibc hands its heap back between batches."""
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt


def ms(values):
    return scaled(values, 1e3, 8, 3)


# -- the runs ------------------------------------------------------------------


def run_network(network, args):
    torch.manual_seed(0)
    plain_net = network.make()
    batches = make_batches(network)
    wrapped = wrap(copy.deepcopy(plain_net), None)
    n_step = DriverStep("n mode", wrapped, "n", 1, batches)
    for _ in range(N_BATCHES_BEFORE_P):
        n_step.step()
    plain = PlainStep("plain", plain_net, batches)

    pairs = {k: p_mode_pair(wrapped, k, batches) for k in CANDIDATES}
    for k, (p_step, hand) in pairs.items():
        worst, where = check_agreement(p_step, hand, args.check_batches)
        print(f"  check, {k} candidate(s): {args.check_batches} batches agree with the "
              f"plug-in; largest difference {worst:.2g} ({where})", flush=True)

    forms = [plain, n_step] + [form for pair in pairs.values() for form in pair]
    faults = {}
    times = take_turns(forms, max(5, round(network.rounds * args.rounds_scale)), faults=faults)
    print("  minor page faults per batch, median: " + ", ".join(
        f"{form.name} {statistics.median(faults[form.name]):.0f}" for form in forms), flush=True)
    rows = []
    for k, (p_step, hand) in pairs.items():
        rows.append((network.title if k == CANDIDATES[0] else "", k, ms(times["plain"]),
                     ms(times["n mode"]), ms(times[p_step.name]), ms(times[hand.name]),
                     ratio(times[p_step.name], times[hand.name]),
                     ratio(times["n mode"], times["plain"])))
    return rows, len(times["plain"])


def run_scaling(args):
    """The gap per wrapped layer and per candidate, on the tiny network."""
    network = NETWORKS["tiny"]
    torch.manual_seed(0)
    batches = make_batches(network)
    forms, gaps = [], {}
    for layers in (1, 2):
        wrapped = wrap(network.make(), layers)
        n_step = DriverStep("n", wrapped, "n", 1, batches)
        for _ in range(N_BATCHES_BEFORE_P):
            n_step.step()
        for k in CANDIDATES:
            p_step, hand = p_mode_pair(wrapped, k, batches, f", {layers} wrapped")
            check_agreement(p_step, hand, args.check_batches)
            forms += [p_step, hand]
            gaps[layers, k] = (p_step.name, hand.name)
    times = take_turns(forms, max(5, round(network.rounds * args.rounds_scale)))

    def gap(layers, k):
        p_name, hand_name = gaps[layers, k]
        return [(a - b) * 1e3 for a, b in zip(times[p_name], times[hand_name])]

    def shown(values):
        median, q1, q3 = quartiles(values)
        return f"{median:6.3f} ({q1:.3f}-{q3:.3f})"

    print()
    print(f"Gap on the {network.title}: p mode minus hand-written, ms per batch, "
          "median (q1-q3) of the differences within a round")
    print(f"{'wrapped layers':>16}" + "".join(f"{f'{k} candidate(s)':>26}" for k in CANDIDATES))
    for layers in (1, 2):
        print(f"{layers:>16}" + "".join(f"{shown(gap(layers, k)):>26}" for k in CANDIDATES))
    for k in CANDIDATES:
        per_layer = [b - a for a, b in zip(gap(1, k), gap(2, k))]
        print(f"  per wrapped layer, {k} candidate(s): {shown(per_layer)} ms")
    extra = CANDIDATES[-1] - CANDIDATES[0]
    for layers in (1, 2):
        per_candidate = [(b - a) / (extra * layers)
                         for a, b in zip(gap(layers, CANDIDATES[0]), gap(layers, CANDIDATES[-1]))]
        print(f"  per candidate per wrapped layer, {layers} wrapped: {shown(per_candidate)} ms")


def memory_state():
    gc.collect()
    objects = gc.get_objects()
    # By type, not isinstance: some objects warn when their class is asked for.
    tensors = sum(1 for o in objects if issubclass(type(o), torch.Tensor))
    with open("/proc/self/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return rss / 1024, tensors, len(objects)


def run_memory(batches):
    """RSS, live tensors and objects before and after many p-mode batches."""
    network = NETWORKS["tiny"]
    torch.manual_seed(0)
    data = make_batches(network)
    candidates = CANDIDATES[-1]
    p_step, _ = p_mode_pair(wrap(network.make(), None), candidates, data)
    p_step.enter()
    for _ in range(100):  # past the first allocations
        p_step.step()
    rss, tensors, objects = memory_state()
    for _ in range(batches):
        p_step.step()
    rss2, tensors2, objects2 = memory_state()
    print()
    print(f"Memory over {batches} p-mode batches of the {network.title}, {candidates} candidates: "
          f"RSS {rss:.1f} -> {rss2:.1f} MB ({(rss2 - rss) / rss * 100:+.1f} %), live tensors "
          f"{tensors} -> {tensors2}, objects {objects} -> {objects2}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--networks", nargs="+", choices=list(NETWORKS), default=list(NETWORKS))
    parser.add_argument("--rounds-scale", type=float, default=1.0,
                        help="multiplies every network's number of timed rounds")
    parser.add_argument("--check-batches", type=int, default=6,
                        help="batches run by both steps before their results are compared")
    parser.add_argument("--no-scaling", action="store_true", help="skip the scaling figure")
    parser.add_argument("--memory-batches", type=int, default=0, metavar="N",
                        help="also run N p-mode batches (e.g. 10000) and compare memory")
    args = parser.parse_args()

    torch.set_num_threads(1)
    GON.reset_defaults()
    print(f"p-mode batch against the hand-written step; torch {torch.__version__}, 1 thread, "
          "thread CPU time, host default settings")
    rows = []
    for key in args.networks:
        network = NETWORKS[key]
        print(f"{network.title}:", flush=True)
        network_rows, rounds = run_network(network, args)
        print(f"  {rounds} rounds timed", flush=True)
        rows += network_rows

    print()
    print("ms per batch: median (q1-q3); ratios: median (q1-q3) of the ratios within a round")
    header = ("network", "cand.", "plain", "n mode", "p mode", "hand-written", "p / hand",
              "n / plain")
    widths = (max(len(r[0]) for r in rows), 5, 26, 26, 26, 26, 18, 18)
    print("  ".join(f"{h:<{w}}" if i == 0 else f"{h:>{w}}"
                    for i, (h, w) in enumerate(zip(header, widths))))
    for row in rows:
        print("  ".join(f"{str(v):<{w}}" if i == 0 else f"{str(v):>{w}}"
                        for i, (v, w) in enumerate(zip(row, widths))))

    if not args.no_scaling:
        run_scaling(args)
    if args.memory_batches:
        run_memory(args.memory_batches)


if __name__ == "__main__":
    main()
