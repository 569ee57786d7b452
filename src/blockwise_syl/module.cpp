// sylvane.blockwise_syl: the ONDLayer block and the network conversion walk.
//
// This file is the module body: its imports, the class ONDLayer and the
// functions, bound in that order.
#include <iterator>
#include <string>

#include "blockwise_syl.hpp"

namespace sylvane::blockwise_syl {
namespace {

// `__init__` comes first: the class's signature is made from it.
const Function kMethods[] = {
    {"__init__",
     {{"self", "layer_array", "processor_array", "dendrites_to_top", "dendrites_to_dendrites",
       "node_index", "num_cycles", "view_tuple"},
      8},
     nullptr,
     ond_layer_init},
    {"forward", {{"self"}, 1, true, true}, nullptr, ond_layer_forward},
};

const Function kFunctions[] = {
    {"unWrap_params", {{"model"}, 1}, nullptr, unwrap_params},
    {"convert_to_ond_layer_block",
     {{"pretrained_dendrite"}, 1},
     nullptr,
     convert_to_ond_layer_block},
    {"get_pretrained_ond_attr",
     {{"pretrained_dendrite", "member"}, 2},
     nullptr,
     get_pretrained_ond_attr},
    {"get_pretrained_ond_var",
     {{"pretrained_dendrite", "submodule_id"}, 2},
     nullptr,
     get_pretrained_ond_var},
    {"optimize_module",
     {{"net", "depth", "name_so_far", "converted_list"}, 4},
     nullptr,
     optimize_module},
    {"blockwise_network", {{"net"}, 1}, nullptr, blockwise_network},
};

void import_modules(py::module_ m) {
  bind_imports(m, {{"GON", "ondrel.globals_ondrel"},
                   {"ON", "ondrel.modules_ondrel"},
                   {"UON", "ondrel.utils_ondrel"},
                   {"nn", "torch.nn"},
                   {"torch", "torch"},
                   {"np", "numpy"}});
}

// "ONDLayer(a, b=None)\n--\n\n": the constructor's parameters after `self`, in
// the form from which the interpreter derives a class's `__text_signature__`.
// `inspect.signature` finds no signature on a built-in `__init__`, and reads
// this one instead.
std::string signature_doc(const Function& init) {
  const Params& p = init.params;
  std::string out = "ONDLayer(";
  for (std::size_t i = 1; i < p.names.size(); ++i) {
    if (i > 1) out += ", ";
    out += p.names[i];
    if (i >= p.required) out += "=None";
  }
  out += ")\n--\n\n";
  return out;
}

// pybind11 cannot derive a bound class from a Python class, so the block is an
// ordinary Python class made by `type(...)`; its module and qualified name let
// a pickled network find it again.
void make_ond_layer_class(py::module_ m) {
  py::dict namespace_ = class_namespace(m.attr("__name__"_name), "ONDLayer", m,
                                        FunctionTable::of<std::size(kMethods), kMethods>(),
                                        {"__init__", "forward"}, MethodKind::kInstance);
  namespace_["__doc__"] = signature_doc(kMethods[0]);
  py::object cls =
      make_class("ONDLayer", py::make_tuple(m.attr("nn"_name).attr("Module"_name)), namespace_);
  // The interpreter keeps the text the class was made with for its signature,
  // and a later `__doc__` leaves that text alone. The block has no help text:
  // `__doc__` goes back to None.
  cls.attr("__doc__"_name) = py::none();
  m.attr("ONDLayer"_name) = cls;
}

void body(py::module_ m) {
  import_modules(m);
  make_ond_layer_class(m);
  FunctionTable::of<std::size(kFunctions), kFunctions>().bind_all(m);
}

}  // namespace
}  // namespace sylvane::blockwise_syl

SYLVANE_MODULE(blockwise_syl, ::sylvane::blockwise_syl::body)
