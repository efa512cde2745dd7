// Module entry: PyInit_zindo_python builds the module once per process and
// registers its classes and their aliases, in the order of the table below,
// both as attributes and in __all__.

#include <cstdint>
#include <mutex>
#include <string>
#include <zindo/internal/mutex.h>

#include "support/class_families.h"
#include "support/exceptions.h"
#include "support/python_class.h"

namespace zindo::py {

PyObject* create_type(const char* qualified_name, int basicsize, PyType_Slot* slots,
                      unsigned int extra_flags) {
  PyType_Spec spec = {
      qualified_name,
      basicsize,
      0,
      Py_TPFLAGS_DEFAULT | extra_flags,  // no Py_TPFLAGS_BASETYPE
      slots,
  };
  return PyType_FromSpec(&spec);
}

namespace {

// One row of the attribute table: a class created by `create`, or, when
// `create` is null, an alias of the already registered attribute `alias_of`.
struct Attribute {
  const char* name;
  PyObject* (*create)();
  const char* alias_of;
};

const Attribute kAttributes[] = {
    {"PyCounterOperator", create_counter_operator_type, nullptr},
    {"PyMaxOperator", create_max_operator_type, nullptr},
    {"PyMinOperator", create_min_operator_type, nullptr},
    {"PyVectorOperator", create_vector_operator_type, nullptr},
    {"PyMaplet", create_maplet_type, nullptr},
    {"PyMapletGeneric", create_maplet_generic_type, nullptr},
    {"PyEngine", create_engine_type, nullptr},
    {"PyEngineConfig", create_engine_config_type, nullptr},
    {"PyEngineStats", create_engine_stats_type, nullptr},
    {"Maplet", nullptr, "PyMapletGeneric"},
    {"CounterOperator", nullptr, "PyCounterOperator"},
    {"MaxOperator", nullptr, "PyMaxOperator"},
    {"MinOperator", nullptr, "PyMinOperator"},
    {"VectorOperator", nullptr, "PyVectorOperator"},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "zindo_python",
    "Python module definition",
    0,  // no per-module state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Sets module.name = value and appends name to module.__all__ (created on the
// first addition). Steals nothing.
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  bool ok = text != nullptr && PyList_Append(all, text) == 0 &&
            PyObject_SetAttrString(module, name, value) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  return ok;
}

PyObject* build_module() {
  PyObject* module = PyModule_Create(&kModuleDef);
  if (module == nullptr) return nullptr;
  if (PyModule_AddFunctions(module, disk_functions()) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  for (const auto& attr : kAttributes) {
    PyObject* value = attr.create ? attr.create() : PyObject_GetAttrString(module, attr.alias_of);
    bool ok = value != nullptr && add_attribute(module, attr.name, value);
    Py_XDECREF(value);
    if (!ok) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  return module;
}

Mutex g_init_mutex;
PyObject* g_module ABSL_GUARDED_BY(g_init_mutex) = nullptr;  // once built; never released
int64_t g_interpreter_id ABSL_GUARDED_BY(g_init_mutex) = -1;

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = interp ? PyInterpreterState_GetID(interp) : -1;
  if (id == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }

  // Another thread may be initialising: wait for it without holding the
  // interpreter lock.
  if (!g_init_mutex.try_lock()) {
    Py_BEGIN_ALLOW_THREADS g_init_mutex.lock();
    Py_END_ALLOW_THREADS
  }
  MutexLock lock(g_init_mutex, std::adopt_lock);

  if (g_interpreter_id == -1) {
    g_interpreter_id = id;
  } else if (g_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "zindo_python does not support sub-interpreters: it can "
                    "be imported in one interpreter per process only");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);

  PyObject* module = build_module();
  if (module == nullptr) return nullptr;
  g_module = Py_NewRef(module);
  return module;
}

}  // namespace

}  // namespace zindo::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zindo_python() {
  return zindo::py::guarded([] { return zindo::py::init_module(); });
}
