"""Checkpoint save and load: paths, storage forms, the RANK gate, whole-file
writes and the warning filter around the pickled read."""

import hashlib
import itertools
import os
import pathlib
import random
import re
import signal
import stat
import tempfile
import warnings

import pytest
import torch
from ondrel import utils_ondrel as UON
from safetensors import safe_open

from checkpoint_helpers import (
    blocks,
    dendrite_net,
    module_types,
    neuron_modules,
    plain_net,
    tied_net,
)
from helpers import run_python

SHARED_MEMORY_MESSAGE = (
    "Detected shared-memory tensors while saving _ond checkpoint; "
    "falling back to weight-tying-aware save.\n"
)
FILTER_ENTRY = ("ignore", None, Warning, None, 0)

FORMS = {
    "pickled": (False, False),
    "weight-tying": (True, True),
    "safetensors": (True, False),
}


@pytest.fixture
def utils():
    from sylvane import utils_syl

    return utils_syl


def use_form(gon, form):
    safe, tying = FORMS[form]
    gon.oc.set_using_safe_tensors(safe)
    gon.oc.set_weight_tying_experimental(tying)


@pytest.fixture(params=list(FORMS))
def form(request, host_defaults):
    use_form(host_defaults, request.param)
    return request.param


@pytest.fixture(autouse=True)
def no_rank(monkeypatch):
    monkeypatch.delenv("RANK", raising=False)


def spy(monkeypatch, owner, name):
    """Records the arguments of every call to `owner.name` and passes them on."""
    calls = []
    real = getattr(owner, name)

    def recording(*args, **kwargs):
        calls.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, recording)
    return calls


def test_module_body_imports_lumora_before_blockwise_and_binds_in_order():
    result = run_python(
        """
        import sys, types
        sys.modules["sylvane.lumora"] = None
        try:
            import sylvane.utils_syl
        except ImportError as error:
            print(type(error).__name__)
        del sys.modules["sylvane.lumora"]
        import sylvane.utils_syl as U
        names = list(sys.modules)
        print(names.index("sylvane.lumora") < names.index("sylvane.blockwise_syl"))
        print([n for n, v in vars(U).items() if isinstance(v, types.BuiltinFunctionType)
               and v.__module__ == "sylvane.utils_syl"])
        print({getattr(U, n).__doc__ for n in ("load_net", "sy_save_net", "clean_net")})
        """
    )
    assert result.stdout.splitlines() == [
        "ModuleNotFoundError",
        "True",
        "['check_requires_grad', 'debug_print_grad_modules', 'add_future_warning', "
        "'remove_future_warning', 'load_net', 'clean_net', 'sy_save_net', 'sy_count_params']",
        "{None}",
    ]


def test_round_trip_gives_the_same_outputs_and_leaves_the_caller_net_alone(utils, form, tmp_path):
    net = dendrite_net(0)
    before = {k: v.clone() for k, v in net.state_dict().items()}
    types_before = module_types(net)
    x = torch.randn(8, 4)
    expected = net(x)

    assert utils.sy_save_net(net, str(tmp_path), "net") is None
    assert os.listdir(tmp_path) == ["net_ond.pt"]

    assert net.tracker_string == '{"mode": "n"}'
    assert module_types(net) == types_before
    assert neuron_modules(net) and not blocks(net)
    torch.testing.assert_close(net.state_dict(), before, rtol=0, atol=0)

    fresh = dendrite_net(1)
    fresh_before = {k: v.clone() for k, v in fresh.state_dict().items()}
    assert not torch.allclose(fresh(x), expected)
    loaded = utils.load_net(fresh, str(tmp_path), "net_ond")
    assert len(blocks(loaded)) == 2
    torch.testing.assert_close(loaded(x), expected)
    # The network handed in only shows the layout: the loaded one is a copy.
    assert loaded is not fresh and neuron_modules(fresh) and not blocks(fresh)
    torch.testing.assert_close(fresh.state_dict(), fresh_before, rtol=0, atol=0)


@pytest.mark.parametrize("rank, written", [(None, True), ("0", True), ("3", False)])
def test_rank_gate(utils, tmp_path, monkeypatch, rank, written):
    if rank is not None:
        monkeypatch.setenv("RANK", rank)
    folder = tmp_path / "runs" / "a"
    assert utils.sy_save_net(plain_net(0), str(folder), "net") is None
    assert (folder / "net_ond.pt").exists() == written
    assert (tmp_path / "runs").exists() == written


def test_rank_that_is_not_a_number_fails_before_anything_is_copied(utils, tmp_path, monkeypatch):
    monkeypatch.setenv("RANK", "two")
    copies = spy(monkeypatch, UON, "deep_copy_ond")
    message = "invalid literal for int() with base 10: 'two'"
    with pytest.raises(ValueError, match=re.escape(message)):
        utils.sy_save_net(plain_net(0), str(tmp_path / "runs"), "net")
    assert copies == []
    assert not (tmp_path / "runs").exists()


def test_tied_parameters_fall_back_to_the_weight_tying_form(utils, tmp_path, capsys, monkeypatch):
    net = tied_net(0)
    x = torch.randn(5, 3)
    utils.sy_save_net(net, str(tmp_path), "net")
    assert capsys.readouterr().out == SHARED_MEMORY_MESSAGE
    assert os.listdir(tmp_path) == ["net_ond.pt"]
    with safe_open(str(tmp_path / "net_ond.pt"), framework="pt") as f:
        assert "weight_tying" in f.metadata()

    tying_loads = spy(monkeypatch, UON, "load_model_with_weight_tying")
    loaded = utils.load_net(tied_net(1), str(tmp_path), "net_ond")
    assert len(tying_loads) == 1
    torch.testing.assert_close(loaded(x), net(x))


def test_plain_safetensors_checkpoint_has_no_metadata_and_is_read_by_load_file(
    utils, tmp_path, monkeypatch
):
    utils.sy_save_net(plain_net(0), str(tmp_path), "net")
    with safe_open(str(tmp_path / "net_ond.pt"), framework="pt") as f:
        assert f.metadata() is None
    tying_loads = spy(monkeypatch, UON, "load_model_with_weight_tying")
    plain_loads = spy(monkeypatch, utils, "load_file")
    utils.load_net(plain_net(1), str(tmp_path), "net_ond")
    assert tying_loads == []
    assert plain_loads == [(str(tmp_path) + "/net_ond.pt",)]


WRITERS = {
    "pickled": (torch, "save"),
    "weight-tying": (UON, "save_model_with_weight_tying"),
    "safetensors": (None, "save_file"),
}


@pytest.mark.parametrize("trouble", ["writer-dies", "sync-fails"])
def test_failing_save_keeps_the_earlier_checkpoint_and_leaves_no_partial_file(
    utils, form, tmp_path, monkeypatch, capsys, trouble
):
    folder = str(tmp_path)
    utils.sy_save_net(plain_net(0), folder, "net")
    earlier = (tmp_path / "net_ond.pt").read_bytes()

    def writer_dies_half_way(obj, path, *args, **kwargs):
        with open(path, "wb") as f:
            f.write(b"half a checkpoint")
        # A RuntimeError, yet not the shared-memory refusal: no fallback.
        raise RuntimeError("disk full")

    def sync_fails(fd):
        raise OSError("disk full")

    if trouble == "writer-dies":
        owner, name = WRITERS[form]
        monkeypatch.setattr(owner or utils, name, writer_dies_half_way)
    else:
        monkeypatch.setattr(os, "fsync", sync_fails)
    error = RuntimeError if trouble == "writer-dies" else OSError
    for target in ("net", "other"):
        with pytest.raises(error, match="disk full") as raised:
            utils.sy_save_net(plain_net(1), folder, target)
        assert raised.type is error
    assert capsys.readouterr().out == ""
    assert os.listdir(tmp_path) == ["net_ond.pt"]
    assert (tmp_path / "net_ond.pt").read_bytes() == earlier


def test_save_never_overwrites_a_file_that_holds_its_temporary_name(utils, tmp_path, monkeypatch):
    taken = tmp_path / ".taken.tmp"
    taken.write_bytes(b"someone else's")
    # Every name the temporary-file function tries is taken.
    monkeypatch.setattr(tempfile, "_get_candidate_names", lambda: itertools.repeat("taken"))
    with pytest.raises(FileExistsError):
        utils.sy_save_net(plain_net(0), str(tmp_path), "net")
    assert os.listdir(tmp_path) == [taken.name]
    assert taken.read_bytes() == b"someone else's"


@pytest.mark.parametrize("saver", [*FORMS, "host-weight-tying-save"])
def test_the_file_is_synced_before_the_rename_and_the_folder_after_it(
    utils, tmp_path, monkeypatch, host_defaults, saver
):
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def recording_fsync(fd):
        info = os.fstat(fd)
        events.append(("fsync", info.st_ino, stat.S_ISDIR(info.st_mode)))
        real_fsync(fd)

    def recording_replace(source, target):
        events.append(("replace", os.path.basename(target)))
        real_replace(source, target)

    monkeypatch.setattr(os, "fsync", recording_fsync)
    monkeypatch.setattr(os, "replace", recording_replace)
    if saver == "host-weight-tying-save":
        UON.save_model_with_weight_tying(plain_net(0), str(tmp_path) + "/net_ond.pt")
    else:
        use_form(host_defaults, saver)
        utils.sy_save_net(plain_net(0), str(tmp_path), "net")

    checkpoint = os.stat(tmp_path / "net_ond.pt").st_ino
    assert events[-3:] == [
        ("fsync", checkpoint, False),
        ("replace", "net_ond.pt"),
        ("fsync", os.stat(tmp_path).st_ino, True),
    ]
    # The weight-tying form writes the host's own temporary first, the same way.
    assert len(events) == (6 if saver == "weight-tying" else 3)


def test_checkpoint_gets_the_mode_of_a_plain_write(utils, form, tmp_path):
    reference = tmp_path / "written-in-place"
    reference.write_bytes(b"")
    utils.sy_save_net(plain_net(0), str(tmp_path), "net")
    mode = stat.S_IMODE(os.stat(tmp_path / "net_ond.pt").st_mode)
    assert mode == stat.S_IMODE(reference.stat().st_mode)


def test_a_long_name_that_the_folder_takes_is_saved(utils, form, tmp_path):
    name = "n" * 240  # 247 characters with "_ond.pt"
    utils.sy_save_net(plain_net(0), str(tmp_path), name)
    assert os.listdir(tmp_path) == [name + "_ond.pt"]
    x = torch.randn(2, 4)
    torch.testing.assert_close(
        utils.load_net(plain_net(1), str(tmp_path), name + "_ond")(x), plain_net(0)(x)
    )


def test_a_folder_made_by_another_process_after_the_test_is_no_error(utils, tmp_path, monkeypatch):
    folder = tmp_path / "runs" / "a"
    folder.mkdir(parents=True)
    real_isdir = os.path.isdir
    seen = set()

    def made_meanwhile(path):
        # The first test of the folder and of the save point says "no": the
        # other process makes the folder right after.
        if isinstance(path, str) and path not in seen:
            seen.add(path)
            return False
        return real_isdir(path)

    monkeypatch.setattr(os.path, "isdir", made_meanwhile)
    utils.sy_save_net(plain_net(0), str(folder), "net")
    assert os.listdir(folder) == ["net_ond.pt"]


def test_two_processes_saving_into_a_missing_folder(tmp_path):
    # Both processes start each round together; a failing save does not stop
    # the rounds, so neither waits for ever on the other.
    code = """
        import os, sys, torch, traceback
        from sylvane import utils_syl
        me, other, base = sys.argv[1], sys.argv[2], sys.argv[3]
        net = torch.nn.Sequential(torch.nn.Linear(2, 2))
        net.tracker_string = ""
        failed = False
        for r in range(5):
            open(f"{base}/ready-{r}-{me}", "w").close()
            while not os.path.exists(f"{base}/ready-{r}-{other}"):
                pass
            try:
                utils_syl.sy_save_net(net, f"{base}/run-{r}/a/b", "net" + me)
            except Exception:
                traceback.print_exc()
                failed = True
        sys.exit(1 if failed else 0)
    """
    import subprocess
    import sys
    import textwrap

    env = dict(os.environ)
    host = str(pathlib.Path(__file__).parent.parent / "host")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (host, env.get("PYTHONPATH")) if p)
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(code), me, other, str(tmp_path)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        )
        for me, other in (("0", "1"), ("1", "0"))
    ]
    errors = [run.communicate()[1] for run in runs]
    assert [run.returncode for run in runs] == [0, 0], errors
    for r in range(5):
        assert sorted(os.listdir(tmp_path / f"run-{r}" / "a" / "b")) == [
            "net0_ond.pt", "net1_ond.pt"
        ]


def test_path_like_folders_save_and_load(utils, form, tmp_path, monkeypatch):
    renames = spy(monkeypatch, os, "replace")
    utils.sy_save_net(plain_net(0), tmp_path / "runs", "net")
    assert renames[-1][1] == str(tmp_path) + "/runs/net_ond.pt"
    x = torch.randn(2, 4)
    loaded = utils.load_net(plain_net(1), tmp_path / "runs", "net_ond")
    torch.testing.assert_close(loaded(x), plain_net(0)(x))


@pytest.mark.parametrize("trouble", ["missing-file", "host-loader-fails"])
def test_metadata_probe_never_fails_the_load(utils, tmp_path, monkeypatch, trouble):
    path = str(tmp_path) + "/net_ond.pt"
    if trouble == "host-loader-fails":
        UON.save_model_with_weight_tying(plain_net(0), path)

        def failing_loader(net, model_path):
            raise RuntimeError("the host cannot read it")

        monkeypatch.setattr(UON, "load_model_with_weight_tying", failing_loader)
    plain_loads = spy(monkeypatch, utils, "load_file")
    if trouble == "missing-file":
        with pytest.raises(FileNotFoundError):
            utils.load_net(plain_net(1), str(tmp_path), "net_ond")
    else:
        x = torch.randn(3, 4)
        torch.testing.assert_close(
            utils.load_net(plain_net(1), str(tmp_path), "net_ond")(x), plain_net(0)(x)
        )
    assert plain_loads == [(path,)]


def dendrite_lists(net):
    return [list(n.dendrite_module.dendrites_to_dendrites) for n in neuron_modules(net)]


@pytest.mark.parametrize("trouble", ["missing-file", "another-layout"])
def test_failing_load_leaves_the_caller_net_as_it_was(utils, form, tmp_path, trouble):
    utils.sy_save_net(dendrite_net(0), str(tmp_path), "net")
    net = dendrite_net(1)
    if trouble == "another-layout":
        # Every key of the checkpoint fits and is copied before the missing
        # ones fail the strict load.
        net.append(torch.nn.Linear(3, 3))
    name = "missing" if trouble == "missing-file" else "net_ond"
    before = {k: v.clone() for k, v in net.state_dict().items()}
    types, lists = module_types(net), dendrite_lists(net)

    error = FileNotFoundError if trouble == "missing-file" else RuntimeError
    with pytest.raises(error):
        utils.load_net(net, str(tmp_path), name)
    assert module_types(net) == types and net.tracker_string == '{"mode": "n"}'
    torch.testing.assert_close(net.state_dict(), before, rtol=0, atol=0)
    assert [[id(p) for p in entries] for entries in dendrite_lists(net)] == [
        [id(p) for p in entries] for entries in lists
    ]


def test_plain_safetensors_file_read_as_weight_tying_names_the_form(
    utils, tmp_path, host_defaults
):
    utils.sy_save_net(plain_net(0), str(tmp_path), "net")
    use_form(host_defaults, "weight-tying")
    path = str(tmp_path) + "/net_ond.pt"
    message = f"{path!r} was not written by save_model_with_weight_tying"
    with pytest.raises(ValueError, match=re.escape(message)):
        utils.load_net(plain_net(1), str(tmp_path), "net_ond")


def test_load_reads_name_plus_pt_not_the_saved_suffix(utils, tmp_path):
    utils.sy_save_net(plain_net(0), str(tmp_path), "net")
    with pytest.raises(FileNotFoundError):
        utils.load_net(plain_net(1), str(tmp_path), "net")


def test_folder_ending_in_a_separator_gives_a_doubled_separator(utils, tmp_path, monkeypatch):
    folder = str(tmp_path) + "/"
    renames = spy(monkeypatch, os, "replace")
    reads = spy(monkeypatch, utils, "load_file")
    utils.sy_save_net(plain_net(0), folder, "net")
    utils.load_net(plain_net(1), folder, "net_ond")
    assert [target for _, target in renames] == [folder + "/net_ond.pt"]
    assert reads == [(folder + "/net_ond.pt",)]


def test_future_warning_filters_work_as_a_stack(utils):
    before = list(warnings.filters)
    utils.add_future_warning()
    utils.add_future_warning()
    assert warnings.filters[:2] == [FILTER_ENTRY, FILTER_ENTRY]
    # Every category is silenced, though the test run turns warnings into errors.
    warnings.warn("silenced", UserWarning)
    warnings.warn("silenced", DeprecationWarning)
    utils.remove_future_warning()
    utils.remove_future_warning()
    assert warnings.filters == before


@pytest.mark.parametrize("failures", [1, 2], ids=["retry-succeeds", "both-fail"])
def test_pickled_read_is_retried_once_without_weights_only(
    utils, tmp_path, monkeypatch, host_defaults, failures
):
    use_form(host_defaults, "pickled")
    net = plain_net(0)
    utils.sy_save_net(net, str(tmp_path), "net")
    filters_before = list(warnings.filters)
    real_load = torch.load
    calls = []

    def flaky_load(*args, **kwargs):
        calls.append(kwargs)
        assert warnings.filters[0] == FILTER_ENTRY
        if len(calls) <= failures:
            raise TypeError("load() got an unexpected keyword argument 'weights_only'")
        return real_load(*args, **kwargs)

    monkeypatch.setattr(torch, "load", flaky_load)
    # This torch reads whole modules without `weights_only` only when told so,
    # and warns about it: the filter keeps that warning quiet.
    monkeypatch.setenv("TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD", "1")
    handed = spy(monkeypatch, UON, "load_net_from_dict")
    if failures == 2:
        with pytest.raises(TypeError, match="unexpected keyword argument 'weights_only'"):
            utils.load_net(plain_net(1), str(tmp_path), "net_ond")
    else:
        loaded = utils.load_net(plain_net(1), str(tmp_path), "net_ond")
        x = torch.randn(3, 4)
        torch.testing.assert_close(loaded(x), net(x))
        (_, state_dict), = handed
        assert {t.device for t in state_dict.values()} == {torch.device("cpu")}

    cpu = torch.device("cpu")
    assert calls == [{"map_location": cpu, "weights_only": False}, {"map_location": cpu}]
    assert warnings.filters == filters_before


def test_round_trip_example_shows_identical_outputs(utils, tmp_path, capsys):
    import importlib.util

    path = os.path.join(os.path.dirname(__file__), "..", "examples", "checkpoint_round_trip.py")
    spec = importlib.util.spec_from_file_location("checkpoint_round_trip", path)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)

    net = dendrite_net(0)
    x = torch.randn(6, 4)
    loaded = demo.show_checkpoint_round_trip(net, x, folder=str(tmp_path))
    torch.testing.assert_close(loaded(x), net(x))
    out = capsys.readouterr().out
    assert f"parameters counted by sy_count_params: {utils.sy_count_params(net)}\n" in out
    assert "outputs identical" in out


EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


@pytest.fixture(scope="module")
def spirals():
    """The two-spirals demo's module and configuration, the folder in which
    the network it trained for two rounds is saved as "demo_net", and that
    network's outputs and training accuracy."""
    import sys

    from sylvane import utils_syl

    sys.path.insert(0, str(EXAMPLES))
    try:
        import two_spirals
    finally:
        sys.path.remove(str(EXAMPLES))
    config = two_spirals.Config(rounds=2, n_epochs=20, p_epochs=20)
    inputs, labels = two_spirals.two_spirals(config.points_per_spiral)
    threads = torch.get_num_threads()
    # Tiny layers train fastest on one thread, as in the `one_thread` fixture.
    torch.set_num_threads(1)
    with tempfile.TemporaryDirectory() as folder:
        # The demo's settings hold while it trains and is evaluated.
        try:
            net = two_spirals.train(config, log=lambda line: None).net
        finally:
            torch.set_num_threads(threads)
        utils_syl.sy_save_net(net, folder, "demo_net")
        net.eval()
        with torch.no_grad():
            outputs = net(inputs)
        accuracy = two_spirals.accuracy(net, inputs, labels)
        yield two_spirals, config, folder, outputs, accuracy


def test_checkpoint_reloads_in_a_new_process_into_a_template_of_as_many_rounds(spirals, tmp_path):
    demo, config, folder, outputs, accuracy = spirals
    # The recipe of the README, in a process that knows the folder, the name
    # and the number of rounds.
    run_python(
        f"""
        import sys
        import torch

        sys.path.insert(0, {str(EXAMPLES)!r})
        import two_spirals
        from ondrel import driver
        from ondrel import globals_ondrel as GON
        from sylvane import utils_syl

        GON.oc.set_ond_forward_function(torch.tanh)
        template = driver.wrap_network(two_spirals.make_net({config.hidden}))
        for _ in range({config.rounds}):
            driver.switch_to_p(template)
            driver.switch_to_n(template)
        net = utils_syl.load_net(template, {folder!r}, "demo_net_ond")
        net.eval()
        with torch.no_grad():
            torch.save(net(two_spirals.two_spirals({config.points_per_spiral})[0]),
                       {str(tmp_path / "outputs.pt")!r})
        """
    )
    torch.testing.assert_close(torch.load(tmp_path / "outputs.pt"), outputs)

    # The example script does the same for the demo's checkpoint.
    result = run_python(
        f"import runpy, sys; sys.argv = ['checkpoint_round_trip.py', {folder!r}, "
        f"'--rounds', '{config.rounds}']; sys.path.insert(0, {str(EXAMPLES)!r}); "
        f"runpy.run_path({str(EXAMPLES / 'checkpoint_round_trip.py')!r}, run_name='__main__')"
    )
    assert result.stdout == (
        f"loaded with load_net: {os.path.join(folder, 'demo_net_ond.pt')}, 2 ONDLayer blocks, "
        f"training accuracy {accuracy:.1f}%\n"
    )


def test_a_template_without_the_dendrites_is_refused(spirals):
    demo, config, folder, _, _ = spirals
    from ondrel import driver
    from sylvane import utils_syl

    template = driver.wrap_network(demo.make_net(config.hidden))
    with pytest.raises(RuntimeError, match=r"Unexpected key\(s\).*\n.*size mismatch"):
        utils_syl.load_net(template, folder, "demo_net_ond")


def ours_or_target(entry):
    """The checkpoint, or a temporary whose name says it is one."""
    return entry == "net_ond.pt" or (entry.startswith(".") and entry.endswith(".tmp"))


# The child saves once, whole, then again under a limit on the size of the
# files it writes: the kernel kills it (SIGXFSZ) at the write that passes the
# limit, inside the storage form's own writer, as a kill from outside would.
KILLED_IN_THE_WRITER = """
import hashlib, resource, signal, sys
from torch import nn
from ondrel import globals_ondrel as GON
from sylvane import utils_syl as U

folder, safe, tying = sys.argv[1], sys.argv[2] == "True", sys.argv[3] == "True"
limit = int(sys.argv[4])
GON.oc.set_using_safe_tensors(safe)
GON.oc.set_weight_tying_experimental(tying)


def net():
    net = nn.Sequential(nn.Linear(64, 64))
    net.tracker_string = ""
    return net


U.sy_save_net(net(), folder, "net")
with open(folder + "/net_ond.pt", "rb") as f:
    print(hashlib.sha256(f.read()).hexdigest(), flush=True)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
U.sy_save_net(net(), folder, "net")
print("not killed")
"""


@pytest.mark.parametrize("limit", [1, 4096], ids=["first-byte", "part-way"])
@pytest.mark.parametrize("storage", list(FORMS))
def test_a_save_killed_in_the_writer_leaves_only_the_checkpoint_and_our_temporaries(
    tmp_path, storage, limit
):
    result = run_python(
        KILLED_IN_THE_WRITER, argv=(tmp_path, *FORMS[storage], limit), check=False
    )
    assert result.returncode == -signal.SIGXFSZ, result.stdout + result.stderr
    entries = os.listdir(tmp_path)
    assert "net_ond.pt" in entries
    assert [entry for entry in entries if not ours_or_target(entry)] == []
    earlier = result.stdout.splitlines()[0]
    assert hashlib.sha256((tmp_path / "net_ond.pt").read_bytes()).hexdigest() == earlier


# Saves of two networks in turn, each round in a child forked from one
# interpreter and killed (SIGKILL) at a random moment; the folder is listed
# after every kill.
KILLED_AT_RANDOM = """
import os, random, signal, sys, time
os.environ["OMP_NUM_THREADS"] = "1"
import torch
from torch import nn
from ondrel import globals_ondrel as GON
from sylvane import utils_syl as U

folder, safe, tying = sys.argv[1], sys.argv[2] == "True", sys.argv[3] == "True"
kills, seed = int(sys.argv[4]), int(sys.argv[5])
GON.oc.set_using_safe_tensors(safe)
GON.oc.set_weight_tying_experimental(tying)
random.seed(seed)


def net(seed):
    torch.manual_seed(seed)
    net = nn.Sequential(nn.Linear(512, 512), nn.Linear(512, 2))
    net.tracker_string = ""
    return net


nets = [net(0), net(1)]
U.sy_save_net(nets[0], folder, "net")
start = time.perf_counter()
U.sy_save_net(nets[1], folder, "net")
took = time.perf_counter() - start
for _ in range(kills):
    ready, started = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready)
        os.write(started, b"!")
        for round in range(1_000_000):
            U.sy_save_net(nets[round % 2], folder, "net")
        os._exit(0)
    os.close(started)
    os.read(ready, 1)
    os.close(ready)
    time.sleep(random.uniform(0, 3 * took))
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print(" ".join(sorted(os.listdir(folder))), flush=True)
"""


def test_saves_killed_at_random_leave_the_checkpoint_whole_and_only_our_temporaries(
    utils, form, tmp_path
):
    kills = 16
    result = run_python(
        KILLED_AT_RANDOM,
        argv=(tmp_path, *FORMS[form], kills, random.randrange(1 << 30)),
        timeout=600,
    )
    listings = [line.split(" ") for line in result.stdout.splitlines()]
    assert len(listings) == kills
    for entries in listings:
        assert "net_ond.pt" in entries
        assert [entry for entry in entries if not ours_or_target(entry)] == []

    def layers(seed):
        torch.manual_seed(seed)
        return torch.nn.Sequential(torch.nn.Linear(512, 512), torch.nn.Linear(512, 2))

    # The checkpoint is one of the two networks, whole.
    x = torch.randn(3, 512)
    loaded = utils.load_net(layers(2), str(tmp_path), "net_ond")(x)
    assert any(torch.equal(loaded, layers(seed)(x)) for seed in (0, 1))
