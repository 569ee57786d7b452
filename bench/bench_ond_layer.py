"""Forward time of converted blocks against the wrapped network they came from.

A wrapped layer runs its dendrites through the host's neuron and dendrite
modules; the converted ONDLayer block computes the same in one forward pass.
Prints, per layer kind and dendrite count, the time per forward call of each
and their ratio, measured side by side in one run.

Run with ``make bench`` or ``PYTHONPATH=host python bench/bench_ond_layer.py``.
"""

import time

import torch
from torch import nn

from ondrel import driver
from ondrel import utils_ondrel as UON
from sylvane import blockwise_syl as BON


def network(kind):
    if kind == "linear":
        return nn.Sequential(nn.Linear(64, 128), nn.Tanh(), nn.Linear(128, 10)), (256, 64)
    net = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.Tanh(),
                        nn.Conv2d(16, 16, 3, padding=1), nn.Flatten())
    return net, (32, 3, 16, 16)


def with_dendrites(kind, dendrites):
    """A wrapped network with `dendrites` installed on every wrapped layer."""
    torch.manual_seed(0)
    net, shape = network(kind)
    driver.wrap_network(net)
    for _ in range(dendrites):
        driver.switch_to_p(net)
        driver.switch_to_n(net)
    with torch.no_grad():
        for neuron in driver.neuron_modules(net):
            for w in [*neuron.dendrites_to_top, *neuron.dendrite_module.dendrites_to_dendrites]:
                w.normal_()
    return net, torch.randn(shape)


def seconds_per_call(net, x, repeat):
    with torch.no_grad():
        for _ in range(3):
            net(x)
        start = time.perf_counter()
        for _ in range(repeat):
            net(x)
    return (time.perf_counter() - start) / repeat


def main(repeat=200):
    torch.set_num_threads(1)
    print(f"{'layers':>7} {'dendrites':>9} {'wrapped us':>11} {'blocks us':>10} {'ratio':>6}")
    for kind in ("linear", "conv"):
        for dendrites in (0, 1, 3):
            wrapped, x = with_dendrites(kind, dendrites)
            blocks = BON.blockwise_network(UON.deep_copy_ond(wrapped))
            with torch.no_grad():
                torch.testing.assert_close(blocks(x), wrapped(x))
            t_wrapped = seconds_per_call(wrapped, x, repeat)
            t_blocks = seconds_per_call(blocks, x, repeat)
            print(f"{kind:>7} {dendrites:>9} {t_wrapped * 1e6:>11.1f} {t_blocks * 1e6:>10.1f} "
                  f"{t_blocks / t_wrapped:>6.2f}")


if __name__ == "__main__":
    main()
