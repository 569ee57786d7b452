// Dendrite set-up and the n/p mode switch.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

py::object custom_set_module_n_sy(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "custom_set_module_n_sy");
  throw py::error_already_set();
}

py::object set_module_n_sy(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "set_module_n_sy");
  throw py::error_already_set();
}

py::object custom_set_module_p_sy(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "custom_set_module_p_sy");
  throw py::error_already_set();
}

py::object set_module_p_sy(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "set_module_p_sy");
  throw py::error_already_set();
}

py::object apply_live_candidate_to_output(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "apply_live_candidate_to_output");
  throw py::error_already_set();
}

py::object load_tagger_values(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "load_tagger_values");
  throw py::error_already_set();
}

py::object create_extra_tensors(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "create_extra_tensors");
  throw py::error_already_set();
}

py::object init_candidates(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "init_candidates");
  throw py::error_already_set();
}

py::object set_sy_mode(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "set_sy_mode");
  throw py::error_already_set();
}

py::object reinitialize_for_sy(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "reinitialize_for_sy");
  throw py::error_already_set();
}

}  // namespace sylvane::modules_syl
