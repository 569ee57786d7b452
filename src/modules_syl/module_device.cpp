// Whether moving a candidate module to a device would change anything.
//
// forward_candidates moves every candidate to the device of its inputs at
// every call, and in a run the candidate is nearly always there already. Then
// torch's Module.to only stores each tensor back onto itself, at a cost of
// tens of microseconds per candidate and batch. The test below proves that
// case from the module tree without calling into it; whatever it cannot
// prove is left to Module.to.
#include <array>
#include <unordered_set>
#include <vector>

#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

// What Module.to reaches on the way: `to` on the module itself; `_apply`,
// `children` and `named_children` on every module of the tree; attribute
// access, which must not be replaced; and the three member dicts, which must
// not be hidden behind anything on the class.
constexpr std::size_t kMethods = 4;  // the names that an instance could shadow
const std::array<const char*, 8> kClassNames = {
    "to",          "_apply",   "children", "named_children", "__getattribute__",
    "_parameters", "_buffers", "_modules"};

// The class attributes `kClassNames` of `cls` as the interpreter finds them
// (the first namespace of the method resolution order that holds the name),
// without running any descriptor; None where none holds it.
std::array<py::object, kClassNames.size()> class_attributes(py::handle cls) {
  std::array<py::object, kClassNames.size()> found;
  std::array<bool, kClassNames.size()> resolved{};
  py::object mro = cls.attr("__mro__");
  for (py::handle klass : mro) {
    py::object names = klass.attr("__dict__");
    for (std::size_t k = 0; k < kClassNames.size(); ++k) {
      if (resolved[k]) continue;
      py::str name(kClassNames[k]);
      if (contains(names, name)) {
        found[k] = names[name];
        resolved[k] = true;
      }
    }
  }
  for (std::size_t k = 0; k < kClassNames.size(); ++k) {
    if (!resolved[k]) found[k] = py::none();
  }
  return found;
}

// A tensor that Tensor.to(device) hands back as it is: exactly of class
// `cls` (no subclass can change how it moves) and already on `device`.
bool stays(py::handle tensor, py::handle cls, py::handle device) {
  return is_exactly(tensor, cls) && equal(tensor.attr("device"), device);
}

// The member dict `name` of a module, when it is a plain dict in the
// module's own namespace (where Module._apply reads it); None otherwise.
py::object member_dict(py::handle own, const char* name) {
  py::str key(name);
  if (!contains(own, key)) return py::none();
  py::object members = own[key];
  if (!PyDict_CheckExact(members.ptr())) return py::none();
  return members;
}

// What every module of the tree is compared with.
struct TorchOwn {
  py::handle device;
  py::object parameter_class;
  py::object tensor_class;
  std::array<py::object, kClassNames.size()> module_attributes;
};

// Candidates are shallow; a deeper tree is left to Module.to.
constexpr std::size_t kMaxDepth = 32;

// Whether Module._apply would store every tensor of `module` and of its
// subtree back onto itself. `path` holds the modules above it: one of them
// met again is a cycle, round which Module.to would not end (it ends in
// RecursionError, which Module.to must then raise itself). `cleared` holds
// subtrees already proved, as a module may sit under several parents.
bool subtree_stays(const TorchOwn& own, py::handle module, bool root, std::vector<PyObject*>& path,
                   std::unordered_set<PyObject*>& cleared) {
  if (cleared.count(module.ptr()) != 0) return true;
  if (path.size() >= kMaxDepth) return false;
  for (PyObject* above : path) {
    if (above == module.ptr()) return false;
  }

  const auto found = class_attributes(py::type::of(module));
  // `to` is asked of the root only; the rest of every module.
  for (std::size_t k = root ? 0 : 1; k < kClassNames.size(); ++k) {
    if (!found[k].is(own.module_attributes[k])) return false;
  }
  py::object members = module.attr("__dict__");
  for (std::size_t k = root ? 0 : 1; k < kMethods; ++k) {
    if (contains(members, py::str(kClassNames[k]))) return false;
  }
  py::object parameters = member_dict(members, "_parameters");
  py::object buffers = member_dict(members, "_buffers");
  py::object children = member_dict(members, "_modules");
  if (parameters.is_none() || buffers.is_none() || children.is_none()) return false;

  for (py::handle parameter : parameters.attr("values")()) {
    if (parameter.is_none()) continue;
    // Only a leaf's gradient is read without a warning.
    if (!stays(parameter, own.parameter_class, own.device) || !truth(parameter.attr("is_leaf"))) {
      return false;
    }
    py::object grad = parameter.attr("grad");
    if (!grad.is_none() && !stays(grad, own.tensor_class, own.device)) return false;
  }
  for (py::handle buffer : buffers.attr("values")()) {
    if (!buffer.is_none() && !stays(buffer, own.tensor_class, own.device)) return false;
  }

  path.push_back(module.ptr());
  bool all_stay = true;
  for (py::handle child : children.attr("values")()) {
    if (!child.is_none() && !subtree_stays(own, child, false, path, cleared)) {
      all_stay = false;
      break;
    }
  }
  path.pop_back();
  if (all_stay) cleared.insert(module.ptr());
  return all_stay;
}

// Whether the methods that Module.to runs through are torch's own, defined
// in the file of torch.nn.Module, and not functions that someone has put on
// the class in their place (to watch the moves, say), which must still run.
bool methods_are_torchs(py::handle module_class,
                        const std::array<py::object, kClassNames.size()>& methods) {
  py::object file =
      import_module(py::str(module_class.attr("__module__")).cast<std::string>().c_str())
          .attr("__file__");
  for (std::size_t k = 0; k < kMethods; ++k) {
    py::object code = attr_or_none(methods[k], "__code__");
    if (code.is_none() || !equal(code.attr("co_filename"), file)) return false;
  }
  return true;
}

}  // namespace

bool wholly_on_device(py::handle torch, py::handle module, py::handle device) {
  if (device.is_none() || !is_exactly(device, torch.attr("device"))) return false;
  // Either flag makes the conversion put new parameters in place.
  py::object future = torch.attr("__future__");
  if (truth(future.attr("get_overwrite_module_params_on_conversion")()) ||
      truth(future.attr("get_swap_module_params_on_conversion")())) {
    return false;
  }
  py::object nn = torch.attr("nn");
  py::object module_class = nn.attr("Module");
  TorchOwn own{device, nn.attr("Parameter"), torch.attr("Tensor"), class_attributes(module_class)};
  if (!methods_are_torchs(module_class, own.module_attributes)) return false;
  std::vector<PyObject*> path;
  std::unordered_set<PyObject*> cleared;
  return subtree_stays(own, module, true, path, cleared);
}

}  // namespace sylvane::modules_syl
