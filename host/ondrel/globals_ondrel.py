"""The host's configuration object ``oc`` and mode tracker ``ond_tracker``.

Every setting has a getter ``get_<name>()`` and a setter ``set_<name>(value)``.
The plug-in's own settings take their defaults and types from
``sylvane.globals_syl``; the host's settings are listed below.
"""

import torch

from sylvane import globals_syl as _SYL


def _host_defaults():
    # A function, so that every reset hands out fresh lists.
    return {
        "global_candidates": 1,
        "ond_forward_function": torch.sigmoid,
        "verbose": False,
        "extra_verbose": False,
        "module_names_to_not_save": [],
        "using_safe_tensors": True,
        "weight_tying_experimental": False,
        "module_ids_to_track": [],
    }


_HOST_TYPES = {
    "global_candidates": int,
    "ond_forward_function": callable,
    "verbose": bool,
    "extra_verbose": bool,
    "module_names_to_not_save": list,
    "using_safe_tensors": bool,
    "weight_tying_experimental": bool,
    "module_ids_to_track": list,
}


def _checked(name, kind, value):
    if kind is callable:
        ok = callable(value)
    elif kind is bool:
        ok = isinstance(value, bool)
    elif kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
    elif kind is float:
        # A whole number is a fine threshold; it is stored as a float.
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        if ok:
            value = float(value)
    elif kind is list:
        ok = isinstance(value, (list, tuple, set, frozenset))
    else:
        ok = isinstance(value, kind)
    if not ok:
        wanted = "callable" if kind is callable else kind.__name__
        raise TypeError(f"setting {name!r} takes a {wanted} value, not {type(value).__name__}")
    return value


class OndrelConfig:
    """Configuration object: ``get_<name>()`` / ``set_<name>(value)`` per setting."""

    TYPES = {**_SYL._TYPES, **_HOST_TYPES}

    def __init__(self):
        self.reset()

    def reset(self):
        """Restores every setting to its default."""
        values = {name: getattr(_SYL, name) for name in _SYL._TYPES}
        values.update(_host_defaults())
        self._values = values

    def append_module_ids_to_track(self, ids):
        self._values["module_ids_to_track"].extend(ids)


def _add_accessors(name, kind):
    def getter(self):
        return self._values[name]

    def setter(self, value):
        self._values[name] = _checked(name, kind, value)

    getter.__name__ = getter.__qualname__ = f"get_{name}"
    setter.__name__ = setter.__qualname__ = f"set_{name}"
    setattr(OndrelConfig, getter.__name__, getter)
    setattr(OndrelConfig, setter.__name__, setter)


for _name, _kind in OndrelConfig.TYPES.items():
    _add_accessors(_name, _kind)
del _name, _kind


class OndrelTracker:
    """Holds the host's training state; ``member_vars["mode"]`` is "n" or "p"."""

    def __init__(self):
        self.member_vars = {"mode": "n"}

    def reset(self):
        self.member_vars.clear()
        self.member_vars["mode"] = "n"


oc = OndrelConfig()
ond_tracker = OndrelTracker()


def reset_defaults():
    """Restores every setting and the tracker's mode (the tests call this)."""
    oc.reset()
    ond_tracker.reset()
