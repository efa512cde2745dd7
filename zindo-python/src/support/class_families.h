// The class families of the module, each defined in its own file. Each
// create_*_type() builds its heap type once, at module initialisation, and
// returns a new reference (or nullptr with an exception set).
#pragma once

#include <optional>

#include "support/py.h"

namespace zindo::py {

// operator_classes.cc
PyObject* create_counter_operator_type();
PyObject* create_max_operator_type();
PyObject* create_min_operator_type();
PyObject* create_vector_operator_type();

// The merge operator that an operator-class instance stands for.
enum class OperatorKind { Counter, Max, Min, Vector };
// None when `obj` is not an instance of one of the four operator classes
// (a class object itself included).
std::optional<OperatorKind> operator_kind_of(PyObject* obj);

// maplet_class.cc, maplet_generic_class.cc
PyObject* create_maplet_type();
PyObject* create_maplet_generic_type();

// engine_class.cc, engine_config_class.cc, engine_stats_class.cc
PyObject* create_engine_type();
PyObject* create_engine_config_type();
PyObject* create_engine_stats_type();

// disk_functions.cc: the module's private functions (names beginning with
// "_", not in __all__) for the disk-mode work of the `zindo` command.
PyMethodDef* disk_functions();

}  // namespace zindo::py
