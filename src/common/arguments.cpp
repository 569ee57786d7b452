// Calls of the table functions: argument binding with the interpreter's own
// TypeError wording, and the barrier that turns every C++ exception into a
// Python one.
#include <string>

#include "sylvane.hpp"

namespace sylvane {

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as the interpreter words it.
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// For names a, b, c with required 1 and 4 given, this yields "f() takes from 1 to 3 positional
// arguments but 4 were given".
std::string too_many_positional(const Function& fn, Py_ssize_t given) {
  const Params& p = fn.params;
  std::string out = std::string(fn.name) + "() takes ";
  if (p.required < p.names.size()) {
    out += "from " + std::to_string(p.required) + " to " + std::to_string(p.names.size()) +
           " positional arguments";
  } else {
    out +=
        std::to_string(p.names.size()) + " positional argument" + (p.names.size() == 1 ? "" : "s");
  }
  out += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return out;
}

Py_ssize_t parameter_index(const Params& params, PyObject* key) {
  for (std::size_t i = 0; i < params.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

}  // namespace

// Fills one slot per declared parameter, first from the positional arguments and then from the
// keywords. Positional arguments beyond the parameters go into `varargs` only when the function
// accepts them, and unknown keywords go into `varkw` only when it accepts those. Optional
// parameters left unset become None, and missing required ones raise a TypeError.
Call bind_arguments(const Function& fn, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  const Params& p = fn.params;
  const auto nparams = static_cast<Py_ssize_t>(p.names.size());
  std::vector<py::object> values(p.names.size());

  // Clamped so that surplus positional arguments never index past `values`; they are either
  // collected below or reported after the keywords.
  const Py_ssize_t npositional = nargs < nparams ? nargs : nparams;
  for (Py_ssize_t i = 0; i < npositional; ++i) {
    values[static_cast<std::size_t>(i)] = py::reinterpret_borrow<py::object>(args[i]);
  }
  py::tuple varargs(0);
  if (p.varargs && nargs > nparams) {
    varargs = py::tuple(nargs - nparams);
    for (Py_ssize_t i = nparams; i < nargs; ++i) {
      varargs[static_cast<std::size_t>(i - nparams)] = py::reinterpret_borrow<py::object>(args[i]);
    }
  }

  py::dict varkw;
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // Under the fastcall convention, the keyword values follow the `nargs` positional ones in the
    // same array, in the order of `kwnames`.
    PyObject* value = args[nargs + k];
    Py_ssize_t index = parameter_index(p, key);
    if (index < 0) {
      if (!p.varkw) {
        // Formed from the name object itself (%S, as the interpreter does):
        // a name with a lone surrogate has no UTF-8 form.
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fn.name, key);
        throw py::error_already_set();
      }
      varkw[key] = value;
      continue;
    }
    py::object& slot = values[static_cast<std::size_t>(index)];
    // A slot that is already set was filled by a positional argument, so naming that parameter by
    // keyword is a duplicate.
    if (slot) {
      raise(PyExc_TypeError, std::string(fn.name) + "() got multiple values for argument '" +
                                 p.names[static_cast<std::size_t>(index)] + "'");
    }
    slot = py::reinterpret_borrow<py::object>(value);
  }

  // Checked only after the keywords, so an unknown or duplicate keyword is reported before a
  // surplus of positional arguments.
  if (nargs > nparams && !p.varargs) raise(PyExc_TypeError, too_many_positional(fn, nargs));

  std::vector<const char*> missing;
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (values[i]) continue;
    // The required parameters form a prefix of `names`. For example, with names a, b, c and
    // required 2, an unset c becomes None, while an unset b is listed as missing.
    if (i < p.required) {
      missing.push_back(p.names[i]);
    } else {
      values[i] = py::none();
    }
  }
  if (!missing.empty()) {
    raise(PyExc_TypeError, std::string(fn.name) + "() missing " + std::to_string(missing.size()) +
                               " required positional argument" + (missing.size() == 1 ? "" : "s") +
                               ": " + quoted_list(missing));
  }
  return Call(module, std::move(values), std::move(varargs), std::move(varkw));
}

// Returns a new reference on success, or nullptr with the Python error indicator set, so no C++
// exception crosses into the interpreter.
PyObject* invoke(const Function& fn, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept {
  try {
    Call call = bind_arguments(fn, module, args, nargs, kwnames);
    return fn.body(call).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    // pybind11's registered translators turn any other C++ exception into a Python error.
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

}  // namespace sylvane
