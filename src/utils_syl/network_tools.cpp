// Whole-network tools: the cleaned form of a network, its parameter count,
// and a report of which modules hold parameters that require a gradient.
#include "utils_syl.hpp"

namespace sylvane::utils_syl {
namespace {

thread_local WalkPath report_path;

bool descends_into(py::handle net, py::handle sub) {
  return not_equal(net, sub) && !report_path.holds(sub);
}

py::object dotted(py::handle name_so_far, py::handle member) {
  return name_so_far + py::str(".") + py::str(member);
}

}  // namespace

py::object check_requires_grad(const Call& c) {
  for (py::handle p : c[0].attr("parameters"_name)()) {
    if (truth(p.attr("requires_grad"_name))) return py::bool_(true);
  }
  return py::bool_(false);
}

py::object debug_print_grad_modules(const Call& c) {
  const Module& mod = c.mod;
  auto [net, depth, name_so_far] = c.take<3>();
  // As in the conversion walk: every nested module costs C++ frames, so the
  // depth is bounded before the C stack is.
  RecursionGuard guard(" in debug_print_grad_modules");
  WalkPath::Step on_path(report_path, net);

  py::object has_grads = mod.call("check_requires_grad", net);
  sylvane::print(py::str(name_so_far) + percent(": has req grads: %d", has_grads));
  py::object all_members = net.attr("__dir__"_name)();

  py::object nn = mod.global("nn");
  py::tuple containers = py::make_tuple(nn.attr("Sequential"_name), nn.attr("ModuleList"_name));
  if (py::isinstance(net, containers)) {
    for (py::handle item : net.attr("named_children"_name)()) {
      py::object submodule_id = unpack(item, 2)[0];
      py::object sub_name = dotted(name_so_far, submodule_id);
      py::object child = net.attr("get_submodule"_name)(submodule_id);
      if (descends_into(net, child)) {
        py::object sub = net.attr("get_submodule"_name)(submodule_id);
        mod.call("debug_print_grad_modules", sub, depth + py::int_(1), sub_name);
      }
    }
    return py::none();
  }

  py::object module_class = nn.attr("Module"_name);
  for (py::handle member : all_members) {
    py::object sub_name = dotted(name_so_far, member);
    // Properties may raise when read on a module in the wrong state; such a
    // member is simply not part of the report.
    try {
      attr_or_none(net, member);
    } catch (py::error_already_set&) {
      continue;
    }
    py::object value = attr_or_none(net, member);
    if (py::isinstance(value, module_class) && descends_into(net, value)) {
      py::object sub = py::getattr(net, member);
      mod.call("debug_print_grad_modules", sub, depth + py::int_(1), sub_name);
    }
  }
  return py::none();
}

py::object cleaned(const Module& mod, py::object net) {
  net = mod.global("BON").attr("blockwise_network"_name)(net);
  net = mod.global("UON").attr("deep_copy_ond"_name)(net);
  net = mod.global("CL").attr("refresh_net"_name)(net);
  return net;
}

py::object clean_net(const Call& c) {
  return cleaned(c.mod, py::reinterpret_borrow<py::object>(c[0]));
}

py::object sy_count_params(const Call& c) {
  const Module& mod = c.mod;
  py::object params;
  if (mod.flag("count_training_params")) {
    params = c[0].attr("named_parameters"_name)();
  } else {
    py::object net = mod.global("UON").attr("deep_copy_ond"_name)(c[0]);
    py::object cleaned = mod.call("clean_net", net);
    params = py::list(cleaned.attr("named_parameters"_name)());
  }
  // Tied weights share their storage: keyed by the data's address they count once.
  py::dict unique_params;
  for (py::handle item : params) {
    std::vector<py::object> pair = unpack(item, 2);
    if (contains(pair[0], py::str("parent_module"))) continue;
    unique_params[pair[1].attr("data_ptr"_name)()] = pair[1];
  }
  py::object total = py::int_(0);
  for (auto entry : unique_params) total = total + entry.second.attr("numel"_name)();
  return total;
}

}  // namespace sylvane::utils_syl
