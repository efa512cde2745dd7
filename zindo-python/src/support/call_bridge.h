// The bridge from a Python call to the core: a core operation runs to
// completion on the calling thread, with the interpreter lock held, and its
// Result becomes either a Python object or ValueError with the error's text.
// (C++ exceptions are caught one level up, by guarded() in exceptions.h.)
#pragma once

#include <utility>
#include <zindo/result.h>

#include "support/exceptions.h"

namespace zindo::py {

// Converts a finished operation's result with `to_py`, or raises its error.
template <class T, class ToPy>
PyObject* finish(Result<T>&& result, ToPy&& to_py) {
  if (!result.ok()) return raise_core_error(result.error());
  if constexpr (std::is_void_v<T>) {
    return to_py();
  } else {
    return to_py(std::move(result).value());
  }
}

inline PyObject* none() { return Py_NewRef(Py_None); }

}  // namespace zindo::py
