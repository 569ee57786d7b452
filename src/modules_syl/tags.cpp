// Parameter role tags: the plug-in marks each parameter with the mode in
// which it trains; the host reads the marks.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

py::object tag_all(const Call& c, const char* parameter_type) {
  c.mod.call("set_parameters", c[0], py::str(parameter_type));
  return py::none();
}

bool is_parameter(py::handle torch, py::handle value) {
  py::object nn = torch.attr("nn"_name);
  return py::isinstance(value, nn.attr("Parameter"_name)) ||
         py::isinstance(value, nn.attr("parameter"_name).attr("Parameter"_name));
}

}  // namespace

py::object set_parameters(const Call& c) {
  auto [module, parameter_type] = c.take<2>();
  for (py::handle item : module.attr("named_parameters"_name)()) {
    py::object parameter = unpack(item, 2)[1];
    py::setattr(parameter, "parameter_type", parameter_type);
  }
  return py::none();
}

py::object set_main_parameters(const Call& c) {
  py::handle module = c[0];
  py::object torch = c.mod.torch();
  for (py::handle name : builtin("dir")(module)) {
    check_signals();
    if (truth(name.attr("startswith"_name)("__"))) continue;
    py::object value;
    try {
      value = py::getattr(module, name);
    } catch (py::error_already_set& e) {
      // Properties that fail to compute are not parameters of this module.
      if (!e.matches(PyExc_Exception)) throw;
      continue;
    }
    if (is_parameter(torch, value)) py::setattr(value, "parameter_type", py::str("neuron"));
  }
  return py::none();
}

py::object set_neuron_parameters(const Call& c) { return tag_all(c, "neuron"); }

py::object set_dendrite_parameters(const Call& c) { return tag_all(c, "dendrite"); }

py::object set_candidate_parameters(const Call& c) { return tag_all(c, "candidate"); }

py::object set_ignored_parameters(const Call& c) { return tag_all(c, "ignored"); }

}  // namespace sylvane::modules_syl
