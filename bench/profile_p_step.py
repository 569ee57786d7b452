"""Where a p-mode batch spends its torch calls, and with --cprofile its time.

Counts every torch call (functions, tensor methods and attributes that go
through torch's function override, plus torch.no_grad scopes) of a p-mode
batch, per wrapped layer, by the plug-in function or the host function that
made it, next to the same count for the hand-written step of
bench_p_step.py. While counting, the plug-in's functions are wrapped in
module attributes of the same names, so nested plug-in calls are told apart;
a count therefore says nothing about time.

Not part of `make bench`. Run, for example,
``PYTHONPATH=host python bench/profile_p_step.py --network tiny --candidates 1``.
"""

import argparse
import collections
import cProfile
import os
import pstats
import sys

import torch
from torch.overrides import TorchFunctionMode

import bench_p_step as B
from ondrel import driver
from sylvane import modules_syl as M

# Torch's own Python layers between a caller and the call it made.
PASS_THROUGH = ("overrides.py", "_tensor.py", "_contextlib.py", "grad_mode.py",
                "_jit_internal.py", "_python_dispatch.py")


class CallCounter(TorchFunctionMode):
    """Counts torch calls by (owner, op); the owner is the innermost plug-in
    function running, or else the first caller outside torch."""

    def __init__(self, counts, plugin_stack):
        super().__init__()
        self.counts, self.plugin_stack = counts, plugin_stack

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.counts[owner(self.plugin_stack), getattr(func, "__name__", str(func))] += 1
        return func(*args, **(kwargs or {}))


def owner(plugin_stack, depth=2):
    frame = sys._getframe(depth)
    while frame is not None and (f"{os.sep}torch{os.sep}" in frame.f_code.co_filename
                                 or frame.f_code.co_name in ("__enter__", "__exit__")):
        frame = frame.f_back
    if frame is None:
        return "torch"
    if frame.f_code.co_name == "plugin_call":
        return "plug-in " + plugin_stack[-1]
    path = frame.f_code.co_filename
    if f"ondrel{os.sep}" in path:
        return f"host {os.path.basename(path)[:-3]}.{frame.f_code.co_name}"
    if frame.f_code.co_name == "step":
        return "batch (loss, backward, optimiser)"
    return f"hand-written {frame.f_code.co_name}"


class Counting:
    """While active: plug-in functions wrapped by name, torch calls counted."""

    def __init__(self):
        self.counts = collections.Counter()
        self.stack = []
        self.originals = {name: getattr(M, name) for name in dir(M)
                          if type(getattr(M, name)).__name__ == "builtin_function_or_method"
                          and getattr(getattr(M, name), "__module__", "") == M.__name__}

    def _wrapped(self, name, function):
        counter = self

        def plugin_call(*args, **kwargs):
            counter.stack.append(name)
            try:
                if torch._C._len_torch_function_stack() == 0:
                    # A backward hook: autograd does not carry the mode over.
                    with CallCounter(counter.counts, counter.stack):
                        return function(*args, **kwargs)
                return function(*args, **kwargs)
            finally:
                counter.stack.pop()

        return plugin_call

    def __enter__(self):
        counter = self
        no_grad = torch.no_grad

        class CountedNoGrad(no_grad):
            def __enter__(self):
                counter.counts[owner(counter.stack, 2), "torch.no_grad scope"] += 1
                return super().__enter__()

        self.no_grad = no_grad
        torch.no_grad = CountedNoGrad
        for name, function in self.originals.items():
            setattr(M, name, self._wrapped(name, function))
        self.mode = CallCounter(self.counts, self.stack)
        self.mode.__enter__()
        return self

    def __exit__(self, *exc):
        self.mode.__exit__(*exc)
        for name, function in self.originals.items():
            setattr(M, name, function)
        torch.no_grad = self.no_grad


GRAD_MODE = {"_set_grad_enabled", "torch.no_grad scope"}


def report(title, counts, batches, layers):
    scale = 1.0 / (batches * layers)
    by_owner = collections.defaultdict(collections.Counter)
    for (who, op), n in counts.items():
        by_owner[who][op] += n * scale
    total = sum(sum(ops.values()) for ops in by_owner.values())
    print(f"{title}: {total:.1f} torch calls per batch per wrapped layer")
    # Owners read "<group> <function>", the group one word.
    groups = collections.defaultdict(list)
    for who, ops in by_owner.items():
        groups[who.split(" ")[0]].append((who, ops))
    for group in sorted(groups, key=lambda g: -sum(sum(o.values()) for _, o in groups[g])):
        members = sorted(groups[group], key=lambda wo: -sum(wo[1].values()))
        ops_total = collections.Counter()
        for _, ops in members:
            ops_total.update(ops)
        print(f"  {group:<8} {sum(ops_total.values()):7.1f}   by op: " + ", ".join(
            f"{op} {n:g}" for op, n in ops_total.most_common(14)))
        for who, ops in members:
            print(f"    {sum(ops.values()):7.1f}  {who.split(' ', 1)[-1]}: " + ", ".join(
                f"{op} {n:g}" for op, n in ops.most_common(10)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--network", choices=list(B.NETWORKS), default="tiny")
    parser.add_argument("--candidates", type=int, default=1)
    parser.add_argument("--batches", type=int, default=10)
    parser.add_argument("--cprofile", type=int, default=0, metavar="N",
                        help="also profile N p-mode batches with cProfile")
    args = parser.parse_args()

    torch.set_num_threads(1)
    B.GON.reset_defaults()
    network = B.NETWORKS[args.network]
    torch.manual_seed(0)
    batches = B.make_batches(network)
    wrapped = B.wrap(network.make(), None)
    n_step = B.DriverStep("n mode", wrapped, "n", 1, batches)
    for _ in range(B.N_BATCHES_BEFORE_P):
        n_step.step()
    p_step, hand = B.p_mode_pair(wrapped, args.candidates, batches)
    # The same start as the benchmark's: past the check, in the moving phase.
    B.check_agreement(p_step, hand, 6)
    layers = len(driver.neuron_modules(p_step.net))
    label = f"{network.title}, {layers} wrapped layers"

    for form in (p_step, hand):
        form.enter()
        with Counting() as counting:
            for _ in range(args.batches):
                form.step()
        report(f"{form.name}, {label}", counting.counts, args.batches, layers)
        print()

    if args.cprofile:
        p_step.enter()
        profile = cProfile.Profile()
        profile.enable()
        for _ in range(args.cprofile):
            p_step.step()
        profile.disable()
        pstats.Stats(profile).sort_stats("tottime").print_stats(25)


if __name__ == "__main__":
    main()
