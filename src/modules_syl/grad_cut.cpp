// Gradient cut: candidates learn from a layer's inputs without sending any
// gradient back into the tensors the caller passed.
#include <iterator>

#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

// The two operations of the autograd function `Killer`, called through the
// class by autograd with the context object first.
py::object killer_forward(const Call& c) { return py::reinterpret_borrow<py::object>(c[1]); }

// Multiplying by 0 (rather than making zeros) keeps NaN where the incoming
// gradient was NaN or infinite, so a blown-up gradient stays visible.
py::object killer_backward(const Call& c) { return c[1] * py::int_(0); }

const Function kKillerMethods[] = {
    {"forward", {{"ctx", "inp"}, 2}, nullptr, killer_forward},
    {"backward", {{"ctx", "grad_out"}, 2}, nullptr, killer_backward},
};

// One item of a container, processed by the module's `killer_recursive`
// (looked up now: users may rebind it). Returns the processed value and
// moves `device` on when the item reported one.
py::object process_item(const Call& c, py::handle item, py::handle killing, py::object& device) {
  std::vector<py::object> result = unpack(c.mod.call("killer_recursive", item, killing), 2);
  if (!result[1].is_none()) device = result[1];
  return result[0];
}

py::tuple processed(py::handle value, py::handle device) { return py::make_tuple(value, device); }

// The class `Killer` on `base`, carrying `module_name` as its module.
py::object make_killer_class(const Module& mod, py::handle base, py::handle module_name) {
  py::module_ module = py::reinterpret_borrow<py::module_>(mod.handle());
  py::dict namespace_ =
      class_namespace(module_name, "grad_killer.<locals>.Killer", module,
                      FunctionTable::of<std::size(kKillerMethods), kKillerMethods>(),
                      {"forward", "backward"}, MethodKind::kStatic);
  return make_class("Killer", py::make_tuple(base), namespace_);
}

// Whether the detached copy of `killer(tensor)` can be taken from the tensor
// directly. Our own `grad_killer`, on torch's own autograd base, hands back
// the tensor's values as a view whose only difference is its graph, and the
// detached copy drops that graph at once: for a plain tensor nothing else
// sees the view, so the copy is the same tensor either way. Applying the
// killer and detaching its view costs several times the copy. A rebound
// `grad_killer` or autograd base, or a tensor subclass, still goes through
// the killer.
bool cut_needs_no_killer(const Module& mod, py::handle torch, py::handle killer,
                         py::handle tensor) {
  if (!mod.is_own(killer, "grad_killer") || !plain_tensor(torch, tensor)) return false;
  py::object autograd = torch.attr("autograd"_name);
  return autograd.attr("Function"_name).is(autograd.attr("function"_name).attr("Function"_name));
}

}  // namespace

py::object killer_recursive(const Call& c) {
  auto [in_vals, killing] = c.take<2>();
  // Every level of a walk passes through here, so deep or self-containing
  // inputs end in RecursionError instead of exhausting the C stack.
  RecursionGuard guard(" while cutting gradients in killer_recursive");
  py::object device = py::none();

  if (is_exact_list(in_vals)) {
    py::list list = py::reinterpret_borrow<py::list>(in_vals);
    if (py::len(list) == 0) return processed(list, py::none());
    const std::size_t n = py::len(list);
    for (std::size_t i = 0; i < n; ++i) {
      check_signals();
      list[i] = process_item(c, py::object(list[i]), killing, device);
    }
    return processed(list, device);
  }
  if (is_exact_tuple(in_vals)) {
    py::tuple tuple = py::reinterpret_borrow<py::tuple>(in_vals);
    if (tuple.empty()) return processed(tuple, py::none());
    py::list items;
    for (py::handle item : tuple) {
      check_signals();
      items.append(process_item(c, item, killing, device));
    }
    return processed(py::tuple(items), device);
  }
  if (is_exact_dict(in_vals)) {
    py::dict dict = py::reinterpret_borrow<py::dict>(in_vals);
    if (dict.empty()) return processed(dict, py::none());
    // Values go back under their own keys; the keys are taken first so that
    // a rebound walker changing the dict cannot upset the iteration.
    py::list keys(dict.attr("keys"_name)());
    for (py::handle key : keys) {
      check_signals();
      dict[key] = process_item(c, py::object(dict[key]), killing, device);
    }
    return processed(dict, device);
  }
  py::object torch = c.mod.torch();
  if (py::isinstance(in_vals, torch.attr("Tensor"_name))) {
    auto cut = [&](py::handle) {
      if (!truth(killing)) return py::reinterpret_borrow<py::object>(in_vals);
      py::object killer = c.mod.global("grad_killer");
      if (cut_needs_no_killer(c.mod, torch, killer, in_vals)) return detached_copy(in_vals);
      return detached_copy(killer(in_vals));
    };
    // The scope makes the tensor's CUDA device the current one. For a tensor
    // anywhere else it does nothing (torch tells the two apart by `is_cuda`,
    // as here), so only CUDA tensors pay for it.
    py::object result =
        truth(in_vals.attr("is_cuda"_name))
            ? with_context(torch.attr("cuda"_name).attr("device_of"_name)(in_vals), cut)
            : cut(in_vals);
    return processed(result, in_vals.attr("device"_name));
  }
  return processed(in_vals, py::none());
}

py::object preprocess_sy(const Call& c) {
  py::object args2 =
      unpack(c.mod.call("killer_recursive", c.args, c.mod.setting("dendrite_graph_mode")), 2)[0];
  py::object kwargs2 =
      unpack(c.mod.call("killer_recursive", c.kwargs, c.mod.setting("dendrite_graph_mode")), 2)[0];
  return py::make_tuple(args2, kwargs2);
}

py::object grad_killer(const Call& c) {
  // A class of its own for every call, on the autograd base and under the
  // module name found now: nothing of one call's context outlives it.
  py::object base = c.mod.torch().attr("autograd"_name).attr("Function"_name);
  py::object killer = make_killer_class(c.mod, base, c.mod.global("__name__"));
  return killer.attr("apply"_name)(c[0]);
}

}  // namespace sylvane::modules_syl
