"""Per-batch cost of dendrite learning, measured side by side in one run.

Times one training batch (zero_grad, forward, backward, candidate update,
optimiser step) of the same MLP in three states: plain torch, wrapped in n
mode, and wrapped in p mode with candidates training. Prints milliseconds per
batch and the ratios to plain torch. Run with `make bench`.
"""

import argparse
import copy
import time

import torch
from torch import nn

from ondrel import driver
from ondrel import globals_ondrel as GON


def make_net(width):
    return nn.Sequential(nn.Linear(64, width), nn.Tanh(), nn.Linear(width, width), nn.Tanh(),
                         nn.Linear(width, 10))


def time_batches(net, step, batches, x, y):
    loss_fn = nn.CrossEntropyLoss()
    for _ in range(5):  # warm-up: allocator, autograd graph caches
        step(net, loss_fn, x, y)
    start = time.perf_counter()
    for _ in range(batches):
        step(net, loss_fn, x, y)
    return (time.perf_counter() - start) / batches * 1e3


def plain_step(optimizer):
    def step(net, loss_fn, x, y):
        optimizer.zero_grad(set_to_none=True)
        loss_fn(net(x), y).backward()
        optimizer.step()

    return step


def wrapped_step(optimizer):
    def step(net, loss_fn, x, y):
        driver.zero_grad(net, optimizer)
        loss_fn(net(x), y).backward()
        driver.after_backward(net)
        optimizer.step()

    return step


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=200)
    parser.add_argument("--batch-size", type=int, default=128)
    parser.add_argument("--width", type=int, default=128)
    parser.add_argument("--candidates", type=int, default=1)
    args = parser.parse_args()

    torch.manual_seed(0)
    torch.set_num_threads(1)  # steadier timings; the ratios are what matter
    x = torch.randn(args.batch_size, 64)
    y = torch.randint(0, 10, (args.batch_size,))
    GON.oc.set_global_candidates(args.candidates)

    plain = make_net(args.width)
    wrapped = driver.wrap_network(copy.deepcopy(plain))

    plain_ms = time_batches(plain, plain_step(torch.optim.SGD(plain.parameters(), lr=0.01)),
                            args.batches, x, y)
    n_ms = time_batches(
        wrapped,
        wrapped_step(torch.optim.SGD(driver.trainable_parameters(wrapped), lr=0.01)),
        args.batches, x, y)
    driver.switch_to_p(wrapped)
    p_ms = time_batches(
        wrapped,
        wrapped_step(torch.optim.SGD(driver.trainable_parameters(wrapped), lr=0.01)),
        args.batches, x, y)

    print(f"MLP 64-{args.width}-{args.width}-10, batch {args.batch_size}, "
          f"{args.candidates} candidate(s), {args.batches} batches, 1 thread")
    print(f"{'state':<22}{'ms/batch':>10}{'vs plain':>10}")
    for label, ms in (("plain torch", plain_ms), ("wrapped, n mode", n_ms),
                      ("wrapped, p mode", p_ms)):
        print(f"{label:<22}{ms:>10.3f}{ms / plain_ms:>10.2f}")


if __name__ == "__main__":
    main()
