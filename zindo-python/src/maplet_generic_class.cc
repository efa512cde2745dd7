// Implements the contract of support/class_families.h.
// PyMapletGeneric (also published as Maplet): the maplet class whose merge
// operator is chosen by an operator-class instance — counter, max, min on
// unsigned integers, or vector on lists of floats (NumPy arrays included).

#include "maplet_methods.h"
#include "support/class_families.h"

namespace zindo::py {

namespace {

namespace mm = maplet_methods;

// With kPrefixValue false, a TypeError from converting insert's value reaches Python unchanged;
// kDelete names the delete method in binding messages.
struct Names {
  static constexpr const char* kInsert = "PyMapletGeneric.insert()";
  static constexpr const char* kQuery = "PyMapletGeneric.query()";
  static constexpr const char* kContains = "PyMapletGeneric.contains()";
  static constexpr const char* kFindSlotForKey = "PyMapletGeneric.find_slot_for_key()";
  static constexpr const char* kDelete = "PyMapletGeneric.delete()";
  static constexpr bool kPrefixValue = false;
};

// Turns each kind's own Result into a Result<AnyMaplet>, so that every branch of the switch below
// returns one common type.
template <class M>
Result<AnyMaplet> build(const MapletConfig& config) {
  auto maplet = M::with_config(config);
  if (!maplet.ok()) return make_err(std::move(maplet).error());
  return AnyMaplet(std::move(maplet).value());
}

PyObject* maplet_generic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Params<rule::Unsigned, rule::Float, rule::Object> kParams{
        "PyMapletGeneric.__new__()", {"capacity", "false_positive_rate", "operator"}, 2};
    decltype(kParams)::Raw raw;
    if (!kParams.bind(args, kwargs, raw)) return nullptr;
    decltype(kParams)::Values values;
    if (!kParams.convert(raw, values)) return nullptr;
    auto [capacity, rate, op] = values;

    auto runtime = std::make_shared<Runtime>();
    OperatorKind kind = OperatorKind::Counter;
    // A None operator keeps the counter kind.
    if (op != Py_None) {
      // Matches by exact type against the four operator classes. Any other object, such as a
      // string or an int, is refused with ValueError before any maplet is built.
      auto chosen = operator_kind_of(op);
      if (!chosen) {
        PyErr_SetString(PyExc_ValueError, "Unknown operator type");
        return nullptr;
      }
      kind = *chosen;
    }
    MapletConfig config = python_maplet_config(capacity, rate);
    // The Counter case breaks out of the switch to the final return, so the counter kind is also
    // built for any kind value the switch does not list.
    Result<AnyMaplet> maplet = [&] {
      switch (kind) {
        case OperatorKind::Max:
          return build<MaxMaplet>(config);
        case OperatorKind::Min:
          return build<MinMaplet>(config);
        case OperatorKind::Vector:
          return build<VectorMaplet>(config);
        case OperatorKind::Counter:
          break;
      }
      return build<CounterMaplet>(config);
    }();
    if (!maplet.ok()) return raise_core_error(maplet.error());
    return new_instance<MapletState>(type, std::move(runtime), std::move(maplet).value());
  });
}

// Still takes shared access, so a conflicting call in progress is refused or waited for as usual;
// after that it raises NotImplementedError for every kind.
PyObject* clear(PyObject* self, PyObject*) {
  return mm::with_maplet(self, [](auto&) -> PyObject* {
    PyErr_SetString(PyExc_NotImplementedError,
                    "clear() is not supported for Maplet. Use Engine for clear "
                    "functionality, or recreate the Maplet.");
    return nullptr;
  });
}

// Sets dict[key] = value, consuming the new reference `value`.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means the conversion failed and left its exception set: nothing is stored, and
  // Py_XDECREF still releases the reference either way.
  bool ok = value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
  Py_XDECREF(value);
  return ok;
}

// count is read once and used twice. error_rate and false_positive_rate carry the same value.
// memory_usage is count times 12, so 1000 items give 12000. The first failed set_item drops the
// dict and returns null with the exception still set.
PyObject* stats(PyObject* self, PyObject*) {
  return mm::with_maplet(self, [](auto& m) -> PyObject* {
    uint64_t count = m.len();
    double rate = m.false_positive_rate();
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    if (!set_item(dict, "item_count", to_python(count)) ||
        !set_item(dict, "error_rate", to_python(rate)) ||
        !set_item(dict, "false_positive_rate", to_python(rate)) ||
        !set_item(dict, "load_factor", to_python(m.load_factor())) ||
        !set_item(dict, "memory_usage", to_python(count * 12))) {
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  });
}

// 9 + 3 = 12 entries: the eight common methods, then delete (query followed by a remove that
// compares bits, in mm::remove), clear, stats, and the sentinel.
auto kMethods =
    mm::method_table<Names, 3>("find_slot_for_key($self, key)\n--\n\n",
                               {{
                                   {"delete", FASTCALL(mm::remove<Names>),
                                    METH_FASTCALL | METH_KEYWORDS, "delete($self, key)\n--\n\n"},
                                   {"clear", clear, METH_NOARGS, "clear($self)\n--\n\n"},
                                   {"stats", stats, METH_NOARGS, "stats($self)\n--\n\n"},
                               }});

}  // namespace

// Same instance layout and dealloc as PyMaplet; module.cc also publishes this type under the name
// Maplet.
PyObject* create_maplet_generic_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>("PyMapletGeneric(capacity, false_positive_rate, operator=None)\n--\n\n"
                         "Python wrapper for Maplet with operator support")},
      {Py_tp_new, reinterpret_cast<void*>(&maplet_generic_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<MapletState>)},
      {Py_tp_methods, kMethods.data()},
      {0, nullptr},
  };
  return create_type("builtins.PyMapletGeneric", sizeof(Instance<MapletState>), slots);
}

}  // namespace zindo::py
