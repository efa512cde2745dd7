// Implements the contract of support/exceptions.h.
#include "support/exceptions.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace zindo::py {

namespace {

// Used when the exception is not a std::exception or its what() is null or empty.
constexpr const char* kGenericText = "an internal invariant of zindo was broken";

// Last resort when the failure cannot be turned into a Python exception at all.
[[noreturn]] void abort_with(const char* what) {
  std::fprintf(stderr, "zindo: fatal: failed to report a broken invariant: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// The BrokenInvariant class, created on first use and kept for the life of
// the process.
PyObject* broken_invariant_type() {
  // A failed creation leaves this nullptr, so a later call tries again.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "zindo_python.BrokenInvariant",
        "Raised when zindo detects a broken internal invariant; not a user "
        "error.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

}  // namespace

PyObject* raise_core_error(const Error& error) {
  // Uses message(), whereas raise_runtime_error below uses detail().
  PyErr_SetString(PyExc_ValueError, error.message().c_str());
  return nullptr;
}

PyObject* raise_runtime_error(const Error& error) {
  std::string text = "Failed to create runtime: " + error.detail();
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}

PyObject* raise_broken_invariant(std::exception_ptr error) {
  // The outer try catches failures while building the report, such as string allocation, and
  // aborts.
  try {
    std::string text = kGenericText;
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      // Returns at once, so MemoryError is raised instead of BrokenInvariant.
      PyErr_NoMemory();  // running out of memory is not a broken invariant
      return nullptr;
    } catch (const std::exception& e) {
      if (e.what() && *e.what()) text = e.what();
    } catch (...) {
    }
    PyObject* type = broken_invariant_type();
    if (type == nullptr) abort_with(text.c_str());
    PyErr_SetString(type, text.c_str());
  } catch (const std::exception& e) {
    abort_with(e.what());
  } catch (...) {
    abort_with("unknown failure");
  }
  // Returns nullptr on every path that does not abort.
  return nullptr;
}

}  // namespace zindo::py
