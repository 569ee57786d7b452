"""Module entry: repeated loads, second interpreters, version warning."""

import importlib
import importlib.machinery
import importlib.util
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
