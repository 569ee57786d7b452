import collections

import pytest
import torch

from builders import count_setting_reads
from sylvane import modules_syl as S


def tensor(device="cpu"):
    return torch.arange(3.0, device=device).requires_grad_(device == "cpu")


def is_detached_copy(copy, original):
    return (
        copy is not original
        and not copy.requires_grad
        and copy.grad_fn is None
        and copy.device == original.device
        and (original.device.type == "meta" or copy.data_ptr() != original.data_ptr())
        and (original.device.type == "meta" or torch.equal(copy, original.detach()))
    )


@pytest.mark.parametrize("killing", [True, False])
def test_killer_recursive_walks_tuples_lists_and_dicts(killing):
    a, b, c = tensor(), tensor(), tensor()
    inner_list, inner_dict = [b, 5], {"k": c}
    value = (a, inner_list, inner_dict)

    out, device = S.killer_recursive(value, killing)

    assert device == torch.device("cpu")
    assert type(out) is tuple and out is not value
    assert out[1] is inner_list and out[2] is inner_dict
    assert inner_list[1] == 5
    if killing:
        assert is_detached_copy(out[0], a)
        assert is_detached_copy(inner_list[0], b)
        assert is_detached_copy(inner_dict["k"], c)
    else:
        assert out[0] is a and inner_list[0] is b and inner_dict["k"] is c
    # The caller's tuple is rebuilt, never changed.
    assert value[0] is a


@pytest.mark.parametrize("empty", [[], (), {}], ids=["list", "tuple", "dict"])
def test_killer_recursive_empty_containers(empty):
    out, device = S.killer_recursive(empty, True)
    assert out is empty and device is None


Pair = collections.namedtuple("Pair", "x y")


class TensorList(list):
    pass


@pytest.mark.parametrize(
    "value",
    [None, 5, "text", {1, 2}, Pair(tensor(), tensor()), TensorList([tensor()]), torch.nn.Linear(1, 1)],
    ids=["none", "number", "string", "set", "namedtuple", "list-subclass", "module"],
)
def test_killer_recursive_leaves_other_values_alone(value):
    out, device = S.killer_recursive(value, True)
    assert out is value and device is None
    if isinstance(value, (Pair, TensorList)):
        assert all(t.requires_grad for t in value)


def test_parameter_counts_as_tensor():
    p = torch.nn.Parameter(torch.ones(2))
    out, device = S.killer_recursive([p], True)
    assert type(out[0]) is torch.Tensor and is_detached_copy(out[0], p)
    assert device == p.device


@pytest.mark.parametrize(
    "items, expected",
    [
        (["meta", "cpu"], "cpu"),
        (["cpu", "meta"], "meta"),
        (["meta", None], "meta"),
        ([None, {"k": ("cpu", ["meta"])}, None], "meta"),
    ],
)
def test_device_is_that_of_the_last_tensor_met(items, expected):
    def build(item):
        if isinstance(item, str):
            return tensor(item)
        if isinstance(item, dict):
            return {k: build(v) for k, v in item.items()}
        if isinstance(item, (list, tuple)):
            return type(item)(build(v) for v in item)
        return item

    _, device = S.killer_recursive(build(items), True)
    assert device.type == expected


@pytest.mark.parametrize("kind", ["deep", "self-list", "self-dict"])
def test_killer_recursive_raises_recursion_error(kind):
    if kind == "deep":
        value = 1
        for _ in range(5000):
            value = [value]
    elif kind == "self-list":
        value = [tensor()]
        value.append(value)
    else:
        value = {"a": (tensor(),)}
        value["b"] = [value]
    with pytest.raises(RecursionError):
        S.killer_recursive(value, True)


def test_walk_goes_through_the_rebound_module_names(monkeypatch):
    calls = []
    original_killer = S.grad_killer
    original_walk = S.killer_recursive

    def counting_killer(inp):
        calls.append("grad_killer")
        return original_killer(inp)

    def counting_walk(in_vals, killing):
        calls.append("killer_recursive")
        return original_walk(in_vals, killing)

    monkeypatch.setattr(S, "grad_killer", counting_killer)
    monkeypatch.setattr(S, "killer_recursive", counting_walk)
    S.preprocess_sy([tensor()])
    # preprocess_sy -> args tuple -> list -> tensor; then the empty kwargs.
    assert calls == ["killer_recursive"] * 3 + ["grad_killer", "killer_recursive"]


def test_grad_killer_passes_forward_and_kills_backward():
    x = torch.tensor([1.0, -2.0, 3.0], requires_grad=True)
    out = S.grad_killer(x)
    torch.testing.assert_close(out, x.detach())
    (out * torch.tensor([1.0, float("inf"), float("nan")])).sum().backward()
    assert x.grad[0].item() == 0.0
    assert torch.isnan(x.grad[1:]).all()


def killer_class(out):
    return type(out.grad_fn)._forward_cls


def test_grad_killer_makes_its_class_anew_on_the_base_found_at_each_call(monkeypatch):
    x = torch.ones(2, requires_grad=True)
    first = killer_class(S.grad_killer(x))
    assert (first.__name__, first.__qualname__, first.__module__) == (
        "Killer",
        "grad_killer.<locals>.Killer",
        "sylvane.modules_syl",
    )
    assert first.__bases__ == (torch.autograd.Function,)
    # Every call makes its own class: none outlives the call that made it.
    assert killer_class(S.grad_killer(x)) is not first

    class Base(torch.autograd.Function):
        pass

    monkeypatch.setattr(torch.autograd, "Function", Base)
    rebased = S.grad_killer(x)
    assert killer_class(rebased).__bases__ == (Base,)
    rebased.sum().backward()
    assert x.grad.eq(0).all()
    monkeypatch.undo()
    assert killer_class(S.grad_killer(x)).__bases__ == (torch.autograd.Function,)


def test_walk_applies_a_rebound_autograd_base(monkeypatch):
    applied = []

    class Base(torch.autograd.Function):
        @classmethod
        def apply(cls, *args):
            applied.append(cls.__name__)
            return super().apply(*args)

    x = torch.ones(3, requires_grad=True)
    (out,), _ = S.killer_recursive((x,), True)
    monkeypatch.setattr(torch.autograd, "Function", Base)
    (rebased,), _ = S.killer_recursive((x,), True)
    assert applied == ["Killer"]
    for copy in (out, rebased):
        assert copy.grad_fn is None and not copy.requires_grad and torch.equal(copy, x.detach())
        assert copy.untyped_storage().data_ptr() != x.untyped_storage().data_ptr()


def test_preprocess_sy_without_arguments():
    assert S.preprocess_sy() == ((), {})


@pytest.mark.parametrize("graph_mode", [True, False])
def test_preprocess_sy_follows_dendrite_graph_mode(host_defaults, graph_mode):
    host_defaults.oc.set_dendrite_graph_mode(graph_mode)
    t, k = tensor(), tensor()
    nested = [k]
    args2, kwargs2 = S.preprocess_sy(t, extra=nested)
    assert type(args2) is tuple and len(args2) == 1
    assert kwargs2["extra"] is nested
    if graph_mode:
        assert is_detached_copy(args2[0], t) and is_detached_copy(nested[0], k)
    else:
        assert args2[0] is t and nested[0] is k


def test_preprocess_sy_reads_the_setting_for_each_walk(host_defaults, monkeypatch):
    reads = count_setting_reads(host_defaults.oc, monkeypatch)
    S.preprocess_sy(tensor(), k=tensor())
    assert reads == {"dendrite_graph_mode": 2}
