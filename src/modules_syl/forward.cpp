// Candidate forward pass.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

py::object add_dendrite_inputs(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "add_dendrite_inputs");
  throw py::error_already_set();
}

py::object forward_candidates(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "forward_candidates");
  throw py::error_already_set();
}

}  // namespace sylvane::modules_syl
