"""Spellings the C++ does not use, because they let a pybind11 handle outlive
the object it points into.

An attribute or item accessor (`x.attr("a")`, `x[k]`) borrows the object it
was taken from, which is often a temporary of the same statement, and a
`py::handle` owns nothing. Kept past that statement, either reads freed
memory once the object held a new value (a property that builds a new list
at every read, a container that hands out a new item at every read). What
outlives its statement is therefore a `py::object`, and these spellings are
refused:

- `auto x = <accessor>;` (x would be the accessor itself);
- `py::handle x = <expression>;`, except for a call's own argument `c[i]`,
  which the call holds for its whole length;
- a lambda without a declared return type that returns an accessor;
- a range-for over an accessor.
"""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"

LITERAL_OR_COMMENT = re.compile(
    r"""//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'""",
    re.S,
)


def code_of(text):
    """The text with comments blanked and literals emptied, lines kept."""

    def blank(match):
        lines = "\n" * match.group(0).count("\n")
        return (" " if match.group(0).startswith("/") else '""') + lines

    return LITERAL_OR_COMMENT.sub(blank, text)


def ends_with_accessor(expression):
    """Whether the outermost step of `expression` is `[...]` or `.attr(...)`."""
    expression = expression.strip()
    if expression.endswith("]"):
        return True
    if not expression.endswith(")"):
        return False
    depth = 0
    for i in range(len(expression) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(expression[i], 0)
        if depth == 0:
            return re.search(r"\.attr\s*$", expression[:i]) is not None
    return False


def closing(code, start, open_char, close_char):
    """The index just past the bracket that closes the one at `start`."""
    depth = 0
    for i in range(start, len(code)):
        depth += {open_char: 1, close_char: -1}.get(code[i], 0)
        if depth == 0:
            return i + 1
    return len(code)


AUTO = re.compile(r"\bauto\b\s*(?:&&|&|\*)?\s*\w+\s*=\s*([^;]*);")
HANDLE = re.compile(r"\bpy::handle\s+\w+\s*=\s*([^;]*);")
LAMBDA = re.compile(r"\[[\w\s&=,*]*\]\s*(?:\([^()]*\))?\s*(?:mutable\s*)?(->[^{;]*)?\{")
RANGE_FOR = re.compile(r"\bfor\s*\(")


def findings(text):
    """(line, rule) for every refused spelling in the C++ `text`."""
    code = code_of(text)
    found = []

    def report(position, rule):
        found.append((code.count("\n", 0, position) + 1, rule))

    for match in AUTO.finditer(code):
        value = match.group(1).strip()
        if not value.startswith(("[", "new ")) and ends_with_accessor(value):
            report(match.start(), "auto variable holding an accessor")
    for match in HANDLE.finditer(code):
        if not re.fullmatch(r"c\[\d+\]", match.group(1).strip()):
            report(match.start(), "py::handle variable")
    for match in LAMBDA.finditer(code):
        before = code[: match.start()].rstrip()[-1:]
        if before and (before.isalnum() or before in "_)]"):
            continue  # a subscript, not a lambda
        if match.group(1):
            continue  # the declared return type decides
        body = code[match.end() - 1 : closing(code, match.end() - 1, "{", "}")]
        for returned in re.finditer(r"\breturn\s+([^;]*);", body):
            if ends_with_accessor(returned.group(1)):
                report(match.start(), "lambda returning an accessor")
    for match in RANGE_FOR.finditer(code):
        header = code[match.end() : closing(code, match.end() - 1, "(", ")") - 1]
        parts = re.split(r"(?<!:):(?!:)", header, maxsplit=1)
        if len(parts) == 2 and ends_with_accessor(parts[1]):
            report(match.start(), "range-for over an accessor")
    return found


@pytest.mark.parametrize(
    "snippet, refused",
    [
        ('auto x = a.attr("b")[k];', True),
        ('auto x = a.attr("b");', True),
        ("const auto& x = a[k];", True),
        ('py::handle x = a.attr("b")[py::int_(0)];', True),
        ("py::handle x = f();", True),
        ('auto q = [&]() { return v.attr("q")[v.attr("d")]; };', True),
        ('auto q = [&] {\n  if (a) return b;\n  return v.attr("q");\n};', True),
        ('for (py::handle x : a.attr("b")[k]) {}', True),
        ('py::object x = a.attr("b")[k];', False),
        ('auto x = a.attr("b")();', False),
        ("auto [a, b] = c.take<2>();", False),
        ("py::handle x = c[0];", False),
        ('auto q = [&]() -> py::object { return v.attr("q")[k]; };', False),
        ('auto q = [&]() { return v.attr("f")(); };', False),
        ('for (py::handle x : a.attr("b")()) {}', False),
        ("for (std::size_t i = 0; i < n; ++i) {}", False),
        ("auto* x = new std::string[n];", False),
        ('py::object autograd = torch.attr("autograd");', False),
        ("if (values[i]) {}", False),
        ('// auto x = a.attr("b");', False),
        ('print("auto x = a.attr(\\"b\\");");', False),
        ('const char* doc = R"(\n  auto x = a.attr("b");\n)";', False),
    ],
)
def test_rules_tell_the_spellings_apart(snippet, refused):
    assert bool(findings(snippet)) == refused


def test_the_sources_hold_no_handle_that_outlives_its_object():
    sources = sorted(SRC.rglob("*.cpp")) + sorted(SRC.rglob("*.hpp"))
    assert sources
    found = [
        f"{path.relative_to(SRC)}:{line}: {rule}"
        for path in sources
        for line, rule in findings(path.read_text())
    ]
    assert found == []
