// Whole-network tools: the cleaned form of a network, its parameter count,
// and a report of which modules hold parameters that require a gradient.
#include <deque>

#include "utils_syl.hpp"

namespace sylvane::utils_syl {
namespace {

constexpr const char* kReportWhere = " in debug_print_grad_modules";

thread_local WalkPath report_path;

bool descends_into(py::handle net, py::handle sub) {
  return not_equal(net, sub) && !report_path.holds(sub);
}

py::object dotted(py::handle name_so_far, py::handle member) {
  return name_so_far + py::str(".") + py::str(member);
}

// The next item of a Python iterator, or a null object when it is exhausted.
py::object next_item(py::handle iterator) {
  py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
  if (!item && PyErr_Occurred()) throw py::error_already_set();
  return item;
}

// One module whose report is under way. It holds one level of the
// interpreter's recursion depth, as the module's call would in a walk written
// in Python, and its place on the path, for as long as its sub-modules are
// being reported.
struct ReportFrame {
  ReportFrame(py::object net_, py::object depth_, py::object name_so_far_)
      : level(kReportWhere),
        net(std::move(net_)),
        on_path(report_path, net),
        depth(std::move(depth_)),
        name_so_far(std::move(name_so_far_)) {}

  RecursionGuard level;
  py::object net;
  WalkPath::Step on_path;
  py::object depth;
  py::object name_so_far;
  // Whether the sub-modules are a container's children rather than members.
  bool container = false;
  // The container's `named_children()` generator, taken one child at a time
  // between the children's reports, or an iterator over the member names.
  py::object subs;
  // `nn.Module`, read once for the module's members.
  py::object module_class;
};

// The report keeps its modules on a stack of its own rather than in C++
// frames: each module's line calls `check_requires_grad`, whose walk through
// torch's `parameters()` needs the thread's stack for every level below the
// module, and a walk in C++ frames would take its share of the same stack at
// every level above it.
class ReportWalk {
 public:
  explicit ReportWalk(const Module& mod) : mod_(mod) {}
  ReportWalk(const ReportWalk&) = delete;
  ReportWalk& operator=(const ReportWalk&) = delete;
  // Innermost first, as frames unwind, also when an error ends the walk.
  ~ReportWalk() {
    while (!frames_.empty()) frames_.pop_back();
  }

  void run(py::handle net, py::handle depth, py::handle name_so_far) {
    enter(py::reinterpret_borrow<py::object>(net), py::reinterpret_borrow<py::object>(depth),
          py::reinterpret_borrow<py::object>(name_so_far));
    while (!frames_.empty()) {
      check_signals();
      if (!step(frames_.back())) frames_.pop_back();
    }
  }

 private:
  // The module's own line and the start of its sub-modules.
  void enter(py::object net, py::object depth, py::object name_so_far) {
    ReportFrame& frame =
        frames_.emplace_back(std::move(net), std::move(depth), std::move(name_so_far));
    py::object has_grads = mod_.call("check_requires_grad", frame.net);
    sylvane::print(py::str(frame.name_so_far) + percent(": has req grads: %d", has_grads));
    py::object all_members = frame.net.attr("__dir__"_name)();

    py::object nn = mod_.global("nn");
    py::tuple containers = py::make_tuple(nn.attr("Sequential"_name), nn.attr("ModuleList"_name));
    if (py::isinstance(frame.net, containers)) {
      frame.container = true;
      frame.subs = py::iter(frame.net.attr("named_children"_name)());
    } else {
      frame.module_class = nn.attr("Module"_name);
      frame.subs = py::iter(all_members);
    }
  }

  // Takes the frame's next child or member, reporting it when it is a module
  // to descend into. False when the frame has none left.
  bool step(ReportFrame& frame) {
    py::object item = next_item(frame.subs);
    if (!item) return false;
    if (frame.container) {
      py::object submodule_id = unpack(item, 2)[0];
      py::object sub_name = dotted(frame.name_so_far, submodule_id);
      py::object child = frame.net.attr("get_submodule"_name)(submodule_id);
      if (descends_into(frame.net, child)) {
        py::object report = mod_.global("debug_print_grad_modules");
        py::object sub = frame.net.attr("get_submodule"_name)(submodule_id);
        descend(report, std::move(sub), frame.depth + py::int_(1), std::move(sub_name));
      }
      return true;
    }
    py::object sub_name = dotted(frame.name_so_far, item);
    // Properties may raise when read on a module in the wrong state; such a
    // member is simply not part of the report. A KeyboardInterrupt that comes
    // while the member is read still ends the walk.
    try {
      attr_or_none(frame.net, item);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return true;
    }
    py::object value = attr_or_none(frame.net, item);
    if (py::isinstance(value, frame.module_class) && descends_into(frame.net, value)) {
      py::object report = mod_.global("debug_print_grad_modules");
      py::object sub = py::getattr(frame.net, item);
      descend(report, std::move(sub), frame.depth + py::int_(1), std::move(sub_name));
    }
    return true;
  }

  // Our own function reports the sub-module on this walk's stack; a function
  // that a user bound in its place is called as the module's global.
  void descend(py::handle report, py::object sub, py::object depth, py::object sub_name) {
    if (mod_.is_own(report, "debug_print_grad_modules")) {
      enter(std::move(sub), std::move(depth), std::move(sub_name));
    } else {
      report(sub, depth, sub_name);
    }
  }

  const Module& mod_;
  // A deque: frames stay where they are while deeper ones come and go.
  std::deque<ReportFrame> frames_;
};

}  // namespace

py::object check_requires_grad(const Call& c) {
  for (py::handle p : c[0].attr("parameters"_name)()) {
    if (truth(p.attr("requires_grad"_name))) return py::bool_(true);
  }
  return py::bool_(false);
}

py::object debug_print_grad_modules(const Call& c) {
  auto [net, depth, name_so_far] = c.take<3>();
  ReportWalk(c.mod).run(net, depth, name_so_far);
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
    check_signals();
    std::vector<py::object> pair = unpack(item, 2);
    if (contains(pair[0], py::str("parent_module"))) continue;
    unique_params[pair[1].attr("data_ptr"_name)()] = pair[1];
  }
  py::object total = py::int_(0);
  for (auto entry : unique_params) {
    check_signals();
    total = total + entry.second.attr("numel"_name)();
  }
  return total;
}

}  // namespace sylvane::utils_syl
