// Interned strs for the names the C++ looks up: attributes, module globals,
// builtins, settings getters. Every lookup of a hot path goes through here,
// several hundred times per training batch, so a name is found by the address
// of its text first (one probe, one short compare) and by the text itself
// only when that address is new or holds other text now.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sylvane.hpp"

namespace sylvane {

namespace {

// The interned str of a text, with a view of its own UTF-8 text (which lives
// as long as the str does: for ever, as nothing here is ever released).
struct Name {
  PyObject* str = nullptr;
  std::string_view text;
};

// Open addressing over pointers: a probe is a multiplication and, mostly, one
// slot. Keys are only ever added.
template <typename Value>
class AddressTable {
 public:
  Value* find(const void* key) {
    if (key == nullptr) return nullptr;  // the mark of an empty slot
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask()) {
      Slot& slot = slots_[i];
      if (slot.key == key) return &slot.value;
      if (slot.key == nullptr) return nullptr;
    }
  }

  void put(const void* key, Value value) {
    if (key == nullptr) return;
    if (Value* existing = find(key)) {
      *existing = value;
      return;
    }
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(key, value);
    ++used_;
  }

 private:
  struct Slot {
    const void* key = nullptr;
    Value value{};
  };

  std::size_t mask() const { return slots_.size() - 1; }

  std::size_t slot_of(const void* key) const {
    // Fibonacci hashing: the high bits of the product mix all bits of the address.
    const auto mixed =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed >> 32) & mask();
  }

  void place(const void* key, Value value) {
    std::size_t i = slot_of(key);
    while (slots_[i].key != nullptr) i = (i + 1) & mask();
    slots_[i] = Slot{key, value};
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.key != nullptr) place(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(512);
  std::size_t used_ = 0;
};

// Only used with the GIL held. The tables hold plain pointers to strs that
// are never released, so destroying them at exit touches no Python object.
struct Tables {
  std::unordered_map<std::string_view, Name> by_text;
  AddressTable<Name> by_address;
  AddressTable<PyObject*> getter_of;
};

Tables& tables() {
  static Tables kept;
  return kept;
}

Name make_name(std::string_view text) {
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (str == nullptr) throw py::error_already_set();
  PyUnicode_InternInPlace(&str);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 == nullptr) {
    Py_DECREF(str);
    throw py::error_already_set();
  }
  return {str, std::string_view(utf8, static_cast<std::size_t>(size))};
}

Name name_by_text(std::string_view text) {
  auto& by_text = tables().by_text;
  auto found = by_text.find(text);
  if (found != by_text.end()) return found->second;
  Name name = make_name(text);
  by_text.emplace(name.text, name);
  return name;
}

}  // namespace

py::handle interned(std::string_view text) {
  // The text at an address may change (a buffer used again), so an address
  // hit counts only while it still holds the same text.
  Name* known = tables().by_address.find(text.data());
  if (known != nullptr && known->text == text) return known->str;
  Name name = name_by_text(text);
  tables().by_address.put(text.data(), name);
  return name.str;
}

py::handle interned(const char* text) { return interned(std::string_view(text)); }

py::handle setting_getter_name(py::handle setting) {
  PyObject** known = tables().getter_of.find(setting.ptr());
  if (known != nullptr) return *known;
  PyObject* getter = interned(std::string("get_") + py::cast<std::string>(setting)).ptr();
  tables().getter_of.put(setting.ptr(), getter);
  return getter;
}

}  // namespace sylvane
