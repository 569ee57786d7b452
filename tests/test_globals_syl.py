import importlib.machinery

import pytest

from helpers import run_python

import sylvane.globals_syl as SYL

TABLE = [
    ("debugging_memory_leak", bool, True),
    ("debugging_backwards_nan", bool, True),
    ("count_training_params", bool, False),
    ("no_backward_workaround", bool, False),
    ("dpp_verbose", bool, False),
    ("variable_p", int, 142),
    ("correlations_by_mean", bool, True),
    ("normalized_covariance", bool, True),
    ("grad_sum_first", bool, True),
    ("default_random_ond_to_candidates", bool, False),
    ("candidate_grad_clipping", float, 0.0),
    ("ond_improvement_threshold", float, 0.1),
    ("ond_improvement_threshold_raw", float, 0.0001),
    ("doing_mean_best", int, 0),
    ("p_epochs_to_switch", int, 2),
    ("cap_at_n", bool, False),
    ("graphing_current_scores", bool, False),
    ("doing_thing", int, 0),
    ("learn_dendrites_live", bool, False),
    ("no_extra_n_modes", bool, False),
    ("fixed_input_sizes", bool, False),
    ("initial_correlation_batches", int, 100),
    ("running_average_sy", bool, True),
    ("candidate_graph_mode", bool, True),
    ("dendrite_graph_mode", bool, True),
    ("dendrite_learn_mode", bool, True),
    ("dendrite_update_mode", bool, True),
]


def test_is_an_extension_module():
    assert SYL.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert SYL.__name__ == "sylvane.globals_syl"


def test_settings_in_table_order_with_their_defaults():
    settings = [name for name in vars(SYL) if not name.startswith("_")]
    assert settings == [name for name, _, _ in TABLE]
    for name, kind, default in TABLE:
        value = getattr(SYL, name)
        assert type(value) is kind and value == default, name


def test_types_groups_in_order():
    types = SYL._TYPES
    assert len(types) == 27
    kinds = list(types.values())
    assert kinds == [bool] * 19 + [int] * 5 + [float] * 3
    assert list(types)[18] == "fixed_input_sizes"
    assert list(types)[19:] == [
        "variable_p",
        "doing_mean_best",
        "p_epochs_to_switch",
        "doing_thing",
        "initial_correlation_batches",
        "candidate_grad_clipping",
        "ond_improvement_threshold",
        "ond_improvement_threshold_raw",
    ]
    assert {name: kind for name, kind, _ in TABLE} == types


def test_doing_thing_is_the_int_zero():
    assert SYL._TYPES["doing_thing"] is int
    assert SYL.doing_thing == 0 and SYL.doing_thing is not False
    assert type(SYL.doing_thing) is int


def test_imports_without_torch_or_the_host():
    run_python(
        """
        import sys

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("torch", "ondrel", "numpy"):
                    raise ImportError("refused: " + name)
                return None

        sys.meta_path.insert(0, Refuse())
        import sylvane.globals_syl as SYL
        assert len(SYL._TYPES) == 27
        assert not any(m.split(".")[0] in ("torch", "ondrel", "numpy") for m in sys.modules)
        """
    )
