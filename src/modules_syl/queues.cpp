// Output and error queues, reduction shapes.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

py::object get_tuples_and_mult(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "get_tuples_and_mult");
  throw py::error_already_set();
}

py::object filter_backward_sy(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "filter_backward_sy");
  throw py::error_already_set();
}

py::object apply_sy_zero(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "apply_sy_zero");
  throw py::error_already_set();
}

py::object check_dendrite_outs(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "check_dendrite_outs");
  throw py::error_already_set();
}

}  // namespace sylvane::modules_syl
