// The functions of sylvane.utils_syl, one per Python function. The module
// body (module.cpp) binds them in the order of its function table.
#pragma once

#include "sylvane.hpp"

namespace sylvane::utils_syl {

// checkpoint.cpp: checkpoint save and load, and the warning filter around
// the pickled read
py::object add_future_warning(const Call& c);
py::object remove_future_warning(const Call& c);
py::object load_net(const Call& c);
py::object sy_save_net(const Call& c);

// network_tools.cpp: clean, count and requires-grad report

// The cleaned form of `net`: converted to blocks, deep-copied and refreshed,
// each step looked up in its module now. The checkpoint writer calls it
// directly, so a user's rebinding of the module's `clean_net` changes what
// that function does, not what a checkpoint holds.
py::object cleaned(const Module& mod, py::object net);
py::object check_requires_grad(const Call& c);
py::object debug_print_grad_modules(const Call& c);
py::object clean_net(const Call& c);
py::object sy_count_params(const Call& c);

}  // namespace sylvane::utils_syl
