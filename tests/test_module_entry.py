"""Module entry: repeated loads, second interpreters, version warning, the
error of an import without the host package."""

import importlib
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys

import pytest

from helpers import run_python

MODULES = ["globals_syl", "modules_syl", "blockwise_syl", "utils_syl"]


@pytest.mark.parametrize("name", MODULES)
def test_second_import_is_the_same_module(name):
    first = importlib.import_module(f"sylvane.{name}")
    assert importlib.import_module(f"sylvane.{name}") is first


@pytest.mark.parametrize("name", MODULES)
def test_second_load_through_the_extension_loader_is_the_same_module(name):
    first = importlib.import_module(f"sylvane.{name}")
    loader = importlib.machinery.ExtensionFileLoader(f"sylvane.{name}", first.__file__)
    spec = importlib.util.spec_from_file_location(f"sylvane.{name}", first.__file__, loader=loader)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is first
    assert sys.modules[f"sylvane.{name}"] is first


@pytest.mark.parametrize("name", MODULES)
def test_a_second_interpreter_is_refused(name):
    pytest.importorskip("_xxsubinterpreters")
    # A fresh process: a subinterpreter leaves state behind (torch's autograd
    # engine among it) that later tests in this process would trip over.
    result = run_python(
        f"""
        import _xxsubinterpreters as interpreters
        import sylvane.{name}
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sylvane.{name}")
        except Exception as error:
            print(type(error).__name__, error)
        else:
            print("imported")
        finally:
            interpreters.destroy(interp)
        """
    )
    assert "ImportError" in result.stdout
    assert (
        "Interpreter change detected - this module can only be loaded "
        "into one interpreter per process." in result.stdout
    )


@pytest.mark.parametrize("name", MODULES)
def test_matching_build_imports_without_a_warning(name):
    run_python(f"import sylvane.{name}", args=("-W", "error::RuntimeWarning"))


HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")


def without_host(path):
    """An import path (PYTHONPATH) without the stand-in host's folder."""
    kept = [p for p in path.split(os.pathsep)
            if p and os.path.realpath(p) != os.path.realpath(HOST)]
    return os.pathsep.join(kept)


@pytest.mark.parametrize("name", ["modules_syl", "blockwise_syl", "utils_syl"])
def test_import_without_the_host_says_where_its_stand_in_is(name, tmp_path):
    # As the installed wheel is imported: host/ is on pytest's own path and on
    # the path run_python gives, so the child gets neither.
    env = dict(os.environ, PYTHONPATH=without_host(os.environ.get("PYTHONPATH", "")))
    code = f"""if True:
        import json
        try:
            import sylvane.{name}
        except BaseException as error:
            print(json.dumps([type(error).__name__, str(error), error.name,
                              getattr(error, "__notes__", None)]))
        """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=env, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    kind, message, missing, notes = json.loads(result.stdout)
    assert (kind, message, missing) == ("ModuleNotFoundError", "No module named 'ondrel'",
                                        "ondrel")
    assert notes == [host_note(name)]


def host_note(name):
    return (
        f"sylvane.{name} imports the host package ondrel at import time; ondrel is not part "
        "of the sylvane wheel. sylvane's source tree has a stand-in for it in the folder "
        "host/: put that folder on the import path, e.g. PYTHONPATH=host from the "
        "repository's root."
    )


@pytest.mark.parametrize(
    "name, missing, noted",
    [
        ("utils_syl", "ondrel.utils_ondrel", True),
        # The host is there; what it imports itself is missing.
        ("utils_syl", "safetensors", False),
        ("modules_syl", "numpy", False),
    ],
)
def test_only_a_missing_host_package_gets_the_note(name, missing, noted):
    result = run_python(
        f"""
        import importlib.abc
        import json
        import sys

        class Missing(importlib.abc.MetaPathFinder):
            def find_spec(self, fullname, path, target=None):
                if fullname == {missing!r}:
                    raise ModuleNotFoundError(f"No module named {{fullname!r}}", name=fullname)
                return None

        sys.meta_path.insert(0, Missing())
        try:
            import sylvane.{name}
        except ModuleNotFoundError as error:
            print(json.dumps([error.name, getattr(error, "__notes__", None)]))
        """
    )
    assert json.loads(result.stdout) == [missing, [host_note(name)] if noted else None]
