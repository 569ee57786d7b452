"""Nothing the plug-in keeps from one call to the next takes the colour of the
call that made it.

Each case runs in a fresh interpreter: its first calls of the core run
inside one context (a device context, a default device or dtype, a torch
function mode that alters results, inference mode, no-grad mode), whatever
they give, and then the same plain calls as a process that never saw that
context. Both must print the same results to the last bit.
"""

import pytest

from helpers import run_python

PROGRAM = r"""
import contextlib
import sys
import torch
from torch.overrides import TorchFunctionMode
from ondrel import globals_ondrel as GON
from sylvane import modules_syl as S
sys.path.insert(0, sys.argv[1])
from builders import tracker

GON.reset_defaults()


def pair(dtype, seed):
    g = torch.Generator().manual_seed(seed)
    out = torch.randn(8, 3, generator=g).to(dtype)
    err = torch.randn(8, 3, generator=g).to(dtype)
    return out, err


def statistics(dtype, inside):
    # Two initial batches, then the moving averages, as a p phase runs them.
    GON.oc.set_initial_correlation_batches(2)
    values = tracker(dtype=dtype)
    for seed in range(4):
        out, err = pair(dtype, seed)
        with inside():
            cov = S.get_current_covariance(out, err, [0], [1, -1], values)
            S.update_running_averages(err, out, None, values, [0], 8, cov)
    return [values.prev_dendrite_candidate_average, values.prev_dendrite_candidate_correlation,
            values.prev_dendrite_candidate_pearson, values.normal_pass_average_d,
            values.current_batch_pearson, cov]


def cut(inside):
    x = torch.linspace(-1, 1, 4, requires_grad=True)
    weights = torch.tensor([1.0, 2.0, float("nan"), 3.0])
    with inside():
        killed = S.grad_killer(x)
        walked, device = S.killer_recursive([x, {"k": (x, 1)}], True)
    (killed * weights).sum().backward()
    return [killed.detach(), x.grad, walked[0], walked[1]["k"][0]], str(device)


# The calls, on inputs made outside `inside`, run inside it.
def calls(inside=contextlib.nullcontext):
    results = []
    for dtype in (torch.float32, torch.float64, torch.float16):
        results += statistics(dtype, inside)
    tensors, device = cut(inside)
    return results + tensors, device


def show(results, device):
    for t in results:
        print(t.dtype, t.device, tuple(t.shape), t.detach().cpu().numpy().tobytes().hex())
    print(device)


class Halving(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        if isinstance(out, torch.Tensor) and out.is_floating_point():
            return out / 2
        return out


@contextlib.contextmanager
def default_device():
    torch.set_default_device("meta")
    try:
        yield
    finally:
        torch.set_default_device(None)


@contextlib.contextmanager
def default_dtype():
    torch.set_default_dtype(torch.float64)
    try:
        yield
    finally:
        torch.set_default_dtype(torch.float32)


CONTEXTS = {
    "device-context": lambda: torch.device("meta"),
    "default-device": default_device,
    "default-dtype": default_dtype,
    "altering-mode": Halving,
    "inference-mode": torch.inference_mode,
    "no-grad": torch.no_grad,
}

context = sys.argv[2]
if context != "fresh":
    try:
        calls(CONTEXTS[context])
    except Exception as error:
        # What the calls give inside the context is not the question here.
        print("first use:", type(error).__name__, file=sys.stderr)
show(*calls())
"""

CONTEXTS = ["device-context", "default-device", "default-dtype", "altering-mode",
            "inference-mode", "no-grad"]


def results_after(context):
    import os

    tests = os.path.dirname(os.path.abspath(__file__))
    return run_python(PROGRAM, argv=(tests, context)).stdout


@pytest.fixture(scope="module")
def fresh():
    return results_after("fresh")


@pytest.mark.parametrize("context", CONTEXTS)
def test_plain_calls_after_a_first_use_in_a_context_equal_a_fresh_process(fresh, context):
    assert results_after(context) == fresh
