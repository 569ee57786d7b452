import pytest


@pytest.fixture(autouse=True)
def host_defaults():
    """Every test starts from the host's default settings and mode "n"."""
    from ondrel import globals_ondrel as GON

    GON.reset_defaults()
    yield GON
    GON.reset_defaults()


@pytest.fixture
def one_thread():
    """Tiny layers run fastest on one thread, and a loaded machine's other
    threads cannot slow them down."""
    import torch

    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)
