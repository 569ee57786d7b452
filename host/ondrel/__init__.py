"""Stand-in for the host package ``ondrel``.

Only what sylvane calls is here: the configuration object and tracker
(``globals_ondrel``), and, as the plug-in grows, the neuron and dendrite
modules and the network utilities. It is test scaffolding, not shipped in the
wheel.
"""
