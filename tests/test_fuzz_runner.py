"""The crash fuzzer's runner tells a crash from an exception.

The runner (fuzz/fuzz_calls.py) is driven with a plan of plain calls whose
second call does one thing; the rest of its batch must still run.
"""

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
