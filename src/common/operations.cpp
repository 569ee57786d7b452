// Python's protocols where pybind11 has no equivalent that keeps the
// interpreter's own errors and semantics: truth, `!=`, rich comparison to an
// object, membership, unpacking, deletion, subclass tests, in-place addition
// and calls with `*args, **kwargs`.
#include <string>

#include "sylvane.hpp"

namespace sylvane {

bool truth(py::handle obj) { return int_or_throw(PyObject_IsTrue(obj.ptr())) != 0; }

bool not_equal(py::handle a, py::handle b) {
  // Not the negation of equal(): `!=` may be defined on its own, and
  // PyObject_RichCompareBool would short-cut identical objects.
  return truth(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    // Reworded, as the interpreter does, only for an object that offers no
    // way of iterating at all; an error raised by its own __iter__ (or a
    // refusal through `__iter__ = None`) is the one to see.
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr &&
        !PySequence_Check(obj.ptr())) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> out;
  out.reserve(n);
  while (out.size() < n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                  ", got " + std::to_string(out.size()) + ")");
    }
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

py::object compare(py::handle a, py::handle b, int op) {
  return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool contains(py::handle container, py::handle item) {
  return int_or_throw(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

void del_item(py::handle obj, py::handle key) {
  int_or_throw(PyObject_DelItem(obj.ptr(), key.ptr()));
}

void del_attr(py::handle obj, const char* name) {
  int_or_throw(PyObject_DelAttrString(obj.ptr(), name));
}

bool is_subclass(py::handle cls, py::handle base) {
  return int_or_throw(PyObject_IsSubclass(cls.ptr(), base.ptr())) != 0;
}

py::object in_place_add(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_InPlaceAdd(a.ptr(), b.ptr()));
}

py::object call_star(py::handle f, py::handle args, py::handle kwargs) {
  if (!has_attr(kwargs, "keys")) {
    raise(PyExc_TypeError, std::string("argument after ** must be a mapping, not ") +
                               Py_TYPE(kwargs.ptr())->tp_name);
  }
  py::tuple positional(py::reinterpret_borrow<py::object>(args));
  py::dict keywords(py::reinterpret_borrow<py::object>(kwargs));
  return steal_or_throw(PyObject_Call(f.ptr(), positional.ptr(), keywords.ptr()));
}

}  // namespace sylvane
