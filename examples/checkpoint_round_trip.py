"""A checkpoint round trip: count a trained network, save it, load it back.

`show_checkpoint_round_trip(net, inputs)` counts the network's parameters with
`sy_count_params`, saves it with `sy_save_net`, loads the checkpoint back with
`load_net` into a fresh network of the same layout and shows that both give
the same outputs. The checkpoint holds the blockwise form of the network, so
the network that comes back is made of `ONDLayer` blocks. The two-spirals
demo ends with it.

In another process, the network to load into is built again:
`dendrite_template(make_net, rounds)` wraps a new network of the same layout
and gives every wrapped layer as many dendrites as the saved one holds, one
per p phase. Run as a script, this file reloads the checkpoint that
``two_spirals.py --save FOLDER`` kept::

    python examples/checkpoint_round_trip.py FOLDER --rounds 8

(with ``host/`` on the import path) and prints the training accuracy of the
loaded network, which is the demo's last one.
"""

import argparse
import os
import tempfile

import torch

from sylvane import utils_syl

# The name under which the two-spirals demo saves its network.
DEMO_NAME = "demo_net"


def scrambled_copy(net):
    """A network of the same layout whose parameters are all redrawn, so that
    only the checkpoint can give it the trained network's outputs."""
    from ondrel import utils_ondrel

    fresh = utils_ondrel.deep_copy_ond(net)
    with torch.no_grad():
        for p in fresh.parameters():
            p.normal_()
    return fresh


def show_checkpoint_round_trip(net, inputs, make_fresh_net=None, folder=None, name=DEMO_NAME):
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


def dendrite_template(make_net, rounds):
    """A network to load a checkpoint into: `make_net()` wrapped by the host,
    each wrapped layer holding the dendrites of `rounds` p phases.

    A checkpoint holds every layer's dendrites and the skip weights between
    them, so the network it is loaded into must have as many. A switch to p
    mode and back installs one untrained dendrite per wrapped layer, as a p
    phase does; the checkpoint then gives them their weights.
    """
    from ondrel import driver

    net = driver.wrap_network(make_net())
    for _ in range(rounds):
        driver.switch_to_p(net)
        driver.switch_to_n(net)
    return net


def main(argv=None):
    import two_spirals as demo
    from ondrel import globals_ondrel as GON
    from sylvane import blockwise_syl

    parser = argparse.ArgumentParser(
        description="Reloads the two-spirals demo's checkpoint in a new process.")
    parser.add_argument("folder", help="the folder given to two_spirals.py --save")
    parser.add_argument("--rounds", type=int, default=demo.Config.rounds,
                        help="the demo's --rounds, one dendrite per wrapped layer each")
    parser.add_argument("--name", default=DEMO_NAME, help="the name the network was saved under")
    args = parser.parse_args(argv)

    # Each block takes the activation the host names when it is built, and
    # load_net builds the blocks: the demo trained with tanh.
    GON.oc.set_ond_forward_function(torch.tanh)
    template = dendrite_template(lambda: demo.make_net(demo.Config.hidden), args.rounds)
    # load_net reads name + ".pt": the saved file is name + "_ond.pt".
    net = utils_syl.load_net(template, args.folder, args.name + "_ond")
    inputs, labels = demo.two_spirals(demo.Config.points_per_spiral)
    blocks = sum(type(m) is blockwise_syl.ONDLayer for m in net.modules())
    print(f"loaded with load_net: {os.path.join(args.folder, args.name + '_ond.pt')}, "
          f"{blocks} ONDLayer blocks, training accuracy "
          f"{demo.accuracy(net, inputs, labels):.1f}%")
    return net


if __name__ == "__main__":
    main()
