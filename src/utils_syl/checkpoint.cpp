// Checkpoint save and load.
//
// What is written is never the caller's network but a converted, refreshed
// copy of it, in one of three storage forms that the host's settings choose.
// Every form is written to a file in a temporary folder of our own beside the
// target, synced to the disk and renamed over it, so a failing save, a kill or
// a power loss at any point leaves either the previous checkpoint or the new
// one, whole. A writer may make temporaries of its own beside the file it
// is given (safetensors does): inside our folder, whatever a kill leaves
// behind is recognisably a temporary of a save.
#include "utils_syl.hpp"

namespace sylvane::utils_syl {
namespace {

constexpr const char* kSharedMemoryError = "Some tensors share memory";
constexpr const char* kSharedMemoryFallback =
    "Detected shared-memory tensors while saving _ond checkpoint; falling back to "
    "weight-tying-aware save.";
constexpr const char* kWeightTyingKey = "weight_tying";

py::object concat(py::handle a, const char* b) { return a + py::str(b); }

// Other ranks of a multi-process run leave the writing to rank 0.
bool another_rank_writes(const Module& mod) {
  py::object environ = mod.global("os").attr("environ"_name);
  if (!contains(environ, py::str("RANK"))) return false;
  py::object rank = builtin("int")(environ[py::str("RANK")]);
  return not_equal(rank, py::int_(0));
}

// Another process may make the folder between the test and the creation
// (two runs saving into a new folder at once): a folder that exists by then
// is what was wanted.
void make_folder(const Module& mod, py::handle folder) {
  py::object os = mod.global("os");
  if (!truth(os.attr("path"_name).attr("isdir"_name)(folder))) {
    os.attr("makedirs"_name)(folder, "exist_ok"_a = true);
  }
}

void make_save_point(const Module& mod, py::handle save_point) {
  py::object os = mod.global("os");
  py::object isdir = os.attr("path"_name).attr("isdir"_name);
  if (truth(isdir(save_point))) return;
  try {
    os.attr("mkdir"_name)(save_point);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileExistsError) || !truth(isdir(save_point))) throw;
  }
}

// The folder as text: any path-like object will do, as for torch.save.
py::object folder_text(const Module& mod, py::handle folder) {
  return mod.global("os").attr("fspath"_name)(folder);
}

py::object save_point_of(py::handle folder) { return concat(folder, "/"); }

// The form in which a network is saved: blockwise, copied again, refreshed,
// without the host's tracker string, every parameter's data contiguous.
py::object prepared_for_saving(const Module& mod, py::object net) {
  net = cleaned(mod, std::move(net));
  del_attr(net, "tracker_string");
  for (py::handle p : net.attr("parameters"_name)()) {
    p.attr("data"_name) = p.attr("data"_name).attr("contiguous"_name)();
  }
  return net;
}

bool is_shared_memory_refusal(py::error_already_set& e) {
  return e.matches(PyExc_RuntimeError) && contains(py::str(e.value()), py::str(kSharedMemoryError));
}

void write_checkpoint(const Module& mod, py::handle net, py::handle path) {
  py::object uon = mod.global("UON");
  if (!mod.flag("using_safe_tensors")) {
    mod.torch().attr("save"_name)(net, path);
    return;
  }
  if (mod.flag("weight_tying_experimental")) {
    uon.attr("save_model_with_weight_tying"_name)(net, path);
    return;
  }
  try {
    mod.global("save_file")(net.attr("state_dict"_name)(), path);
  } catch (py::error_already_set& e) {
    if (!is_shared_memory_refusal(e)) throw;
    sylvane::print(kSharedMemoryFallback);
    mod.global("UON").attr("save_model_with_weight_tying"_name)(net, path);
  }
}

// A new private folder in `folder` for one save, created exclusively so that
// no other file, nor another process's temporary, is ever touched. Its name is
// short whatever the target's: a target name that the folder takes leaves room.
py::object create_temporary_folder(py::handle folder) {
  py::object tempfile = py::module_::import("tempfile");
  return tempfile.attr("mkdtemp"_name)("dir"_a = folder, "prefix"_a = ".", "suffix"_a = ".tmp");
}

void remove_temporary_folder(py::handle tmp_folder) {
  py::module_::import("shutil").attr("rmtree"_name)(tmp_folder);
}

// Runs while another error is on its way out: that error is the one the
// caller must see, so a failing removal is not reported over it.
void discard_temporary_folder(py::handle tmp_folder) noexcept {
  try {
    remove_temporary_folder(tmp_folder);
  } catch (...) {
  }
}

// Flushes what `path` names to the disk: a file opened for writing (some
// systems flush only such a file), or a folder opened with O_DIRECTORY.
void sync(py::handle os, py::handle path, py::handle flags) {
  py::object fd = os.attr("open"_name)(path, flags);
  try {
    os.attr("fsync"_name)(fd);
  } catch (...) {
    try {
      os.attr("close"_name)(fd);
    } catch (...) {
      // The failed sync is the error to report.
    }
    throw;
  }
  os.attr("close"_name)(fd);
}

// The writer may make the file private (safetensors does); the checkpoint
// gets the mode that a file written in place gets (0666 less the process's
// umask), once it has been opened for the sync. The umask can only be read by
// setting it: the value in between keeps whatever another thread creates
// meanwhile private.
void give_plain_mode(py::handle os, py::handle tmp) {
  const py::object umask = os.attr("umask"_name)(0077);
  os.attr("umask"_name)(umask);
  os.attr("chmod"_name)(tmp, py::int_(0666) & ~umask);
}

// Writes the checkpoint whole or not at all. The rename is made only once
// the data are on the disk, and the folder is synced after it so that the
// rename itself survives a power loss. Folders cannot be opened where the
// system has no O_DIRECTORY; there the rename is left to the system. The file
// keeps the target's name inside the temporary folder, so a writer sees the
// name it would see writing in place.
void write_whole(const Module& mod, py::handle net, py::handle path) {
  py::object os = mod.global("os");
  py::object os_path = os.attr("path"_name);
  py::object folder = os_path.attr("dirname"_name)(path);
  py::object tmp_folder = create_temporary_folder(folder);
  try {
    py::object tmp = os_path.attr("join"_name)(tmp_folder, os_path.attr("basename"_name)(path));
    write_checkpoint(mod, net, tmp);
    sync(os, tmp, os.attr("O_RDWR"_name));
    give_plain_mode(os, tmp);
    os.attr("replace"_name)(tmp, path);
    if (has_attr(os, "O_DIRECTORY")) {
      const py::object read_only = os.attr("O_RDONLY"_name);
      sync(os, folder, read_only | os.attr("O_DIRECTORY"_name));
    }
  } catch (...) {
    discard_temporary_folder(tmp_folder);
    throw;
  }
  remove_temporary_folder(tmp_folder);
}

// `with safe_open(path) as f:` around a look at the file's metadata; a file
// that the host wrote with tied weights goes to the host's loader. Returns a
// null object when the file is not one of those.
py::object load_if_weight_tying(const Module& mod, py::handle net, py::handle model_path) {
  py::object file = mod.global("safe_open")(model_path, "framework"_a = "pt");
  return with_context(file, [&](py::handle opened) {
    py::object metadata = opened.attr("metadata"_name)();
    if (truth(metadata) && contains(metadata, py::str(kWeightTyingKey))) {
      return mod.global("UON").attr("load_model_with_weight_tying"_name)(net, model_path);
    }
    return py::object();
  });
}

// The metadata probe never fails the load: whatever goes wrong in it, the
// plain safetensors read follows.
py::object probe_weight_tying(const Module& mod, py::handle net, py::handle model_path) {
  try {
    return load_if_weight_tying(mod, net, model_path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
}

// How a read passes `weights_only` to torch.load: as False (the whole
// pickle, the way the checkpoint was written), or not at all (for torch
// versions that do not know the argument).
enum class WeightsOnlyArgument { kFalse, kLeftOut };

py::object read_pickled(const Module& mod, py::handle path, WeightsOnlyArgument weights_only) {
  py::object torch = mod.torch();
  py::object cpu = torch.attr("device"_name)("cpu");
  py::object loaded =
      weights_only == WeightsOnlyArgument::kFalse
          ? torch.attr("load"_name)(path, "map_location"_a = cpu, "weights_only"_a = false)
          : torch.attr("load"_name)(path, "map_location"_a = cpu);
  return loaded.attr("state_dict"_name)();
}

// Torch versions differ in the `weights_only` they accept, hence one retry
// without it. The filter goes again also when both reads fail, so a failed
// load does not leave every warning of the process silenced.
py::object read_pickled_state_dict(const Module& mod, py::handle path) {
  mod.call("add_future_warning");
  py::object state_dict;
  try {
    try {
      state_dict = read_pickled(mod, path, WeightsOnlyArgument::kFalse);
    } catch (py::error_already_set&) {
      state_dict = read_pickled(mod, path, WeightsOnlyArgument::kLeftOut);
    }
  } catch (...) {
    try {
      mod.call("remove_future_warning");
    } catch (...) {
      // The read's error is the one to report.
    }
    throw;
  }
  mod.call("remove_future_warning");
  return state_dict;
}

}  // namespace

// Despite its name the entry silences every warning, Warning being the base
// of all categories: a pickled read of an older checkpoint may warn about
// anything torch deprecated since, and the read is wrapped in it whole.
py::object add_future_warning(const Call& c) {
  py::tuple entry = py::make_tuple("ignore", py::none(), builtin("Warning"), py::none(), 0);
  c.mod.global("warnings").attr("filters"_name).attr("insert"_name)(0, entry);
  return py::none();
}

py::object remove_future_warning(const Call& c) {
  del_item(c.mod.global("warnings").attr("filters"_name), py::int_(0));
  return py::none();
}

py::object sy_save_net(const Call& c) {
  const Module& mod = c.mod;
  auto [net_arg, folder, name] = c.take<3>();
  if (another_rank_writes(mod)) return py::none();
  py::object net = mod.global("UON").attr("deep_copy_ond"_name)(net_arg);
  py::object folder_path = folder_text(mod, folder);
  make_folder(mod, folder_path);
  py::object save_point = save_point_of(folder_path);
  make_save_point(mod, save_point);
  net = prepared_for_saving(mod, net);
  py::object path = concat(save_point + name, "_ond.pt");
  write_whole(mod, net, path);
  return py::none();
}

py::object load_net(const Call& c) {
  const Module& mod = c.mod;
  auto [net, folder, name] = c.take<3>();
  py::object save_point = save_point_of(folder_text(mod, folder));
  py::object state_dict;
  const bool using_safe_tensors = mod.flag("using_safe_tensors");
  py::object model_path = concat(save_point + name, ".pt");
  if (using_safe_tensors) {
    if (mod.flag("weight_tying_experimental")) {
      return mod.global("UON").attr("load_model_with_weight_tying"_name)(net, model_path);
    }
    py::object loaded = probe_weight_tying(mod, net, model_path);
    if (loaded) return loaded;
    state_dict = mod.global("load_file")(model_path);
  } else {
    state_dict = read_pickled_state_dict(mod, model_path);
  }
  return mod.global("UON").attr("load_net_from_dict"_name)(net, state_dict);
}

}  // namespace sylvane::utils_syl
