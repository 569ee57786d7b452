import pytest


@pytest.fixture(autouse=True)
def host_defaults():
    """Every test starts from the host's default settings and mode "n"."""
    from ondrel import globals_ondrel as GON

    GON.reset_defaults()
    yield GON
    GON.reset_defaults()
