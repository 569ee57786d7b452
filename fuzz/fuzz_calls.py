"""Crash fuzzer of the plug-in's modules.

    python fuzz/fuzz_calls.py [--seed S] [--calls N] [--jobs J]
    python fuzz/fuzz_calls.py --replay S:I[-J]     # calls I..J of seed S again, output shown

Every public function of modules_syl, blockwise_syl and utils_syl, ONDLayer's
construction and forward pass and one host training step are called with
arguments drawn from a pool of hostile values (see targets.py, hostile.py).
Raising any exception is the plug-in's right; what fails the run is a child
process that dies (a signal, or an exit that no call asked for) and a
SystemError, the interpreter's word for a broken extension. A SystemExit
comes from the documented paths that end the run, and does not count.

A fork server keeps children fast: the parent imports torch and the modules
once, then forks one child per batch of calls. Before each call the child
writes what it is about to call into a progress file, so when a child dies,
the parent knows the culprit, reports it with the seed and the call's index,
and carries on with a new child after it. Each call is built from its own
random generator after every state an earlier call may have changed has been
reset, so `--replay` reproduces it alone.
"""

import argparse
import faulthandler
import importlib
import os
import random
import resource
import shutil
import signal
import sys
import tempfile
import time
import traceback
from collections import Counter, deque

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# A call that the interpreter can interrupt is stopped after this long (it
# is a slow call, not a crash); a child that shows no progress for the hard
# limit is killed and the call reported as hung.
SOFT_TIMEOUT = 5.0
HARD_TIMEOUT = 60.0
# Tracebacks of dying children are long; the end holds the culprit.
LOG_TAIL_LINES = 30
# Children above this much address space get a MemoryError rather than take
# the machine's memory (not under the address sanitizer, whose shadow memory
# is address space too).
MEMORY_LIMIT = 8 * 2**30


class CallTimeout(BaseException):
    """Raised in a call that runs past the soft limit."""


def _on_alarm(signum, frame):
    raise CallTimeout()


def system_error_in(error):
    """The SystemError in `error`'s chain of causes, if any."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, SystemError):
            return error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return None


# Exception texts in which C++ speaks rather than the interpreter: no crash,
# but an error in the wrong form, worth a look.
CPP_WORDS = ("Unable to cast", "basic_string", "pybind11", "bad_alloc")


def outcome_of(thunk, show=False):
    """What one call did, as (outcome, failure, note): the outcome is
    "returned", an exception's name or "timeout"; failure the text of a
    SystemError; note an exception text in C++'s words. `show` prints the
    exception's traceback."""
    try:
        signal.setitimer(signal.ITIMER_REAL, SOFT_TIMEOUT)
        try:
            thunk()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        return "returned", None, None
    except CallTimeout:
        return "timeout", None, None
    except BaseException as error:  # every exception is an outcome here
        if show:
            traceback.print_exc()
        name = type(error).__name__
        system_error = system_error_in(error)
        if system_error is error:
            return "SystemError", f"SystemError: {error}", None
        if system_error is not None:
            return "SystemError", f"SystemError behind {name}: {system_error}", None
        try:
            text = str(error)
        except Exception:
            text = ""
        note = f"{name}: {text}"[:200] if any(w in text for w in CPP_WORDS) else None
        return name, None, note


def line(*fields):
    text = "\t".join(str(f) for f in fields).replace("\n", "\\n")
    return (text + "\n").encode("utf-8", "backslashreplace")


def run_child(plan, seed, start, end, progress_path, log_path, quiet):
    """The body of one child: calls start..end-1, each announced before it runs."""
    progress = os.open(progress_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    log = open(log_path, "w")
    if quiet:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(log.fileno(), 2)
    if not _sanitized():
        # Under the address sanitizer its own report, with the C stack, is
        # the better account of a crash.
        faulthandler.enable(file=sys.stderr)
    signal.signal(signal.SIGALRM, _on_alarm)
    plan.start_child()
    for index in range(start, end):
        os.write(progress, line("B", index))
        try:
            signal.setitimer(signal.ITIMER_REAL, SOFT_TIMEOUT)
            try:
                plan.reset()
                thunk, target, desc = plan.make_call(seed, index)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except (Exception, CallTimeout) as error:
            # A fault or a slow draw of the fuzzer, not of the plug-in: told,
            # not counted.
            traceback.print_exc()
            os.write(progress, line("D", index, f"unbuilt ({type(error).__name__})"))
            continue
        os.write(progress, line("C", index, target, desc))
        if not quiet:
            print(f"fuzz: call {index}: {desc}", file=sys.stderr, flush=True)
        # Shows where a call hangs before the parent kills its child.
        faulthandler.dump_traceback_later(HARD_TIMEOUT * 0.9, exit=False)
        outcome, failure, note = outcome_of(thunk, show=not quiet)
        faulthandler.cancel_dump_traceback_later()
        del thunk
        if failure is not None:
            os.write(progress, line("F", index, failure))
        if note is not None:
            os.write(progress, line("N", index, note))
        os.write(progress, line("D", index, outcome))
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


class Batch:
    def __init__(self, start, end, workdir):
        self.start, self.end = start, end
        self.dir = tempfile.mkdtemp(prefix=f"b{start}-", dir=workdir)
        self.progress = os.path.join(self.dir, "progress")
        self.log = os.path.join(self.dir, "log")
        self.scratch = os.path.join(self.dir, "scratch")
        os.mkdir(self.scratch)
        self.pid = None
        self.seen = (0, time.monotonic())
        self.killed = False

    def events(self):
        if not os.path.exists(self.progress):
            return []
        with open(self.progress, encoding="utf-8", errors="backslashreplace") as f:
            return [raw.rstrip("\n").split("\t", 3) for raw in f if raw.endswith("\n")]

    def log_tail(self):
        """The end of the child's log, or the head of a sanitizer report in it."""
        try:
            with open(self.log, encoding="utf-8", errors="backslashreplace") as f:
                lines = f.readlines()
        except OSError:
            return []
        for k, text in enumerate(lines):
            if "ERROR: AddressSanitizer" in text:
                return lines[k : k + LOG_TAIL_LINES]
        return lines[-LOG_TAIL_LINES:]

    def stalled(self, now):
        size = os.path.getsize(self.progress) if os.path.exists(self.progress) else 0
        if size != self.seen[0]:
            self.seen = (size, now)
        return now - self.seen[1] > HARD_TIMEOUT


class Failure:
    def __init__(self, seed, index, target, desc, why, tail):
        self.seed, self.index, self.target, self.desc = seed, index, target, desc
        self.why, self.tail = why, tail
        self.alone = None

    def report(self, out, label="FAIL"):
        out(f"{label} seed {self.seed} call {self.index}: {self.why}")
        out(f"  call: {self.desc}")
        if _sanitized():
            out(f"  replay: make fuzz FUZZ_REPLAY={self.seed}:{self.index}")
        else:
            out(f"  replay: python fuzz/fuzz_calls.py --replay {self.seed}:{self.index}")
        if self.alone is not None:
            out(f"  alone in a fresh child: {'fails too' if self.alone else 'does not fail'}")
        for text in self.tail:
            out("  | " + text.rstrip("\n"))


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class Run:
    """Forks children over the calls of one seed and collects what they did."""

    def __init__(self, plan, seed, jobs, quiet=True):
        self.plan, self.seed, self.jobs, self.quiet = plan, seed, jobs, quiet
        self.workdir = tempfile.mkdtemp(prefix="sylvane-fuzz-")
        self.outcomes = Counter()
        self.by_target = Counter()
        self.failures = []
        self.hangs = []
        # Exception texts in C++'s words: {text: {target: first call}}.
        self.notes = {}

    def fork(self, batch):
        pid = os.fork()
        if pid == 0:
            try:
                os.chdir(batch.scratch)
                if not _sanitized() and MEMORY_LIMIT:
                    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
                run_child(self.plan, self.seed, batch.start, batch.end, batch.progress, batch.log,
                          self.quiet)
            finally:
                os._exit(70)
        batch.pid = pid

    def collect(self, batch, status):
        """Reads a finished child's progress; returns the calls still to run."""
        started = {}
        last_built = None
        for event in batch.events():
            kind, index = event[0], int(event[1])
            if kind == "B":
                last_built = index
            elif kind == "C":
                started[index] = (event[2], event[3] if len(event) > 3 else "")
            elif kind == "F":
                target, desc = started.get(index, ("?", "?"))
                self.failures.append(Failure(self.seed, index, target, desc, event[2], []))
            elif kind == "N":
                target = started.get(index, ("?",))[0]
                self.notes.setdefault(event[2], {}).setdefault(target, index)
            elif kind == "D":
                self.outcomes[event[2]] += 1
                if index in started:
                    target, _ = started.pop(index)
                    self.by_target[(target, event[2] == "returned")] += 1
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 and not started:
            return None
        culprit = min(started) if started else last_built
        target, desc = started.get(culprit, ("?", "(while building the call)"))
        if batch.killed:
            failure = Failure(self.seed, culprit, target, desc, "no progress: killed", batch.log_tail())
            self.hangs.append(failure)
            self.outcomes["hung"] += 1
        else:
            why = (f"died by {signal_name(os.WTERMSIG(status))}" if os.WIFSIGNALED(status)
                   else f"exited with status {os.WEXITSTATUS(status)}")
            tail = batch.log_tail()
            if tail and "ERROR: AddressSanitizer" in tail[0]:
                why += ", " + tail[0].split("ERROR: ", 1)[1].split(" on ", 1)[0].strip()
            self.failures.append(Failure(self.seed, culprit, target, desc, why, tail))
            self.outcomes["crashed"] += 1
        if culprit is None:
            return None
        return (culprit + 1, batch.end) if culprit + 1 < batch.end else None

    def run(self, start, end, batch_size):
        pending = deque((i, min(i + batch_size, end)) for i in range(start, end, batch_size))
        running = {}
        while pending or running:
            while pending and len(running) < self.jobs:
                batch = Batch(*pending.popleft(), self.workdir)
                self.fork(batch)
                running[batch.pid] = batch
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                time.sleep(0.02)
                now = time.monotonic()
                for batch in running.values():
                    if not batch.killed and batch.stalled(now):
                        batch.killed = True
                        os.kill(batch.pid, signal.SIGKILL)
                continue
            batch = running.pop(pid)
            rest = self.collect(batch, status)
            if rest is not None:
                pending.appendleft(rest)
            shutil.rmtree(batch.dir, ignore_errors=True)

    def close(self):
        shutil.rmtree(self.workdir, ignore_errors=True)


def _sanitized():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def crashes_alone(plan, failure):
    """Whether the failing call, replayed alone in a fresh child, fails too."""
    check = Run(plan, failure.seed, jobs=1)
    try:
        check.run(failure.index, failure.index + 1, 1)
        return bool(check.failures)
    finally:
        check.close()


def load_plan(spec):
    module_name, _, attr = spec.partition(":")
    return getattr(importlib.import_module(module_name), attr or "PLAN")


def parse_replay(text):
    seed, _, calls = text.partition(":")
    first, _, last = calls.partition("-")
    return int(seed), int(first), int(last or first) + 1


def summary(run, calls, seconds, out):
    raised = sum(n for k, n in run.outcomes.items() if k not in ("returned", "crashed", "hung"))
    out(f"fuzz: seed {run.seed}, {calls} calls in {seconds:.0f} s: "
        f"{run.outcomes['returned']} returned, {raised} raised "
        f"({run.outcomes['SystemExit']} SystemExit, {run.outcomes['timeout']} stopped after "
        f"{SOFT_TIMEOUT:.0f} s), {run.outcomes['hung']} hung, {len(run.failures)} failed")
    common = ", ".join(f"{k} {n}" for k, n in run.outcomes.most_common(8))
    out(f"fuzz: outcomes: {common}")
    targets = sorted({t for t, _ in run.by_target})
    reached = [t for t in targets if run.by_target[(t, True)]]
    out(f"fuzz: {len(reached)} of {len(targets)} targets returned normally at least once"
        f" (not: {', '.join(t for t in targets if t not in reached) or 'none'})")


def main(argv=None):
    global SOFT_TIMEOUT, HARD_TIMEOUT
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=None, help="default: a new one, printed")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--batch", type=int, default=100, help="calls per child")
    parser.add_argument("--replay", metavar="SEED:FIRST[-LAST]", help="run these calls again, output shown")
    parser.add_argument("--only", action="append", help="call only this target (repeatable)")
    # For the tests of the runner itself.
    parser.add_argument("--plan", default="targets:PLAN", help=argparse.SUPPRESS)
    parser.add_argument("--soft-timeout", type=float, default=SOFT_TIMEOUT, help=argparse.SUPPRESS)
    parser.add_argument("--hard-timeout", type=float, default=HARD_TIMEOUT, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    SOFT_TIMEOUT, HARD_TIMEOUT = args.soft_timeout, args.hard_timeout

    # String hashes feed no draw, but the order of sets may reach a call:
    # a fixed hash seed keeps a replay identical.
    if os.environ.get("PYTHONHASHSEED") != "0":
        os.environ["PYTHONHASHSEED"] = "0"
        os.execv(sys.executable, [sys.executable, os.path.abspath(__file__), *sys.argv[1:]])

    sys.path[:0] = [HERE, os.path.join(ROOT, "host")]
    plan = load_plan(args.plan)
    plan.setup(args.only)

    if args.replay:
        seed, first, last = parse_replay(args.replay)
        run = Run(plan, seed, jobs=1, quiet=False)
        try:
            run.run(first, last, last - first)
            for failure in run.failures:
                failure.report(print)
            print(f"replay: outcomes {dict(run.outcomes)}")
            return 1 if run.failures else 0
        finally:
            run.close()

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(10**6)
    print(f"fuzz: seed {seed}, {args.calls} calls, {args.jobs} jobs", flush=True)
    began = time.monotonic()
    run = Run(plan, seed, args.jobs)
    try:
        run.run(0, args.calls, args.batch)
    finally:
        run.close()
    summary(run, args.calls, time.monotonic() - began, print)
    # A call that the interpreter cannot interrupt is worth a look, but it is
    # no crash; nor is an error in C++'s words.
    for hang in run.hangs:
        hang.report(print, label="HANG")
    for text, targets in run.notes.items():
        first = min(targets.items(), key=lambda item: item[1])
        print(f"NOTE seed {seed} call {first[1]}: {first[0]} raised {text}")
        if len(targets) > 1:
            print(f"  (and {len(targets) - 1} more targets: {', '.join(sorted(targets)[:8])}"
                  f"{' ...' if len(targets) > 8 else ''})")
    # The first failure of each kind is replayed alone: whether it needs the
    # calls before it is the first question of whoever looks at it.
    kinds = {}
    for failure in run.failures:
        kinds.setdefault((failure.target, failure.why.split(":")[0]), []).append(failure)
    for group in kinds.values():
        first = group[0]
        if first.index is not None:
            first.alone = crashes_alone(plan, first)
        first.report(print)
        if len(group) > 1:
            print(f"  (and {len(group) - 1} more of this kind: calls "
                  f"{', '.join(str(f.index) for f in group[1:11])}{' ...' if len(group) > 11 else ''})")
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
