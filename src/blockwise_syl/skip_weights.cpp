// The skip weights of a block: the host's two weight lists gathered into one,
// and the three-dimensional tensor rebuilt from it.
//
// Entry i of the gathered list holds the weights into layer i, row j of it the
// weights from layer j, one value per neuron. Cells that no entry provides are
// drawn at random around the host's weights.
#include <algorithm>

#include "blockwise_syl.hpp"

namespace sylvane::blockwise_syl {

namespace {

// An entry seen as a matrix, with its row and column counts.
struct Matrix {
  py::object values;  // (rows, cols), or None for an empty entry
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// Each element of the entry must hold exactly one number.
Matrix as_matrix(py::handle entry) {
  Matrix matrix{py::none(), py::len(entry), 0};
  if (matrix.rows == 0) return matrix;
  matrix.cols = py::len(entry[py::int_(0)]);
  if (matrix.cols == 0) return matrix;
  const auto numel = entry.attr("numel"_name)().cast<std::size_t>();
  if (numel != matrix.rows * matrix.cols) {
    // Let the tensor say why its element is not a single number.
    entry[py::int_(0)][py::int_(0)].attr("item"_name)();
    raise(PyExc_ValueError, "a skip weight entry must hold one number per row and neuron");
  }
  matrix.values = entry.attr("detach"_name)().attr("reshape"_name)(matrix.rows, matrix.cols);
  return matrix;
}

}  // namespace

GatheredSkipWeights gather_skip_weights(const Module& mod, py::handle self,
                                        py::handle dendrites_to_top,
                                        py::handle dendrites_to_dendrites) {
  py::object torch = mod.torch();
  py::object parameter_list = mod.global("nn").attr("ParameterList"_name);
  GatheredSkipWeights gathered;
  if (truth(dendrites_to_dendrites)) {
    gathered.list = py::reinterpret_borrow<py::object>(dendrites_to_dendrites);
  } else {
    py::list placeholder;
    placeholder.append(torch.attr("zeros"_name)(1, 1, 1));
    gathered.list = parameter_list(placeholder);
  }
  py::setattr(self, "skip_weights", gathered.list);
  if (truth(dendrites_to_top)) {
    gathered.append = gathered.list.attr("append"_name);
    gathered.appended = dendrites_to_top[py::int_(-1)];
    // A new list even when the host's is one: that list grows only at commit.
    gathered.entries = builtin("list")(gathered.list);
    gathered.entries.append(gathered.appended);
  } else {
    gathered.list = parameter_list();
    py::setattr(self, "skip_weights", gathered.list);
  }
  return gathered;
}

// When the list is the host's own, the host's list grows by this entry.
void GatheredSkipWeights::commit() const {
  if (append) append(appended);
}

SkipStatistics collect_statistics(const Module& mod, py::handle gathered) {
  SkipStatistics stats;
  py::object float64 = mod.torch().attr("float64"_name);
  for (py::handle entry : py::iter(gathered)) {
    check_signals();
    Matrix matrix = as_matrix(entry);
    if (matrix.values.is_none()) continue;
    py::list values = matrix.values.attr("to"_name)("cpu", float64)
                          .attr("reshape"_name)(-1)
                          .attr("tolist"_name)();
    for (py::handle value : values) {
      check_signals();
      stats.values.push_back(value.cast<double>());
    }
    stats.size = std::max(stats.size, matrix.cols - 1);
  }
  stats.size += 1;
  return stats;
}

py::object rebuild_skip_weights(const Module& mod, py::handle gathered,
                                const SkipStatistics& stats) {
  py::object torch = mod.torch();
  const std::size_t total_count = py::len(gathered);
  py::object new_skip = torch.attr("zeros"_name)(total_count, total_count, stats.size);
  py::object random_cells = torch.attr("zeros"_name)(total_count, total_count, stats.size,
                                                     "dtype"_a = torch.attr("bool"_name));

  for (std::size_t i = 0; i < total_count; ++i) {
    check_signals();
    py::object entry = gathered[py::int_(i)];
    Matrix matrix = as_matrix(entry);
    const std::size_t copied = std::min(matrix.rows, total_count);
    if (!matrix.values.is_none() && copied > 0) {
      py::slice first_rows(0, static_cast<py::ssize_t>(copied), 1);
      py::slice row_length(0, static_cast<py::ssize_t>(matrix.cols), 1);
      new_skip[py::make_tuple(i, first_rows, row_length)] = matrix.values[first_rows];
    }
    if (copied < total_count) {
      py::slice missing_rows{py::int_(copied), py::none(), py::none()};
      random_cells[py::make_tuple(i, missing_rows)] = true;
    }
  }

  const auto draw_count = random_cells.attr("sum"_name)().attr("item"_name)().cast<std::size_t>();
  if (draw_count == 0) return new_skip;
  if (stats.values.empty()) {
    raise(PyExc_ValueError,
          "the skip weights hold no value to draw the missing cells from (every gathered entry is "
          "empty)");
  }
  py::object np = mod.global("np");
  py::list collected;
  for (double value : stats.values) {
    check_signals();
    collected.append(value);
  }
  py::object mean = np.attr("mean"_name)(collected);
  py::object std = np.attr("std"_name)(collected);
  // One draw per random cell, in fill order, from NumPy's process-wide
  // generator: drawing them at once gives the same stream.
  py::object draws = np.attr("random"_name).attr("normal"_name)(mean, std, draw_count);
  py::object cells = torch.attr("from_numpy"_name)(draws).attr("to"_name)(
      "dtype"_a = new_skip.attr("dtype"_name), "device"_a = new_skip.attr("device"_name));
  cells = mark_random_cells(mod, cells);
  // masked_scatter_ fills the selected cells in row-major order, which is the
  // fill order.
  new_skip.attr("masked_scatter_"_name)(random_cells, cells);
  return new_skip;
}

}  // namespace sylvane::blockwise_syl
