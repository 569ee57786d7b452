"""Host stand-in: network utilities that the plug-in calls."""

import copy
import json
import os
import tempfile

import torch
from safetensors import safe_open
from safetensors.torch import load_file, save_file

# Metadata key that marks a checkpoint written by save_model_with_weight_tying.
WEIGHT_TYING_KEY = "weight_tying"


def deep_copy_ond(net):
    """A deep copy of a network.

    Queued candidate outputs and errors are transient per-batch data that
    still hang on autograd graphs; the copy starts with empty queues.
    """
    memo = {}
    for module in net.modules():
        for queue_name in ("dendrite_outs", "current_parent_d"):
            queues = module.__dict__.get(queue_name)
            if isinstance(queues, list):
                memo[id(queues)] = [[] for _ in queues]
    return copy.deepcopy(net, memo)


def string_to_tensor(text):
    """The character codes of `text` as an integer tensor."""
    return torch.tensor([ord(ch) for ch in text], dtype=torch.long)


def _holds_neuron_modules(net):
    from ondrel.modules_ondrel import ONDNeuronModule

    return any(type(m) is ONDNeuronModule for m in net.modules())


def _as_saved(net):
    """Checkpoints hold the converted (blockwise) form of a network; a network
    that still holds neuron modules is converted before it is loaded into."""
    if _holds_neuron_modules(net):
        from sylvane import blockwise_syl

        net = blockwise_syl.blockwise_network(net)
    return net


def _loaded_copy(net, state_dict):
    """A copy of `net`, in saved form, holding `state_dict`.

    The caller's network only shows the layout: it is neither converted nor
    loaded into, so a load that fails half-way (a missing file, keys or
    shapes that do not fit, after torch has copied the ones that do) leaves
    it as it was.
    """
    loaded = _as_saved(deep_copy_ond(net))
    loaded.load_state_dict(state_dict, strict=True)
    return loaded


def save_model_with_weight_tying(net, path):
    """Writes `net` as safetensors, also when parameters share memory.

    A tensor held under several names (a tied weight) is written once; the
    metadata maps every other name to the one written. Each tensor is written
    as a compact copy, so views into a larger storage (a block's skip weights)
    are fine too.
    """
    written, tied, first_name = {}, {}, {}
    for name, tensor in net.state_dict().items():
        view = (tensor.device, tensor.dtype, tensor.data_ptr(), tensor.shape, tensor.stride())
        if view in first_name:
            tied[name] = first_name[view]
        else:
            first_name[view] = name
            written[name] = tensor.detach().clone()
    # Whole or not at all, also after a power loss: the data reach the disk
    # before the rename, and the rename before the save returns. A failed
    # save leaves an earlier file of that name.
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".", suffix=".tmp")
    os.close(fd)
    try:
        save_file(written, temporary, metadata={WEIGHT_TYING_KEY: json.dumps(tied)})
        _sync(temporary, os.O_RDWR)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    if hasattr(os, "O_DIRECTORY"):
        _sync(folder, os.O_RDONLY | os.O_DIRECTORY)


def _sync(path, flags):
    # Some systems flush a file only through a handle open for writing.
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _read_weight_tying(path):
    """The state dict of a file written by save_model_with_weight_tying, every
    tied name given its tensor again."""
    with safe_open(path, framework="pt") as f:
        metadata = f.metadata()
    if not metadata or WEIGHT_TYING_KEY not in metadata:
        raise ValueError(
            f"{path!r} was not written by save_model_with_weight_tying: its safetensors "
            f"metadata has no {WEIGHT_TYING_KEY!r} entry (read a plain safetensors "
            "checkpoint with weight_tying_experimental off)"
        )
    tied = json.loads(metadata[WEIGHT_TYING_KEY])
    state_dict = load_file(path)
    for name, written_as in tied.items():
        state_dict[name] = state_dict[written_as]
    return state_dict


def load_model_with_weight_tying(net, path):
    """Reads a file written by save_model_with_weight_tying and returns a copy
    of `net` (converted, when it holds neuron modules) that holds it; `net`
    itself is left as it was."""
    return _loaded_copy(net, _read_weight_tying(path))


def load_net_from_dict(net, state_dict):
    """Returns a copy of `net` (converted, when it holds neuron modules) into
    which `state_dict` is loaded strictly; `net` itself is left as it was."""
    return _loaded_copy(net, state_dict)
