"""sylvane: dendrite learning (Cascade-Correlation) for PyTorch networks.

The compiled modules are imported on demand:

- ``sylvane.globals_syl``: the plug-in's settings and their types;
- ``sylvane.modules_syl``: the dendrite learning core (candidates, loss, scores, mode switches);
- ``sylvane.blockwise_syl``: the ``ONDLayer`` block and the conversion of a network into blocks;
- ``sylvane.utils_syl``: checkpoints and whole-network tools.
"""

# The one place the version is written: the build reads it from here.
__version__ = "0.1.0"
