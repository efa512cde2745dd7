// Where failures become Python exceptions. A core Error becomes
// ValueError with its text; a runtime that cannot start threads (an
// Internal error with the system's text) becomes RuntimeError "Failed to
// create runtime: " + that text; a C++ exception escaping a call (a broken
// internal invariant) becomes the module's BrokenInvariant exception, which
// derives from BaseException so that ordinary `except Exception` does not
// swallow it. All functions need the interpreter lock and return nullptr
// for the caller to pass on.
#pragma once

#include <exception>
#include <type_traits>
#include <zindo/error.h>

#include "support/py.h"

namespace zindo::py {

PyObject* raise_core_error(const Error& error);
PyObject* raise_runtime_error(const Error& error);

// Raises BrokenInvariant for the exception `error` (MemoryError for
// std::bad_alloc). If reporting fails in turn, the process is aborted.
PyObject* raise_broken_invariant(std::exception_ptr error);

// Runs `body` (which returns a PyObject* or nullptr with an exception set,
// or, for an attribute setter, 0 or -1 with an exception set), turning any
// C++ exception into BrokenInvariant. Every entry point from Python goes
// through this.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    raise_broken_invariant(std::current_exception());
    if constexpr (std::is_same_v<decltype(body()), int>) {
      return -1;
    } else {
      return {};
    }
  }
}

}  // namespace zindo::py
