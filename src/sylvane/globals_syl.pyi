# The plug-in's settings with their defaults; the host reads them through its
# own configuration object, and `_TYPES` tells it each setting's type.

debugging_memory_leak: bool
debugging_backwards_nan: bool
count_training_params: bool
no_backward_workaround: bool
dpp_verbose: bool
variable_p: int
correlations_by_mean: bool
normalized_covariance: bool
grad_sum_first: bool
default_random_ond_to_candidates: bool
candidate_grad_clipping: float
ond_improvement_threshold: float
ond_improvement_threshold_raw: float
doing_mean_best: int
p_epochs_to_switch: int
cap_at_n: bool
graphing_current_scores: bool
doing_thing: int
learn_dendrites_live: bool
no_extra_n_modes: bool
fixed_input_sizes: bool
initial_correlation_batches: int
running_average_sy: bool
candidate_graph_mode: bool
dendrite_graph_mode: bool
dendrite_learn_mode: bool
dendrite_update_mode: bool
_TYPES: dict[str, type]
