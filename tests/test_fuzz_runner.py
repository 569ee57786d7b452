"""The crash fuzzer's runner tells a crash from an exception.

The runner (fuzz/fuzz_calls.py) is driven with a plan of plain calls whose
second call does one thing; the rest of its batch must still run.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PLAN = textwrap.dedent(
    """
    import os, signal, time

    ACTIONS = {
        "returns": lambda: None,
        "raises": lambda: 1 / 0,
        "SystemExit": lambda: exit(1),
        "SIGSEGV": lambda: os.kill(os.getpid(), signal.SIGSEGV),
        "SIGABRT": lambda: os.abort(),
        "os._exit": lambda: os._exit(3),
        "SystemError": lambda: (_ for _ in ()).throw(SystemError("error return without exception set")),
        "chained SystemError": lambda: _chained(),
        "slow": lambda: time.sleep(30),
        "stuck": lambda: (signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM]), time.sleep(30)),
    }

    def _chained():
        try:
            raise SystemError("bad call")
        except SystemError:
            raise ValueError("while handling it")

    class Plan:
        def setup(self, only):
            pass

        def start_child(self):
            pass

        def reset(self):
            pass

        def make_call(self, seed, index):
            action = ACTIONS[os.environ["PROBE"]] if index == 1 else ACTIONS["returns"]
            return action, "probe", f"probe({index})"

    PLAN = Plan()
    """
)


def run_fuzzer(tmp_path, probe, calls=3):
    (tmp_path / "probe_plan.py").write_text(PLAN)
    # The runner is plain Python: no sanitizer runtime, which would turn a
    # signal into a report of its own.
    env = {"PATH": os.environ["PATH"], "PYTHONPATH": str(tmp_path), "PROBE": probe}
    return subprocess.run(
        [sys.executable, os.path.join(ROOT, "fuzz", "fuzz_calls.py"), "--plan", "probe_plan:PLAN",
         "--seed", "7", "--calls", str(calls), "--jobs", "1", "--batch", str(calls),
         "--soft-timeout", "0.5", "--hard-timeout", "10"],
        capture_output=True, text=True, env=env, timeout=120,
    )


@pytest.mark.parametrize(
    "probe, failure",
    [
        ("returns", None),
        ("raises", None),
        ("SystemExit", None),
        ("slow", None),
        ("SIGSEGV", "FAIL seed 7 call 1: died by SIGSEGV"),
        ("SIGABRT", "FAIL seed 7 call 1: died by SIGABRT"),
        ("os._exit", "FAIL seed 7 call 1: exited with status 3"),
        ("SystemError", "FAIL seed 7 call 1: SystemError: error return without exception set"),
        ("chained SystemError", "FAIL seed 7 call 1: SystemError behind ValueError: bad call"),
    ],
)
def test_what_fails_the_run(tmp_path, probe, failure):
    result = run_fuzzer(tmp_path, probe)
    assert (result.returncode == 1) == (failure is not None), result.stdout + result.stderr
    if failure is None:
        assert "FAIL" not in result.stdout
        return
    assert failure in result.stdout
    assert "call: probe(1)" in result.stdout
    assert "--replay 7:1" in result.stdout
    assert "alone in a fresh child: fails too" in result.stdout
    # The calls after the culprit ran in a new child.
    assert "2 returned" in result.stdout


def test_a_call_that_cannot_be_interrupted_is_killed_and_reported_as_hung(tmp_path):
    result = run_fuzzer(tmp_path, "stuck")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 hung" in result.stdout
    assert "HANG seed 7 call 1: no progress: killed" in result.stdout
    assert "2 returned" in result.stdout



WALKS = """
import copy, json, sys, threading
sys.path[:0] = [{fuzz!r}]
from torch import nn
import targets

def chain(depth):
    module = nn.Identity()
    for _ in range(depth):
        module = nn.Sequential(module)
    return module

def nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value

WALKS = {{
    "modules": lambda net, lists: list(net.modules()),
    "parameters": lambda net, lists: list(net.parameters()),
    "zero_grad": lambda net, lists: net.zero_grad(),
    "deepcopy": lambda net, lists: copy.deepcopy(net),
    "repr": lambda net, lists: repr(lists[0]),
    "compare": lambda net, lists: lists[0] == lists[1],
}}

def walk_in_thread(size, depth, limit):
    net, lists = chain(depth), (nested(depth), nested(depth))
    outcome = {{}}

    def body():
        for name, walk in WALKS.items():
            try:
                walk(net, lists)
                outcome[name] = "done"
            except RecursionError:
                outcome[name] = "RecursionError"

    sys.setrecursionlimit(limit)
    threading.stack_size(size)
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    sys.setrecursionlimit(1000)
    return outcome

found = {{}}
for size in targets.THREAD_STACK_SIZES:
    # The deepest structure a call may carry into this stack, walked twice
    # as deep with no recursion limit to stop the walks: only the stack can.
    held = max(d for d in range(1001) if size in targets.thread_stack_sizes(d, 1000))
    found[size] = {{"held": held, "twice as deep": walk_in_thread(size, 2 * held, 10**6)}}
    # The deepest chain the fuzzer draws, under the limit it runs threads with.
    if size in targets.thread_stack_sizes(DEEPEST, 1000):
        found[size]["deepest"] = walk_in_thread(size, DEEPEST, 1000)
print(json.dumps(found))
"""


def test_calls_in_threads_carry_no_deeper_structure_than_torch_survives_in_their_stack():
    """Torch's own walks of a module chain, and the interpreter's of nested
    lists, end only at the recursion limit or at the end of the stack: a
    call drawn into a thread carries no structure deeper than its stack holds
    for them, with room to spare."""
    program = WALKS.format(fuzz=os.path.join(ROOT, "fuzz")).replace("DEEPEST", "12001")
    env = {**os.environ, "PYTHONPATH": os.path.join(ROOT, "host")}
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                            env=env, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    found = json.loads(result.stdout.splitlines()[-1])
    for size, seen in found.items():
        assert set(seen["twice as deep"].values()) == {"done"}, (size, seen)
        assert set(seen.get("deepest", {}).values()) <= {"done", "RecursionError"}, (size, seen)
    # The smallest stack still takes shallow calls; some stack takes the
    # deepest chain (a 3,000-deep one crashed torch in 256 KiB).
    smallest = found[str(min(map(int, found)))]
    assert 10 <= smallest["held"] < 3000
    assert any("deepest" in seen for seen in found.values()), found
