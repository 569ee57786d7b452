// Scoring statistics.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

py::object update_running_averages(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "update_running_averages");
  throw py::error_already_set();
}

py::object print_correlation_values(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "print_correlation_values");
  throw py::error_already_set();
}

py::object update_saved_values_averages_initial(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "update_saved_values_averages_initial");
  throw py::error_already_set();
}

py::object update_saved_values_averages(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "update_saved_values_averages");
  throw py::error_already_set();
}

py::object get_current_covariance(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "get_current_covariance");
  throw py::error_already_set();
}

}  // namespace sylvane::modules_syl
