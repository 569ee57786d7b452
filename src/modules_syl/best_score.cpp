// Best-score tracking.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

py::object check_new_best_score(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "check_new_best_score");
  throw py::error_already_set();
}

py::object new_best(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "new_best");
  throw py::error_already_set();
}

py::object dendrite_score_beats_current_best(const Call&) {
  PyErr_SetString(PyExc_NotImplementedError, "dendrite_score_beats_current_best");
  throw py::error_already_set();
}

}  // namespace sylvane::modules_syl
