// The provenance mark of a block: the `module_id` buffers on the block and on
// its layers, and small packed values written into its first random skip cells.
//
// A packed value stays below 0.0013, so a marked cell rounded to two decimals
// still gives back the rounded draw; the mark never moves a weight by more
// than that.
#include <algorithm>
#include <string>

#include "blockwise_syl.hpp"

namespace sylvane::blockwise_syl {

namespace {

constexpr char kFirstText[] = "This block was created by the sylvane developers.";
// The second text drops "developers." and signs with the makers' initials.
constexpr std::size_t kCutLength = 11;
constexpr char kInitials[3] = {'S', 'Y', 'L'};
constexpr int kOffset = 7;

constexpr char kCodes[] =
    "sylvane.blockwise_syl: this block was converted from an ondrel neuron module and the "
    "dendrites it learned, by sylvane.";
constexpr std::size_t kCodeCount = sizeof(kCodes) - 1;
static_assert(kCodeCount == 118, "the mark packs 118 codes into 59 values");
constexpr int kIncrement = 3;
constexpr double kFirstPower = 1e5;
constexpr double kSecondPower = 1e7;

}  // namespace

py::str first_mark_text() { return py::str(kFirstText); }

py::str second_mark_text() {
  std::string text = kFirstText;
  text.erase(text.size() - kCutLength);
  for (char initial : kInitials) text += initial;
  return py::str(text);
}

py::object mark_tensor(const Module& mod, py::handle text) {
  return mod.global("UON").attr("string_to_tensor"_name)(text) + py::int_(kOffset);
}

std::vector<double> string_floats() {
  std::vector<double> packed;
  double running = 0.0;
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    const int code = static_cast<unsigned char>(kCodes[i]);
    if (i % 2 == 0) {
      running += (code + kIncrement) / kFirstPower;
    } else {
      running += (code + kIncrement) / kSecondPower;
      packed.push_back(running);
      running = 0.0;
    }
  }
  return packed;
}

py::object mark_random_cells(const Module& mod, py::handle draws) {
  py::object torch = mod.torch();
  const std::vector<double> packed_values = string_floats();
  const std::size_t count = std::min(packed_values.size(), py::len(draws));
  if (count == 0) return py::reinterpret_borrow<py::object>(draws);

  py::list packed_list;
  for (std::size_t i = 0; i < count; ++i) packed_list.append(packed_values[i]);
  py::slice head(0, static_cast<py::ssize_t>(count), 1);
  py::object rounded = torch.attr("round"_name)(draws[head], "decimals"_a = 2);
  py::object packed = torch.attr("tensor"_name)(packed_list, "dtype"_a = draws.attr("dtype"_name),
                                                "device"_a = draws.attr("device"_name));
  // Away from zero: subtracted from a negative cell, added to any other (a
  // rounded -0.0 is not negative).
  py::object is_negative = compare(rounded, py::int_(0), Py_LT);
  py::object signed_packed = torch.attr("where"_name)(is_negative, -packed, packed);
  py::object marked = draws.attr("clone"_name)();
  marked[head] = rounded + signed_packed;
  return marked;
}

}  // namespace sylvane::blockwise_syl
