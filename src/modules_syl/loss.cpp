// Candidate loss and update.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

py::object covariance_loss(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "covariance_loss");
  throw py::error_already_set();
}

py::object calculate_and_backwards_dendrite_loss(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "calculate_and_backwards_dendrite_loss");
  throw py::error_already_set();
}

py::object apply_sy_grads(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "apply_sy_grads");
  throw py::error_already_set();
}

py::object get_cc_loss(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "get_cc_loss");
  throw py::error_already_set();
}

}  // namespace sylvane::modules_syl
