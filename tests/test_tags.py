import pytest
import torch

from sylvane import modules_syl as S


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.own = torch.nn.Parameter(torch.ones(2))
        self._hidden = torch.nn.Parameter(torch.ones(2))
        self.first = torch.nn.Linear(2, 2)
        self.second = torch.nn.Linear(2, 2)
        self.second.weight = self.first.weight  # shared
        self.in_a_list = [torch.nn.Parameter(torch.ones(1))]

    @property
    def broken(self):
        raise RuntimeError("property fails")


def tags(module):
    return {name: getattr(p, "parameter_type", None) for name, p in module.named_parameters()}


@pytest.mark.parametrize(
    "tagger, value",
    [
        (S.set_neuron_parameters, "neuron"),
        (S.set_dendrite_parameters, "dendrite"),
        (S.set_candidate_parameters, "candidate"),
        (S.set_ignored_parameters, "ignored"),
        (lambda m: S.set_parameters(m, None), None),
    ],
)
def test_taggers_tag_every_parameter(tagger, value):
    net = Net()
    for p in net.parameters():
        p.parameter_type = "before"
    assert tagger(net) is None
    assert set(tags(net).values()) == {value}
    assert net.second.weight.parameter_type == value
    assert net.in_a_list[0].__dict__.get("parameter_type") is None


def test_set_main_parameters_tags_only_the_modules_own_parameters():
    net = Net()
    S.set_main_parameters(net)
    assert tags(net) == {
        "own": "neuron",
        "_hidden": "neuron",
        "first.weight": None,
        "first.bias": None,
        "second.bias": None,
    }
    assert not hasattr(net.in_a_list[0], "parameter_type")


def test_last_tagger_wins():
    net = Net()
    S.set_main_parameters(net)
    S.set_candidate_parameters(net)
    assert set(tags(net).values()) == {"candidate"}


def test_module_without_parameters():
    assert S.set_neuron_parameters(torch.nn.ReLU()) is None
    # A container holds no parameters of its own: its layer's stay untagged.
    net = torch.nn.Sequential(torch.nn.Linear(1, 1))
    assert S.set_main_parameters(net) is None
    assert tags(net) == {"0.weight": None, "0.bias": None}


def test_role_taggers_call_the_rebound_set_parameters(monkeypatch):
    calls = []
    monkeypatch.setattr(S, "set_parameters", lambda module, value: calls.append(value) or "dropped")
    net = Net()
    assert S.set_dendrite_parameters(net) is None
    assert calls == ["dendrite"] and set(tags(net).values()) == {None}


def test_set_parameters_needs_pairs():
    class Odd:
        def named_parameters(self):
            return [("a", torch.nn.Parameter(torch.ones(1)), "extra")]

    with pytest.raises(ValueError, match="too many values to unpack"):
        S.set_parameters(Odd(), "neuron")


def test_set_main_parameters_lets_base_exceptions_through():
    class Interrupting(torch.nn.Module):
        @property
        def stop(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        S.set_main_parameters(Interrupting())
