// Multi-phase module entry shared by the four modules.
#include <type_traits>

#include "sylvane.hpp"

namespace sylvane {

static_assert(std::is_standard_layout<ModuleEntry>::value,
              "the slots find the entry from the address of its definition");

namespace {

ModuleEntry& entry_of(PyModuleDef* def) { return *reinterpret_cast<ModuleEntry*>(def); }

PyObject* create_slot(PyObject* spec, PyModuleDef* def) {
  ModuleEntry& entry = entry_of(def);
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  // Module state lives in this shared object, which one process loads once:
  // a second interpreter would share it with the first.
  if (entry.interpreter_known && entry.interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  entry.interpreter_known = true;
  entry.interpreter_id = id;

  if (entry.module != nullptr) {
    Py_INCREF(entry.module);
    return entry.module;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  Py_INCREF(module);
  entry.module = module;
  return module;
}

// RuntimeWarning when the running interpreter is not the one we were built for.
int warn_on_version_change(const ModuleEntry& entry) {
  PyObject* info = PySys_GetObject("version_info");  // borrowed
  if (info == nullptr) return 0;
  const long major = PyLong_AsLong(PyTuple_GetItem(info, 0));
  const long minor = PyLong_AsLong(PyTuple_GetItem(info, 1));
  if (PyErr_Occurred()) return -1;
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "%s was built for Python %d.%d but is running on Python %ld.%ld",
                          entry.def.m_name, PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor);
}

int exec_slot(PyObject* module) {
  PyModuleDef* def = PyModule_GetDef(module);
  if (def == nullptr) return -1;
  ModuleEntry& entry = entry_of(def);
  if (module != entry.module) {
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 entry.short_name);
    return -1;
  }
  // A repeated load of the same file gets the existing object back from the
  // create slot; its body has run already.
  if (entry.executed) return 0;

  if (warn_on_version_change(entry) < 0) return -1;
  try {
    // pybind11 keeps its type registry per interpreter; make sure ours is set
    // up in the interpreter that owns the module before the body uses it.
    py::detail::get_internals();
    entry.body(py::reinterpret_borrow<py::module_>(module));
    entry.executed = true;
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  // A failed import may be retried (say, once the host package is on the
  // path), and then starts from a fresh module object.
  Py_CLEAR(entry.module);
  return -1;
}

}  // namespace

PyObject* init_module(ModuleEntry& entry, const char* short_name, const char* full_name,
                      ModuleBody body) {
  if (entry.def.m_name == nullptr) {
    entry.short_name = short_name;
    entry.body = body;
    entry.slots[0] = PyModuleDef_Slot{Py_mod_create, reinterpret_cast<void*>(&create_slot)};
    entry.slots[1] = PyModuleDef_Slot{Py_mod_exec, reinterpret_cast<void*>(&exec_slot)};
    entry.slots[2] = PyModuleDef_Slot{0, nullptr};
    entry.def = PyModuleDef{PyModuleDef_HEAD_INIT, full_name, nullptr, 0,      nullptr,
                            entry.slots,           nullptr,   nullptr, nullptr};
  }
  return PyModuleDef_Init(&entry.def);
}

namespace {

bool is_host_package(py::handle name) {
  return PyUnicode_CheckExact(name.ptr()) &&
         (name.equal(py::str("ondrel")) ||
          name.attr("startswith"_name)(py::str("ondrel.")).cast<bool>());
}

// The host package is not part of sylvane's wheel, and the interpreter's
// message names only the missing package: a failed import of it gets a note
// that tells where this repository's stand-in is. The error stays the same
// object; one that takes no note goes on as it came.
void note_missing_host(py::module_ m, const Import& import, py::error_already_set& error) {
  if (!error.matches(PyExc_ModuleNotFoundError)) return;
  try {
    if (!is_host_package(py::str(import.module)) ||
        !is_host_package(attr_or_none(error.value(), "name"_name))) {
      return;
    }
    py::object note = py::str(m.attr("__name__"_name)) +
                      py::str(
                          " imports the host package ondrel at import time; ondrel is not part of "
                          "the sylvane wheel. sylvane's source tree has a stand-in for it in the "
                          "folder host/: put that folder on the import path, e.g. PYTHONPATH=host "
                          "from the repository's root.");
    error.value().attr("add_note"_name)(note);
  } catch (py::error_already_set&) {
    // The import's own error is the one to report.
  }
}

}  // namespace

void bind_imports(py::module_ m, std::initializer_list<Import> imports) {
  for (const Import& import : imports) {
    py::object value;
    try {
      value = py::module_::import(import.module);
    } catch (py::error_already_set& error) {
      note_missing_host(m, import, error);
      throw;
    }
    if (import.attr != nullptr) value = value.attr(interned(import.attr));
    m.attr(interned(import.as)) = value;
  }
}

}  // namespace sylvane
