"""The type stubs of the compiled modules: the names each module defines, with
the parameters its functions accept, the types of values the host and the
modules really pass, and the stubs shipped in the package; the block's
signature; the package's docstring and version."""

import ast
import importlib
import importlib.metadata
import inspect
import re
import types
import typing
from pathlib import Path

import pytest
import torch
from torch import nn

import sylvane
from sylvane import blockwise_syl as BON
from sylvane import globals_syl as G

# The stubs as the wheel packs them (`wheel.packages`), wherever the modules
# under test were loaded from.
STUBS = Path(__file__).resolve().parents[1] / "src" / "sylvane"
MODULES = ["globals_syl", "modules_syl", "blockwise_syl", "utils_syl"]
# Names a module binds at import only under a setting; its stub holds them all.
CONDITIONAL = {"modules_syl": {"DENDRITE_SINGLE_VALUES"}}

P = inspect.Parameter


def stub(name):
    """The top-level names the stub of module `name` defines (its imports
    aside), each with its node."""
    tree = ast.parse((STUBS / f"{name}.pyi").read_text(), f"{name}.pyi")
    out = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            out[node.target.id] = node
        elif isinstance(node, ast.Assign):
            out.update((target.id, node) for target in node.targets)
    return out


def own_names(module):
    """The names the module defines itself: what it imported (modules, and
    functions and classes defined elsewhere) is not part of it."""

    def imported(value):
        if isinstance(value, types.ModuleType):
            return True
        return callable(value) and getattr(value, "__module__", None) != module.__name__

    return {
        name
        for name, value in vars(module).items()
        if not (name.startswith("__") and name.endswith("__")) and not imported(value)
    }


def stub_signature(node):
    """The parameters of a stub's `def`, written as `inspect` writes them."""
    a = node.args
    positional = [(x, P.POSITIONAL_ONLY) for x in a.posonlyargs]
    positional += [(x, P.POSITIONAL_OR_KEYWORD) for x in a.args]
    defaults = [P.empty] * (len(positional) - len(a.defaults))
    defaults += [ast.literal_eval(d) for d in a.defaults]
    params = [P(x.arg, kind, default=d) for (x, kind), d in zip(positional, defaults)]
    if a.vararg:
        params.append(P(a.vararg.arg, P.VAR_POSITIONAL))
    params += [
        P(x.arg, P.KEYWORD_ONLY, default=P.empty if d is None else ast.literal_eval(d))
        for x, d in zip(a.kwonlyargs, a.kw_defaults)
    ]
    if a.kwarg:
        params.append(P(a.kwarg.arg, P.VAR_KEYWORD))
    return str(inspect.Signature(params))


def signature(fn):
    return str(inspect.signature(fn))


def described(value, node):
    """What the stub says about `value` that does not fit it, or None."""
    if isinstance(node, ast.FunctionDef):
        if not isinstance(value, types.BuiltinFunctionType):
            return f"a function in the stub, {type(value).__name__} in the module"
        if stub_signature(node) != signature(value):
            return f"{stub_signature(node)} in the stub, {signature(value)} in the module"
        return None
    if isinstance(node, ast.ClassDef):
        if not isinstance(value, type):
            return f"a class in the stub, {type(value).__name__} in the module"
        methods = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
        own = {n for n, v in vars(value).items() if callable(v)}
        if set(methods) != own:
            return {"stub methods": sorted(methods), "class methods": sorted(own)}
        wrong = {n: described(getattr(value, n), m) for n, m in methods.items()}
        return {n: w for n, w in wrong.items() if w} or None
    if callable(value) and not isinstance(value, type):
        return "a value in the stub, a function in the module"
    return None


@pytest.mark.parametrize("name", MODULES)
def test_stub_defines_the_module_names(name):
    module = importlib.import_module(f"sylvane.{name}")
    assert set(stub(name)) == own_names(module) | CONDITIONAL.get(name, set())


@pytest.mark.parametrize("name", MODULES)
def test_stub_describes_each_name(name):
    # A stub is valid Python: running it evaluates every annotation, so a
    # misspelt type fails here.
    path = STUBS / f"{name}.pyi"
    exec(compile(path.read_text(), str(path), "exec"), {})
    module = importlib.import_module(f"sylvane.{name}")
    wrong = {n: described(getattr(module, n), node) for n, node in stub(name).items()
             if hasattr(module, n)}
    assert {n: w for n, w in wrong.items() if w} == {}


def stub_annotations(name, function):
    """The annotations of a function of the stub of module `name`, evaluated."""
    path = STUBS / f"{name}.pyi"
    namespace = {}
    exec(compile(path.read_text(), str(path), "exec"), namespace)
    return namespace[function].__annotations__


def conforms(value, annotation):
    """Whether `value` is of the type `annotation` writes (the forms the stubs
    use: classes, unions, Any, and list, dict and tuple of these)."""
    if annotation is typing.Any:
        return True
    origin, arguments = typing.get_origin(annotation), typing.get_args(annotation)
    if origin in (types.UnionType, typing.Union):
        return any(conforms(value, a) for a in arguments)
    if origin is None:
        return isinstance(value, annotation)
    if not isinstance(value, origin):
        return False
    if origin is list:
        return all(conforms(v, arguments[0]) for v in value)
    if origin is dict:
        return all(conforms(k, arguments[0]) and conforms(v, arguments[1])
                   for k, v in value.items())
    if origin is tuple and arguments[-1:] == (...,):
        return all(conforms(v, arguments[0]) for v in value)
    if origin is tuple:
        return len(value) == len(arguments) and all(map(conforms, value, arguments))
    return True


def walked_paths(tmp_path, monkeypatch):
    """The paths the conversion walk fills its list with."""
    from host_helpers import wrapped

    converted_list = []
    BON.optimize_module(wrapped("linear"), 0, "", converted_list)
    assert converted_list
    return [converted_list]


def checkpoint_folders(tmp_path, monkeypatch):
    """A path object as the folder of a save and of the load that reads it."""
    from host_helpers import wrapped
    from sylvane import utils_syl

    net = wrapped("linear")
    utils_syl.sy_save_net(net, tmp_path, "net")
    utils_syl.load_net(net, tmp_path, "net_ond")
    return [tmp_path]


def host_arguments(function):
    """What the host hands to the plug-in's `function` in a p-mode batch with
    two candidates."""

    def observe(tmp_path, monkeypatch):
        from host_helpers import make_data, optimizer, step, wrapped
        from ondrel import driver
        from ondrel import globals_ondrel as GON
        from sylvane import modules_syl

        passed = []
        original = getattr(modules_syl, function)

        def recording(holder):
            passed.append(holder)
            return original(holder)

        GON.oc.set_global_candidates(2)
        net = wrapped("linear")
        driver.switch_to_p(net)
        monkeypatch.setattr(modules_syl, function, recording)
        x, y = make_data("linear", batches=1)[0]
        step(net, optimizer(net), x, y)
        step(net, optimizer(net), x, y)
        assert passed
        return passed

    return observe


def candidate_outputs(tmp_path, monkeypatch):
    """What forward_candidates returns for a layer in p mode."""
    from host_helpers import wrapped
    from ondrel import driver
    from sylvane import modules_syl

    net = wrapped("linear")
    driver.switch_to_p(net)
    dm = net[0].dendrite_module
    dm.eval()  # nothing queued
    return [modules_syl.forward_candidates(dm, dm.view_tuple, [], torch.randn(4, 3))]


@pytest.mark.parametrize(
    "name, function, parameter, observe",
    [
        pytest.param("blockwise_syl", "optimize_module", "converted_list", walked_paths,
                     id="optimize_module-converted_list"),
        pytest.param("utils_syl", "sy_save_net", "folder", checkpoint_folders,
                     id="sy_save_net-folder"),
        pytest.param("utils_syl", "load_net", "folder", checkpoint_folders, id="load_net-folder"),
        pytest.param("modules_syl", "apply_sy_grads", "self", host_arguments("apply_sy_grads"),
                     id="apply_sy_grads-self"),
        pytest.param("modules_syl", "apply_sy_zero", "self", host_arguments("apply_sy_zero"),
                     id="apply_sy_zero-self"),
        pytest.param("modules_syl", "forward_candidates", "return", candidate_outputs,
                     id="forward_candidates-return"),
    ],
)
def test_stub_types_admit_the_values_really_passed(name, function, parameter, observe,
                                                   tmp_path, monkeypatch):
    annotation = stub_annotations(name, function)[parameter]
    wrong = [v for v in observe(tmp_path, monkeypatch) if not conforms(v, annotation)]
    assert wrong == [], f"{name}.{function} {parameter}: {annotation} in the stub"


def test_setting_types_agree_with_the_types_table():
    settings = stub("globals_syl")
    assert {n: ast.unparse(settings[n].annotation) for n in G._TYPES} == {
        n: t.__name__ for n, t in G._TYPES.items()
    }


def test_block_signature_is_the_constructors():
    init = signature(BON.ONDLayer.__init__)
    assert init.startswith("(self, ")
    assert signature(BON.ONDLayer) == "(" + init.removeprefix("(self, ")
    # The signature lives with the class only: the block's help text is still
    # absent, and a block is called as any module is.
    assert BON.ONDLayer.__doc__ is None
    block = BON.ONDLayer(nn.Sequential(nn.Linear(4, 3)), [None], None, None, 0,
                         torch.zeros(1, dtype=torch.long), [1, -1])
    assert signature(block) == signature(nn.Linear(1, 1))
    declared = [m.target.id for m in stub("blockwise_syl")["ONDLayer"].body
                if isinstance(m, ast.AnnAssign)]
    assert [n for n in declared if not hasattr(block, n)] == []


def test_stubs_ship_with_the_package():
    shipped = {str(f) for f in importlib.metadata.files("sylvane")}
    expected = {f"sylvane/{name}.pyi" for name in MODULES} | {"sylvane/py.typed"}
    assert expected <= shipped


def test_package_docstring_and_version():
    listed = re.findall(r"^- ``sylvane\.(\w+)``: .+$", sylvane.__doc__, re.M)
    assert listed == MODULES
    assert sylvane.__doc__.rstrip().endswith(".")
    assert sylvane.__version__ == importlib.metadata.version("sylvane")
