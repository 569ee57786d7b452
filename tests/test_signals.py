"""A loop of the core whose count comes from a setting or an argument ends on
a signal as a Python loop would: Ctrl-C raises KeyboardInterrupt, and an
exception raised by a signal handler ends the call.

Before any loop stopped for signals these calls spun for ever, so each runs in
a subprocess with a timeout.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

from helpers import python_env, run_python

PROGRAM = r"""
import signal, sys
import torch
from ondrel import globals_ondrel as GON
from sylvane import modules_syl as S
sys.path.insert(0, sys.argv[1])
from builders import DendriteModule, p_mode

HUGE = 2 ** 40


class Alarm(Exception):
    pass


def endless_n_mode_pass():
    # In n mode every candidate index is passed over without running any
    # Python code.
    GON.oc.set_global_candidates(2 ** 62)
    dm = DendriteModule(candidates=1)
    GON.ond_tracker.member_vars["mode"] = "n"
    S.forward_candidates(dm, [1], [], torch.randn(5, 3))


def endless_dendrite_inputs():
    # Weights and outputs that every index reads, through broadcasting views.
    dm = DendriteModule(candidates=1, neurons=4, num_dendrites=0)
    dm.num_dendrites = HUGE
    dm.dendrites_to_candidates = [torch.zeros(1, 4).expand(HUGE, 4)]
    outs = torch.zeros(1, 5, 4).expand(HUGE, 5, 4)
    S.add_dendrite_inputs(dm, 0, torch.zeros(5, 4), outs, [1], torch.device("cpu"))


def by_alarm():
    def ring(signum, frame):
        raise Alarm()

    signal.signal(signal.SIGALRM, ring)
    signal.setitimer(signal.ITIMER_REAL, 0.5)


def by_ctrl_c():
    # The test sends SIGINT, as a terminal would, once the call is under way.
    print("started", flush=True)


calls = {"n-mode-pass": endless_n_mode_pass, "dendrite-inputs": endless_dendrite_inputs}
stops = {"alarm": by_alarm, "ctrl-c": by_ctrl_c}
call, stop = calls[sys.argv[2]], stops[sys.argv[3]]
stop()
try:
    call()
except (Alarm, KeyboardInterrupt) as error:
    print("ended by", type(error).__name__)
"""


TESTS = os.path.dirname(os.path.abspath(__file__))
CALLS = ["n-mode-pass", "dendrite-inputs"]
# Far more than a call needs to see the signal; the calls never end by themselves.
TIMEOUT = 60


@pytest.mark.parametrize("call", CALLS)
def test_an_exception_of_a_signal_handler_ends_a_loop_counted_by_its_input(call):
    result = run_python(PROGRAM, argv=(TESTS, call, "alarm"), timeout=TIMEOUT)
    assert result.stdout == "ended by Alarm\n"


@pytest.mark.parametrize("call", CALLS)
def test_ctrl_c_ends_a_loop_counted_by_its_input(call):
    with subprocess.Popen(
        [sys.executable, "-c", PROGRAM, TESTS, call, "ctrl-c"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=python_env(),
    ) as child:
        try:
            assert child.stdout.readline() == "started\n"
            time.sleep(0.5)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=TIMEOUT)
        finally:
            child.kill()
    assert out == "ended by KeyboardInterrupt\n", err
