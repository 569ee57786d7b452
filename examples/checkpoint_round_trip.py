"""A checkpoint round trip: count a trained network, save it, load it back.

`show_checkpoint_round_trip(net, inputs)` counts the network's parameters with
`sy_count_params`, saves it with `sy_save_net`, loads the checkpoint back with
`load_net` into a fresh network of the same layout and shows that both give
the same outputs. The checkpoint holds the blockwise form of the network, so
the network that comes back is made of `ONDLayer` blocks. The two-spirals
demo ends with it.
"""

import os
import tempfile

import torch

from sylvane import utils_syl


def scrambled_copy(net):
    """A network of the same layout whose parameters are all redrawn, so that
    only the checkpoint can give it the trained network's outputs."""
    from ondrel import utils_ondrel

    fresh = utils_ondrel.deep_copy_ond(net)
    with torch.no_grad():
        for p in fresh.parameters():
            p.normal_()
    return fresh


def show_checkpoint_round_trip(net, inputs, make_fresh_net=None, folder=None, name="demo_net"):
    """Counts, saves and reloads `net`; returns the loaded network."""
    make_fresh_net = make_fresh_net or (lambda: scrambled_copy(net))
    print(f"parameters counted by sy_count_params: {utils_syl.sy_count_params(net)}")
    # The demo's table counts each skip weight once; unexplained, this larger
    # figure for the same network would look like a fault.
    print(
        "  (sy_count_params counts a cleaned blockwise copy, whose blocks hold both the gathered\n"
        "  skip-weight list (original) and the skip_weights rebuilt from it; both count, while\n"
        "  the table with dendrites counts each skip weight once)"
    )
    with tempfile.TemporaryDirectory() as scratch:
        folder = folder or scratch
        utils_syl.sy_save_net(net, folder, name)
        path = os.path.join(folder, name + "_ond.pt")
        print(f"saved with sy_save_net: {path} ({os.path.getsize(path)} bytes)")
        # load_net reads name + ".pt": the saved file is name + "_ond.pt".
        loaded = utils_syl.load_net(make_fresh_net(), folder, name + "_ond")

    was_training = net.training
    net.eval()
    loaded.eval()
    with torch.no_grad():
        expected = net(inputs)
        got = loaded(inputs)
    net.train(was_training)
    difference = (expected - got).abs().max().item()
    same = torch.allclose(expected, got, rtol=1e-5, atol=1e-6)
    print(
        f"loaded back with load_net into a fresh network: outputs "
        f"{'identical' if same else 'DIFFERENT'} (largest difference {difference:.2e})"
    )
    return loaded
