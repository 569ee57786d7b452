"""Recursive walks end in RecursionError before the C stack runs out, in any
thread and whatever the recursion limit, and go as deep as the stack holds.

Each level of the gradient cut and of the conversion passes through C++
frames, so a walk that overflowed would take the interpreter down: the cases
run in subprocesses. The requires-grad report keeps its levels off the C
stack: it is bounded by the recursion limit alone, as a walk written in Python
is, and needs no more stack than torch's own walk through the parameters.
"""

import pytest

from helpers import run_python

KiB = 1 << 10
MiB = 1 << 20


def exceeded(where):
    return f"RecursionError: maximum recursion depth exceeded {where}"


CUT = exceeded("while cutting gradients in killer_recursive")
CONVERT = exceeded("while converting a network to blocks")
# The walk passed the recursion limit: the interpreter's RecursionError, its
# text naming the call of the deepest level that passed it first.
PAST_LIMIT = "RecursionError: maximum recursion depth exceeded"

# (id, walk, nesting depth, thread stack size or None for the main thread,
#  recursion limit or None for the default, printed outcome)
CASES = [
    # The stack cannot hold the walk.
    ("lists-main-thread-raised-limit", "cut", 100_000, None, 200_000, CUT),
    ("lists-1MiB-thread-raised-limit", "cut", 1_400, MiB, 10_000, CUT),
    ("lists-256KiB-thread", "cut", 480, 256 * KiB, None, CUT),
    ("modules-main-thread-raised-limit", "convert", 12_000, None, 100_000, CONVERT),
    ("modules-256KiB-thread", "convert", 480, 256 * KiB, None, CONVERT),
    # The walk passes the recursion limit.
    ("report-main-thread-past-limit", "report", 1_200, None, None, PAST_LIMIT),
    ("report-256KiB-thread-past-raised-limit", "report", 6_000, 256 * KiB, 5_000, PAST_LIMIT),
    # The stack holds the walk: it finishes, however far beyond the default limit.
    ("lists-main-thread", "cut", 100, None, None, "cpu detached"),
    ("lists-64MiB-thread-raised-limit", "cut", 2_500, 64 * MiB, 10_000, "cpu detached"),
    ("modules-64MiB-thread-raised-limit", "convert", 2_500, 64 * MiB, 10_000, "ONDLayer"),
    ("report-64MiB-thread-raised-limit", "report", 2_500, 64 * MiB, 10_000, "5001 lines"),
    ("report-main-thread-raised-limit", "report", 12_000, None, 100_000, "24001 lines"),
    ("report-256KiB-thread", "report", 480, 256 * KiB, None, "961 lines"),
]

PROGRAM = """
import contextlib, resource, sys, threading
import torch
from torch import nn
from ondrel import driver
from sylvane import blockwise_syl as B, modules_syl as S, utils_syl as U

# The main thread's stack is 2 MiB whatever the caller's limit, so what it
# cannot hold does not depend on the machine.
_, hard = resource.getrlimit(resource.RLIMIT_STACK)
main_stack = 2 << 20 if hard == resource.RLIM_INFINITY else min(2 << 20, hard)
resource.setrlimit(resource.RLIMIT_STACK, (main_stack, hard))


def cut(depth):
    leaf = torch.ones(2, requires_grad=True)
    value = leaf
    for _ in range(depth):
        value = [value]
    value, device = S.killer_recursive(value, True)
    while type(value) is list:
        value = value[0]
    return f"{device} {'detached' if value is not leaf and not value.requires_grad else value}"


def convert(depth):
    wrapped = driver.wrap_network(nn.Sequential(nn.Linear(2, 2)))
    net = wrapped
    for _ in range(depth):
        net = nn.Sequential(net)
    B.blockwise_network(net)
    return type(wrapped[0]).__name__


class LineCount:
    lines = 0

    def write(self, text):
        self.lines += text.count("\\n")

    def flush(self):
        pass


def report(depth):
    # A parameter at every level: the test for parameters that require a
    # gradient finds one next to each module instead of walking down again.
    net = nn.Linear(1, 1)
    for _ in range(depth):
        net = nn.Sequential(nn.Linear(1, 1), net)
    sink = LineCount()
    with contextlib.redirect_stdout(sink):
        U.debug_print_grad_modules(net, 0, "")
    return f"{sink.lines} lines"


def outcome(walk, depth):
    try:
        return globals()[walk](depth)
    except Exception as error:
        return f"{type(error).__name__}: {error}"


def run(case, walk, depth, stack, limit):
    default = sys.getrecursionlimit()
    sys.setrecursionlimit(limit or default)
    if stack is None:
        result = outcome(walk, depth)
    else:
        results = []
        threading.stack_size(stack)
        thread = threading.Thread(target=lambda: results.append(outcome(walk, depth)))
        thread.start()
        thread.join()
        threading.stack_size(0)
        result = results[0]
    sys.setrecursionlimit(default)
    print(f"{case}\\t{result}", flush=True)


for case in CASES:
    run(*case)
"""


@pytest.fixture(scope="module")
def outcomes():
    """Every case's printed outcome, from as few interpreters as it takes: the
    case during which one dies gets its exit status, and the cases after it
    run in a new one."""
    found = {}
    # A new thread may be given the stack of an earlier one that has ended,
    # when it is big enough: smaller stacks go first, so each thread has the
    # size asked for.
    pending = sorted((case[:5] for case in CASES), key=lambda case: case[3] or 0)
    while pending:
        result = run_python(f"CASES = {pending!r}\n{PROGRAM}", check=False)
        for line in result.stdout.splitlines():
            case, _, text = line.partition("\t")
            found[case] = text
        pending = [case for case in pending if case[0] not in found]
        if pending:
            last = (result.stderr.strip().splitlines() or [""])[-1]
            found[pending.pop(0)[0]] = f"died with exit status {result.returncode}: {last}"
    return found


@pytest.mark.parametrize(
    "case, expected", [pytest.param(case[0], case[5], id=case[0]) for case in CASES]
)
def test_walk_ends_in_recursion_error_or_finishes(outcomes, case, expected):
    if expected is PAST_LIMIT:
        assert outcomes[case].startswith(PAST_LIMIT)
    else:
        assert outcomes[case] == expected


NESTED_REPORT = """
import contextlib, io, sys, threading
from torch import nn
from sylvane import utils_syl as U

net = nn.Linear(1, 1)
for _ in range(depth):
    net = nn.Sequential(net)
results = []


def walk():
    # torch's own recursive walk through the network, in this thread
    results.append(len(list(net.parameters())))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        U.debug_print_grad_modules(net, 0, "")
    results.append(out.getvalue())


sys.setrecursionlimit(limit)
threading.stack_size(stack)
thread = threading.Thread(target=walk)
thread.start()
thread.join()
print(results[0])
print(results[1], end="")
"""


# Deeper shapes prove no more: every line's parameters() goes down to the
# bottom, so the report's time grows with the cube of the depth.
@pytest.mark.parametrize(
    "depth, stack, limit", [(1_000, 512 * KiB, 5_000)], ids=["1000-deep-512KiB-thread"]
)
def test_report_needs_no_more_stack_than_torch_walking_the_parameters(depth, stack, limit):
    """Every line's test goes through torch's `parameters()`, which recurses
    through all the levels below the module: the walk above it takes none of
    the stack that torch needs there."""
    code = f"depth, stack, limit = {depth}, {stack}, {limit}\n{NESTED_REPORT}"
    result = run_python(code, check=False)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert lines[0] == "2"
    assert lines[1:] == [f"{'.0' * level}: has req grads: 1" for level in range(depth + 1)]
