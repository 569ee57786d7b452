"""The ONDLayer block: construction, provenance mark, forward pass, pickling."""

import re
from pathlib import Path

import numpy as np
import pytest
import torch
from torch import nn

from sylvane import blockwise_syl as BON

from blockwise_helpers import DendriteProcessor, NeuronProcessor

# A packed mark value moves a cell by less than this.
MARK_BOUND = 0.005


def make_block(dendrites_to_top, dendrites_to_dendrites, layers=None, processors=None,
               view_tuple=(1, -1)):
    layers = layers if layers is not None else [nn.Linear(4, 3)]
    processors = processors if processors is not None else [None] * len(layers)
    return BON.ONDLayer(nn.Sequential(*layers), processors, dendrites_to_top,
                        dendrites_to_dendrites, 0, torch.zeros(1, dtype=torch.long),
                        list(view_tuple))


def params(*tensors):
    return nn.ParameterList(nn.Parameter(t) for t in tensors)


def draws_after(seed, count):
    """The next `count` draws of NumPy's process-wide generator after `seed`,
    for a mean and std that the caller applies."""
    np.random.seed(seed)
    return np.random.standard_normal(count)


def check_marked(cells, draws):
    """`cells` were drawn as `draws` and then marked."""
    drawn = torch.tensor(draws, dtype=torch.float32)
    rounded = torch.round(drawn, decimals=2)
    offset = cells - rounded
    assert torch.equal(torch.round(cells, decimals=2), rounded)
    assert bool((offset.abs() > 0).all()) and bool((offset.abs() < MARK_BOUND).all())
    # Away from zero, and a rounded value of 0 counts as not negative.
    expected_sign = torch.where(rounded < 0, -1.0, 1.0)
    torch.testing.assert_close(torch.sign(offset), expected_sign)


def test_class_identity():
    assert BON.ONDLayer.__module__ == "sylvane.blockwise_syl"
    assert BON.ONDLayer.__qualname__ == "ONDLayer"
    assert BON.ONDLayer.__mro__[1] is nn.Module
    assert [n for n in vars(BON.ONDLayer) if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "forward",
    ]


def test_module_body_imports_then_binds_in_order():
    from helpers import run_python

    result = run_python(
        """
        import sys, types
        sys.modules["ondrel.utils_ondrel"] = None
        try:
            import sylvane.blockwise_syl
        except ImportError as error:
            print(type(error).__name__)
        del sys.modules["ondrel.utils_ondrel"]
        import sylvane.blockwise_syl as B
        print([n for n in vars(B) if not n.startswith("__")])
        print({f.__doc__ for f in vars(B).values() if isinstance(f, types.BuiltinFunctionType)})
        """
    )
    assert result.stdout.splitlines() == [
        "ModuleNotFoundError",
        "['GON', 'ON', 'UON', 'nn', 'torch', 'np', 'ONDLayer', 'unWrap_params', "
        "'convert_to_ond_layer_block', 'get_pretrained_ond_attr', 'get_pretrained_ond_var', "
        "'optimize_module', 'blockwise_network']",
        "{None}",
    ]


@pytest.mark.parametrize("dendrites_to_top", [None, nn.ParameterList()], ids=["none", "empty"])
def test_no_dendrites_to_top(dendrites_to_top):
    host_list = params(torch.zeros(0, 3))
    np.random.seed(5)
    block = make_block(dendrites_to_top, host_list)
    assert np.random.standard_normal() == draws_after(5, 1)[0]  # nothing drawn
    assert isinstance(block.original, nn.ParameterList) and len(block.original) == 0
    assert block.original is not host_list and len(host_list) == 1
    assert isinstance(block.skip_weights, nn.Parameter)
    assert block.skip_weights.shape == (0, 0, 1) and block.skip_weights.requires_grad


def test_empty_dendrites_to_dendrites_with_one_row():
    channels = 4
    top = params(torch.tensor([[0.5, -1.0, 2.0, 0.25]]))
    np.random.seed(11)
    block = make_block(top, nn.ParameterList())
    # The list is [zeros (1, 1, 1), top (1, C)]: new_skip is (2, 2, C); cells
    # (0, 1, k) then (1, 1, k) are random, in that order, and row 0 goes.
    assert [tuple(e.shape) for e in block.original] == [(1, 1, 1), (1, channels)]
    assert block.original[1] is top[0]
    assert block.skip_weights.shape == (1, 2, channels)
    torch.testing.assert_close(block.skip_weights[0, 0].detach(), top[0][0].detach())
    values = np.array([0.0, 0.5, -1.0, 2.0, 0.25])
    draws = values.mean() + values.std() * draws_after(11, 2 * channels)
    check_marked(block.skip_weights[0, 1].detach(), draws[channels:])
    assert np.random.standard_normal() == draws_after(11, 2 * channels + 1)[-1]


HOST_LISTS = {"parameter-list": params, "python-list": lambda *tensors: list(tensors)}


@pytest.mark.parametrize("kind", list(HOST_LISTS))
def test_host_list_is_the_original_and_grows(kind):
    host_list = HOST_LISTS[kind](torch.zeros(0, 3), torch.randn(1, 3))
    top = params(torch.randn(2, 3))
    block = make_block(top, host_list, layers=[nn.Linear(4, 3) for _ in range(3)])
    assert block.original is host_list
    assert len(host_list) == 3 and host_list[2] is top[-1]
    # Row r holds what entry r + 1 gave: the weights into layer r + 1.
    assert block.skip_weights.shape == (2, 3, 3)
    torch.testing.assert_close(block.skip_weights[0, 0].detach(), host_list[1][0].detach())
    torch.testing.assert_close(block.skip_weights[1, :2].detach(), top[0].detach())
    # The host's weights stay parameters of the block (shared, not copied).
    assert any(p is top[0] for p in block.parameters()) == (kind == "parameter-list")


@pytest.mark.parametrize(
    "channels, scale",
    [(70, 1.0), (3, 1.0), (70, 1e-3)],
    ids=["more-than-59", "fewer-than-59", "rounding-to-zero"],
)
def test_first_59_random_cells_are_marked(channels, scale):
    # Entry 0 gives both rows of row 0; only cells (1, 1, k) are random.
    gen = torch.Generator().manual_seed(0)
    first = torch.randn(2, channels, generator=gen) * scale
    top = torch.randn(1, channels, generator=gen) * scale
    np.random.seed(3)
    block = make_block(params(top), params(first))
    values = torch.cat([first.flatten(), top.flatten()]).double().numpy()
    draws = values.mean() + values.std() * draws_after(3, channels)
    cells = block.skip_weights[0, 1].detach()
    marked = min(channels, 59)
    check_marked(cells[:marked], draws[:marked])
    torch.testing.assert_close(cells[marked:], torch.tensor(draws[marked:], dtype=torch.float32))
    if scale < 1:
        assert (torch.round(cells[:marked], decimals=2) == 0).all()


def test_equal_values_draw_the_mean():
    first = torch.full((2, 70), 0.7)
    block = make_block(params(torch.full((1, 70), 0.7)), params(first))
    cells = block.skip_weights[0, 1].detach()
    assert (torch.round(cells[:59], decimals=2) == torch.tensor(0.7)).all()
    assert (cells[59:] == torch.tensor(0.7)).all()


def test_nothing_to_draw_from_fails():
    with pytest.raises(ValueError, match="no value to draw"):
        make_block(params(torch.zeros(0, 3)), params(torch.zeros(0, 3)))


@pytest.mark.parametrize(
    "entry, error",
    [
        (torch.zeros(2), TypeError),  # rows are not vectors
        (torch.zeros(1, 3, 2), RuntimeError),  # an element holds two numbers
    ],
    ids=["one-dim", "two-numbers"],
)
def test_entries_that_are_not_weight_matrices_fail(entry, error):
    with pytest.raises(error):
        make_block(params(torch.zeros(1, 3)), params(entry))


def _raise(*args):
    raise RuntimeError("the host refuses")


@pytest.mark.parametrize("kind", list(HOST_LISTS))
@pytest.mark.parametrize(
    "case, error",
    [
        pytest.param("entry-of-one-dim", TypeError, id="entry-of-one-dim"),
        pytest.param("entry-of-two-numbers", RuntimeError, id="entry-of-two-numbers"),
        pytest.param("top-entry-not-a-matrix", TypeError, id="top-entry-not-a-matrix"),
        pytest.param("nothing-to-draw-from", ValueError, id="nothing-to-draw-from"),
        pytest.param("activation-getter-fails", RuntimeError, id="activation-getter-fails"),
        pytest.param("view-tuple-of-letters", ValueError, id="view-tuple-of-letters"),
        pytest.param("string-to-tensor-fails", RuntimeError, id="string-to-tensor-fails"),
    ],
)
def test_failed_construction_leaves_the_host_list_as_it_was(
    host_defaults, monkeypatch, case, error, kind
):
    from ondrel import utils_ondrel as UON

    host_list = HOST_LISTS[kind](torch.zeros(0, 3), torch.randn(1, 3))
    top = params(torch.randn(2, 3))
    view_tuple = (1, -1)
    if case == "entry-of-one-dim":
        host_list.append(torch.zeros(2))
    elif case == "entry-of-two-numbers":
        host_list.append(torch.zeros(1, 3, 2))
    elif case == "top-entry-not-a-matrix":
        top = [object()]
    elif case == "nothing-to-draw-from":
        host_list = HOST_LISTS[kind](torch.zeros(0, 3))
        top = params(torch.zeros(0, 3))
    elif case == "activation-getter-fails":
        monkeypatch.setattr(host_defaults.oc, "get_ond_forward_function", _raise)
    elif case == "view-tuple-of-letters":
        view_tuple = "abc"
    else:
        monkeypatch.setattr(UON, "string_to_tensor", _raise)
    entries = list(host_list)

    for _ in range(2):
        with pytest.raises(error) as raised:
            make_block(top, host_list, layers=[nn.Linear(4, 3) for _ in range(3)],
                       view_tuple=view_tuple)
        assert raised.type is error
    assert len(host_list) == len(entries)
    assert all(a is b for a, b in zip(host_list, entries))


def test_module_id_buffers():
    main = nn.Linear(4, 3)
    main.register_buffer("module_id", torch.zeros(1))
    dendrite = nn.Linear(4, 3)
    block = make_block(params(torch.randn(1, 3)), params(torch.zeros(0, 3)),
                       layers=[dendrite, main])
    state = block.state_dict()
    for key in ["module_id", "layer_array.0.module_id", "layer_array.1.module_id",
                "num_cycles", "view_tuple", "skip_weights"]:
        assert key in state
    # The layers are the caller's objects; an old buffer of that name is replaced.
    assert main.module_id is block.layer_array[1].module_id
    assert torch.equal(main.module_id, dendrite.module_id)
    block_mark, layer_mark = block.module_id, main.module_id
    assert block_mark.dtype == layer_mark.dtype == torch.long
    # The layers' text is the block's, cut at its end and signed with three
    # letters.
    kept = len(layer_mark) - 3
    assert 0 < kept < len(block_mark)
    assert torch.equal(layer_mark[:kept], block_mark[:kept])
    assert torch.equal(block.view_tuple, torch.tensor([1, -1]))


def test_activation_is_kept_from_construction(host_defaults):
    host_defaults.oc.set_ond_forward_function(nn.Tanh())
    block = make_block(None, None)
    host_defaults.oc.set_ond_forward_function(torch.relu)
    assert isinstance(block.internal_nonlinearity, nn.Tanh)
    assert block._modules["internal_nonlinearity"] is block.internal_nonlinearity


class Recorder(nn.Module):
    """Returns a new tensor and remembers it, and how it was called."""

    def __init__(self, scale):
        super().__init__()
        self.scale = scale
        self.calls = []

    def forward(self, x, shift=0.0):
        self.out = x * self.scale + shift
        self.calls.append((x, shift))
        return self.out


def two_layer_block(processors=(None, None)):
    weights = params(torch.tensor([[2.0, 3.0]]))
    first, second = Recorder(1.0), Recorder(-1.0)
    block = make_block(weights, None, layers=[first, second], processors=list(processors))
    return block, first, second


def test_one_layer_block_calls_the_layer_once_without_activation():
    layer = Recorder(2.0)
    block = make_block(None, None, layers=[layer])
    x = torch.tensor([[1.0, -1.0]])
    out = block(x, shift=1.0)
    assert out is layer.out and len(layer.calls) == 1
    torch.testing.assert_close(out, torch.tensor([[3.0, -1.0]]))


def test_two_layer_block_mixes_into_the_last_output_in_place():
    block, first, second = two_layer_block()
    x = torch.tensor([[1.0, -2.0]])
    out = block(x)
    assert out is second.out
    t = first.out
    torch.testing.assert_close(t, x)  # not changed by the mixing
    weight = block.skip_weights[0, 0].detach()
    expected = -x + weight * torch.sigmoid(x)
    torch.testing.assert_close(out.detach(), expected)


def test_processors_wrap_each_layer():
    dendrite_proc, neuron_proc = DendriteProcessor(), NeuronProcessor()
    for proc, pre, post in [(dendrite_proc, "pre_d", "post_d"),
                            (neuron_proc, "post_n1", "post_n2")]:
        proc.pre, proc.post = getattr(proc, pre), getattr(proc, post)
    block, first, second = two_layer_block([dendrite_proc, neuron_proc])
    x = torch.tensor([[1.0, -2.0]])
    out = block(x)
    weight = block.skip_weights[0, 0].detach()
    value = torch.sigmoid(x * 0.5) + 0.25
    expected = (-(x - 0.1) + weight * value) * 1.5
    # The block returns the last layer's post-processed output.
    torch.testing.assert_close(out.detach(), expected)


class BadPre:
    def __init__(self, result):
        self.result = result

    def pre(self, *args, **kwargs):
        return self.result

    def post(self, out):
        return out


@pytest.mark.parametrize(
    "result, error, message",
    [
        ((1, 2, 3), ValueError, "too many values to unpack"),
        (((torch.ones(1, 2),), [1]), TypeError, "argument after ** must be a mapping, not list"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
    ids=["three-values", "kwargs-not-mapping", "not-iterable"],
)
def test_bad_pre_results_raise(result, error, message):
    block = make_block(None, None, layers=[Recorder(1.0)], processors=[BadPre(result)])
    with pytest.raises(error, match=re.escape(message)):
        block(torch.ones(1, 2))


def test_block_without_layers_fails():
    block = make_block(None, None, layers=[], processors=[])
    with pytest.raises(ValueError, match="without layers"):
        block(torch.ones(1, 2))


def test_pickled_round_trip_in_a_fresh_process(tmp_path):
    from blockwise_helpers import fake_neuron, sample_input

    from helpers import run_python

    block = BON.convert_to_ond_layer_block(fake_neuron("conv", dendrites=2, processors=True))
    net = nn.Sequential(block, nn.Flatten())
    x = sample_input("conv")
    path = tmp_path / "net.pt"
    torch.save({"net": net, "x": x, "expected": net(x).detach()}, path)
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import torch
        saved = torch.load({str(path)!r}, weights_only=False)
        block = saved["net"][0]
        print(type(block).__module__, type(block).__qualname__, len(block.processor_array))
        torch.testing.assert_close(saved["net"](saved["x"]), saved["expected"])
        print(sorted(k for k in block.state_dict() if k.endswith("module_id")))
        """
    )
    assert result.stdout.splitlines() == [
        "sylvane.blockwise_syl ONDLayer 3",
        "['layer_array.0.module_id', 'layer_array.1.module_id', 'layer_array.2.module_id', "
        "'module_id']",
    ]


CONSTRUCTION_ARGS = dict(
    layer_array=nn.Sequential(nn.Linear(2, 2)),
    processor_array=[None],
    dendrites_to_top=None,
    dendrites_to_dendrites=None,
    node_index=0,
    num_cycles=torch.zeros(1),
    view_tuple=[1, -1],
)


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"layer_array": 5}, TypeError),
        ({"num_cycles": "cycles"}, TypeError),
        ({"view_tuple": "abc"}, TypeError),
        ({"dendrites_to_dendrites": 7, "dendrites_to_top": [torch.ones(1, 2)]}, AttributeError),
        ({"dendrites_to_top": 3}, TypeError),
        ({"dendrites_to_top": [object()]}, TypeError),
    ],
    ids=["layers-int", "cycles-str", "view-str", "dendrites-int", "top-int", "top-object"],
)
def test_bad_construction_arguments_raise(changes, error):
    with pytest.raises(error) as raised:
        BON.ONDLayer(**{**CONSTRUCTION_ARGS, **changes})
    assert raised.type is error


def test_wrong_argument_counts_raise():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'view_tuple'"):
        BON.ONDLayer(*list(CONSTRUCTION_ARGS.values())[:-1])
    with pytest.raises(TypeError, match=re.escape("takes 8 positional arguments but 9 were")):
        BON.ONDLayer(*CONSTRUCTION_ARGS.values(), 1)
    block = BON.ONDLayer(**CONSTRUCTION_ARGS)
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        BON.ONDLayer(**CONSTRUCTION_ARGS, extra=1)
    with pytest.raises(TypeError):
        BON.ONDLayer.forward()
    with pytest.raises(TypeError):
        block(torch.ones(1, 2), torch.ones(1, 2))  # Linear takes one input


class Spread(nn.Module):
    """A layer that takes a sparse matrix beside its input."""

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(3, 3)

    def forward(self, x, adj):
        return torch.sparse.mm(adj, self.lin(x))


@pytest.mark.parametrize("how", ["sparse-input", "vmap", "func-grad"])
def test_inputs_without_storage_of_their_own(how):
    # Sparse tensors and the tensors that torch.func wraps show no storage;
    # an identity layer under vmap still leaves the caller's input alone.
    weights = params(torch.tensor([[2.0, 3.0, 4.0]]))
    x = torch.tensor([[1.0, -2.0, 0.5], [0.0, 1.0, 2.0]])
    kept = x.clone()
    if how == "sparse-input":
        first, second = Spread(), Spread()
        adj = torch.tensor([[0.0, 1.0], [1.0, 0.0]]).to_sparse()
        block = make_block(weights, None, layers=[first, second])
        expected = second(x, adj) + weights[0][0] * torch.sigmoid(first(x, adj))
        torch.testing.assert_close(block(x, adj), expected)
        return
    dendrite = nn.Linear(3, 3)
    # Each call sees one row: the neuron dimension is its only one.
    block = make_block(weights, None, layers=[dendrite, nn.Identity()], view_tuple=[-1])
    expected = x + weights[0][0] * torch.sigmoid(dendrite(x))
    if how == "vmap":
        torch.testing.assert_close(torch.func.vmap(block)(x), expected)
    else:
        grads = torch.func.vmap(torch.func.grad(lambda row: block(row).sum()))(x)
        plain = x.clone().requires_grad_()
        (plain + weights[0][0] * torch.sigmoid(dendrite(plain))).sum().backward()
        torch.testing.assert_close(grads, plain.grad)
    torch.testing.assert_close(x, kept)


class View(nn.Module):
    def forward(self, x):
        return x.view(x.shape)


@pytest.mark.parametrize("main", [nn.Identity(), View()], ids=["identity", "view"])
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_caller_inputs_are_not_changed(main, by_keyword):
    class Keyed(nn.Module):
        def __init__(self, inner):
            super().__init__()
            self.inner = inner

        def forward(self, input):
            return self.inner(input)

    dendrite = nn.Linear(3, 3)
    block = make_block(params(torch.tensor([[2.0, 3.0, 4.0]])), None,
                       layers=[Keyed(dendrite), Keyed(main)])
    x = torch.tensor([[1.0, -2.0, 0.5]], requires_grad=True)
    kept = x.detach().clone()
    out = block(input=x) if by_keyword else block(x)
    torch.testing.assert_close(x.detach(), kept)
    weight = block.skip_weights[0, 0]
    torch.testing.assert_close(out, x + weight * torch.sigmoid(dendrite(x)))
    out.sum().backward()
    assert x.grad is not None and block.skip_weights.grad is not None


def per_weight_forward(block, *args):
    """The block's forward pass written out, each skip weight selected,
    shaped and moved on its own, multiplied, then added in place."""
    layers, processors = list(block.layer_array), block.processor_array
    outs = []
    for layer, processor in zip(layers, processors):
        if processor is None:
            outs.append(layer(*args))
        else:
            pre_args, pre_kwargs = processor.pre(*args)
            outs.append(layer(*pre_args, **pre_kwargs))
    view = tuple(block.view_tuple.tolist())
    for out_index, processor in enumerate(processors):
        current = outs[out_index]
        for in_index in range(out_index):
            weight = block.skip_weights[out_index - 1][in_index].reshape(view)
            current += weight.to(current.device) * outs[in_index]
        if out_index + 1 < len(layers):
            current = block.internal_nonlinearity(current)
        outs[out_index] = current if processor is None else processor.post(current)
    return outs[-1]


def layered_block(layers, channels, view_tuple=(1, -1), processors=None):
    """A block over `layers` whose skip weights are filled in the host's
    layout (entry i holds the weights into layer i)."""
    gen = torch.Generator().manual_seed(7)
    into = [torch.zeros(0, channels)] + [
        torch.randn(i, channels, generator=gen) for i in range(1, len(layers) - 1)
    ]
    top = params(torch.randn(len(layers) - 1, channels, generator=gen))
    return make_block(top, params(*into), layers=layers, processors=processors,
                      view_tuple=view_tuple)


def bits(tensor):
    """The tensor's bit patterns: -0.0 and 0.0 differ."""
    return None if tensor is None else tensor.detach().view(torch.int32)


def outputs_and_gradients(forward, block, x):
    block.zero_grad(set_to_none=True)
    x = x.clone().requires_grad_()
    out = forward(x)
    out.backward(torch.linspace(-1.0, 1.0, out.numel()).reshape(out.shape))
    return [bits(out), bits(x.grad)] + [bits(p.grad) for p in block.parameters()]


def _linear_layers(n):
    return [nn.Linear(4, 3) for _ in range(n)]


def _zero_dendrites(n):
    # Dendrite values that ReLU makes exactly 0: with one sample, a weight's
    # gradient is the error times 0, -0.0 where the error is negative.
    layers = _linear_layers(n)
    for layer in layers[:-1]:
        nn.init.constant_(layer.bias, -100.0)
    return layers


@pytest.mark.parametrize(
    "layers, x_shape, view_tuple, activation, processors",
    [
        (_linear_layers(2), (5, 4), (1, -1), torch.sigmoid, None),
        (_linear_layers(5), (5, 4), (1, -1), torch.sigmoid, None),
        ([nn.Conv2d(2, 3, 3) for _ in range(4)], (2, 2, 5, 5), (1, -1, 1, 1), torch.tanh, None),
        (_zero_dendrites(4), (1, 4), (1, -1), torch.relu, None),
        (_linear_layers(3), (5, 4), (1, -1), torch.tanh,
         [DendriteProcessor(), None, NeuronProcessor()]),
    ],
    ids=["two-layers", "five-layers", "conv", "zero-dendrite-values", "processors"],
)
def test_forward_and_gradients_are_those_of_the_per_weight_mix_bit_for_bit(
    host_defaults, layers, x_shape, view_tuple, activation, processors
):
    if processors is not None:
        for proc, pre, post in [(processors[0], "pre_d", "post_d"),
                                (processors[-1], "post_n1", "post_n2")]:
            proc.pre, proc.post = getattr(proc, pre), getattr(proc, post)
    host_defaults.oc.set_ond_forward_function(activation)
    block = layered_block(layers, 3, view_tuple, processors)
    x = torch.randn(x_shape, generator=torch.Generator().manual_seed(3))
    with torch.no_grad():
        assert torch.equal(bits(block(x)), bits(per_weight_forward(block, x)))
    expected = outputs_and_gradients(lambda t: per_weight_forward(block, t), block, x)
    got = outputs_and_gradients(block, block, x)
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        assert (a is None and b is None) or torch.equal(a, b)


def _view_that_does_not_fit(block):
    block.view_tuple = torch.tensor([1, 5])


def _float_view(block):
    block.view_tuple = torch.tensor([1.0, -1.0])


def _missing_row(block):
    block.skip_weights = nn.Parameter(block.skip_weights.detach()[:1].clone())


def _missing_column(block):
    block.skip_weights = nn.Parameter(block.skip_weights.detach()[:, :1].clone())


def _two_dimensional_weights(block):
    block.skip_weights = nn.Parameter(block.skip_weights.detach()[:, :, 0].clone())


@pytest.mark.parametrize(
    "change",
    [_view_that_does_not_fit, _float_view, _missing_row, _missing_column,
     _two_dimensional_weights],
    ids=["view-does-not-fit", "float-view", "missing-row", "missing-column", "two-dims"],
)
def test_skip_weights_that_do_not_fit_fail_or_mix_as_each_weight_on_its_own(change):
    block = layered_block(_linear_layers(3), 3)
    change(block)
    x = torch.randn(5, 4)
    with torch.no_grad():
        try:
            expected = per_weight_forward(block, x)
        except Exception as error:  # noqa: BLE001 - the error is what is compared
            with pytest.raises(type(error)) as raised:
                block(x)
            assert raised.type is type(error) and str(raised.value) == str(error)
        else:
            assert torch.equal(bits(block(x)), bits(expected))


def test_skip_weights_move_to_the_device_of_the_output_they_weight():
    block = layered_block(_linear_layers(3), 3)
    block.layer_array.to("meta")
    out = block(torch.randn(5, 4, device="meta"))
    assert out.device == torch.device("meta") and out.shape == (5, 3)
    assert block.skip_weights.device == torch.device("cpu")
