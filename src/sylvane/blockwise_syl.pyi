from collections.abc import Callable
from typing import Any

from torch import Tensor, nn

class ONDLayer(nn.Module):
    layer_array: nn.Sequential
    processor_array: list[Any]
    original: nn.ParameterList
    skip_weights: nn.Parameter
    node_index: int
    internal_nonlinearity: Callable[[Tensor], Tensor]
    module_id: Tensor
    num_cycles: Tensor
    view_tuple: Tensor
    def __init__(
        self,
        layer_array: nn.Sequential,
        processor_array: list[Any],
        dendrites_to_top: nn.ParameterList | None,
        dendrites_to_dendrites: nn.ParameterList | None,
        node_index: int,
        num_cycles: Tensor,
        view_tuple: list[int],
    ) -> None: ...
    def forward(self, *args: Any, **kwargs: Any) -> Any: ...

def unWrap_params(model: nn.Module) -> None: ...
def convert_to_ond_layer_block(pretrained_dendrite: nn.Module) -> ONDLayer: ...
def get_pretrained_ond_attr(pretrained_dendrite: nn.Module | None, member: str) -> Any: ...
def get_pretrained_ond_var(pretrained_dendrite: Any, submodule_id: Any) -> Any: ...
# `converted_list`: the paths of the sub-modules the walk has entered.
def optimize_module(
    net: nn.Module, depth: int, name_so_far: str, converted_list: list[str]
) -> nn.Module: ...
def blockwise_network(net: nn.Module) -> nn.Module: ...
