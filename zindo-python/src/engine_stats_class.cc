// Implements the contract of support/class_families.h.
// PyEngineStats: a read-only snapshot of an engine's statistics. Python
// cannot instantiate it; only PyEngine.stats() makes one.

#include "engine_settings.h"
#include "support/class_families.h"
#include "support/conversions.h"
#include "support/exceptions.h"
#include "support/python_class.h"

namespace zindo::py {

namespace {

struct EngineStatsState {
  explicit EngineStatsState(const EngineStats& s) : stats(s) {}

  AccessFlag access;
  const EngineStats stats;
};

PyTypeObject* g_stats_type = nullptr;  // set when the module creates it

// A getter showing the figure `Pick` takes from the record.
template <auto Pick>
PyObject* figure(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    EngineStatsState& state = Instance<EngineStatsState>::from(self)->state();
    AccessGuard guard(state.access, Access::Shared);
    if (!guard.ok()) return nullptr;
    return to_python(Pick(state.stats));
  });
}

#define FIGURE(name, expr)                                                                \
  PyGetSetDef {                                                                           \
#name, figure < [](const EngineStats& s) { return expr; }>, nullptr, nullptr, nullptr \
  }

// No setters: writing or deleting raises the interpreter's AttributeError.
PyGetSetDef kGetSet[] = {
    FIGURE(uptime_seconds, s.uptime_seconds),
    FIGURE(total_operations, s.total_operations),
    FIGURE(maplet_capacity, s.maplet.capacity),
    FIGURE(maplet_size, s.maplet.len),
    FIGURE(maplet_load_factor, s.maplet.load_factor),
    FIGURE(maplet_error_rate, s.maplet.false_positive_rate),
    FIGURE(maplet_memory_usage, s.maplet.memory_usage),
    FIGURE(storage_operations, s.storage.operations),
    FIGURE(storage_memory_usage, s.storage.memory_usage),
    FIGURE(ttl_entries, s.ttl.entries),
    // Entries already due that no cleanup pass has taken yet.
    FIGURE(ttl_cleanups, s.ttl.expired_pending),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef FIGURE

}  // namespace

PyObject* new_engine_stats(const EngineStats& stats) {
  if (g_stats_type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "PyEngineStats is not initialised");
    return nullptr;
  }
  return new_instance<EngineStatsState>(g_stats_type, stats);
}

PyObject* create_engine_stats_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Python wrapper for Engine statistics")},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<EngineStatsState>)},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  PyObject* type = create_type("builtins.PyEngineStats", sizeof(Instance<EngineStatsState>), slots,
                               Py_TPFLAGS_DISALLOW_INSTANTIATION);
  if (type != nullptr) g_stats_type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

}  // namespace zindo::py
