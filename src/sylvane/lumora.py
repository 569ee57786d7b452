"""Stand-in for the lumora plug-in module.

The real ``lumora`` refreshes a converted network before it is saved or
counted; this stand-in hands the network back as it is.
"""


def refresh_net(net):
    return net
