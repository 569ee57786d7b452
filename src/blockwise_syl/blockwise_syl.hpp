// The pieces of sylvane.blockwise_syl. The module body (module.cpp) builds the
// class ONDLayer from the two methods and binds the walk's functions in order.
#pragma once

#include <vector>

#include "sylvane.hpp"

namespace sylvane::blockwise_syl {

// ond_layer.cpp: the block's two methods.
py::object ond_layer_init(const Call& c);
py::object ond_layer_forward(const Call& c);

// skip_weights.cpp: the gathered skip-weight list and its rebuilt tensor.
struct SkipStatistics {
  std::size_t size = 0;        // longest row of any entry, at least 1
  std::vector<double> values;  // every collected weight, in order
};
// The list that the block gathers under `skip_weights` (steps of the
// construction: dendrite weights, then the last weights into the neurons).
// It may be the host's own `dendrites_to_dendrites`, which the block keeps and
// extends; the entry is appended by `commit`, once nothing else of the
// construction can fail, so that a block that fails to build leaves the
// host's list as it was.
struct GatheredSkipWeights {
  py::object list;      // the list, kept by the block as `original`
  py::list entries;     // what the list holds after `commit`, in order
  py::object append;    // the list's own append, or null when nothing is appended
  py::object appended;  // the last entry of `dendrites_to_top`
  void commit() const;
};
GatheredSkipWeights gather_skip_weights(const Module& mod, py::handle self,
                                        py::handle dendrites_to_top,
                                        py::handle dendrites_to_dendrites);
SkipStatistics collect_statistics(const Module& mod, py::handle gathered);
// The (total_count, total_count, size) tensor: copied rows, random cells
// (some of them marked).
py::object rebuild_skip_weights(const Module& mod, py::handle gathered,
                                const SkipStatistics& stats);

// provenance_mark.cpp: the block's mark.
py::str first_mark_text();
py::str second_mark_text();
// `UON.string_to_tensor(text)` plus the mark offset.
py::object mark_tensor(const Module& mod, py::handle text);
// The packed values, one per pair of codes.
std::vector<double> string_floats();
// Marks the first random cells (in fill order) of `draws`, a tensor of the
// rebuilt tensor's type; returns the marked draws.
py::object mark_random_cells(const Module& mod, py::handle draws);

// conversion_walk.cpp: the walk over a network's module tree.
py::object blockwise_network(const Call& c);
py::object optimize_module(const Call& c);

// conversion.cpp: one neuron module into one block.
py::object convert_to_ond_layer_block(const Call& c);
py::object unwrap_params(const Call& c);
py::object get_pretrained_ond_attr(const Call& c);
py::object get_pretrained_ond_var(const Call& c);

}  // namespace sylvane::blockwise_syl
