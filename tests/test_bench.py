"""The benchmarks: `make bench` hands each one the arguments it is given, and
each runs through to its table at its smallest settings (their figures are
theirs to judge, not the tests')."""

import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def environment():
    """This process's environment with host/ on the import path, and without
    the settings of a make that runs the tests."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "host"), env.get("PYTHONPATH"))
                                        if p)
    return env


@pytest.mark.parametrize(
    "variables, runs",
    [
        ([], ["bench/bench_ond_layer.py", "bench/bench_p_step.py"]),
        (["BENCH=p_step", "BENCH_ARGS=--networks tiny --no-scaling"],
         ["bench/bench_p_step.py --networks tiny --no-scaling"]),
        (["BENCH=ond_layer p_step", "BENCH_ARGS=--help"],
         ["bench/bench_ond_layer.py --help", "bench/bench_p_step.py --help"]),
    ],
    ids=["all", "one-with-arguments", "both-with-arguments"],
)
def test_make_bench_runs_the_named_benchmarks_with_their_arguments(variables, runs, tmp_path):
    # An interpreter that only writes down how it was called; `-o install`
    # keeps make from building and installing first.
    log = tmp_path / "calls"
    interpreter = tmp_path / "python"
    interpreter.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\n')
    interpreter.chmod(interpreter.stat().st_mode | stat.S_IXUSR)
    subprocess.run(["make", "--no-print-directory", "-o", "install", "bench",
                    f"PY={interpreter}", *variables],
                   cwd=ROOT, env=environment(), check=True, capture_output=True, timeout=60)
    assert log.read_text().splitlines() == runs


@pytest.mark.parametrize(
    "script, arguments, first_column, rows",
    [
        # Five dendrite counts, each without and with gradients.
        ("bench_ond_layer.py", ["--sizes", "tiny", "--rounds", "2"], "layer", 10),
        # One row per candidate count.
        ("bench_p_step.py", ["--networks", "tiny", "--rounds-scale", "0", "--check-batches", "3",
                             "--no-scaling"], "network", 2),
    ],
)
def test_benchmark_prints_its_table(script, arguments, first_column, rows):
    result = subprocess.run([sys.executable, str(ROOT / "bench" / script), *arguments],
                            cwd=ROOT, env=environment(), capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    header, *table = result.stdout.splitlines()[-rows - 1:]
    assert header.split()[0] == first_column
    # Every row holds its timings, median (q1-q3).
    assert len(table) == rows and all(" (" in line for line in table)
