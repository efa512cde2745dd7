// The one include of the Python C API for the module's sources: the limited
// API of CPython 3.13, nothing beyond it.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030D0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
