// Parameter role tags.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

py::object set_parameters(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "set_parameters");
  throw py::error_already_set();
}

py::object set_main_parameters(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "set_main_parameters");
  throw py::error_already_set();
}

py::object set_neuron_parameters(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "set_neuron_parameters");
  throw py::error_already_set();
}

py::object set_dendrite_parameters(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "set_dendrite_parameters");
  throw py::error_already_set();
}

py::object set_candidate_parameters(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "set_candidate_parameters");
  throw py::error_already_set();
}

py::object set_ignored_parameters(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "set_ignored_parameters");
  throw py::error_already_set();
}

}  // namespace sylvane::modules_syl
