// Gradient cut.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

py::object killer_recursive(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "killer_recursive");
  throw py::error_already_set();
}

py::object preprocess_sy(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "preprocess_sy");
  throw py::error_already_set();
}

py::object grad_killer(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "grad_killer");
  throw py::error_already_set();
}

}  // namespace sylvane::modules_syl
