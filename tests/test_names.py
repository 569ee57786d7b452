import json
import sys

import pytest

from builders import tracker
from helpers import run_python
from ondrel import modules_ondrel as MON
from sylvane import modules_syl as S

TENSOR_NAMES = [
    "prev_dendrite_candidate_correlation",
    "covariance_for_parallel",
    "best_score",
    "previous_best_score",
    "prev_dendrite_candidate_average",
    "main_grad_average_for_scaling",
    "candidate_grad_average_for_scaling",
    "indexes_of_best",
    "nodes_best_improved_this_epoch",
    "nodes_improved_any",
    "parents_average_d_vector",
    "normal_pass_average_d",
    "epoch_start_best_score",
    "prev_dendrite_candidate_pearson",
    "best_pearson_correlation",
]
SINGLE_NAMES = ["breaking", "locked", "best_score_improved_this_epoch", "running_scalar"]

HOOKS = [
    (S.update_dendrite_tensor_values, TENSOR_NAMES),
    (S.update_dendrite_single_values, SINGLE_NAMES),
    (S.update_value_tracker_arrays, ["current_parent_d"]),
]


@pytest.mark.parametrize("hook, added", HOOKS, ids=lambda v: getattr(v, "__name__", ""))
def test_hooks_append_their_names_to_a_new_list(hook, added):
    host = ["dendrite_outs"]
    result = hook(host)
    assert result == ["dendrite_outs"] + added and result is not host
    assert host == ["dendrite_outs"]
    # Names already present are appended again.
    assert hook(result) == ["dendrite_outs"] + added + added


@pytest.mark.parametrize("hook, added", HOOKS, ids=lambda v: getattr(v, "__name__", ""))
@pytest.mark.parametrize("argument", [("dendrite_outs",), None, "text"])
def test_hooks_take_only_lists(hook, added, argument):
    with pytest.raises(TypeError):
        hook(argument)


@pytest.fixture
def fresh_names(monkeypatch):
    """Module values and host caches restored after a test registers names."""
    monkeypatch.setattr(S, "_variant_tensor_values", [])
    monkeypatch.setattr(S, "_variant_single_values", [])
    monkeypatch.setattr(S, "NON_LIVE_SKIP_VALUES", list(S.NON_LIVE_SKIP_VALUES))
    for name in (
        "_cached_dendrite_tensor_values",
        "_cached_dendrite_tensor_sy_state",
        "_cached_dendrite_single_values",
        "_cached_dendrite_single_sy_state",
    ):
        monkeypatch.setattr(MON, name, "cached")
    return S


def host_caches():
    return [
        MON._cached_dendrite_tensor_values,
        MON._cached_dendrite_tensor_sy_state,
        MON._cached_dendrite_single_values,
        MON._cached_dendrite_single_sy_state,
    ]


@pytest.mark.parametrize("arguments", [{}, {"tensor_values": [], "single_values": [], "reinit_skip_values": []}])
def test_registering_nothing_changes_nothing(fresh_names, arguments):
    skip = S.NON_LIVE_SKIP_VALUES
    assert S.register_dendrite_variant_values(**arguments) is None
    assert S._variant_tensor_values == [] and S._variant_single_values == []
    assert S.NON_LIVE_SKIP_VALUES is skip
    assert host_caches() == ["cached"] * 4


def test_registering_imports_the_host_module_first(fresh_names, monkeypatch):
    monkeypatch.setitem(sys.modules, "ondrel.modules_ondrel", None)
    with pytest.raises(ImportError):
        S.register_dendrite_variant_values(tensor_values=["a"])
    with pytest.raises(ImportError):
        S.register_dendrite_variant_values()
    assert S._variant_tensor_values == []


def test_registering_tensor_names_twice(fresh_names):
    names = S._variant_tensor_values
    S.register_dendrite_variant_values(["a"])
    MON._cached_dendrite_tensor_values = "cached"
    S.register_dendrite_variant_values(tensor_values=["a"])
    assert S._variant_tensor_values is names and names == ["a", "a"]
    assert host_caches() == [None, None, "cached", "cached"]


def test_registering_single_and_skip_names(fresh_names):
    before = S.NON_LIVE_SKIP_VALUES
    S.register_dendrite_variant_values(single_values=["s"], reinit_skip_values=["x"])
    assert S._variant_single_values == ["s"]
    assert host_caches() == ["cached", "cached", None, None]
    assert S.NON_LIVE_SKIP_VALUES == before + ["x"]
    assert "x" not in before


def test_registering_tuple_skip_values_fails_after_the_others(fresh_names):
    with pytest.raises(TypeError):
        S.register_dendrite_variant_values(["t"], ["s"], ("x",))
    assert S._variant_tensor_values == ["t"] and S._variant_single_values == ["s"]
    assert "x" not in S.NON_LIVE_SKIP_VALUES


def test_registered_names_reach_new_value_trackers(fresh_names):
    S.register_dendrite_variant_values(tensor_values=["variant_tensor"], single_values=["variant_single"])
    values = tracker((1, 4))
    assert values.variant_tensor.shape == (4,)
    assert values.variant_single.shape == (1,)
    assert values.current_parent_d == [[] for _ in values.dendrite_outs]
    for name in TENSOR_NAMES + SINGLE_NAMES:
        assert hasattr(values, name)


IMPORT_CHECK = """
    import json
    from ondrel import globals_ondrel as GON, modules_ondrel as MON
    GON.oc.set_doing_thing({doing_thing})
    MON.get_DENDRITE_SINGLE_VALUES = lambda: ["host_a", "host_b"]
    from sylvane import modules_syl as S
    print(json.dumps({{
        "single": getattr(S, "DENDRITE_SINGLE_VALUES", None),
        "skip": S.NON_LIVE_SKIP_VALUES,
        "loss": S.dendrite_loss_fn,
        "variants": [S._variant_tensor_values, S._variant_single_values],
        "tracker": hasattr(MON.ValueTracker("l", 1, [-1, -1], [4]), "parent_max_mean_act"),
    }}))
"""


@pytest.mark.parametrize(
    "doing_thing, single, skip",
    [
        (0, None, ["normal_pass_average_d"]),
        (
            1,
            ["host_a", "host_b", "normal_pass_max_mean_act", "parent_max_mean_act"],
            ["normal_pass_average_d", "normal_pass_max_mean_act"],
        ),
    ],
)
def test_import_follows_doing_thing(doing_thing, single, skip):
    result = json.loads(run_python(IMPORT_CHECK.format(doing_thing=doing_thing)).stdout)
    assert result == {
        "single": single,
        "skip": skip,
        "loss": None,
        "variants": [[], []],
        "tracker": bool(doing_thing),
    }


def test_import_fails_when_the_host_list_is_a_tuple():
    result = run_python(
        """
        from ondrel import globals_ondrel as GON, modules_ondrel as MON
        GON.oc.set_doing_thing(1)
        MON.get_DENDRITE_SINGLE_VALUES = lambda: ("host_a",)
        try:
            from sylvane import modules_syl
        except TypeError:
            print("TypeError")
        """
    )
    assert result.stdout.strip() == "TypeError"
