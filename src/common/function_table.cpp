// Function objects made from a static table: each function's help text with
// its signature, and the objects bound as module attributes.
#include <cstring>
#include <string>

#include "sylvane.hpp"

namespace sylvane {

namespace {

// "name($module, a, b=None, *args, **kwargs)\n--\n\n" followed by the help
// text: the interpreter strips the signature from `__doc__` and serves it as
// `__text_signature__`, so `inspect.signature` works and `__doc__` stays exact.
std::string doc_with_signature(const Function& fn) {
  std::string out = std::string(fn.name) + "($module";
  for (std::size_t i = 0; i < fn.params.names.size(); ++i) {
    out += ", ";
    out += fn.params.names[i];
    if (i >= fn.params.required) out += "=None";
  }
  if (fn.params.varargs) out += ", *args";
  if (fn.params.varkw) out += ", **kwargs";
  out += ")\n--\n\n";
  if (fn.doc != nullptr) out += fn.doc;
  return out;
}

}  // namespace

FunctionTable::FunctionTable(const Function* table, const FastEntry* entries, std::size_t n)
    : docs_(std::make_unique<std::string[]>(n)),
      defs_(std::make_unique<PyMethodDef[]>(n + 1)),
      size_(n) {
  for (std::size_t i = 0; i < n; ++i) {
    docs_[i] = doc_with_signature(table[i]);
    defs_[i].ml_name = table[i].name;
    defs_[i].ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries[i]));
    defs_[i].ml_flags = METH_FASTCALL | METH_KEYWORDS;
    defs_[i].ml_doc = docs_[i].c_str();
  }
  defs_[n] = PyMethodDef{nullptr, nullptr, 0, nullptr};
}

PyMethodDef* FunctionTable::find(const char* name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (std::strcmp(defs_[i].ml_name, name) == 0) return &defs_[i];
  }
  internal_error(__FILE__, __LINE__, name);
}

py::object FunctionTable::make(py::module_ module, const char* name) const {
  py::object module_name = module.attr("__name__"_name);
  return steal_or_throw(PyCFunction_NewEx(find(name), module.ptr(), module_name.ptr()));
}

void FunctionTable::bind(py::module_ module, const char* name) const {
  module.attr(name) = make(module, name);
}

void FunctionTable::bind_all(py::module_ module) const {
  for (std::size_t i = 0; i < size_; ++i) bind(module, defs_[i].ml_name);
}

}  // namespace sylvane
