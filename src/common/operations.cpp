// Python operators and protocols the module bodies use beyond attribute
// access: unpacking, comparison, membership, deletion, class checks.
#include <string>

#include "sylvane.hpp"

namespace sylvane {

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

bool less(py::handle a, py::handle b) { return truth(compare(a, b, Py_LT)); }
bool greater(py::handle a, py::handle b) { return truth(compare(a, b, Py_GT)); }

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

std::size_t length(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<std::size_t>(n);
}

py::object add(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}
py::object multiply(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
}
py::object negative(py::handle a) { return steal_or_throw(PyNumber_Negative(a.ptr())); }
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
