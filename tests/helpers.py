"""Running code in a fresh interpreter, where a crash fails one test
instead of taking pytest down."""

import os
import subprocess
import sys
import textwrap


def python_env():
    """The environment of a fresh interpreter with the tests' import path."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    host = os.path.join(os.path.dirname(here), "host")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (host, env.get("PYTHONPATH")) if p)
    return env


def run_python(code, *, args=(), argv=(), check=True, timeout=None):
    """Runs `code` in a fresh interpreter with the tests' import path:
    `args` are the interpreter's options, `argv` the program's arguments."""
    result = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code), *map(str, argv)],
        capture_output=True,
        text=True,
        env=python_env(),
        timeout=timeout,
    )
    if check and result.returncode != 0:
        raise AssertionError(f"subprocess failed:\n{result.stdout}\n{result.stderr}")
    return result
