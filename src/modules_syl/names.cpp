// Value-name lists.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

py::object update_dendrite_tensor_values(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "update_dendrite_tensor_values");
  throw py::error_already_set();
}

py::object update_dendrite_single_values(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "update_dendrite_single_values");
  throw py::error_already_set();
}

py::object register_dendrite_variant_values(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "register_dendrite_variant_values");
  throw py::error_already_set();
}

py::object update_value_tracker_arrays(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "update_value_tracker_arrays");
  throw py::error_already_set();
}

}  // namespace sylvane::modules_syl
