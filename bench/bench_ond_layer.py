"""Forward cost of a converted block against minimal blocks and the wrapped layer.

The conversion turns a wrapped layer and its dendrites into one `ONDLayer`
block. The minimal blocks here compute the same output with nothing else:
the skip weights split into their rows once per call, then per skip
connection either a multiply and an in-place add (the exact minimal block,
which rounds as the block does and must equal its output bit for bit) or one
fused multiply-add (`addcmul_`, which rounds once and so differs in the last
bits). They are the floor of what a block can cost.

Per layer size (the tiny MLP's first layer, a medium Linear layer, a conv
layer) and dendrite count, in inference (no_grad) and in training (forward and
backward), the wrapped layer, the block and the two minimal blocks take turns
round by round (1 torch thread, thread CPU time). Each block's output is first
checked against the minimal blocks'. The table gives microseconds per call,
median (q1-q3), and the ratios block / exact minimal, block / addcmul_
minimal and block / wrapped, each the median (q1-q3) of the ratios within a
round.

Run with ``make bench`` or ``PYTHONPATH=host python bench/bench_ond_layer.py``;
``--rounds 100`` for steadier figures (through make:
``make bench BENCH=ond_layer BENCH_ARGS="--rounds 100"``).
"""

import argparse
import time

import torch
from torch import nn

from ondrel import driver
from timing import in_turns, ratio, scaled
from ondrel import globals_ondrel as GON
from ondrel import utils_ondrel as UON
from sylvane import blockwise_syl as BON

DENDRITES = (0, 1, 2, 4, 8)
# A sample times enough calls to take at least this long, so that the
# clock's own cost stays out of the figures of small layers.
SAMPLE_SECONDS = 2e-3

SIZES = {
    "tiny": ("tiny MLP layer 2-6, batch 194", lambda: nn.Linear(2, 6), (194, 2)),
    "linear": ("Linear 512-512, batch 128", lambda: nn.Linear(512, 512), (128, 512)),
    "conv": ("Conv2d 32-32 3x3 on 16x16, batch 16",
             lambda: nn.Conv2d(32, 32, 3, padding=1), (16, 32, 16, 16)),
}


class MinimalBlock(nn.Module):
    """The block's output in the fewest torch calls: the same layers, skip
    weights and activation; `fused` adds each weighted output with one
    addcmul_, otherwise with a multiply, then add_."""

    def __init__(self, block, fused=True):
        super().__init__()
        self.fused = fused
        self.layers = nn.ModuleList(block.layer_array)
        self.skip_weights = block.skip_weights
        self.activation = block.internal_nonlinearity
        receiving, senders, size = block.skip_weights.shape
        broadcast = [size if v == -1 else 1 for v in block.view_tuple.tolist()]
        self.senders = senders
        self.row_shape = [receiving * senders, *broadcast]

    def forward(self, x):
        layers = self.layers
        if len(layers) == 1:
            return layers[0](x)
        rows = self.skip_weights.view(self.row_shape).unbind(0)
        last = len(layers) - 1
        outs = []
        for c, layer in enumerate(layers):
            out = layer(x)
            first_row = (c - 1) * self.senders
            for i, earlier in enumerate(outs):
                if self.fused:
                    out = out.addcmul_(rows[first_row + i], earlier)
                else:
                    out = out.add_(rows[first_row + i] * earlier)
            if c < last:
                out = self.activation(out)
            outs.append(out)
        return out


def wrapped_layer(make_layer, dendrites):
    """A one-layer network, wrapped, with `dendrites` installed and random
    skip weights (installing starts them at zero)."""
    torch.manual_seed(0)
    net = driver.wrap_network(nn.Sequential(make_layer()))
    for _ in range(dendrites):
        driver.switch_to_p(net)
        driver.switch_to_n(net)
    with torch.no_grad():
        for neuron in driver.neuron_modules(net):
            for w in [*neuron.dendrites_to_top, *neuron.dendrite_module.dendrites_to_dendrites]:
                w.normal_(0.0, 0.5)
    return net


def call(module, x, training, gradient):
    if training:
        module(x).backward(gradient)
    else:
        module(x)


def take_turns(forms, x, training, rounds):
    """Seconds per call of each form, one sample per round, the forms taking
    turns that start one further each round."""
    gradient = torch.randn_like(forms[-1][1](x)) if training else None
    context = torch.enable_grad() if training else torch.no_grad()
    with context:
        for _, module in forms:  # warm-up, and the slowest form sets the sample size
            call(module, x, training, gradient)
        start = time.thread_time()
        call(forms[-1][1], x, training, gradient)
        calls = max(1, round(SAMPLE_SECONDS / max(time.thread_time() - start, 1e-7)))

        def sample(module):
            module.zero_grad(set_to_none=True)
            start = time.thread_time()
            for _ in range(calls):
                call(module, x, training, gradient)
            return (time.thread_time() - start) / calls

        return in_turns(forms, rounds, sample)


def us(values):
    return scaled(values, 1e6, 9, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", choices=list(SIZES), default=list(SIZES))
    parser.add_argument("--rounds", type=int, default=30, help="timed rounds per row")
    args = parser.parse_args()

    torch.set_num_threads(1)
    GON.reset_defaults()
    print(f"ONDLayer block against minimal blocks; torch {torch.__version__}, 1 thread, "
          "thread CPU time")
    print("us per call: median (q1-q3); ratios: median (q1-q3) of the ratios within a round")
    header = ("layer", "dendrites", "mode", "wrapped", "block", "exact minimal",
              "addcmul_ minimal", "block / exact", "block / addcmul_", "block / wrapped")
    widths = (max(len(title) for title, _, _ in SIZES.values()), 9, 9, 28, 28, 28, 28, 18, 18,
              18)
    print("  ".join(f"{h:<{w}}" if i < 3 else f"{h:>{w}}"
                    for i, (h, w) in enumerate(zip(header, widths))), flush=True)
    for size in args.sizes:
        title, make_layer, input_shape = SIZES[size]
        x = torch.randn(input_shape)
        for dendrites in DENDRITES:
            wrapped = wrapped_layer(make_layer, dendrites)
            # The modules themselves, without the Sequential around them.
            block = BON.blockwise_network(UON.deep_copy_ond(wrapped))[0]
            wrapped = wrapped[0]
            exact, minimal = MinimalBlock(block, fused=False), MinimalBlock(block)
            with torch.no_grad():
                if not torch.equal(exact(x), block(x)):
                    raise SystemExit(f"{title}, {dendrites} dendrites: the block's output "
                                     "differs from the exact minimal block's")
                torch.testing.assert_close(minimal(x), block(x))
            GON.ond_tracker.member_vars["mode"] = "n"
            for training in (False, True):
                forms = [("wrapped", wrapped), ("block", block), ("exact", exact),
                         ("minimal", minimal)]
                times = take_turns(forms, x, training, args.rounds)
                row = (title, dendrites, "training" if training else "no_grad",
                       us(times["wrapped"]), us(times["block"]), us(times["exact"]),
                       us(times["minimal"]), ratio(times["block"], times["exact"]),
                       ratio(times["block"], times["minimal"]),
                       ratio(times["block"], times["wrapped"]))
                print("  ".join(f"{str(v):<{w}}" if i < 3 else f"{str(v):>{w}}"
                                for i, (v, w) in enumerate(zip(row, widths))), flush=True)


if __name__ == "__main__":
    main()
