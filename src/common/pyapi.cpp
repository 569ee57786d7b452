// Typed helpers over the raw C API for objects and modules: errors,
// attributes, exact types, builtins and imports, formatting, module globals
// and settings, grad mode. Each decides borrow or steal once and throws
// py::error_already_set after a failed call. The protocols are in
// operations.cpp.
#include <cmath>
#include <cstring>
#include <string>

#include "sylvane.hpp"

namespace sylvane {

py::object steal_or_throw(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}

int int_or_throw(int result) {
  if (result < 0) throw py::error_already_set();
  return result;
}

void raise(py::handle type, const std::string& message) {
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise(py::handle type, py::handle message) {
  py::set_error(type, message);
  throw py::error_already_set();
}

namespace {

// getattr(obj, name) that tells a missing attribute apart from a failing one:
// 1 found (value set), 0 missing, exception otherwise.
int lookup_attr(py::handle obj, py::handle name, PyObject** value) {
#if PY_VERSION_HEX >= 0x030D0000
  return int_or_throw(PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), value));
#else
  return int_or_throw(_PyObject_LookupAttr(obj.ptr(), name.ptr(), value));
#endif
}

// The value of `name` in a module's namespace, as a global lookup in one of
// its functions finds it: NameError when it is missing.
py::object global_of(py::handle module, const char* name) {
  PyObject* dict = PyModule_GetDict(module.ptr());
  if (dict == nullptr) throw py::error_already_set();
  PyObject* value = PyDict_GetItemWithError(dict, interned(name).ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

bool has_attr(py::handle obj, const char* name) {
  PyObject* value = nullptr;
  int found = lookup_attr(obj, interned(name), &value);
  Py_XDECREF(value);
  return found != 0;
}

py::object attr_or_none(py::handle obj, py::handle name) {
  PyObject* value = nullptr;
  if (lookup_attr(obj, name, &value) == 0) return py::none();
  return py::reinterpret_steal<py::object>(value);
}

py::object attr_or_none(py::handle obj, const char* name) {
  return attr_or_none(obj, interned(name));
}

bool is_exactly(py::handle obj, py::handle cls) {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls.ptr();
}

bool is_exact_dict(py::handle obj) { return PyDict_CheckExact(obj.ptr()); }
bool is_exact_list(py::handle obj) { return PyList_CheckExact(obj.ptr()); }
bool is_exact_tuple(py::handle obj) { return PyTuple_CheckExact(obj.ptr()); }

namespace {

// The interpreter's builtins module, which is what a function of one of our
// modules sees, whatever builtins the calling code runs under (exec with a
// `__builtins__` of its own). Taken from sys.modules directly: an import
// through the caller's `__import__` would depend on those builtins again.
py::handle builtins_module() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([] {
        return steal_or_throw(PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0));
      })
      .get_stored();
}

}  // namespace

py::object builtin(const char* name) { return global_of(builtins_module(), name); }

py::object import_module(const char* name) {
  py::str module_name(name);
  builtin("__import__")(module_name, py::none(), py::none(), py::none(), 0);
  PyObject* module = PyImport_GetModule(module_name.ptr());
  if (module == nullptr) {
    // An `__import__` that returned without importing the module.
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, module_name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(module);
}

bool defined_by(py::handle fn, const char* module, const char* qualname) {
  if (!PyFunction_Check(fn.ptr())) return false;
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn.ptr()));
  if (PyUnicode_CompareWithASCIIString(code->co_qualname, qualname) != 0) return false;
  PyObject* loaded = PyImport_GetModule(interned(module).ptr());
  if (loaded == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object file = attr_or_none(py::reinterpret_steal<py::object>(loaded), "__file__");
  if (!PyUnicode_Check(file.ptr())) return false;
  const int order = PyUnicode_Compare(code->co_filename, file.ptr());
  if (order == -1 && PyErr_Occurred()) throw py::error_already_set();
  return order == 0;
}

namespace {

// Whether the attribute lookup of `type`'s instances is object's own,
// followed by torch's nn.Module.__getattr__ where that finds nothing.
bool looked_up_as_torch_module(PyTypeObject* type) {
  PyObject* getattribute = _PyType_Lookup(type, interned("__getattribute__").ptr());
  PyObject* objects_own = _PyType_Lookup(&PyBaseObject_Type, interned("__getattribute__").ptr());
  if (getattribute == nullptr || getattribute != objects_own) return false;
  PyObject* getattr = _PyType_Lookup(type, interned("__getattr__").ptr());
  if (getattr == nullptr) return false;
  return defined_by(getattr, "torch.nn.modules.module", "Module.__getattr__");
}

// What torch's nn.Module.__getattr__ finds for `name`: an entry of the
// instance's `_parameters`, `_buffers` or `_modules`, in that order. Not
// known (nullopt) where one of them is not a plain dict, whose lookup could
// run code of its own.
std::optional<py::object> registered(py::handle obj, py::handle name) {
  PyObject** dict_slot = _PyObject_GetDictPtr(obj.ptr());
  if (dict_slot == nullptr || *dict_slot == nullptr || !PyDict_CheckExact(*dict_slot)) {
    return std::nullopt;
  }
  py::dict dict = py::reinterpret_borrow<py::dict>(*dict_slot);
  for (const char* registry : {"_parameters", "_buffers", "_modules"}) {
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), interned(registry).ptr());
    if (found == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    if (!PyDict_CheckExact(found)) return std::nullopt;
    // Held: the lookup below may drop the last other reference to it.
    py::object entries = py::reinterpret_borrow<py::object>(found);
    PyObject* value = PyDict_GetItemWithError(entries.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return py::none();
}

}  // namespace

py::object attr_or_none_cheaply(py::handle obj, py::handle name) {
  if (!PyUnicode_CheckExact(name.ptr()) || !looked_up_as_torch_module(Py_TYPE(obj.ptr()))) {
    return attr_or_none(obj, name);
  }
  // The lookup of object.__getattribute__, with a missing name reported as
  // a null result rather than an AttributeError.
  PyObject* value = _PyObject_GenericGetAttrWithDict(obj.ptr(), name.ptr(), nullptr, 1);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (PyErr_Occurred()) throw py::error_already_set();
  std::optional<py::object> found = registered(obj, name);
  if (found) return *found;
  return attr_or_none(obj, name);
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::str percent(const char* fmt, py::handle arg) {
  PyObject* text = PyUnicode_Format(py::str(fmt).ptr(), arg.ptr());
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::object traceback_of(const py::error_already_set& e) {
  if (!e.trace()) return py::none();
  return e.trace();
}

std::optional<bool> finite_number(py::handle value) {
  PyObject* obj = value.ptr();
  if (PyFloat_CheckExact(obj)) return std::isfinite(PyFloat_AS_DOUBLE(obj));
  if (PyComplex_CheckExact(obj)) {
    return std::isfinite(PyComplex_RealAsDouble(obj)) && std::isfinite(PyComplex_ImagAsDouble(obj));
  }
  if (PyLong_CheckExact(obj)) return true;
  return std::nullopt;
}

void exit_with(int status) {
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

NoGrad::NoGrad(py::handle torch) {
  py::object grad_mode = torch.attr("_C"_name);
  previous_ = truth(grad_mode.attr("is_grad_enabled"_name)());
  set_grad_enabled_ = grad_mode.attr("_set_grad_enabled"_name);
  set_grad_enabled_(false);
}

NoGrad::~NoGrad() {
  // Runs while an exception may be unwinding; keep it and the Python error
  // indicator untouched.
  py::error_scope keep;
  PyObject* result = PyObject_CallOneArg(set_grad_enabled_.ptr(), previous_ ? Py_True : Py_False);
  if (result == nullptr) {
    PyErr_WriteUnraisable(set_grad_enabled_.ptr());
  } else {
    Py_DECREF(result);
  }
}

void internal_error(const char* file, int line, const char* what) {
  raise(PyExc_SystemError, std::string("sylvane internal error at ") + file + ":" +
                               std::to_string(line) + ": " + what);
}

py::object Module::global(const char* name) const { return global_of(module_, name); }

bool Module::is_own(py::handle fn, const char* name) const {
  if (!PyCFunction_Check(fn.ptr())) return false;
  if (PyCFunction_GET_SELF(fn.ptr()) != module_.ptr()) return false;
  return std::strcmp(reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml->ml_name, name) == 0;
}

py::object Module::setting(const char* name) const {
  py::object getter = global("GON").attr("oc"_name).attr(setting_getter_name(interned(name)));
  return getter();
}

}  // namespace sylvane
