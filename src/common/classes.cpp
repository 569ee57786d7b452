// Classes made at module execution from a function table: the gradient
// cut's autograd Function and the block. pybind11 cannot derive a bound class
// from a Python class, so these are ordinary Python classes whose methods are
// our functions.
#include "sylvane.hpp"

namespace sylvane {

namespace {

py::object instance_method(py::handle function) {
  return steal_or_throw(PyInstanceMethod_New(function.ptr()));
}

}  // namespace

py::dict class_namespace(py::handle module_name, const char* qualname, py::module_ module,
                         const FunctionTable& methods, std::initializer_list<const char*> names,
                         MethodKind kind) {
  py::dict namespace_;
  namespace_["__module__"] = module_name;
  namespace_["__qualname__"] = qualname;
  for (const char* name : names) {
    py::object function = methods.make(module, name);
    namespace_[interned(name)] =
        kind == MethodKind::kStatic ? builtin("staticmethod")(function) : instance_method(function);
  }
  return namespace_;
}

py::object make_class(const char* name, py::tuple bases, py::dict namespace_) {
  return builtin("type")(name, bases, namespace_);
}

}  // namespace sylvane
