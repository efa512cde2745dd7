// Implements the contract of support/class_families.h.
// PyEngine: the key-value engine. Text keys, byte values; every method maps
// one to one onto an Engine operation, under shared access.
//
// Construction, flush, close and clear work on files for as long as the data
// needs, so they run with the interpreter lock released: the engine is
// thread-safe, and other Python threads go on meanwhile. So do set with a big
// value (copied, encoded and written) and get when it reads the database in
// mode disk (the core says when, see BlockingHint; a key the filter rules out
// costs no release).
//
// An engine belongs to the process that built it: a child made by fork()
// has none of its threads, and its writes would mix into the parent's files
// or vanish. Every method called in another process raises ValueError.
//
// Releasing a PyEngine without close() loses nothing: deallocation flushes
// the engine (the hybrid backend's pending entries written out and synced)
// before it releases the engine and then the runtime, and at interpreter
// exit every engine that was never deallocated is closed. Failures of either
// go to stderr, as nobody is left to raise them to.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>
#include <zindo/blocking.h>
#include <zindo/engine.h>
#include <zindo/internal/mutex.h>

#include "engine_settings.h"
#include "support/call_binding.h"
#include "support/call_bridge.h"
#include "support/class_families.h"
#include "support/python_class.h"

namespace zindo::py {

namespace {

// The engines of live PyEngine objects, for the exit hook. Weak references:
// the registry never keeps an engine alive.
class LiveEngines {
 public:
  void add(const std::shared_ptr<Engine>& engine) {
    MutexLock lock(mu_);
    engines_[engine.get()] = engine;
  }
  void remove(const Engine* engine) {
    MutexLock lock(mu_);
    engines_.erase(engine);
  }
  std::vector<std::shared_ptr<Engine>> snapshot() {
    std::vector<std::shared_ptr<Engine>> out;
    MutexLock lock(mu_);
    for (auto& [_, weak] : engines_) {
      if (auto engine = weak.lock()) out.push_back(std::move(engine));
    }
    return out;
  }

 private:
  Mutex mu_;
  std::unordered_map<const Engine*, std::weak_ptr<Engine>> engines_ ABSL_GUARDED_BY(mu_);
};

// Never destroyed: the exit hook may run after static destructors began.
LiveEngines& live_engines() {
  static auto* registry = new LiveEngines;
  return *registry;
}

void report(const char* what, const Error& error) {
  std::fprintf(stderr, "zindo: %s: %s\n", what, error.message().c_str());
  std::fflush(stderr);
}

pid_t hook_owner = 0;  // the process that registered the exit hook

// This process's id, kept by a fork handler so that the check every method
// makes is a load rather than a system call.
std::atomic<pid_t> this_process{0};

void note_fork_child() { this_process.store(::getpid(), std::memory_order_relaxed); }

void track_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    this_process.store(::getpid(), std::memory_order_relaxed);
    if (::pthread_atfork(nullptr, nullptr, note_fork_child) != 0) {
      std::fprintf(stderr, "zindo: cannot register the fork handler\n");
    }
  });
}

pid_t current_process() { return this_process.load(std::memory_order_relaxed); }

// Runs after the interpreter has finalised: closes the engines whose Python
// objects were never deallocated (held by a leaked reference, say). Touches
// no Python object.
void close_live_engines() {
  // A child made by fork() has none of the engines' threads, and its
  // writes would mix into the parent's files: the parent closes them.
  if (::getpid() != hook_owner) return;
  for (auto& engine : live_engines().snapshot()) {
    if (Status s = engine->close(); !s.ok()) {
      report("failed to close an engine at interpreter exit", s.error());
    }
  }
}

void register_exit_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    hook_owner = ::getpid();
    if (Py_AtExit(close_live_engines) != 0) {
      std::fprintf(stderr,
                   "zindo: cannot register the exit hook; close engines "
                   "explicitly to be sure their data is written out\n");
    }
  });
}

struct EngineState {
  EngineState(std::shared_ptr<Runtime> r, std::shared_ptr<Engine> e)
      : runtime(std::move(r)), engine(std::move(e)) {
    live_engines().add(engine);
  }
  // Writes out and syncs, then releases the engine (stopping its tasks) and
  // only then the runtime that runs them.
  ~EngineState() {
    live_engines().remove(engine.get());
    if (current_process() != owner) {
      // Released in a child made by fork(): the engine's threads do not
      // exist here, so stopping them would wait forever, and writing out
      // would put the parent's pending data into its files a second time.
      // Leave both to the parent.
      new std::shared_ptr<Engine>(std::move(engine));
      new std::shared_ptr<Runtime>(std::move(runtime));
      return;
    }
    if (Status s = engine->flush(); !s.ok()) {
      report("failed to write out an engine's data at release", s.error());
    }
  }
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  AccessFlag access;
  const pid_t owner = current_process();  // the process that built the engine
  // Declared before the engine so that the engine is released first.
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Engine> engine;
};

EngineState& state_of(PyObject* self) { return Instance<EngineState>::from(self)->state(); }

// The engine of `self`, or nullptr with ValueError set when this process did
// not build it.
EngineState* owned_state(PyObject* self) {
  EngineState& state = state_of(self);
  if (state.owner == current_process()) return &state;
  PyErr_Format(PyExc_ValueError,
               "This engine was opened by process %ld; open a new engine in this process",
               static_cast<long>(state.owner));
  return nullptr;
}

// Releases the interpreter lock for its lifetime; the lock is taken back
// also when the work in between throws.
class GilRelease {
 public:
  GilRelease() : saved_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(saved_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
};

template <class F>
auto without_gil(F&& work) -> decltype(work()) {
  GilRelease release;
  return work();
}

// Releases the interpreter lock when the core says it is about to block,
// and takes it back when destroyed, after the core call has returned.
class GilReleaseOnBlocking final : public BlockingHint {
 public:
  GilReleaseOnBlocking() = default;
  ~GilReleaseOnBlocking() override {
    if (saved_ != nullptr) PyEval_RestoreThread(saved_);
  }
  GilReleaseOnBlocking(const GilReleaseOnBlocking&) = delete;
  GilReleaseOnBlocking& operator=(const GilReleaseOnBlocking&) = delete;

  void about_to_block() noexcept override {
    if (saved_ == nullptr) saved_ = PyEval_SaveThread();
  }

 private:
  PyThreadState* saved_ = nullptr;
};

// Runs `work` (a core call) letting the core release the interpreter lock
// where it blocks.
template <class F>
auto releasing_gil_when_blocking(F&& work) -> decltype(work()) {
  GilReleaseOnBlocking release;
  ScopedBlockingHint installed(&release);
  return work();
}

// Runs `body(engine, converted values...)` for a method with parameters.
template <class... Rules, class Body>
PyObject* call(const Params<Rules...>& params, PyObject* self, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  return guarded([&]() -> PyObject* {
    EngineState* state = owned_state(self);
    if (state == nullptr) return nullptr;
    typename Params<Rules...>::Raw raw;
    if (!params.bind(args, nargs, kwnames, raw)) return nullptr;
    AccessGuard guard(state->access, Access::Shared);
    if (!guard.ok()) return nullptr;
    typename Params<Rules...>::Values values;
    if (!params.convert(raw, values)) return nullptr;
    return std::apply([&](auto&... v) { return body(*state->engine, v...); }, values);
  });
}

// Runs `body(engine)` for a method without parameters.
template <class Body>
PyObject* call(PyObject* self, Body&& body) {
  return guarded([&]() -> PyObject* {
    EngineState* state = owned_state(self);
    if (state == nullptr) return nullptr;
    AccessGuard guard(state->access, Access::Shared);
    if (!guard.ok()) return nullptr;
    return body(*state->engine);
  });
}

PyObject* py_bool(bool v) { return to_python(v); }
PyObject* py_uint(uint64_t v) { return to_python(v); }
PyObject* py_optional_uint(std::optional<uint64_t> v) { return v ? to_python(*v) : none(); }

// From this size on, set copies, encodes and writes a value, and get in mode
// disk builds the bytes object, with the interpreter lock released; below it,
// releasing and taking back the lock would cost more than the work.
constexpr size_t kBigValue = size_t{64} << 10;

// A value to store, converted as rule Bytes converts it. An exact bytes
// object is immutable and held by the call's arguments, so it is read in
// place (copied once, into the engine); any other object, a mutable buffer
// above all, is copied while the interpreter lock is held, and that copy is
// handed to the engine, not copied again.
struct StoredValue {
  struct type {
    std::optional<std::string_view> held;  // an exact bytes object's bytes
    std::string owned;                     // the copy of any other value
  };
  static bool convert(PyObject* obj, type& out) {
    if (PyBytes_CheckExact(obj)) {
      out.held.emplace(PyBytes_AsString(obj), static_cast<size_t>(PyBytes_Size(obj)));
      return true;
    }
    return rule::Bytes::convert(obj, out.owned);
  }
};

// Stores `v` with `write(view)` for a value read in place, or
// `write_owned(string)` for a copy the engine may take over; a big value
// without the interpreter lock.
template <class Write, class WriteOwned>
PyObject* store_value(StoredValue::type& v, Write write, WriteOwned write_owned) {
  if (v.held) {
    if (v.held->size() >= kBigValue) {
      return finish(without_gil([&] { return write(*v.held); }), none);
    }
    return finish(write(*v.held), none);
  }
  if (v.owned.size() >= kBigValue) {
    return finish(without_gil([&] { return write_owned(std::move(v.owned)); }), none);
  }
  return finish(write_owned(std::move(v.owned)), none);
}

PyObject* set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text, StoredValue> kParams{"PyEngine.set()", {"key", "value"}};
  return call(kParams, self, args, nargs, kwnames,
              [](Engine& e, std::string_view key, StoredValue::type& value) {
                return store_value(
                    value, [&](std::string_view v) { return e.set(key, v); },
                    [&](std::string&& v) { return e.set_owned(key, std::move(v)); });
              });
}

// A new bytes object holding `v`; a big one is filled with the interpreter
// lock released.
PyObject* value_to_python(const std::string& v) {
  if (v.size() < kBigValue) return to_python_bytes(v);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(v.size()));
  if (out == nullptr) return nullptr;
  // Nobody else can see the new object yet.
  char* dest = PyBytes_AsString(out);
  without_gil([&] { std::memcpy(dest, v.data(), v.size()); });
  return out;
}

// Private, for the front door: the value and its expiry (`seconds` from now,
// 0 expiring at once; None for no expiry, dropping one the key has) written
// together, in one log append or write batch.
// The value is taken as set() takes it.
PyObject* set_with_ttl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text, StoredValue, rule::Optional<rule::Unsigned>> kParams{
      "PyEngine._set()", {"key", "value", "seconds"}};
  return call(
      kParams, self, args, nargs, kwnames,
      [](Engine& e, std::string_view key, StoredValue::type& value,
         std::optional<uint64_t> seconds) {
        return store_value(
            value, [&](std::string_view v) { return e.set_with_ttl(key, v, seconds); },
            [&](std::string&& v) { return e.set_owned_with_ttl(key, std::move(v), seconds); });
      });
}

// The key's value as a new bytes object, or a new reference to `fallback`
// when it has none.
PyObject* value_or(Engine& e, std::string_view key, PyObject* fallback) {
  // Only a database read waits on the disk; the other modes read memory.
  if (e.config().persistence_mode == PersistenceMode::Disk) {
    auto to_py = [fallback](std::optional<std::string> v) {
      return v ? value_to_python(*v) : Py_NewRef(fallback);
    };
    return finish(releasing_gil_when_blocking([&] { return e.get(key); }), to_py);
  }
  // The bytes object is built straight from the stored value, which is lent
  // under the backend's read lock on its part of the map: the interpreter
  // lock stays held there (no writer of the map waits for it). A big value
  // is copied out instead and its bytes object filled without that lock.
  PyObject* out = nullptr;
  std::optional<std::string> big;
  auto found = e.get_with(key, [&](std::string_view v) {
    if (v.size() < kBigValue) {
      out = to_python_bytes(v);
    } else {
      big.emplace(v);
    }
  });
  if (!found.ok()) {
    Py_XDECREF(out);
    return raise_core_error(found.error());
  }
  if (!*found) return Py_NewRef(fallback);
  if (big) return value_to_python(*big);
  return out;  // nullptr with MemoryError set when it could not be built
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text> kParams{"PyEngine.get()", {"key"}};
  return call(kParams, self, args, nargs, kwnames,
              [](Engine& e, std::string_view key) { return value_or(e, key, Py_None); });
}

// Private, for the front door: get, with `default` (None when omitted) for
// a key that has no value, so that Store.get can be this method itself.
PyObject* get_or(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text, rule::Object> kParams{"PyEngine._get()", {"key", "default"}, 1};
  return call(kParams, self, args, nargs, kwnames,
              [](Engine& e, std::string_view key, PyObject* fallback) {
                return value_or(e, key, fallback);
              });
}

// Private, for the front door: the number of live keys, from the engine's
// running totals.
PyObject* len(PyObject* self, PyObject*) {
  return call(self, [](Engine& e) { return finish(e.len(), py_uint); });
}

PyObject* exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text> kParams{"PyEngine.exists()", {"key"}};
  return call(kParams, self, args, nargs, kwnames,
              [](Engine& e, std::string_view key) { return finish(e.exists(key), py_bool); });
}

// `delete` is a keyword in C++, hence the trailing underscore.
PyObject* delete_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text> kParams{"PyEngine.delete()", {"key"}};
  return call(kParams, self, args, nargs, kwnames,
              [](Engine& e, std::string_view key) { return finish(e.remove(key), py_bool); });
}

PyObject* keys(PyObject* self, PyObject*) {
  return call(self, [](Engine& e) { return finish(e.keys(), to_python_text_list); });
}

PyObject* clear(PyObject* self, PyObject*) {
  return call(self, [](Engine& e) { return finish(without_gil([&] { return e.clear(); }), none); });
}

PyObject* expire(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text, rule::Unsigned> kParams{"PyEngine.expire()", {"key", "seconds"}};
  return call(kParams, self, args, nargs, kwnames,
              [](Engine& e, std::string_view key, uint64_t seconds) {
                return finish(e.expire(key, seconds), py_bool);
              });
}

PyObject* ttl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text> kParams{"PyEngine.ttl()", {"key"}};
  return call(kParams, self, args, nargs, kwnames,
              [](Engine& e, std::string_view key) { return finish(e.ttl(key), py_optional_uint); });
}

PyObject* persist(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text> kParams{"PyEngine.persist()", {"key"}};
  return call(kParams, self, args, nargs, kwnames,
              [](Engine& e, std::string_view key) { return finish(e.persist(key), py_bool); });
}

// Expires the keys in order; the first error stops the loop and is raised,
// leaving the expiries given before it in place.
PyObject* expire_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::TextList, rule::Unsigned> kParams{"PyEngine.expire_many()",
                                                              {"keys", "seconds"}};
  return call(kParams, self, args, nargs, kwnames,
              [](Engine& e, const std::vector<std::string>& keys, uint64_t seconds) {
                uint64_t count = 0;
                for (const std::string& key : keys) {
                  Result<bool> expired = e.expire(key, seconds);
                  if (!expired.ok()) return raise_core_error(expired.error());
                  if (*expired) ++count;
                }
                return to_python(count);
              });
}

PyObject* keys_with_ttl(PyObject* self, PyObject*) {
  return call(self, [](Engine& e) { return to_python_text_list(e.keys_with_ttl()); });
}

PyObject* stats(PyObject* self, PyObject*) {
  return call(self, [](Engine& e) { return finish(e.stats(), new_engine_stats); });
}

PyObject* memory_usage(PyObject* self, PyObject*) {
  return call(self, [](Engine& e) { return finish(e.memory_usage(), py_uint); });
}

PyObject* flush(PyObject* self, PyObject*) {
  return call(self, [](Engine& e) { return finish(without_gil([&] { return e.flush(); }), none); });
}

PyObject* close(PyObject* self, PyObject*) {
  return call(self, [](Engine& e) { return finish(without_gil([&] { return e.close(); }), none); });
}

PyObject* find_slot_for_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Params<rule::Text> kParams{"PyEngine.find_slot_for_key()", {"key"}};
  return call(kParams, self, args, nargs, kwnames, [](Engine& e, std::string_view key) {
    return py_optional_uint(e.find_slot_for_key(key));
  });
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Params<rule::EngineConfigArg> kParams{"PyEngine.__new__()", {"config"}};
    decltype(kParams)::Raw raw;
    if (!kParams.bind(args, kwargs, raw)) return nullptr;
    decltype(kParams)::Values values;
    if (!kParams.convert(raw, values)) return nullptr;
    const std::optional<EngineSettings>& settings = std::get<0>(values);

    // The mode is checked before anything is created; its text is raised
    // without the kind's prefix.
    auto config = EngineConfig::from_settings(settings ? *settings : EngineSettings{});
    if (!config.ok()) {
      PyErr_SetString(PyExc_ValueError, config.error().detail().c_str());
      return nullptr;
    }
    auto runtime = std::make_shared<Runtime>();
    Result<std::shared_ptr<Engine>> engine =
        without_gil([&] { return Engine::open(std::move(config).value(), runtime); });
    if (!engine.ok()) return raise_core_error(engine.error());
    register_exit_hook();
    return new_instance<EngineState>(type, std::move(runtime), std::move(engine).value());
  });
}

// Flushing and releasing the engine may take long (a hybrid write-out, a
// database closing): done with the interpreter lock released, except while
// the interpreter finalises.
void engine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  EngineState& state = state_of(self);
  if (Py_IsFinalizing()) {
    state.~EngineState();
  } else {
    GilRelease release;
    state.~EngineState();
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

constexpr int kWithParams = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"set", FASTCALL(set), kWithParams, "set($self, key, value)\n--\n\nSet a key-value pair"},
    {"get", FASTCALL(get), kWithParams, "get($self, key)\n--\n\nGet a value by key"},
    {"exists", FASTCALL(exists), kWithParams, "exists($self, key)\n--\n\nCheck if a key exists"},
    {"delete", FASTCALL(delete_), kWithParams, "delete($self, key)\n--\n\nDelete a key"},
    {"keys", keys, METH_NOARGS, "keys($self)\n--\n\nGet all keys"},
    {"clear", clear, METH_NOARGS, "clear($self)\n--\n\nClear all data"},
    {"expire", FASTCALL(expire), kWithParams,
     "expire($self, key, seconds)\n--\n\nSet TTL for a key"},
    {"ttl", FASTCALL(ttl), kWithParams, "ttl($self, key)\n--\n\nGet TTL for a key"},
    {"persist", FASTCALL(persist), kWithParams,
     "persist($self, key)\n--\n\nRemove TTL from a key (make it persistent)"},
    {"expire_many", FASTCALL(expire_many), kWithParams,
     "expire_many($self, keys, seconds)\n--\n\nSet TTL for multiple keys (batch operation)"},
    {"keys_with_ttl", keys_with_ttl, METH_NOARGS,
     "keys_with_ttl($self)\n--\n\nGet all keys with TTL"},
    {"stats", stats, METH_NOARGS, "stats($self)\n--\n\nGet engine statistics"},
    {"memory_usage", memory_usage, METH_NOARGS,
     "memory_usage($self)\n--\n\nGet memory usage in bytes"},
    {"flush", flush, METH_NOARGS, "flush($self)\n--\n\nFlush pending writes to disk"},
    {"close", close, METH_NOARGS, "close($self)\n--\n\nClose the engine and cleanup resources"},
    {"find_slot_for_key", FASTCALL(find_slot_for_key), kWithParams,
     "find_slot_for_key($self, key)\n--\n\nFind the slot for a key (quotient filter feature)"},
    {"_set", FASTCALL(set_with_ttl), kWithParams,
     "_set($self, key, value, seconds)\n--\n\nSet a key-value pair with its TTL in "
     "seconds (None: without a TTL, dropping one the key has); value and TTL are written "
     "together"},
    {"_get", FASTCALL(get_or), kWithParams,
     "_get($self, key, default=None)\n--\n\nGet a value by key, or default when it has none"},
    {"_len", len, METH_NOARGS, "_len($self)\n--\n\nNumber of live keys"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* create_engine_type() {
  track_forks();
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("PyEngine(config)\n--\n\nPython wrapper for Engine")},
      {Py_tp_new, reinterpret_cast<void*>(&engine_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&engine_dealloc)},
      {Py_tp_methods, kMethods},
      {0, nullptr},
  };
  return create_type("builtins.PyEngine", sizeof(Instance<EngineState>), slots);
}

}  // namespace zindo::py
