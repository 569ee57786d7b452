"""Objects that fail in their own way get the interpreter's own errors back,
and calling code that runs under builtins of its own does not change what
the plug-in sees."""

import types

import pytest
import torch

from builders import DendriteModule, p_mode
from sylvane import modules_syl as S
from sylvane import utils_syl as U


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
    assert raised.type is error_type and str(raised.value) == message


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


@pytest.fixture
def exec_scope(host_defaults, monkeypatch, tmp_path):
    """Names for code run under builtins of its own, which hold nothing but
    a `print` that records its calls."""
    p_mode(candidates=1)
    host_defaults.oc.set_extra_verbose(True)
    monkeypatch.setenv("RANK", "1")
    monkeypatch.setattr(S, "_variant_tensor_values", [])
    printed = []
    scope = {
        "__builtins__": {"print": lambda *args, **kwargs: printed.append(args)},
        "S": S,
        "U": U,
        "dm": DendriteModule(candidates=1),
        "x": torch.randn(5, 3),
        "error": torch.randn(5, 4),
        "folder": str(tmp_path),
    }
    return scope, printed


@pytest.mark.parametrize(
    "code, output",
    [
        ("S.grad_killer(x)", ""),  # staticmethod, type
        ("S.set_main_parameters(dm)", ""),  # dir
        ("S.forward_candidates(dm, [1], [], x)", "dm.values0 appending dendrite_outs\n"),  # range
        (
            "S.filter_backward_sy(error, dm.dendrite_values)",  # print
            "dm.values0 appending parent d and setting device\ndm.values0 completing backward\n",
        ),
        ("S.register_dendrite_variant_values(['extra'])", ""),  # __import__
        ("U.sy_save_net(dm, folder, 'net')", ""),  # int
        ("U.add_future_warning(); U.remove_future_warning()", ""),  # Warning
    ],
    ids=["staticmethod", "dir", "range", "print", "import", "int", "Warning"],
)
def test_calls_from_code_with_builtins_of_its_own(exec_scope, capsys, code, output):
    scope, printed = exec_scope
    exec(code, scope)
    assert printed == []
    assert capsys.readouterr().out == output


class LyingQueue(list):
    """A queue whose len() is far beyond anything a string can hold."""

    def __init__(self, length):
        super().__init__([torch.zeros(1)])
        self.length = length

    def __len__(self):
        return self.length

    def clear(self):
        pass


@pytest.mark.parametrize("length", [2**62, 2**40 + 5], ids=["2**62", "2**40+5"])
def test_queue_lengths_that_lie_end_in_the_interpreters_own_error(length):
    tracker = types.SimpleNamespace(
        device=0,
        layer_name="t",
        current_parent_d=[LyingQueue(length)],
        dendrite_outs=[LyingQueue(length)],
    )
    with pytest.raises(MemoryError) as error:
        S.apply_sy_zero(types.SimpleNamespace(dendrite_values=[tracker]))
    # The C++ library's words ("std::bad_alloc", "basic_string::_M_create")
    # would mean the length reached a C++ string.
    assert "std::" not in str(error.value) and "basic_string" not in str(error.value)
