// The conversion walk: every host neuron module of a network (matched by exact
// class) below the root is replaced by an ONDLayer block, in place.
//
// Sequential and ModuleList containers are walked through their children;
// every other module through the member names of its `__dir__()`. Paths name
// the modules as the host's skip list does: "[name]" for a container's child,
// ".member" for a member.
#include "blockwise_syl.hpp"

namespace sylvane::blockwise_syl {

namespace {

thread_local WalkPath walk_path;

// An ancestor of `net` on the current path (`net` itself is handled by the
// walk's own self-pointer rule).
bool refers_back(py::handle value, py::handle net) {
  return !value.is(net) && walk_path.holds(value);
}

bool is_neuron_module(const Module& mod, py::handle value) {
  return is_exactly(value, mod.global("ON").attr("ONDNeuronModule"_name));
}

void progress(const Module& mod, const char* format, py::handle path) {
  if (mod.flag("extra_verbose")) sylvane::print(percent(format, path));
}

bool is_container(const Module& mod, py::handle net) {
  py::object nn = mod.global("nn");
  py::tuple containers = py::make_tuple(nn.attr("Sequential"_name), nn.attr("ModuleList"_name));
  return is_subclass(py::type::of(net), containers);
}

// One child or member of `net` at `path`: a neuron module becomes a block, a
// module below it is walked in turn, and a reference back up the path is
// left alone. `value` reads it afresh at every use and `replace` writes the
// result back, because a user's properties and containers may hand out
// something new at each read; `modules_only` leaves members that are no
// module alone (a container's children always are).
template <typename Read, typename Replace>
void visit(const Module& mod, py::handle net, py::handle depth, py::handle converted_list,
           py::handle path, const char* convert_message, bool modules_only, Read value,
           Replace replace) {
  if (refers_back(value(), net)) {
    progress(mod, "%s is a self pointer so skipping", path);
  } else if (is_neuron_module(mod, value())) {
    progress(mod, convert_message, path);
    replace(mod.call("convert_to_ond_layer_block", value()));
  } else if (!modules_only || py::isinstance(value(), mod.global("nn").attr("Module"_name))) {
    if (not_equal(net, value())) {
      converted_list.attr("append"_name)(path);
      replace(mod.call("optimize_module", value(), depth + py::int_(1), path, converted_list));
    } else {
      progress(mod, "%s is a self pointer so skipping", path);
    }
  }
}

void walk_children(const Module& mod, py::handle net, py::handle depth, py::handle name_so_far,
                   py::handle converted_list) {
  for (py::handle item : py::iter(net.attr("named_children"_name)())) {
    check_signals();
    py::object submodule_id = item[py::int_(0)];
    py::str path = name_so_far + py::str("[") + py::str(submodule_id) + py::str("]");
    visit(
        mod, net, depth, converted_list, path, "Seq sub is OND so optimizing: %s", false,
        [&] { return net.attr("get_submodule"_name)(submodule_id); },
        [&](py::handle walked) { py::setattr(net, submodule_id, walked); });
  }
}

void walk_members(const Module& mod, py::handle net, py::handle all_members, py::handle depth,
                  py::handle name_so_far, py::handle converted_list) {
  for (py::handle member : py::iter(all_members)) {
    check_signals();
    py::object probe;
    try {
      probe = attr_or_none(net, member);
    } catch (py::error_already_set& e) {
      // A member that fails to read is not part of the module tree we
      // convert. A KeyboardInterrupt that comes while it is read still ends
      // the walk.
      if (!e.matches(PyExc_Exception)) throw;
      continue;
    }
    py::str sub_name = name_so_far + py::str(".") + member;
    if (contains(mod.setting("module_names_to_not_save"), sub_name) ||
        contains(converted_list, sub_name)) {
      progress(mod, "Skipping %s during save", sub_name);
      continue;
    }
    // A member that reads as None (or is missing) is no module.
    if (probe.is_none()) continue;
    visit(
        mod, net, depth, converted_list, sub_name,
        "Sub is in conversion list so initiating optimization for: %s", true,
        [&] { return py::getattr(net, member); },
        [&](py::handle walked) { py::setattr(net, member, walked); });
  }
}

}  // namespace

py::object optimize_module(const Call& c) {
  auto [net, depth, name_so_far, converted_list] = c.take<4>();
  const Module& mod = c.mod;
  // Each nested module is a level in C++ frames: a deep or self-containing
  // network ends in RecursionError before the C stack runs out.
  RecursionGuard guard(" while converting a network to blocks");
  WalkPath::Step on_path(walk_path, net);

  py::object all_members = net.attr("__dir__"_name)();
  if (is_container(mod, net)) {
    walk_children(mod, net, depth, name_so_far, converted_list);
  } else {
    walk_members(mod, net, all_members, depth, name_so_far, converted_list);
  }
  return py::reinterpret_borrow<py::object>(net);
}

py::object blockwise_network(const Call& c) {
  // A walk started from inside another one (say, from a module's __dir__)
  // has its own path.
  WalkPath::Fresh own_path(walk_path);
  return c.mod.call("optimize_module", c[0], py::int_(0), py::str(""), py::list());
}

}  // namespace sylvane::blockwise_syl
