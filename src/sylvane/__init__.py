"""sylvane: dendrite learning (Cascade-Correlation) for PyTorch networks.

The compiled modules are imported on demand:

- ``sylvane.globals_syl``: the plug-in's settings and their types;
"""
