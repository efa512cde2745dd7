// The methods of the maplet classes, written once and instantiated per class
// by a names struct `C`, which provides the call names used in binding
// messages (C::kInsert = "PyMaplet.insert()", ...) and kPrefixValue: whether
// a TypeError from converting insert's value carries the "argument 'value': "
// prefix (PyMaplet) or reaches Python unchanged (PyMapletGeneric).
#pragma once

#include <array>
#include <cstring>
#include <type_traits>

#include "maplet_state.h"
#include "support/call_binding.h"
#include "support/call_bridge.h"
#include "support/python_class.h"

namespace zindo::py::maplet_methods {

inline MapletState& state_of(PyObject* self) { return Instance<MapletState>::from(self)->state(); }

// The conversion rule of a maplet kind's values.
template <class Value>
using ValueRule =
    std::conditional_t<std::is_same_v<Value, std::vector<double>>, rule::FloatList, rule::Unsigned>;

inline PyObject* value_to_python(uint64_t v) { return to_python(v); }
inline PyObject* value_to_python(const std::vector<double>& v) { return to_python_float_list(v); }

// Same bits, element by element: a value read back from the maplet matches
// itself even when it holds NaN.
inline bool same_bits(uint64_t a, uint64_t b) { return a == b; }
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Runs `body(key)` for a method taking one key, with shared access.
template <class Body>
PyObject* with_key(const Params<rule::Text>& params, PyObject* self, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  return guarded([&]() -> PyObject* {
    Params<rule::Text>::Raw raw;
    if (!params.bind(args, nargs, kwnames, raw)) return nullptr;
    AccessGuard guard(state_of(self).access, Access::Shared);
    if (!guard.ok()) return nullptr;
    Params<rule::Text>::Values values;
    if (!params.convert(raw, values)) return nullptr;
    return std::visit([&](auto& m) { return body(*m, std::get<0>(values)); },
                      state_of(self).maplet);
  });
}

// Runs `body(maplet)` for a method without parameters, with shared access.
template <class Body>
PyObject* with_maplet(PyObject* self, Body&& body) {
  return guarded([&]() -> PyObject* {
    AccessGuard guard(state_of(self).access, Access::Shared);
    if (!guard.ok()) return nullptr;
    return std::visit([&](auto& m) { return body(*m); }, state_of(self).maplet);
  });
}

template <class C>
PyObject* insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text, rule::Object> kParams{C::kInsert, {"key", "value"}};
  return guarded([&]() -> PyObject* {
    decltype(kParams)::Raw raw;
    if (!kParams.bind(args, nargs, kwnames, raw)) return nullptr;
    AccessGuard guard(state_of(self).access, Access::Exclusive);
    if (!guard.ok()) return nullptr;
    decltype(kParams)::Values values;
    if (!kParams.convert(raw, values)) return nullptr;
    return std::visit(
        [&](auto& m) -> PyObject* {
          using Value = typename std::decay_t<decltype(*m)>::Value;
          Value value{};
          if (!ValueRule<Value>::convert(std::get<1>(values), value)) {
            if (C::kPrefixValue) prefix_type_error("value");
            return nullptr;
          }
          return finish(m->insert(std::get<0>(values), std::move(value)), none);
        },
        state_of(self).maplet);
  });
}

template <class C>
PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text> kParams{C::kQuery, {"key"}};
  return with_key(kParams, self, args, nargs, kwnames, [](auto& m, std::string_view key) {
    auto value = m.query(key);
    return value ? value_to_python(*value) : none();
  });
}

template <class C>
PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text> kParams{C::kContains, {"key"}};
  return with_key(kParams, self, args, nargs, kwnames,
                  [](auto& m, std::string_view key) { return to_python(m.contains(key)); });
}

template <class C>
PyObject* find_slot_for_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Params<rule::Text> kParams{C::kFindSlotForKey, {"key"}};
  return with_key(kParams, self, args, nargs, kwnames, [](auto& m, std::string_view key) {
    auto slot = m.find_slot_for_key(key);
    return slot ? to_python(static_cast<uint64_t>(*slot)) : none();
  });
}

// Query, then delete with the value just read, as one call.
template <class C>
PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<rule::Text> kParams{C::kDelete, {"key"}};
  return with_key(
      kParams, self, args, nargs, kwnames, [](auto& m, std::string_view key) -> PyObject* {
        auto value = m.query(key);
        if (!value) return to_python(false);
        auto removed =
            m.remove(key, *value, [](const auto& a, const auto& b) { return same_bits(a, b); });
        return finish(std::move(removed), [](bool r) { return to_python(r); });
      });
}

inline PyObject* len(PyObject* self, PyObject*) {
  return with_maplet(self, [](auto& m) { return to_python(static_cast<uint64_t>(m.len())); });
}

inline PyObject* is_empty(PyObject* self, PyObject*) {
  return with_maplet(self, [](auto& m) { return to_python(m.is_empty()); });
}

inline PyObject* error_rate(PyObject* self, PyObject*) {
  return with_maplet(self, [](auto& m) { return to_python(m.false_positive_rate()); });
}

inline PyObject* load_factor(PyObject* self, PyObject*) {
  return with_maplet(self, [](auto& m) { return to_python(m.load_factor()); });
}

// The method table of a maplet class: the eight methods both classes have,
// in table order, then `extra` and the sentinel. `find_slot_doc` is the one
// docstring that differs between the classes.
template <class C, size_t Extra = 0>
std::array<PyMethodDef, 9 + Extra> method_table(const char* find_slot_doc,
                                                std::array<PyMethodDef, Extra> extra = {}) {
  std::array<PyMethodDef, 9 + Extra> table = {{
      {"insert", FASTCALL(insert<C>), METH_FASTCALL | METH_KEYWORDS,
       "insert($self, key, value)\n--\n\n"},
      {"query", FASTCALL(query<C>), METH_FASTCALL | METH_KEYWORDS, "query($self, key)\n--\n\n"},
      {"contains", FASTCALL(contains<C>), METH_FASTCALL | METH_KEYWORDS,
       "contains($self, key)\n--\n\n"},
      {"len", len, METH_NOARGS, "len($self)\n--\n\n"},
      {"is_empty", is_empty, METH_NOARGS, "is_empty($self)\n--\n\n"},
      {"error_rate", error_rate, METH_NOARGS, "error_rate($self)\n--\n\n"},
      {"load_factor", load_factor, METH_NOARGS, "load_factor($self)\n--\n\n"},
      {"find_slot_for_key", FASTCALL(find_slot_for_key<C>), METH_FASTCALL | METH_KEYWORDS,
       find_slot_doc},
  }};
  for (size_t i = 0; i < Extra; ++i) table[8 + i] = extra[i];
  table[8 + Extra] = {nullptr, nullptr, 0, nullptr};
  return table;
}

}  // namespace zindo::py::maplet_methods
