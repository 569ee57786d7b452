// NaN and infinity scans of candidate outputs and covariances.
//
// The scans run on every candidate output of every batch while the debugging
// switches are on (the default), so they must cost little: one sum settles
// the usual case, and the exact scans run only when it cannot.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

// Whether `tensor` is proved to hold neither a NaN nor an infinity. Either
// would make the sum NaN or infinite, so a finite sum proves both absent.
// False proves nothing: large finite values can overflow the sum, and a
// tensor that is not a strided tensor, or one that torch cannot sum, is left
// to the exact scans, which then decide, or fail, as they always have.
bool finite_by_sum(py::handle torch, py::handle tensor) {
  if (!py::isinstance(tensor, torch.attr("Tensor"_name))) return false;
  if (!tensor.attr("layout"_name).is(torch.attr("strided"_name))) return false;
  try {
    // Detached: the sum needs no autograd node. The sum's value, taken out
    // as a Python number, holds it exactly (a double holds every float of a
    // narrower dtype, a complex number each part, an int any integer sum),
    // so testing that number is torch's own finiteness test without a
    // second tensor call.
    py::object total = tensor.attr("detach"_name)().attr("sum"_name)();
    py::object value = total.attr("item"_name)();
    if (std::optional<bool> finite = finite_number(value)) return *finite;
    return truth(torch.attr("isfinite"_name)(total));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

bool any_nan(py::handle torch, py::handle tensor) {
  return truth(torch.attr("isnan"_name)(tensor).attr("any"_name)());
}

bool any_inf(py::handle torch, py::handle tensor) {
  return truth(torch.attr("isinf"_name)(tensor).attr("any"_name)());
}

}  // namespace

bool has_nan(py::handle torch, py::handle tensor) {
  if (finite_by_sum(torch, tensor)) return false;
  return any_nan(torch, tensor);
}

bool has_nan_or_inf(py::handle torch, py::handle tensor) {
  if (finite_by_sum(torch, tensor)) return false;
  return any_nan(torch, tensor) || any_inf(torch, tensor);
}

}  // namespace sylvane::modules_syl
