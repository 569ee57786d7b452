"""What the fuzzer calls: every public function of modules_syl, blockwise_syl
and utils_syl; ONDLayer's construction and forward pass (also on an existing
block and on a foreign `self`); grad_killer's backward step; a module loaded
again; and one training step of the host stand-in on a changed network, which
meets the functions in the order training calls them.

A call's arguments start from a small wrapped network in p mode, built afresh
for the call by the host stand-in (a scene), so that they are host-shaped and
get past the first attribute read; then each argument is, by chance, replaced
by a pool value, changed in one hostile way, or, for host objects, given
attributes from the pool (plain, changed, deleted, or properties that build a
fresh object at every read). The host's settings and the mode may be toggled
too, so the printing paths run.

`make_call(seed, index)` builds call `index` of a run from its own random
generator, after resetting every piece of state an earlier call may have
changed, so any call can be replayed alone.
"""

import importlib
import os
import random
import sys
import threading
import warnings

import numpy as np
import torch
from torch import nn

from hostile import Draw, FreshItems, fresh_copy, liar, tensor_like

from ondrel import driver
from ondrel import globals_ondrel as GON
from ondrel import modules_ondrel as MON
from ondrel.modules_ondrel import reduction_shapes
from sylvane import blockwise_syl, globals_syl, modules_syl, utils_syl

MODULES = {"modules_syl": modules_syl, "blockwise_syl": blockwise_syl, "utils_syl": utils_syl}

# -- isolation between calls -----------------------------------------------------


class Snapshot:
    """Everything a call may change that would carry over into the next one."""

    def __init__(self):
        self.modules = {m: dict(vars(m)) for m in (*MODULES.values(), globals_syl, MON)}
        # Module lists that calls extend in place (the variant name lists).
        self.lists = [(v, list(v)) for saved in self.modules.values() for v in saved.values()
                      if type(v) is list]
        self.filters = list(warnings.filters)
        self.recursion_limit = sys.getrecursionlimit()
        self.rank = os.environ.get("RANK")
        self.cwd = os.getcwd()
        self.loaded = {name: sys.modules[name] for name in sys.modules if name.startswith("sylvane")}

    def restore(self):
        for module, saved in self.modules.items():
            namespace = vars(module)
            namespace.clear()
            namespace.update(saved)
        for value, items in self.lists:
            value[:] = items
        warnings.filters[:] = self.filters
        sys.setrecursionlimit(self.recursion_limit)
        if self.rank is None:
            os.environ.pop("RANK", None)
        else:
            os.environ["RANK"] = self.rank
        os.chdir(self.cwd)
        sys.modules.update(self.loaded)
        torch.set_grad_enabled(True)
        threading.stack_size(0)
        GON.reset_defaults()


# -- the scene: a small wrapped network in p mode ---------------------------------


class Scene:
    """A small wrapped network (Linear or Conv2d layers) with 0 to 2 installed
    dendrites, in p mode, after a few forward (and maybe backward) passes
    whose queued outputs and errors are left for the call."""

    def __init__(self, rng):
        self.kind = rng.choice(["linear", "linear", "conv"])
        if self.kind == "linear":
            net = nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2))
            self.x = tensor_like(rng, (5, 3))
        else:
            net = nn.Sequential(nn.Conv2d(2, 4, 3, padding=1), nn.Tanh(), nn.Conv2d(4, 2, 3, padding=1))
            self.x = tensor_like(rng, (5, 2, 5, 5))
        GON.oc.set_global_candidates(rng.choice([1, 1, 2]))
        driver.wrap_network(net)
        for _ in range(rng.choice([0, 1, 1, 2])):
            driver.switch_to_p(net)
            self._step(net, backward=True)
            driver.after_backward(net)
            driver.switch_to_n(net)
        driver.switch_to_p(net)
        if rng.random() < 0.7:
            # Statistics of one applied pair (current_batch_pearson and all).
            self._step(net, backward=True)
            driver.after_backward(net)
        for _ in range(rng.choice([0, 1, 2])):
            self._step(net, backward=rng.random() < 0.7)
        self.net = net
        self.neuron = driver.neuron_modules(net)[0]
        self.dm = self.neuron.dendrite_module
        self.tracker = self.dm.dendrite_values[0]
        shape = (5, 4) if self.kind == "linear" else (5, 4, 5, 5)
        self.error = tensor_like(rng, shape)
        self.outs = tensor_like(rng, shape).requires_grad_(True) * 1
        # Made now, while the host objects are whole: the call changes them.
        self.dendrite_outs = list(self.dm(self.x))
        self.math_tuple, self.view_tuple, self.full_mult = reduction_shapes(
            self.error, self.neuron.this_node_index, self.neuron.this_output_dimensions
        )

    def _step(self, net, backward):
        out = net(self.x)
        if backward:
            out.pow(2).mean().backward()

    def ond_layer_args(self):
        """ONDLayer's arguments in the layout of the scene's first neuron module."""
        neuron, dm = self.neuron, self.dm
        return [
            nn.Sequential(*dm.layers, neuron.main_module),
            [None] * (len(dm.layers) + 1),
            neuron.dendrites_to_top,
            dm.dendrites_to_dendrites,
            neuron.this_node_index,
            dm.num_cycles,
            list(dm.view_tuple),
        ]


# -- changing host objects -----------------------------------------------------------

# The queues, the device index and the tracker list are where the plug-in
# holds on to what it reads, so they come up more often.
TRACKER_ATTRS = [
    *["dendrite_outs", "current_parent_d"] * 6, *["device"] * 2, "layer_name", "this_node_index",
    "this_output_dimensions", "dendrite_storage_shape", "full_mult_cache", "math_tuple_cache",
    "view_tuple_cache", "initialized", "best_score", "previous_best_score",
    "prev_dendrite_candidate_correlation", "prev_dendrite_candidate_average",
    "prev_dendrite_candidate_pearson", "current_batch_pearson", "parents_average_d_vector",
    "normal_pass_average_d", "best_score_improved_this_epoch", "indexes_of_best",
    "nodes_best_improved_this_epoch", "nodes_improved_any", "best_pearson_correlation",
    "running_scalar", "locked", "_tuples_py_cache",
]
DENDRITE_MODULE_ATTRS = [
    *["dendrite_values"] * 4, "candidate_module", "candidate_processors", "dendrites_to_candidates",
    "num_dendrites", "mode", "name", "training", "out_channels", "layers", "processors",
    "dendrites_to_dendrites", "num_cycles", "random_ond_to_candidates",
]
NEURON_ATTRS = [
    "dendrite_module", "module_config", "out_channels", "this_node_index", "main_module",
    "processor", "dendrites_to_top", "current_candidate_to_top",
]


def force_attr(obj, name, value):
    """Sets `obj.name` to `value`, whatever torch's module rules say."""
    if isinstance(obj, nn.Module):
        for table in ("_parameters", "_buffers", "_modules"):
            vars(obj)[table].pop(name, None)
    try:
        object.__setattr__(obj, name, value)
    except (AttributeError, TypeError):
        pass


def delete_attr(obj, name):
    if isinstance(obj, nn.Module):
        for table in ("_parameters", "_buffers", "_modules"):
            vars(obj)[table].pop(name, None)
    if hasattr(obj, "__dict__"):
        vars(obj).pop(name, None)


def fresh_property(obj, name, value):
    """Makes `obj.name` a property that hands out a fresh copy of `value` at
    every read (for a list of lists: a new outer list around the same inner
    ones). Writes replace the value that later reads copy."""
    box = [value]
    prop = property(lambda self: fresh_copy(box[0]), lambda self, new: box.__setitem__(0, new))
    cls = type(obj)
    try:
        obj.__class__ = type(cls.__name__, (cls,), {name: prop})
    except TypeError:
        force_attr(obj, name, FreshItems([value], fresh_copy))


class Processor:
    """A processor whose steps pass their values on, return pool values or
    raise (which ends the run through SystemExit, as a failing processor
    does); some steps are missing."""

    def __init__(self, draw):
        own = random.Random(draw.rng.random())
        for step in ("pre_d", "post_d", "post_n1", "post_n2"):
            if own.random() < 0.3:
                continue
            setattr(self, step, self._step(own))

    @staticmethod
    def _step(rng):
        behaviour = rng.choice(["identity", "pair", "pool", "raises"])

        def step(*args, **kwargs):
            if behaviour == "raises":
                raise ValueError("hostile processor")
            if behaviour == "identity":
                return args[0] if len(args) == 1 and not kwargs else (args, kwargs)
            if behaviour == "pair":
                return args, kwargs
            return Draw(random.Random(rng.random())).shallow()[0]

        return step


def change_object(draw, obj, names):
    """Changes one attribute of `obj` in a hostile way; returns its description."""
    name = draw.pick(names)
    current = getattr(obj, name, None)
    containers = (list, tuple, nn.ModuleList, nn.ParameterList)
    fresh = 3 if isinstance(current, containers) else 1
    how = draw.pick(["pool", "change", "change", *["fresh per read"] * fresh, "deleted"])
    if how == "pool":
        value, desc = draw.any()
        force_attr(obj, name, value)
    elif how == "change":
        value, desc = draw.change(current)
        force_attr(obj, name, value)
    elif how == "fresh per read":
        fresh_property(obj, name, current)
        desc = "a property, fresh at every read"
    else:
        delete_attr(obj, name)
        desc = "deleted"
    return f"{name}={desc}"


def changed_tracker(draw, tracker):
    changes = [change_object(draw, tracker, TRACKER_ATTRS) for _ in range(draw.rng.randint(1, 2))]
    return tracker, "tracker{" + ", ".join(changes) + "}"


def read(obj, *path):
    """obj.path[0]... or None when an earlier change left no such thing."""
    try:
        for step in path:
            obj = obj[step] if isinstance(step, int) else getattr(obj, step)
        return obj
    except Exception:
        return None


def count(obj, name):
    try:
        return len(getattr(obj, name))
    except Exception:
        return 1


def changed_dendrite_module(draw, dm):
    changes = []
    for _ in range(draw.rng.randint(1, 2)):
        roll = draw.rng.random()
        tracker = read(dm, "dendrite_values", 0)
        if roll < 0.35 and isinstance(tracker, nn.Module):
            _, desc = changed_tracker(draw, tracker)
            changes.append("dendrite_values[0]." + desc)
        elif roll < 0.45:
            dm.candidate_processors = [Processor(draw) for _ in range(count(dm, "candidate_module"))]
            dm.processors = [Processor(draw) for _ in range(count(dm, "layers"))]
            changes.append("hostile processors")
        else:
            changes.append(change_object(draw, dm, DENDRITE_MODULE_ATTRS))
    return dm, "dendrite_module{" + ", ".join(changes) + "}"


def changed_neuron(draw, neuron):
    changes = []
    for _ in range(draw.rng.randint(1, 2)):
        roll = draw.rng.random()
        dm = read(neuron, "dendrite_module")
        if roll < 0.4 and isinstance(dm, nn.Module):
            _, desc = changed_dendrite_module(draw, dm)
            changes.append(desc)
        elif roll < 0.5:
            neuron.processor = Processor(draw)
            changes.append("hostile processor")
        else:
            changes.append(change_object(draw, neuron, NEURON_ATTRS))
    return neuron, "neuron{" + ", ".join(changes) + "}"


class Hostile(nn.Module):
    """A module whose members misbehave when a walk reads them."""

    def __init__(self, draw):
        super().__init__()
        own = random.Random(draw.rng.random())
        self._value = Draw(own).shallow()[0]
        self._dir_mode = own.choice(["normal", "raises", "odd names"])

    def __dir__(self):
        if self._dir_mode == "raises":
            raise RuntimeError("hostile __dir__")
        names = list(super().__dir__())
        if self._dir_mode == "odd names":
            names += ["\udc80", "missing_member"]
        return names

    @property
    def raising(self):
        raise RuntimeError("hostile property")

    @property
    def fresh_module(self):
        return nn.Linear(1, 1)

    def forward(self, x):
        return self._value


def changed_network(draw, net):
    """`net` with a few hostile members, referrals back or deep nesting."""
    changes = []
    for _ in range(draw.rng.randint(1, 2)):
        how = draw.pick(["hostile member", "self reference", "shared module", "deep nesting",
                         "neuron", "plain member", "loop"])
        if how == "hostile member":
            net.add_module("hostile", Hostile(draw))
        elif how == "self reference":
            vars(net)["me"] = net
        elif how == "shared module":
            net.add_module("twin", net[0])
        elif how == "loop":
            inner = nn.Sequential(nn.Linear(2, 2))
            vars(inner)["outer"] = net
            net.add_module("loop", inner)
        elif how == "deep nesting":
            # 12000 is past what the C stack of a recursive walk in C++ holds;
            # torch's own walks over such a net take seconds.
            depth = draw.pick([50, 500, 3000, 3000, 12000])
            chain = nn.Identity()
            for _ in range(depth):
                chain = nn.Sequential(chain)
            net.add_module("deep", chain)
            draw.nesting(depth + 1)
            how = f"deep nesting {depth}"
            if depth > 500 and draw.chance(0.5):
                sys.setrecursionlimit(100000)
                how += " with recursion limit 100000"
        elif how == "neuron":
            # The first layer of a scene's network is wrapped (no walk: the
            # network may already be too deep for one).
            first = read(net, 0)
            if isinstance(first, nn.Module):
                how = changed_neuron(draw, first)[1]
        else:
            value, desc = draw.any()
            force_attr(net, "member", value)
            how = f"member={desc}"
        changes.append(how)
    return net, "net{" + ", ".join(changes) + "}"


# -- call context ----------------------------------------------------------------------


class Context:
    """One call's random draws and its scene (built on first use)."""

    def __init__(self, rng):
        self.rng = rng
        self.draw = Draw(rng)
        self._scene = None

    @property
    def scene(self):
        if self._scene is None:
            self._scene = Scene(self.rng)
        return self._scene


def hostile(ctx, base, change=None, p_replace=0.15, p_change=0.35):
    """An argument: the base value, or a pool value, or the base changed."""
    roll = ctx.rng.random()
    if roll < p_replace:
        return ctx.draw.any()
    value, desc = base(ctx)
    if roll < p_replace + p_change:
        changed, how = (change or (lambda d, v: d.change(v)))(ctx.draw, value)
        return changed, f"{desc} {how}" if not how.startswith(desc) else how
    return value, desc


# Base values, each (value, description).
def tracker(ctx):
    return ctx.scene.tracker, "tracker"


def trackers(ctx):
    return ctx.scene.dm.dendrite_values, "dendrite_values"


def dendrite_module(ctx):
    return ctx.scene.dm, "dendrite_module"


def neuron(ctx):
    return ctx.scene.neuron, "neuron"


def network(ctx):
    return ctx.scene.net, f"{ctx.scene.kind} net"


def error(ctx):
    return ctx.scene.error, "error"


def per_node(ctx):
    """A value per node, as the running statistics hold them."""
    return tensor_like(ctx.rng, (4,)), "value per node"


def outs(ctx):
    return ctx.scene.outs, "candidate output"


def math_tuple(ctx):
    return list(ctx.scene.math_tuple), f"math_tuple {ctx.scene.math_tuple}"


def view_tuple(ctx):
    return list(ctx.scene.view_tuple), f"view_tuple {ctx.scene.view_tuple}"


def full_mult(ctx):
    return ctx.scene.full_mult, f"full_mult {ctx.scene.full_mult}"


def zero(ctx):
    return 0, "0"


def cpu(ctx):
    return torch.device("cpu"), "device('cpu')"


def flag(ctx):
    return ctx.draw.pick([(True, "True"), (False, "False")])


def mode(ctx):
    return ctx.draw.pick([("n", "'n'"), ("p", "'p'")])


def names(ctx):
    return ["a", "b"], "['a', 'b']"


def inputs(ctx):
    """A structure of tensors as a layer may get them, now and then nested
    deeper than the C stack holds under a raised recursion limit."""
    x = ctx.scene.x.clone().requires_grad_(True)
    if ctx.draw.chance(0.1):
        depth = ctx.draw.pick([3000, 20000, 100000])
        sys.setrecursionlimit(200000)
        value = x
        for _ in range(depth):
            value = [value]
        return value, f"x nested in {depth} lists with recursion limit 200000"
    return ctx.draw.pick([([x, {"k": (x, 1)}], "[x, {'k': (x, 1)}]"), ((x,), "(x,)"), (x, "x")])


def layer_input(ctx):
    return ctx.scene.x, "x"


def dendrite_values_list(ctx):
    return list(ctx.scene.dendrite_outs), "dendrite values"


def nonlinear_outs(ctx):
    return {0: ctx.scene.outs}, "{0: candidate output}"


def member(ctx):
    return ctx.draw.pick([("main_module", "'main_module'"), ("dendrite_module", "'dendrite_module'")])


def folder(ctx):
    # Relative names only: the call runs in a scratch folder of its own.
    return ctx.draw.pick([("ckpt", "'ckpt'"), ("ckpt/sub", "'ckpt/sub'"), ("n" * 230, "230-char name")])


def checkpoint_folder(ctx):
    return "ckpt", "'ckpt'"


def checkpoint_name(ctx):
    # Mostly the two checkpoints that load (safetensors, pickled).
    return ctx.draw.pick([("m_ond", "'m_ond'")] * 3 + [("p_ond", "'p_ond'")] * 2 + [
        ("garbage", "'garbage'"), ("short", "'short'"), ("missing", "'missing'")])


def not_a_path(draw, value):
    """Hostile folder values never name a path outside the scratch folder."""
    new, desc = draw.any()
    try:
        path_like = isinstance(new, (str, bytes)) or hasattr(new, "__fspath__")
    except Exception:
        path_like = True
    return (value, "unchanged") if path_like else (new, desc)


HOST_CHANGE = {
    "tracker": changed_tracker,
    "dendrite_module": changed_dendrite_module,
    "neuron": changed_neuron,
    "network": changed_network,
}


def host(kind, p_change=0.6):
    base = globals()[kind]
    return lambda ctx: hostile(ctx, base, HOST_CHANGE[kind], p_change=p_change)


def plain(base):
    return lambda ctx: hostile(ctx, base)


def path_like(base):
    return lambda ctx: hostile(ctx, base, lambda d, v: not_a_path(d, v), p_replace=0.0, p_change=0.3)


T, D, N, NET = host("tracker"), host("dendrite_module"), host("neuron"), host("network")

# name: positional argument builders (module functions of modules_syl unless
# the name says otherwise).
SIGNATURES = {
    "update_dendrite_tensor_values": [plain(names)],
    "update_dendrite_single_values": [plain(names)],
    "register_dendrite_variant_values": [plain(names), plain(names), plain(names)],
    "update_value_tracker_arrays": [plain(names)],
    "get_tuples_and_mult": [plain(error), T],
    "filter_backward_sy": [plain(error), lambda ctx: hostile(ctx, trackers)],
    "custom_set_module_n_sy": [N],
    "set_module_n_sy": [N],
    "custom_set_module_p_sy": [N],
    "set_module_p_sy": [N],
    "apply_live_candidate_to_output": [N, plain(error), plain(nonlinear_outs)],
    "load_tagger_values": [N],
    "set_parameters": [N, plain(mode)],
    "set_main_parameters": [N],
    "set_neuron_parameters": [N],
    "set_dendrite_parameters": [N],
    "set_candidate_parameters": [N],
    "set_ignored_parameters": [N],
    "covariance_loss": [plain(error), plain(error), plain(error), plain(outs)],
    "update_running_averages": [plain(error), plain(outs), plain(error), T, plain(math_tuple),
                                plain(full_mult), plain(per_node)],
    "print_correlation_values": [T, plain(outs), plain(per_node), plain(error), plain(error)],
    "update_saved_values_averages_initial": [T, plain(outs), plain(per_node), plain(error),
                                             plain(error), plain(math_tuple)],
    "update_saved_values_averages": [T, plain(outs), plain(per_node), plain(error), plain(error),
                                     plain(math_tuple)],
    "check_new_best_score": [T],
    "get_current_covariance": [plain(outs), plain(error), plain(math_tuple), plain(view_tuple), T],
    "calculate_and_backwards_dendrite_loss": [T],
    "apply_sy_grads": [D],
    "get_cc_loss": [T],
    "apply_sy_zero": [D],
    "create_extra_tensors": [D],
    "init_candidates": [D, plain(zero)],
    "set_sy_mode": [D, plain(mode)],
    "killer_recursive": [plain(inputs), plain(flag)],
    "preprocess_sy": [plain(inputs), plain(layer_input)],
    "add_dendrite_inputs": [D, plain(zero), plain(outs), plain(dendrite_values_list), plain(view_tuple),
                            plain(cpu)],
    "forward_candidates": [D, plain(view_tuple), plain(dendrite_values_list), plain(layer_input)],
    "check_dendrite_outs": [T, plain(zero)],
    "new_best": [T],
    "dendrite_score_beats_current_best": [plain(error), plain(error)],
    "grad_killer": [plain(layer_input)],
    "reinitialize_for_sy": [T],
    "blockwise_syl.unWrap_params": [NET],
    "blockwise_syl.convert_to_ond_layer_block": [N],
    "blockwise_syl.get_pretrained_ond_attr": [N, plain(member)],
    "blockwise_syl.get_pretrained_ond_var": [NET, plain(zero)],
    "blockwise_syl.optimize_module": [NET, plain(zero), plain(lambda ctx: ("", "''")), plain(lambda ctx: ([], "[]"))],
    "blockwise_syl.blockwise_network": [NET],
    "utils_syl.check_requires_grad": [NET],
    "utils_syl.debug_print_grad_modules": [NET, plain(zero), plain(lambda ctx: ("net", "'net'"))],
    "utils_syl.add_future_warning": [],
    "utils_syl.remove_future_warning": [],
    "utils_syl.load_net": [host("network", p_change=0.3), path_like(checkpoint_folder),
                           plain(checkpoint_name)],
    "utils_syl.clean_net": [NET],
    "utils_syl.sy_save_net": [NET, path_like(folder), plain(lambda ctx: ("m", "'m'"))],
    "utils_syl.sy_count_params": [NET],
}


def public_functions():
    """`module.name` of every public function the modules define."""
    found = []
    for short, module in MODULES.items():
        for name, value in vars(module).items():
            if not name.startswith("_") and type(value).__name__ == "builtin_function_or_method" \
                    and getattr(value, "__module__", None) == module.__name__:
                found.append(name if short == "modules_syl" else f"{short}.{name}")
    return sorted(found)


def resolve(name):
    short, _, attr = name.rpartition(".")
    return getattr(MODULES[short or "modules_syl"], attr)


# -- ONDLayer ------------------------------------------------------------------------------


def ond_layer_construction(ctx):
    args = ctx.scene.ond_layer_args()
    descs = ["layers", "processors", "dendrites_to_top", "dendrites_to_dendrites", "node_index",
             "num_cycles", "view_tuple"]
    for k in range(len(args)):
        value, desc = hostile(ctx, lambda c, v=args[k], d=descs[k]: (v, d))
        args[k], descs[k] = value, desc
    cls = blockwise_syl.ONDLayer
    how = ctx.draw.pick(["new", "new", "again", "unbound"])
    if how == "again":
        # __init__ once more on a block that exists.
        block = cls(*ctx.scene.ond_layer_args())
        return (lambda: block.__init__(*args)), f"ONDLayer(...).__init__({', '.join(descs)})"
    if how == "unbound":
        self, sdesc = ctx.draw.any()
        return (lambda: cls.__init__(self, *args)), f"ONDLayer.__init__({sdesc}, {', '.join(descs)})"
    return (lambda: cls(*args)), f"ONDLayer({', '.join(descs)})"


BLOCK_ATTRS = ["skip_weights", "view_tuple", "processor_array", "layer_array", "internal_nonlinearity",
               "node_index", "module_id", "num_cycles"]


def ond_layer_forward(ctx):
    block = blockwise_syl.ONDLayer(*ctx.scene.ond_layer_args())
    changes = []
    if ctx.draw.chance(0.6):
        changes = [change_object(ctx.draw, block, BLOCK_ATTRS) for _ in range(ctx.rng.randint(1, 2))]
    if ctx.draw.chance(0.2):
        block.processor_array = [Processor(ctx.draw) for _ in block.processor_array]
        changes.append("hostile processors")
    x, xdesc = hostile(ctx, layer_input)
    extra = [ctx.draw.any() for _ in range(ctx.draw.pick([0, 0, 0, 1]))]
    args = [x, *[v for v, _ in extra]]
    if ctx.draw.chance(0.1):
        self, sdesc = ctx.draw.any()
        forward = blockwise_syl.ONDLayer.forward
        return (lambda: forward(self, *args)), f"ONDLayer.forward({sdesc}, {xdesc})"
    desc = f"ONDLayer{{{', '.join(changes)}}}.forward({', '.join([xdesc, *[d for _, d in extra]])})"
    return (lambda: block(*args)), desc


def gradient_through_killer(ctx):
    """grad_killer's autograd function, run backward by autograd or by hand."""
    x, xdesc = hostile(ctx, lambda c: (c.scene.x.clone().requires_grad_(True), "x with a graph"))
    if ctx.draw.chance(0.5):
        weight, wdesc = hostile(ctx, error)

        def backward():
            out = modules_syl.grad_killer(x)
            (out * weight).sum().backward()

        return backward, f"grad_killer({xdesc}) * {wdesc}, backward"
    grad, gdesc = ctx.draw.any()

    def by_hand():
        out = modules_syl.grad_killer(x)
        out.grad_fn.apply(grad)

    return by_hand, f"grad_killer({xdesc}).grad_fn.apply({gdesc})"


def reload_module(ctx):
    """A module loaded again: by importlib.reload, or by import after its
    entry left sys.modules."""
    name = "sylvane." + ctx.draw.pick(["globals_syl", *MODULES])
    if ctx.draw.chance(0.5):
        return (lambda: importlib.reload(sys.modules[name])), f"importlib.reload({name})"

    def again():
        sys.modules.pop(name)
        importlib.import_module(name)

    return again, f"import {name} after del sys.modules[{name!r}]"


def host_step(ctx):
    """One batch of the host's own road on a changed network: the plug-in's
    functions meet hostile state in the order training calls them."""
    net, desc = NET(ctx)
    x, xdesc = hostile(ctx, layer_input)

    def step():
        driver.zero_grad(net)
        out = net(x)
        out.float().pow(2).mean().backward()
        driver.after_backward(net)
        driver.end_p_epoch(net)

    return step, f"host step on {desc} with input {xdesc}"


SPECIAL = {
    "blockwise_syl.ONDLayer": ond_layer_construction,
    "blockwise_syl.ONDLayer.forward": ond_layer_forward,
    "host.step": host_step,
    "grad_killer.backward": gradient_through_killer,
    "module.reload": reload_module,
}


# -- settings ---------------------------------------------------------------------------------

FLAGS = [
    "verbose", "extra_verbose", "dpp_verbose", "debugging_memory_leak", "debugging_backwards_nan",
    "no_backward_workaround", "running_average_sy", "correlations_by_mean", "normalized_covariance",
    "fixed_input_sizes", "learn_dendrites_live", "candidate_graph_mode", "dendrite_graph_mode",
    "dendrite_learn_mode", "count_training_params", "using_safe_tensors", "weight_tying_experimental",
    "default_random_ond_to_candidates",
]


def activation(rng):
    return rng.choice([
        (torch.sigmoid, "sigmoid"), (torch.tanh, "tanh"), (lambda t: t, "identity"),
        (lambda t: 5, "returns 5"), (lambda t: t.detach(), "detaches"),
    ])


def toggle_settings(ctx):
    """Toggles a few settings through the host's setters (or, rarely, puts a
    pool value behind a getter); returns their description."""
    oc, rng, descs = GON.oc, ctx.rng, []
    for _ in range(rng.choice([0, 1, 2, 4])):
        roll = rng.random()
        if roll < 0.6:
            name = rng.choice(FLAGS)
            value = rng.random() < 0.5
            getattr(oc, f"set_{name}")(value)
        elif roll < 0.7:
            name, value = "global_candidates", rng.choice([0, 1, 2, 3])
            oc.set_global_candidates(value)
        elif roll < 0.75:
            name, value = "initial_correlation_batches", rng.choice([0, 1])
            oc.set_initial_correlation_batches(value)
        elif roll < 0.8:
            name = "ond_forward_function"
            value, label = activation(rng)
            oc.set_ond_forward_function(value)
            value = label
        elif roll < 0.85:
            name, value = "mode", rng.choice(["n", "p"])
            GON.ond_tracker.member_vars["mode"] = value
        elif roll < 0.9:
            name, value = "RANK", rng.choice(["1", "x", "0"])
            os.environ["RANK"] = value
        else:
            name = rng.choice(sorted(oc._values))
            value, label = ctx.draw.shallow()
            oc._values[name] = value
            value = label
        descs.append(f"{name}={value}")
    return descs


def rebind_global(ctx):
    """Rarely, a module global that the plug-in looks up at call time is
    rebound to a pool value, as a user may."""
    if not ctx.draw.chance(0.05):
        return []
    module_name = ctx.draw.pick(sorted(MODULES))
    module = MODULES[module_name]
    name = ctx.draw.pick(sorted(n for n in vars(module) if not n.startswith("__")))
    value, desc = ctx.draw.shallow() if ctx.draw.chance(0.7) else liar(ctx.rng, 2)
    setattr(module, name, value)
    return [f"{module_name}.{name}={desc}"]


# -- one call ------------------------------------------------------------------------------------


def target_names():
    return [*SIGNATURES, *SPECIAL]


def prepare_files(ctx):
    """Checkpoint files for load_net: a real one, garbage and a cut one."""
    os.makedirs("ckpt", exist_ok=True)
    utils_syl.sy_save_net(ctx.scene.net, "ckpt", "m")
    GON.oc.set_using_safe_tensors(False)
    utils_syl.sy_save_net(ctx.scene.net, "ckpt", "p")
    GON.oc.set_using_safe_tensors(True)
    with open("ckpt/garbage.pt", "wb") as f:
        f.write(bytes(ctx.rng.randrange(256) for _ in range(64)))
    with open("ckpt/m_ond.pt", "rb") as f:
        data = f.read()
    with open("ckpt/short.pt", "wb") as f:
        f.write(data[: len(data) // 2])


def make_call(seed, index, only=None):
    """(thunk, target name, description) of call `index` of the run with `seed`."""
    rng = random.Random(f"{seed}:{index}")
    torch.manual_seed(rng.randrange(2**31))
    np.random.seed(rng.randrange(2**31))
    ctx = Context(rng)
    name = rng.choice(only or target_names())
    if name == "utils_syl.load_net":
        prepare_files(ctx)
    if name in SPECIAL:
        thunk, desc = SPECIAL[name](ctx)
    else:
        args, descs = [], []
        for build in SIGNATURES[name]:
            value, desc = build(ctx)
            args.append(value)
            descs.append(desc)
        form = rng.random()
        if form < 0.04:
            args, descs = args[:-1], descs[:-1]
        elif form < 0.08:
            extra, desc = ctx.draw.shallow()
            args.append(extra)
            descs.append(desc)
        fn = resolve(name)
        kwargs = {}
        if form > 0.97:
            kwargs = {"\udc80": 1}
            descs.append("**{'\\udc80': 1}")
        thunk = lambda: fn(*args, **kwargs)  # noqa: E731
        desc = f"{name}({', '.join(descs)})"
    settings = toggle_settings(ctx) + rebind_global(ctx)
    # Not with a raised recursion limit: the interpreter's own recursion in C
    # (torch's nested generators) overflows such a stack, which is no fault
    # of the plug-in.
    if ctx.draw.chance(0.03) and sys.getrecursionlimit() <= 1000:
        sizes = thread_stack_sizes(ctx.draw.deepest, sys.getrecursionlimit())
        if sizes:
            size = ctx.draw.pick(sizes)
            thunk = in_thread(thunk, size)
            desc += f" in a thread with a {size // 1024} KiB stack"
    if settings:
        desc += " with " + ", ".join(settings)
    return thunk, name, desc


# Stack sizes of the threads that calls may run in.
THREAD_STACK_SIZES = (256 * 1024, 1024 * 1024, 4096 * 1024)
# Torch's own walks of a module tree (modules(), parameters(), zero_grad())
# nest one generator per level, a deep copy of it a few C calls per level,
# and the interpreter's own recursion over nested containers (repr,
# comparison) one C call per level; only the recursion limit ends them, not
# the end of the stack. Measured: they take up to STACK_BYTES_PER_LEVEL bytes
# of C stack a level (list(net.modules()) of a chain dies past about 600
# levels in 256 KiB, 2,500 in 1 MiB; its deep copy past about 650 in 256 KiB).
STACK_BYTES_PER_LEVEL = 450
# A thread's stack holds this many times what such a walk of the call's
# deepest structure needs, so that what crashes is ours, not torch's.
STACK_MARGIN = 4


def thread_stack_sizes(deepest, recursion_limit):
    """The thread stack sizes that hold torch's walks of a structure
    `deepest` levels deep, with the margin, under `recursion_limit`."""
    levels = min(deepest, recursion_limit)
    return [size for size in THREAD_STACK_SIZES
            if size >= STACK_MARGIN * STACK_BYTES_PER_LEVEL * levels]


def in_thread(thunk, stack_size):
    def run():
        outcome = {}

        def body():
            try:
                thunk()
            except BaseException as error:  # handed to the caller's thread
                outcome["error"] = error

        threading.stack_size(stack_size)
        worker = threading.Thread(target=body)
        worker.start()
        worker.join()
        if "error" in outcome:
            raise outcome["error"]

    return run


class Plan:
    """The runner's view of this file."""

    def setup(self, only=None):
        """Once, in the parent: one torch thread (the process forks, and tiny
        tensors gain nothing from more) and a check that every public function
        has a signature here."""
        torch.set_num_threads(1)
        GON.reset_defaults()
        missing = sorted(set(public_functions()) - set(SIGNATURES))
        if missing:
            raise SystemExit(f"fuzz: no argument builders for {', '.join(missing)}")
        unknown = sorted(set(only or ()) - set(target_names()))
        if unknown:
            raise SystemExit(f"fuzz: unknown targets {', '.join(unknown)}")
        self.only = only

    def start_child(self):
        self.snapshot = Snapshot()

    def reset(self):
        self.snapshot.restore()

    def make_call(self, seed, index):
        return make_call(seed, index, self.only)


PLAN = Plan()
