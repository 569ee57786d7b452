"""pytest plugin of `make test-asan`: proves that the run tested the sanitized build.

The sanitized modules sit in a package directory of their own that comes first
on PYTHONPATH; a normally built package installed in the environment would
load just as well and pass unnoticed. At the end of the session every compiled
module of the package that the tests imported must come from that directory,
and the address sanitizer's runtime must be loaded in this process.
"""

import os
import sys

import pytest

COMPILED = ("globals_syl", "modules_syl", "blockwise_syl", "utils_syl")


def loaded_modules():
    """(name, file) of every compiled module of the package imported so far."""
    return [
        (name, sys.modules[f"sylvane.{name}"].__file__)
        for name in COMPILED
        if f"sylvane.{name}" in sys.modules
    ]


def misplaced(site, modules):
    """The entries of `modules` whose file lies outside `site`."""
    site = os.path.realpath(site) + os.sep
    return [(name, path) for name, path in modules if not os.path.realpath(path).startswith(site)]


def runtime_loaded():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session):
    site = os.environ.get("SYLVANE_SANITIZED_SITE")
    if not site:
        raise pytest.UsageError("SYLVANE_SANITIZED_SITE names no package directory")
    modules = loaded_modules()
    problems = []
    if len(modules) != len(COMPILED):
        problems.append(f"only {[name for name, _ in modules]} were imported")
    problems += [f"{name} came from {path}" for name, path in misplaced(site, modules)]
    if not runtime_loaded():
        problems.append("the address sanitizer's runtime is not loaded")
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if problems:
        for problem in problems:
            reporter.write_line(f"test-asan: {problem}", red=True)
        session.exitstatus = pytest.ExitCode.INTERNAL_ERROR
    else:
        reporter.write_line(f"test-asan: all {len(COMPILED)} modules came from {site}")
