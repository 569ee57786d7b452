"""What the host keeps from one batch to the next does not take the colour of
the batch that first made it: the neuron-error average of later plain
batches is the same, to the last bit, as a fresh process computes it."""

import contextlib
import json
import textwrap

import pytest
import torch
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode

from helpers import run_python

# Run here and in the fresh process alike.
SCENE = textwrap.dedent(
    """
    import torch
    from torch import nn
    from ondrel.modules_ondrel import ONDNeuronModule

    def make_neuron(dtype):
        torch.manual_seed(0)
        return ONDNeuronModule(nn.Conv1d(2, 4, 3).to(dtype), "layer")

    def batches(dtype, count=4):
        g = torch.Generator().manual_seed(1)
        return [(torch.randn(6, 2, 5, generator=g, dtype=dtype),
                 torch.randn(6, 4, 3, generator=g, dtype=dtype)) for _ in range(count)]

    def loss(neuron, x, target):
        return ((neuron(x) - target) ** 3).sum()

    def average(neuron):
        return neuron.dendrite_module.dendrite_values[0].normal_pass_average_d

    def later_plain_batches(neuron, dtype):
        for x, target in batches(dtype)[1:]:
            loss(neuron, x, target).backward()
        return [v.hex() for v in average(neuron).double().tolist()]
    """
)
exec(SCENE)

DTYPES = {"float": torch.float32, "double": torch.float64}


@pytest.fixture(scope="module")
def fresh_process():
    """The averages that later plain batches leave in a fresh process, by dtype."""
    result = run_python(
        SCENE
        + textwrap.dedent(
            """
            import json
            print(json.dumps({name: later_plain_batches(make_neuron(dtype), dtype)
                              for name, dtype in [("float", torch.float32),
                                                  ("double", torch.float64)]}))
            """
        )
    )
    return json.loads(result.stdout.splitlines()[-1])


class _AlteringFunctions(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        return out + 1 if torch.is_tensor(out) and out.is_floating_point() and out.dim() == 0 else out


class _AlteringDispatch(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        return out + 1 if torch.is_tensor(out) and out.is_floating_point() and out.dim() == 0 else out


@contextlib.contextmanager
def _default_device_meta():
    torch.set_default_device("meta")
    try:
        yield
    finally:
        torch.set_default_device(None)


CONTEXTS = {
    "device-meta": lambda: torch.device("meta"),
    "default-device-meta": _default_device_meta,
    "altering-function-mode": _AlteringFunctions,
    "altering-dispatch-mode": _AlteringDispatch,
    "inference-mode": torch.inference_mode,
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("context", CONTEXTS)
def test_error_average_after_a_first_batch_in_another_context(fresh_process, context, dtype):
    neuron = make_neuron(DTYPES[dtype])  # noqa: F821 (from SCENE)
    x, target = batches(DTYPES[dtype])[0]  # noqa: F821
    first = loss(neuron, x, target)  # noqa: F821
    # The backward pass is where the host's hook works out the average.
    with CONTEXTS[context]():
        first.backward()
    neuron.zero_grad()
    with torch.no_grad():
        average(neuron).zero_()  # noqa: F821

    later = later_plain_batches(neuron, DTYPES[dtype])  # noqa: F821
    assert later == fresh_process[dtype]


class _AlteringIntegers(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        return out + 1 if torch.is_tensor(out) and not out.is_floating_point() else out


def shape_caches(neuron):
    tracker = neuron.dendrite_module.dendrite_values[0]
    return [tracker.math_tuple_cache.tolist(), tracker.view_tuple_cache.tolist(),
            tracker.full_mult_cache.tolist()]


@pytest.mark.parametrize("context", ["altering-integers", "inference-mode"])
def test_shape_caches_filled_in_another_context_are_what_a_plain_batch_fills(
    host_defaults, context
):
    # With fixed input sizes the first batch's reduction shapes are kept for
    # every later one.
    host_defaults.oc.set_fixed_input_sizes(True)
    plain, other = make_neuron(torch.float32), make_neuron(torch.float32)  # noqa: F821
    x, target = batches(torch.float32)[0]  # noqa: F821
    loss(plain, x, target).backward()  # noqa: F821
    first = loss(other, x, target)  # noqa: F821
    with {"altering-integers": _AlteringIntegers, "inference-mode": torch.inference_mode}[context]():
        first.backward()
    assert shape_caches(other) == shape_caches(plain)
