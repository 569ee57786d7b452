// Full-size products of the loss and the statistics, written into a
// temporary the caller already holds where that cannot change a bit.
//
// At every queued pair the statistics make several temporaries of the layer
// output's size. Each new one that glibc cannot place in freed memory grows
// the heap, and freeing it at the top shrinks the heap again, so the next
// pair's temporaries fault their pages in anew. A product written into a
// temporary already held is one such tensor fewer.
#include "modules_syl.hpp"

namespace sylvane::modules_syl {

namespace {

// Below this many elements a new tensor comes from the allocator's free
// lists and costs less than the checks.
constexpr long kLeastElements = 1L << 16;

bool plain_contiguous(py::handle torch, py::handle value) {
  return plain_tensor(torch, value) && !truth(value.attr("requires_grad"_name)) &&
         truth(value.attr("is_contiguous"_name)());
}

// Whether `torch.mul(a, b, out=into)` computes exactly what `a * b` would:
// plain contiguous tensors of one dtype that need no gradient, both
// operands broadcasting into `into`'s shape. The new tensor would then be
// contiguous and of that shape and dtype, as `into` is, and its elements
// meet the same operands in the same kernel.
bool fits_into(py::handle torch, py::handle a, py::handle b, py::handle into) {
  if (!is_exactly(into, torch.attr("Tensor"_name)) ||
      into.attr("numel"_name)().cast<long>() < kLeastElements) {
    return false;
  }
  py::object dtype = into.attr("dtype"_name);
  py::object shape = into.attr("shape"_name);
  for (py::handle operand : {a, b, into}) {
    if (!plain_contiguous(torch, operand) || !dtype.is(py::object(operand.attr("dtype"_name))))
      return false;
  }
  return broadcasts_into(a.attr("shape"_name), shape) &&
         broadcasts_into(b.attr("shape"_name), shape);
}

}  // namespace

bool broadcasts_into(py::handle part, py::handle whole) {
  if (!py::isinstance<py::tuple>(part) || !py::isinstance<py::tuple>(whole)) return false;
  auto p = py::reinterpret_borrow<py::tuple>(part);
  auto w = py::reinterpret_borrow<py::tuple>(whole);
  if (p.size() > w.size()) return false;
  const std::size_t offset = w.size() - p.size();
  const py::int_ one(1);
  for (std::size_t k = 0; k < p.size(); ++k) {
    check_signals();
    py::object size = p[k];
    if (!size.equal(one) && !size.equal(w[k + offset])) return false;
  }
  return true;
}

py::object product(py::handle torch, py::handle a, py::handle b, py::handle into) {
  if (fits_into(torch, a, b, into)) return torch.attr("mul"_name)(a, b, "out"_a = into);
  return py::reinterpret_borrow<py::object>(a) * b;
}

}  // namespace sylvane::modules_syl
