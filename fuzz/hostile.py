"""The pool of hostile values the fuzzer draws arguments from.

Every draw returns `(value, description)`; the description names what was
drawn, so a failing call can be told and replayed without printing the value
itself (a repr of a hostile or very deep value may itself fail or overflow).

The objects here raise, lie or change under the reader: the plug-in must meet
each of them with a Python exception, never a crash. They raise `Boom`, an
ordinary Exception, and never SystemError: a SystemError is what the fuzzer
looks for.
"""

import math
import random
import sys

import torch


class Boom(Exception):
    """What hostile objects raise."""


def boom(*_args, **_kwargs):
    raise Boom("hostile")


# -- scalars and plain objects ------------------------------------------------

SCALARS = [
    (None, "None"),
    (0, "0"),
    (1, "1"),
    (-1, "-1"),
    (3, "3"),
    (2**63, "2**63"),
    (-(2**70), "-2**70"),
    (True, "True"),
    (False, "False"),
    (0.5, "0.5"),
    (math.nan, "nan"),
    (math.inf, "inf"),
    (1j, "1j"),
    ("", "''"),
    ("p", "'p'"),
    ("n", "'n'"),
    ("cpu", "'cpu'"),
    ("\udc80", "lone surrogate"),
    ("nul\x00name", "str with NUL"),
    (b"bytes", "b'bytes'"),
    (Ellipsis, "Ellipsis"),
    (slice(None), "slice(None)"),
    (NotImplemented, "NotImplemented"),
    (object, "class object"),
    (boom, "raising function"),
    (print, "builtin print"),
    (torch, "module torch"),
    (torch.device("cpu"), "device('cpu')"),
    (torch.device("meta"), "device('meta')"),
    (torch.float16, "torch.float16"),
]


# -- objects whose protocols raise or lie -------------------------------------


def _lazy_value(rng):
    """A fresh shallow pool value, drawn at read time."""
    return Draw(random.Random(rng.random())).shallow()[0]


# One behaviour per protocol method: (description, method factory taking the
# object's own random generator).
PROTOCOLS = {
    "__len__": [
        ("raises", lambda rng: boom),
        ("-1", lambda rng: lambda self: -1),
        ("2**63", lambda rng: lambda self: 2**63),
        # No length between 2**40 and the largest size_t: a container of that
        # many items cannot be made, the plain build meets it with
        # MemoryError, but the sanitizer's operator new reports instead of
        # throwing std::bad_alloc, so it would fail the run for nothing.
        ("10**6", lambda rng: lambda self: 10**6),
        ("'3'", lambda rng: lambda self: "3"),
    ],
    "__iter__": [
        ("raises", lambda rng: boom),
        ("non-iterator", lambda rng: lambda self: 5),
        ("fresh items", lambda rng: lambda self: iter([_lazy_value(rng) for _ in range(3)])),
        ("raises midway", lambda rng: lambda self: _raising_iterator()),
        ("yields itself", lambda rng: lambda self: iter([self, self])),
    ],
    "__index__": [
        ("raises", lambda rng: boom),
        ("2**70", lambda rng: lambda self: 2**70),
        ("-1", lambda rng: lambda self: -1),
        ("'1'", lambda rng: lambda self: "1"),
    ],
    "__int__": [("raises", lambda rng: boom), ("'1'", lambda rng: lambda self: "1")],
    "__float__": [
        ("raises", lambda rng: boom),
        ("'1.0'", lambda rng: lambda self: "1.0"),
        ("nan", lambda rng: lambda self: math.nan),
    ],
    "__bool__": [("raises", lambda rng: boom), ("2", lambda rng: lambda self: 2)],
    "__eq__": [
        ("raises", lambda rng: boom),
        ("tensor", lambda rng: lambda self, other: torch.ones(3, dtype=torch.bool)),
        ("always true", lambda rng: lambda self, other: True),
        ("NotImplemented", lambda rng: lambda self, other: NotImplemented),
        ("raising truth", lambda rng: lambda self, other: RaisingBool()),
    ],
    "__ne__": [("raises", lambda rng: boom), ("always true", lambda rng: lambda s, o: True)],
    "__lt__": [("raises", lambda rng: boom), ("raising truth", lambda rng: lambda s, o: RaisingBool())],
    "__gt__": [("raises", lambda rng: boom), ("raising truth", lambda rng: lambda s, o: RaisingBool())],
    "__hash__": [("raises", lambda rng: boom), ("'x'", lambda rng: lambda self: "x")],
    "__getitem__": [
        ("raises", lambda rng: boom),
        ("fresh values", lambda rng: lambda self, key: _lazy_value(rng)),
        ("itself", lambda rng: lambda self, key: self),
        ("IndexError", lambda rng: lambda self, key: _raise(IndexError(key))),
    ],
    "__setitem__": [("raises", lambda rng: boom)],
    "__delitem__": [("raises", lambda rng: boom)],
    "__contains__": [("raises", lambda rng: boom), ("raising truth", lambda rng: lambda s, k: RaisingBool())],
    "__getattr__": [
        ("raises", lambda rng: boom),
        ("fresh values", lambda rng: lambda self, name: _lazy_value(rng)),
        ("AttributeError", lambda rng: lambda self, name: _raise(AttributeError(name))),
    ],
    "__call__": [
        ("raises", lambda rng: boom),
        ("fresh values", lambda rng: lambda self, *a, **k: _lazy_value(rng)),
    ],
    "__str__": [("raises", lambda rng: boom), ("non-str", lambda rng: lambda self: 5)],
    "__repr__": [("raises", lambda rng: boom), ("non-str", lambda rng: lambda self: 5)],
    "__add__": [("raises", lambda rng: boom), ("fresh values", lambda rng: lambda s, o: _lazy_value(rng))],
    "__mul__": [("raises", lambda rng: boom), ("fresh values", lambda rng: lambda s, o: _lazy_value(rng))],
    "__fspath__": [("raises", lambda rng: boom), ("non-str", lambda rng: lambda self: 5)],
    "__dir__": [
        ("raises", lambda rng: boom),
        ("non-str names", lambda rng: lambda self: [5, None, "\udc80"]),
        ("fresh values", lambda rng: lambda self: [_lazy_value(rng) for _ in range(3)]),
    ],
}


def _raise(error):
    raise error


def _raising_iterator():
    yield 1
    raise Boom("midway")


class RaisingBool:
    def __bool__(self):
        raise Boom("truth")


def liar(rng, count):
    """An object of a new class overriding `count` protocol methods."""
    names = rng.sample(sorted(PROTOCOLS), count)
    namespace, parts = {}, []
    own_rng = random.Random(rng.random())
    for name in names:
        label, factory = rng.choice(PROTOCOLS[name])
        namespace[name] = factory(own_rng)
        parts.append(f"{name} {label}")
    cls = type("Liar", (), namespace)
    return cls(), "Liar(" + ", ".join(parts) + ")"


# -- containers ------------------------------------------------------------------


class ListSub(list):
    """A list subclass: exact-type fast paths do not apply to it."""


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


# Sequences whose length lies or that shrink under the reader are plain
# classes, not list or tuple subclasses: torch's own argument parser reads
# the items of a list or tuple subclass up to the length it reports and
# crashes when that length is wrong (`torch.zeros(4).view(L([torch]))` with
# `class L(list): __len__ = lambda s: 3` ends in SIGSEGV inside torch), and
# crashes inside torch are not the plug-in's.


class LyingLength:
    """A sequence whose length is 2 more than iteration and indexing see."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items) + 2

    def __getitem__(self, index):
        return self._items[index]

    def __iter__(self):
        return iter(self._items)


class Shrinking:
    """A sequence that loses its last item at every read of one item."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        item = self._items[index]
        if self._items:
            self._items.pop()
        return item


class FreshItems:
    """A sequence whose items are new objects at every read (copies of the
    stored ones), while the stored ones persist."""

    def __init__(self, items, copy):
        self._items = list(items)
        self._copy = copy

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        return self._copy(self._items[index])

    def __iter__(self):
        return (self._copy(item) for item in self._items)


class FreshList(list):
    """A list subclass whose items are new objects at every read."""

    def __init__(self, items, copy):
        super().__init__(items)
        self._copy = copy

    def __getitem__(self, index):
        return self._copy(super().__getitem__(index))


def fresh_copy(value):
    """A new object equal to `value`, sharing what it holds."""
    if isinstance(value, torch.Tensor):
        return value.detach().clone() if not value.requires_grad else value.view_as(value)
    if isinstance(value, list):
        return list(value)
    if isinstance(value, tuple):
        return tuple(value)
    if isinstance(value, dict):
        return dict(value)
    import copy

    try:
        return copy.copy(value)
    except Exception:
        return value


def nested(kind, depth, leaf):
    """`leaf` wrapped `depth` times in containers of `kind`."""
    value = leaf
    for _ in range(depth):
        if kind == "list":
            value = [value]
        elif kind == "tuple":
            value = (value,)
        elif kind == "dict":
            value = {"k": value}
        else:
            value = ListSub([value])
    return value


def self_containing(kind):
    if kind == "list":
        value = []
        value.append(value)
    else:
        value = {}
        value["self"] = value
    return value


# -- tensors -------------------------------------------------------------------

DTYPES = [
    torch.float32,
    torch.float16,
    torch.bfloat16,
    torch.float64,
    torch.int64,
    torch.int32,
    torch.uint8,
    torch.bool,
    torch.complex64,
]

SHAPES = [(), (0,), (1,), (4,), (0, 4), (2, 4), (5, 4), (2, 4, 3), (2, 4, 5, 5), (1, 1, 1, 1, 1)]


def tensor_like(rng, shape, dtype=torch.float32):
    """A tensor of `shape` and `dtype` with values from `rng`'s seed."""
    gen = torch.Generator().manual_seed(rng.randrange(2**31))
    values = torch.randn(shape, generator=gen, dtype=torch.float64) * 2
    if dtype == torch.bool:
        return values > 0
    if not (dtype.is_floating_point or dtype.is_complex):
        return values.to(torch.int64).clamp(-3, 3).abs().to(dtype)
    return values.to(dtype)


def transform_tensor(rng, tensor):
    """`tensor` changed in one hostile way."""
    how = rng.choice(
        ["dtype", "meta", "noncontiguous", "0-dim", "empty", "nan", "inf", "grad", "expanded",
         "sparse", "parameter", "reshaped"]
    )
    try:
        if how == "dtype":
            dtype = rng.choice(DTYPES)
            return tensor.detach().to(dtype), f"as {dtype}"
        if how == "meta":
            return tensor.detach().to("meta"), "on meta"
        if how == "noncontiguous":
            if tensor.dim() >= 2:
                return tensor.detach().transpose(0, -1).contiguous().transpose(0, -1), "non-contiguous"
            return tensor.detach().repeat(2)[::2], "strided"
        if how == "0-dim":
            return tensor.detach().reshape(-1)[:1].reshape(()) if tensor.numel() else torch.tensor(0.0), "0-dim"
        if how == "empty":
            return tensor.detach()[:0], "empty first dimension" if tensor.dim() else "empty"
        if how in ("nan", "inf"):
            out = tensor.detach().clone().to(torch.float32) if not tensor.is_floating_point() else tensor.detach().clone()
            out.fill_(math.nan if how == "nan" else math.inf)
            return out, f"filled with {how}"
        if how == "grad":
            base = tensor.detach().to(torch.float32) if not tensor.is_floating_point() else tensor.detach()
            return base.clone().requires_grad_(True) * 1, "with a graph"
        if how == "expanded":
            return tensor.detach().reshape(-1)[:1].expand(tensor.shape) if tensor.numel() else tensor, "expanded (stride 0)"
        if how == "sparse":
            return tensor.detach().to_sparse(), "sparse"
        if how == "parameter":
            base = tensor.detach().to(torch.float32) if not tensor.is_floating_point() else tensor.detach()
            return torch.nn.Parameter(base.clone()), "Parameter"
        shape = rng.choice(SHAPES)
        return tensor_like(rng, shape, tensor.dtype if tensor.dtype in DTYPES else torch.float32), f"reshaped to {shape}"
    except Exception as error:
        # Some changes do not apply to some tensors; the tensor stays.
        return tensor, f"unchanged ({type(error).__name__})"


class Draw:
    """Draws hostile values from one random generator."""

    def __init__(self, rng):
        self.rng = rng
        # The deepest nesting drawn so far (inf for a structure that holds
        # itself): a walk that follows it goes this many levels deep.
        self.deepest = 0

    def nesting(self, depth):
        """Records a structure `depth` levels deep among the values drawn."""
        self.deepest = max(self.deepest, depth)

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq):
        return self.rng.choice(seq)

    def scalar(self):
        return self.pick(SCALARS)

    def tensor(self):
        dtype = self.pick(DTYPES) if self.chance(0.4) else torch.float32
        shape = self.pick(SHAPES)
        value = tensor_like(self.rng, shape, dtype)
        desc = f"tensor({str(dtype).replace('torch.', '')}, {shape})"
        if self.chance(0.4):
            value, how = transform_tensor(self.rng, value)
            desc += " " + how
        return value, desc

    def liar(self):
        return liar(self.rng, self.rng.randint(1, 3))

    def container(self, shallow=False):
        size = self.pick([0, 1, 2, 3])
        items = [(self.shallow() if shallow or self.chance(0.7) else self.any()) for _ in range(size)]
        values = [v for v, _ in items]
        inner = ", ".join(d for _, d in items)
        kind = self.pick(["list", "tuple", "dict", "ListSub", "TupleSub", "DictSub", "LyingLength",
                          "Shrinking", "FreshItems", "FreshList"])
        if kind == "list":
            return values, f"[{inner}]"
        if kind == "tuple":
            return tuple(values), f"({inner},)"
        if kind == "dict":
            return {f"k{i}": v for i, v in enumerate(values)}, f"{{{inner}}}"
        if kind == "DictSub":
            return DictSub({i: v for i, v in enumerate(values)}), f"DictSub({inner})"
        if kind == "TupleSub":
            return TupleSub(values), f"TupleSub({inner})"
        if kind in ("FreshItems", "FreshList"):
            cls = FreshItems if kind == "FreshItems" else FreshList
            return cls(values, fresh_copy), f"{kind}({inner})"
        cls = {"ListSub": ListSub, "LyingLength": LyingLength, "Shrinking": Shrinking}[kind]
        return cls(values), f"{kind}({inner})"

    def deep(self):
        kind = self.pick(["list", "tuple", "dict", "ListSub", "self"])
        if kind == "self":
            inner = self.pick(["list", "dict"])
            self.nesting(math.inf)
            return self_containing(inner), f"self-containing {inner}"
        depth = self.pick([100, 1000, 3000, 20000, 100000])
        if sys.getrecursionlimit() > 1000:
            # Under a raised limit the interpreter's own recursion in C (the
            # repr or comparison of a deep list) overflows the stack first.
            depth = min(depth, 500)
        leaf, desc = self.tensor() if self.chance(0.5) else (1, "1")
        self.nesting(depth)
        return nested(kind, depth, leaf), f"{kind} nested {depth} deep around {desc}"

    def shallow(self):
        """A value that is cheap to make and holds no deep structure."""
        roll = self.rng.random()
        if roll < 0.35:
            return self.scalar()
        if roll < 0.6:
            return self.tensor()
        return self.liar()

    def any(self):
        roll = self.rng.random()
        if roll < 0.25:
            return self.scalar()
        if roll < 0.5:
            return self.tensor()
        if roll < 0.7:
            return self.liar()
        if roll < 0.92:
            return self.container()
        return self.deep()

    def change(self, value):
        """`value` changed in a way that keeps its rough shape, so that the
        reader gets past its first look at it."""
        if isinstance(value, torch.Tensor):
            changed, how = transform_tensor(self.rng, value)
            return changed, how
        if isinstance(value, (list, tuple, torch.nn.ModuleList, torch.nn.ParameterList)):
            items = list(value)
            how = self.pick(["FreshItems", "FreshList", "ListSub", "LyingLength", "Shrinking",
                             "tuple", "empty", "one item changed", "dict"])
            if how == "FreshItems":
                return FreshItems(items, fresh_copy), "items fresh per read"
            if how == "FreshList":
                return FreshList(items, fresh_copy), "list with items fresh per read"
            if how == "ListSub":
                return ListSub(items), "list subclass"
            if how == "LyingLength":
                return LyingLength(items), "length 2 too long"
            if how == "Shrinking":
                return Shrinking(items), "shrinks at every read"
            if how == "tuple":
                return tuple(items), "tuple"
            if how == "empty":
                return type(value)() if not isinstance(value, tuple) else (), "emptied"
            if how == "dict":
                return {i: v for i, v in enumerate(items)}, "dict by index"
            if items:
                k = self.rng.randrange(len(items))
                new, desc = self.shallow() if not isinstance(items[k], (list, torch.Tensor)) else self.change(items[k])
                items[k] = new
                return (type(value)(items) if isinstance(value, (list, tuple)) else items), f"item {k} {desc}"
            return value, "unchanged"
        if isinstance(value, bool):
            return self.pick([(not value, "negated"), liar(self.rng, 1)])
        if isinstance(value, int):
            return self.pick([(-1, "-1"), (0, "0"), (2**63, "2**63"), (value + 1, "+1"), (float(value), "as float"),
                              liar(self.rng, 1)])
        if isinstance(value, str):
            return self.pick([("\udc80", "lone surrogate"), (value + "x", "other name"), (5, "5"), liar(self.rng, 1)])
        return self.any()
