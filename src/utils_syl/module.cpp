// sylvane.utils_syl: checkpoints and whole-network tools.
//
// This file is the module body: its imports and the function table, in the
// order in which the functions are bound.
#include <iterator>

#include "utils_syl.hpp"

namespace sylvane::utils_syl {
namespace {

const Function kFunctions[] = {
    {"check_requires_grad", {{"module"}, 1}, nullptr, check_requires_grad},
    {"debug_print_grad_modules",
     {{"net", "depth", "name_so_far"}, 3},
     nullptr,
     debug_print_grad_modules},
    {"add_future_warning", {{}, 0}, nullptr, add_future_warning},
    {"remove_future_warning", {{}, 0}, nullptr, remove_future_warning},
    {"load_net", {{"net", "folder", "name"}, 3}, nullptr, load_net},
    {"clean_net", {{"net"}, 1}, nullptr, clean_net},
    {"sy_save_net", {{"net", "folder", "name"}, 3}, nullptr, sy_save_net},
    {"sy_count_params", {{"net"}, 1}, nullptr, sy_count_params},
};

void import_modules(py::module_ m) {
  auto import = [](const char* name) { return py::module_::import(name); };
  m.attr("torch"_name) = import("torch");
  m.attr("nn"_name) = import("torch.nn");
  m.attr("os"_name) = import("os");
  m.attr("warnings"_name) = import("warnings");
  m.attr("GON"_name) = import("ondrel.globals_ondrel");
  m.attr("UON"_name) = import("ondrel.utils_ondrel");
  // lumora before blockwise_syl: the conversion module is loaded second.
  m.attr("CL"_name) = import("sylvane.lumora");
  m.attr("BON"_name) = import("sylvane.blockwise_syl");
  py::module_ safetensors = import("safetensors.torch");
  m.attr("load_file"_name) = safetensors.attr("load_file"_name);
  m.attr("save_file"_name) = safetensors.attr("save_file"_name);
  m.attr("safe_open"_name) = safetensors.attr("safe_open"_name);
}

void body(py::module_ m) {
  import_modules(m);
  FunctionTable::of<std::size(kFunctions), kFunctions>().bind_all(m);
}

}  // namespace
}  // namespace sylvane::utils_syl

SYLVANE_MODULE(utils_syl, ::sylvane::utils_syl::body)
