// The one header every sylvane translation unit includes first.
//
// The plug-in talks to PyTorch, NumPy and the host only through their Python
// interfaces. Everything here is a small helper on top of pybind11 handles so
// that the module code reads like the algorithms it implements.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace sylvane {

// ---------------------------------------------------------------------------
// Small typed wrappers over the C API (implemented in pyapi.cpp): errors,
// attributes, types, builtins and imports, formatting. pybind11's own
// helpers serve wherever they mean the same (py::len, py::isinstance,
// `.equal`, the comparison and arithmetic operators); ours stand where
// pybind11's would swallow an error or word it otherwise.

// Raises `type` (a Python exception class) with `message`, given as text
// or, where it holds what UTF-8 cannot (a name with a lone surrogate), as
// a Python object.
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type, py::handle message);
// A new reference from a C-API call that returns NULL on error, or the error.
py::object steal_or_throw(PyObject* obj);
// The result of a C-API call that returns -1 on error, or the error.
int int_or_throw(int result);

// The interned str with the text `name`, made on first use and kept for the
// life of the process (interned.cpp). Attribute and global lookups take it
// instead of a fresh str: the interpreter then finds a type's attributes
// through its method cache and compares dict keys by identity, where a fresh
// str is decoded, hashed and looked up along the whole class hierarchy at
// every use.
py::handle interned(std::string_view name);
py::handle interned(const char* name);
// The interned name of the getter of a setting: "get_" and the setting's name.
py::handle setting_getter_name(py::handle setting);

// `obj.attr("view"_name)`: an attribute name as an interned str.
inline py::handle operator""_name(const char* text, std::size_t size) {
  return interned(std::string_view(text, size));
}

// Whether `obj` has an attribute `name` (hasattr semantics).
bool has_attr(py::handle obj, const char* name);
// getattr(obj, name, None), the name as text or as a str.
py::object attr_or_none(py::handle obj, const char* name);
py::object attr_or_none(py::handle obj, py::handle name);
// The exact class of `obj` is `cls` (no subclass counts).
bool is_exactly(py::handle obj, py::handle cls);
// The exact class of `obj` is dict, list, tuple (no subclass counts).
bool is_exact_dict(py::handle obj);
bool is_exact_list(py::handle obj);
bool is_exact_tuple(py::handle obj);
// A builtin by name (print, len, ...), looked up now in the interpreter's
// builtins module, not in the calling frame's builtins.
py::object builtin(const char* name);
// `import <name>` as a function of one of our modules does it (through the
// interpreter's `__import__`); the module itself, not its top package.
py::object import_module(const char* name);
// Whether `value` is a finite number: a float that is neither NaN nor
// infinite, a complex number whose two parts are such floats, or an int
// (every int is finite). Not known (nullopt) for anything else, including
// subclasses of these types.
std::optional<bool> finite_number(py::handle value);
// Whether `fn` is the function `qualname` that the source file of the
// loaded module `module` defines: a plain function whose code was compiled
// from that file. Anything put in its place (a patch, a wrapper made with
// functools.wraps, a callable object) is not, nor is anything of a module
// that is not loaded.
bool defined_by(py::handle fn, const char* module, const char* qualname);
// getattr(obj, name, None), where a name that a torch module lacks costs no
// exception: for a module whose attribute lookup is torch's own (object's
// __getattribute__, then nn.Module's __getattr__ over its parameters,
// buffers and submodules), those places are looked in directly; any other
// object gets the lookup of `attr_or_none`.
py::object attr_or_none_cheaply(py::handle obj, py::handle name);
// Runs the handlers of signals that have arrived, as the interpreter's own
// loop does between steps: a handler's exception (KeyboardInterrupt for
// Ctrl-C) is thrown. Loops whose count comes from their input call it at
// every step.
void check_signals();
// `fmt % arg` with Python's str formatting.
py::str percent(const char* fmt, py::handle arg);
// Raise SystemExit with the given status.
[[noreturn]] void exit_with(int status);

// ---------------------------------------------------------------------------
// Protocols (implemented in operations.cpp): truth, comparison,
// membership, unpacking, deletion, calls.

// `a, b, ... = obj` for exactly n values, with the interpreter's own errors
// ("cannot unpack non-iterable ...", "not enough values to unpack ...").
std::vector<py::object> unpack(py::handle obj, std::size_t n);
// `a <op> b` for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
py::object compare(py::handle a, py::handle b, int op);
// Truth value of an object, as Python's `if obj:` sees it.
bool truth(py::handle obj);
// `a != b` reduced to a bool. pybind11's not_equal short-cuts identical
// objects, where `!=` may be defined on its own.
bool not_equal(py::handle a, py::handle b);
// `item in container`
bool contains(py::handle container, py::handle item);
// `del obj[key]`, `del obj.name`
void del_item(py::handle obj, py::handle key);
void del_attr(py::handle obj, const char* name);
// `f(*args, **kwargs)`: a tuple made from `args` and a new dict from the
// mapping `kwargs`, so the callee never shares the caller's containers.
py::object call_star(py::handle f, py::handle args, py::handle kwargs);
// issubclass(cls, base)
bool is_subclass(py::handle cls, py::handle base);
// `a += b` (returns the result).
py::object in_place_add(py::handle a, py::handle b);

// The traceback of a caught error, or None when it has none (a null object
// cannot be passed on as an argument).
py::object traceback_of(const py::error_already_set& e);

// `with ctx as entered: return body(entered)`, by the statement's own rules:
// __enter__ and __exit__ are looked up on the type, __exit__ sees the error
// that ends the body, and an error that __exit__ swallows gives a null object.
template <typename Body>
py::object with_context(py::handle ctx, Body body) {
  py::object type = py::type::of(ctx);
  py::object exit = type.attr("__exit__"_name);
  py::object entered = type.attr("__enter__"_name)(ctx);
  py::object result;
  try {
    result = body(entered);
  } catch (py::error_already_set& e) {
    if (!truth(exit(ctx, e.type(), e.value(), traceback_of(e)))) throw;
    return py::object();
  } catch (...) {
    exit(ctx, py::none(), py::none(), py::none());
    throw;
  }
  exit(ctx, py::none(), py::none(), py::none());
  return result;
}

// One level of a recursive walk, for the lifetime of the object (implemented
// in stack_guard.cpp). Entering it raises RecursionError, "maximum recursion
// depth exceeded" followed by `where`, when the interpreter's recursion limit
// is reached or when the current thread's C stack runs low, so that walks over
// deep or self-containing structures never exhaust the C stack, whatever the
// thread's stack size and the recursion limit.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where);
  ~RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The modules on the current path of a walk over a module graph, innermost
// last. A member that refers back to one of them would lead the walk round a
// cycle without end, while a module shared by two parents is not on the path
// of the second and is walked again. The walk's own frames keep these modules
// alive, so identity is enough. Each walk keeps one per thread.
class WalkPath {
 public:
  // `module` is on the path for the lifetime of the step.
  class Step {
   public:
    Step(WalkPath& path, py::handle module) : path_(path) {
      path_.modules_.push_back(module.ptr());
    }
    ~Step() { path_.modules_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    WalkPath& path_;
  };

  // A walk started from inside another one has its own path until the scope ends.
  class Fresh {
   public:
    explicit Fresh(WalkPath& path) : path_(path) { std::swap(outer_, path_.modules_); }
    ~Fresh() { std::swap(outer_, path_.modules_); }
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;

   private:
    WalkPath& path_;
    std::vector<PyObject*> outer_;
  };

  bool holds(py::handle module) const {
    for (PyObject* on_path : modules_) {
      if (on_path == module.ptr()) return true;
    }
    return false;
  }

 private:
  std::vector<PyObject*> modules_;
};

// Runs the enclosed C++ with gradients off, as `torch.no_grad()` does; the
// previous grad mode comes back when the scope ends, also when it ends with
// an exception. The mode is saved, set and restored directly: the context
// object costs several Python calls for the same two switches.
class NoGrad {
 public:
  explicit NoGrad(py::handle torch);
  ~NoGrad();
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  py::object set_grad_enabled_;
  bool previous_;
};

// A broken internal invariant: SystemError naming the place.
[[noreturn]] void internal_error(const char* file, int line, const char* what);

// ---------------------------------------------------------------------------
// A module as seen from one of its own functions.
//
// Users may rebind any module attribute (a function, a list, the host alias),
// so every use looks the name up at that moment; nothing is cached.
class Module {
 public:
  explicit Module(py::handle module) : module_(module) {}

  py::handle handle() const { return module_; }

  // The module global `name`, read now. NameError when it is missing.
  py::object global(const char* name) const;

  // Calls the module global `name` with the given arguments.
  template <typename... Args>
  py::object call(const char* name, Args&&... args) const {
    return global(name)(std::forward<Args>(args)...);
  }

  // `GON.oc.get_<name>()`, called afresh through the module's `GON` alias.
  py::object setting(const char* name) const;
  // Truth value of `setting(name)`.
  bool flag(const char* name) const { return truth(setting(name)); }

  // The module's own `torch` binding.
  py::object torch() const { return global("torch"); }

  // Whether `fn` is this module's own function `name`, not something a user
  // bound in its place.
  bool is_own(py::handle fn, const char* name) const;

 private:
  py::handle module_;
};

// Prints one line through Python's `print`, so diagnostics interleave with the
// user's own output on sys.stdout.
template <typename... Args>
void print(Args&&... args) {
  builtin("print")(std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------
// Module-level functions.
//
// Functions are plain PyMethodDef entries (METH_FASTCALL | METH_KEYWORDS) so
// that their qualified name is their bare name, `__doc__` is exactly the help
// text, and `__self__` is the module through which globals are looked up.

// A function's Python-visible parameters. All named parameters are
// positional-or-keyword; those from `required` on default to None.
struct Params {
  std::vector<const char*> names;
  std::size_t required;
  bool varargs = false;  // *args
  bool varkw = false;    // **kwargs
};

// The arguments of one call, bound to the parameters.
class Call {
 public:
  Call(py::handle module, std::vector<py::object> values, py::tuple varargs, py::dict varkw)
      : mod(module),
        values_(std::move(values)),
        args(std::move(varargs)),
        kwargs(std::move(varkw)) {}

  Module mod;

  // The value bound to named parameter `i`.
  py::handle operator[](std::size_t i) const { return values_[i]; }

  // The first N named parameters, for structured bindings.
  template <std::size_t N>
  std::array<py::handle, N> take() const {
    std::array<py::handle, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = values_[i];
    return out;
  }

 private:
  std::vector<py::object> values_;

 public:
  py::tuple args;   // extra positional arguments (*args)
  py::dict kwargs;  // extra keyword arguments (**kwargs)
};

using Body = py::object (*)(const Call&);

struct Function {
  const char* name;
  Params params;
  const char* doc;  // nullptr: the function has no help text
  Body body;
};

// Binds the call's arguments to `fn`'s parameters, raising TypeError in the
// interpreter's own wording when they do not fit.
Call bind_arguments(const Function& fn, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);

// Runs `fn` for one Python call and turns every C++ exception into a Python one.
PyObject* invoke(const Function& fn, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept;

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t N, const Function (&Table)[N], std::size_t I>
PyObject* entry_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(Table[I], self, args, nargs, kwnames);
}

// Function objects made from one static table, bound to a module one by one
// (so a module body can interleave its values between them, in its own order).
class FunctionTable {
 public:
  // The table of `Table`, made once per process.
  template <std::size_t N, const Function (&Table)[N]>
  static const FunctionTable& of() {
    return of_impl<N, Table>(std::make_index_sequence<N>{});
  }

  // Binds the function `name` as a module attribute.
  void bind(py::module_ module, const char* name) const;
  // Binds every function of the table, in table order.
  void bind_all(py::module_ module) const;
  // A function object for `name` whose `__self__` is `module`, not bound as an
  // attribute (used for methods of classes built at module execution).
  py::object make(py::module_ module, const char* name) const;

 private:
  FunctionTable(const Function* table, const FastEntry* entries, std::size_t n);
  PyMethodDef* find(const char* name) const;

  template <std::size_t N, const Function (&Table)[N], std::size_t... I>
  static const FunctionTable& of_impl(std::index_sequence<I...>) {
    static const FastEntry entries[N] = {&entry_point<N, Table, I>...};
    static const FunctionTable table(Table, entries, N);
    return table;
  }

  // Function objects point at their entry and help text for as long as
  // they live; the table, made once per process, owns both.
  std::unique_ptr<std::string[]> docs_;
  std::unique_ptr<PyMethodDef[]> defs_;
  std::size_t size_;
};

// Classes whose methods come from a function table (classes.cpp), made the
// way a class statement makes them: a namespace, then `type(...)`.

// How a table function sits in a class: called through the class with its
// own arguments (staticmethod), or with the instance first (an instance
// method, whose function keeps the module as `__self__` for the global
// lookups).
enum class MethodKind { kStatic, kInstance };

// A class namespace as a class statement starts it: `__module__`,
// `__qualname__`, then the table's functions `names`, in that order, made
// `kind` methods.
py::dict class_namespace(py::handle module_name, const char* qualname, py::module_ module,
                         const FunctionTable& methods, std::initializer_list<const char*> names,
                         MethodKind kind);
// type(name, bases, namespace_), through the builtin `type`.
py::object make_class(const char* name, py::tuple bases, py::dict namespace_);

// ---------------------------------------------------------------------------
// Module entry.
//
// Every module is a multi-phase (PEP 489) module whose create slot hands back
// the existing module object for a repeated load, whose exec slot refuses a
// second module object, and which refuses a second interpreter.

// One import of a module body: the module `module` bound as `as`, or, when
// `attr` is given, its attribute (`from module import attr as as`).
struct Import {
  const char* as;
  const char* module;
  const char* attr = nullptr;
};

// The body's imports, made and bound in the given order.
void bind_imports(py::module_ m, std::initializer_list<Import> imports);

using ModuleBody = void (*)(py::module_);

// Plain data only: the interpreter hands `&def` back to the slots, which turn
// it into the entry again (the first member of a standard-layout struct).
struct ModuleEntry {
  PyModuleDef def;
  PyModuleDef_Slot slots[3];
  const char* short_name;  // "globals_syl"
  ModuleBody body;
  PyObject* module;  // the module object of this process, once created
  bool executed;
  bool interpreter_known;
  std::int64_t interpreter_id;
};

// Fills `entry` and returns its definition for multi-phase initialisation.
PyObject* init_module(ModuleEntry& entry, const char* short_name, const char* full_name,
                      ModuleBody body);

}  // namespace sylvane

// Defines `PyInit_<NAME>`, the module's only export.
#define SYLVANE_MODULE(NAME, BODY)                                                             \
  static ::sylvane::ModuleEntry sylvane_module_entry_##NAME;                                   \
  PyMODINIT_FUNC PyInit_##NAME() {                                                             \
    return ::sylvane::init_module(sylvane_module_entry_##NAME, #NAME, "sylvane." #NAME, BODY); \
  }
