// Private module functions for the `zindo` command's disk-mode work: each
// takes the path of a "zindo.db" directory and runs one function of
// <zindo/disk_maintenance.h> with the interpreter lock released (the
// progress callback of _disk_check takes it back for its call). A core
// failure raises ValueError with its text.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <zindo/disk_maintenance.h>

#include "support/call_binding.h"
#include "support/call_bridge.h"
#include "support/class_families.h"
#include "support/python_class.h"

namespace zindo::py {

namespace {

// Releases the interpreter lock around `work` and retakes it in Restore's destructor, so the lock
// is back even when `work` throws. `work` must not touch Python objects.
template <class F>
auto without_gil(F&& work) -> decltype(work()) {
  PyThreadState* saved = PyEval_SaveThread();
  struct Restore {
    PyThreadState* saved;
    ~Restore() { PyEval_RestoreThread(saved); }
  } restore{saved};
  return work();
}

// A new dict of the given (name, unsigned) pairs, or nullptr.
PyObject* counts(std::initializer_list<std::pair<const char*, uint64_t>> items) {
  // PyDict_SetItemString does not steal `v`, hence the Py_DECREF after each insert. On any failure
  // the partial dict is released and nullptr is returned with the exception set.
  PyObject* out = PyDict_New();
  if (out == nullptr) return nullptr;
  for (const auto& [name, value] : items) {
    PyObject* v = to_python(value);
    if (v == nullptr || PyDict_SetItemString(out, name, v) < 0) {
      Py_XDECREF(v);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(v);
  }
  return out;
}

PyObject* disk_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Because kParams is static, it is built on the first call only.
    static const Params<rule::Text> kParams{"_disk_info()", {"db"}};
    decltype(kParams)::Raw raw;
    decltype(kParams)::Values values;
    if (!kParams.bind(args, nargs, kwnames, raw) || !kParams.convert(raw, values)) return nullptr;
    // The path is copied out of the view, which points into the argument's str object, before the
    // lock is released.
    const std::string path(std::get<0>(values));
    return finish(without_gil([&] { return zindo::disk_info(path); }), [](const DiskInfo& i) {
      return counts(
          {{"keys", i.keys}, {"keys_with_expiry", i.keys_with_expiry}, {"live_bytes", i.live_bytes}});
    });
  });
}

// progress(done, total) from the check's thread state: the interpreter lock
// is taken back for the call (and for a look at pending signals, so that
// Ctrl-C stops a long check). False, with the exception kept, stops it.
class CheckProgress {
 public:
  // `saved` points at disk_check's local variable, so each call can store the thread state that
  // disk_check will later restore.
  CheckProgress(PyObject* callback, PyThreadState** saved) : callback_(callback), saved_(saved) {}

  bool operator()(uint64_t done, uint64_t total) {
    // Retakes the lock with the state saved by disk_check or by the previous progress call.
    PyEval_RestoreThread(*saved_);
    // PyErr_CheckSignals runs Python's signal handlers; a KeyboardInterrupt makes it return -1
    // with the exception set.
    bool go_on = PyErr_CheckSignals() == 0;
    if (go_on && callback_ != Py_None) {
      PyObject* d = to_python(done);
      // Each step runs only if the previous one succeeded, so any nullptr leaves its exception set
      // and go_on false.
      PyObject* t = d == nullptr ? nullptr : to_python(total);
      PyObject* r = t == nullptr ? nullptr : PyObject_CallFunctionObjArgs(callback_, d, t, nullptr);
      // The callback's return value is ignored; only a raised exception stops the check.
      go_on = r != nullptr;
      Py_XDECREF(r);
      Py_XDECREF(t);
      Py_XDECREF(d);
    }
    *saved_ = PyEval_SaveThread();
    return go_on;
  }

 private:
  PyObject* callback_;
  PyThreadState** saved_;
};

PyObject* disk_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params<rule::Text, rule::Object> kParams{"_disk_check()", {"db", "progress"}};
    decltype(kParams)::Raw raw;
    decltype(kParams)::Values values;
    if (!kParams.bind(args, nargs, kwnames, raw) || !kParams.convert(raw, values)) return nullptr;
    const std::string path(std::get<0>(values));
    PyObject* callback = std::get<1>(values);
    // The check happens while the lock is still held, so a bad argument fails before any disk work
    // starts.
    if (callback != Py_None && !PyCallable_Check(callback)) {
      PyErr_SetString(PyExc_TypeError, "argument 'progress': must be callable or None");
      return nullptr;
    }
    // without_gil is not used here because CheckProgress rewrites `saved`, and the restore must
    // use the value it last stored.
    PyThreadState* saved = PyEval_SaveThread();
    DiskCheck result;
    try {
      result = zindo::disk_check(path, CheckProgress(callback, &saved));
    } catch (...) {
      // The lock is retaken before rethrowing, so guarded handles the exception with the lock
      // held.
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    // The exception left set by CheckProgress propagates through this nullptr.
    if (result.stopped) return nullptr;  // the callback's exception, or a signal's
    PyObject* out = counts({{"keys", result.keys}});
    if (out == nullptr) return nullptr;
    // "error" is None when result.error is empty, and otherwise holds its text.
    PyObject* error = result.error ? to_python_text(*result.error) : Py_NewRef(Py_None);
    if (error == nullptr || PyDict_SetItemString(out, "error", error) < 0) {
      Py_XDECREF(error);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(error);
    return out;
  });
}

PyObject* disk_repair(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params<rule::Text> kParams{"_disk_repair()", {"db"}};
    decltype(kParams)::Raw raw;
    decltype(kParams)::Values values;
    if (!kParams.bind(args, nargs, kwnames, raw) || !kParams.convert(raw, values)) return nullptr;
    const std::string path(std::get<0>(values));
    return finish(without_gil([&] { return zindo::disk_repair(path); }), none);
  });
}

PyObject* disk_compact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params<rule::Text> kParams{"_disk_compact()", {"db"}};
    decltype(kParams)::Raw raw;
    decltype(kParams)::Values values;
    if (!kParams.bind(args, nargs, kwnames, raw) || !kParams.convert(raw, values)) return nullptr;
    const std::string path(std::get<0>(values));
    return finish(without_gil([&] { return zindo::disk_compact(path); }),
                  [](const DiskCompaction& c) {
                    return counts({{"bytes_before", c.bytes_before}, {"bytes_after", c.bytes_after}});
                  });
  });
}

// The fast-call convention with keyword names, which matches the (args, nargs, kwnames) signature
// of each function.
constexpr int kWithParams = METH_FASTCALL | METH_KEYWORDS;

// The array ends with an all-null sentinel. Each docstring's "name(sig)\n--\n\n" head gives Python
// its text signature.
PyMethodDef kFunctions[] = {
    {"_disk_info", FASTCALL(disk_info), kWithParams,
     "_disk_info(db)\n--\n\nWhat a disk-mode database holds: live keys, those with an expiry, "
     "their bytes; reads only, also while an engine has it open"},
    {"_disk_check", FASTCALL(disk_check), kWithParams,
     "_disk_check(db, progress)\n--\n\nRead every record and verify every checksum of a "
     "disk-mode database; progress(done, total) or None"},
    {"_disk_repair", FASTCALL(disk_repair), kWithParams,
     "_disk_repair(db)\n--\n\nRepair a disk-mode database with RocksDB's repair"},
    {"_disk_compact", FASTCALL(disk_compact), kWithParams,
     "_disk_compact(db)\n--\n\nCompact a disk-mode database fully"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the static array, which lives for the whole process.
PyMethodDef* disk_functions() { return kFunctions; }

}  // namespace zindo::py
