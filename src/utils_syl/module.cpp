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
  // lumora before blockwise_syl: the conversion module is loaded second.
  bind_imports(m, {{"torch", "torch"},
                   {"nn", "torch.nn"},
                   {"os", "os"},
                   {"warnings", "warnings"},
                   {"GON", "ondrel.globals_ondrel"},
                   {"UON", "ondrel.utils_ondrel"},
                   {"CL", "sylvane.lumora"},
                   {"BON", "sylvane.blockwise_syl"},
                   {"load_file", "safetensors.torch", "load_file"},
                   {"save_file", "safetensors.torch", "save_file"},
                   {"safe_open", "safetensors.torch", "safe_open"}});
}

void body(py::module_ m) {
  import_modules(m);
  FunctionTable::of<std::size(kFunctions), kFunctions>().bind_all(m);
}

}  // namespace
}  // namespace sylvane::utils_syl

SYLVANE_MODULE(utils_syl, ::sylvane::utils_syl::body)
