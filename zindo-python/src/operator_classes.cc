// Implements the contract of support/class_families.h.
// PyCounterOperator, PyMaxOperator, PyMinOperator, PyVectorOperator: field-
// less marker classes that choose a maplet's merge operator by their class.

#include "support/call_binding.h"
#include "support/class_families.h"
#include "support/exceptions.h"
#include "support/python_class.h"

namespace zindo::py {

namespace {

// Holds no data, only the access flag that every instance carries; the class alone carries the
// meaning.
struct OperatorState {
  AccessFlag access;
};

// type stays null until create_operator_type succeeds; operator_kind_of skips rows whose type is
// null.
struct OperatorClass {
  const char* qualified_name;
  const char* new_call;
  const char* doc;
  OperatorKind kind;
  PyTypeObject* type = nullptr;  // set when the module creates it
};

OperatorClass kClasses[] = {
    {"builtins.PyCounterOperator", "PyCounterOperator.__new__()",
     "PyCounterOperator()\n--\n\nPython wrapper for CounterOperator", OperatorKind::Counter},
    {"builtins.PyMaxOperator", "PyMaxOperator.__new__()",
     "PyMaxOperator()\n--\n\nPython wrapper for MaxOperator", OperatorKind::Max},
    {"builtins.PyMinOperator", "PyMinOperator.__new__()",
     "PyMinOperator()\n--\n\nPython wrapper for MinOperator", OperatorKind::Min},
    {"builtins.PyVectorOperator", "PyVectorOperator.__new__()",
     "PyVectorOperator()\n--\n\nPython wrapper for VectorOperator", OperatorKind::Vector},
};

// Accepts no arguments; binding rejects any positional or keyword argument, naming new_call in the
// message.
template <size_t I>
PyObject* operator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Params<> kParams{kClasses[I].new_call, {}};
    Params<>::Raw raw;
    if (!kParams.bind(args, kwargs, raw)) return nullptr;
    return new_instance<OperatorState>(type);
  });
}

template <size_t I>
PyObject* create_operator_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kClasses[I].doc)},
      {Py_tp_new, reinterpret_cast<void*>(&operator_new<I>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<OperatorState>)},
      {0, nullptr},
  };
  PyObject* type = create_type(kClasses[I].qualified_name, sizeof(Instance<OperatorState>), slots);
  // Stored only on success, without taking a new reference; the module attribute keeps the type
  // alive.
  if (type != nullptr) kClasses[I].type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

}  // namespace

PyObject* create_counter_operator_type() { return create_operator_type<0>(); }
PyObject* create_max_operator_type() { return create_operator_type<1>(); }
PyObject* create_min_operator_type() { return create_operator_type<2>(); }
PyObject* create_vector_operator_type() { return create_operator_type<3>(); }

// Compares Py_TYPE directly, so only instances of the four registered classes match. Before the
// types are created every row is null and the result is nullopt.
std::optional<OperatorKind> operator_kind_of(PyObject* obj) {
  for (const auto& c : kClasses) {
    if (c.type != nullptr && Py_TYPE(obj) == c.type) return c.kind;
  }
  return std::nullopt;
}

}  // namespace zindo::py
