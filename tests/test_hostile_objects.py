"""Objects that fail in their own way get the interpreter's own errors back."""

import types

import pytest

from sylvane import modules_syl as S


class IterRaises:
    def __iter__(self):
        raise TypeError("raised by __iter__")


class IterNone:
    __iter__ = None


class IterReturnsInt:
    def __iter__(self):
        return 5


class GetitemRaises:
    def __getitem__(self, index):
        raise TypeError("raised by __getitem__")


NOT_PAIRS = {
    "__iter__ raises": IterRaises(),
    "__iter__ is None": IterNone(),
    "__iter__ returns no iterator": IterReturnsInt(),
    "__getitem__ raises": GetitemRaises(),
    "not iterable": 5,
    "not iterable, long class name": type("N" * 300, (), {})(),
    "three items": (1, 2, 3),
}


def unpack_error(value):
    """What `a, b = value` raises in the interpreter itself."""
    try:
        a, b = value
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError(f"{value!r} unpacks into two")


def unpack_through_set_parameters(value, monkeypatch):
    module = types.SimpleNamespace(named_parameters=lambda: [value])
    S.set_parameters(module, "neuron")


def unpack_through_killer_recursive(value, monkeypatch):
    walk = S.killer_recursive
    monkeypatch.setattr(S, "killer_recursive", lambda in_vals, killing: value)
    walk([1], True)


def unpack_through_preprocess_sy(value, monkeypatch):
    monkeypatch.setattr(S, "killer_recursive", lambda in_vals, killing: value)
    S.preprocess_sy(1)


@pytest.mark.parametrize(
    "unpack_through",
    [unpack_through_set_parameters, unpack_through_killer_recursive, unpack_through_preprocess_sy],
    ids=["set_parameters", "killer_recursive", "preprocess_sy"],
)
@pytest.mark.parametrize("value", NOT_PAIRS.values(), ids=NOT_PAIRS.keys())
def test_unpacking_raises_what_the_interpreter_raises(value, unpack_through, monkeypatch):
    error_type, message = unpack_error(value)
    with pytest.raises(error_type) as raised:
        unpack_through(value, monkeypatch)
    assert str(raised.value) == message


class ShownAs(str):
    def __str__(self):
        return "shown"


def grad_killer(inp):
    """A Python function of the plug-in's function's name and parameters."""


@pytest.mark.parametrize(
    "name",
    ["bogus", "\udc80", "\u00e9t\u00e9", ShownAs("x")],
    ids=["ascii", "lone surrogate", "non-ascii", "str subclass"],
)
def test_unexpected_keyword_is_named_as_the_interpreter_names_it(name):
    with pytest.raises(TypeError) as expected:
        grad_killer(1, **{name: 1})
    with pytest.raises(TypeError) as raised:
        S.grad_killer(1, **{name: 1})
    assert str(raised.value) == str(expected.value)
