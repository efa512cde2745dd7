// Implements the contract of support/class_families.h.
// PyMaplet: the legacy maplet class. Text keys, unsigned counts merged by
// the counter operator; no operator choice, no delete, no stats.

#include "maplet_methods.h"
#include "support/class_families.h"

namespace zindo::py {

namespace {

namespace mm = maplet_methods;

// Instantiates the shared maplet method templates for this class; with kPrefixValue true, a failed
// conversion of insert's value reaches Python as a TypeError with the "argument 'value': " prefix.
struct Names {
  static constexpr const char* kInsert = "PyMaplet.insert()";
  static constexpr const char* kQuery = "PyMaplet.query()";
  static constexpr const char* kContains = "PyMaplet.contains()";
  static constexpr const char* kFindSlotForKey = "PyMaplet.find_slot_for_key()";
  static constexpr bool kPrefixValue = true;
};

// Takes capacity and false_positive_rate only and always builds the counter kind. A configuration
// the core library rejects is raised through raise_core_error. Each instance gets its own new
// Runtime.
PyObject* maplet_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Static, so the parameter spec is built on the first call and reused by every later one.
    static const Params<rule::Unsigned, rule::Float> kParams{"PyMaplet.__new__()",
                                                             {"capacity", "false_positive_rate"}};
    decltype(kParams)::Raw raw;
    if (!kParams.bind(args, kwargs, raw)) return nullptr;
    decltype(kParams)::Values values;
    if (!kParams.convert(raw, values)) return nullptr;
    auto [capacity, rate] = values;
    // The shared configuration enables deletion and auto-resize, but this class's method table has
    // no delete.
    auto maplet = CounterMaplet::with_config(python_maplet_config(capacity, rate));
    if (!maplet.ok()) return raise_core_error(maplet.error());
    auto runtime = std::make_shared<Runtime>();
    return new_instance<MapletState>(type, std::move(runtime),
                                     AnyMaplet(std::move(maplet).value()));
  });
}

// No extra entries: the table holds the eight common methods plus the sentinel, nine in all.
auto kMethods = mm::method_table<Names>(
    "find_slot_for_key($self, key)\n--\n\nFind the slot for a key (quotient filter feature)");

}  // namespace

PyObject* create_maplet_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("PyMaplet(capacity, false_positive_rate)\n--\n\n"
                                    "Python wrapper for Maplet (legacy support)")},
      {Py_tp_new, reinterpret_cast<void*>(&maplet_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<MapletState>)},
      {Py_tp_methods, kMethods.data()},
      {0, nullptr},
  };
  // Returns a new reference; build_module adds it as an attribute and then drops its own
  // reference.
  return create_type("builtins.PyMaplet", sizeof(Instance<MapletState>), slots);
}

}  // namespace zindo::py
