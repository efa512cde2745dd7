// The conversion rules from Python values to core values, one type per
// rule. Each rule has `type` (what it produces) and
// `static bool convert(PyObject* obj, type& out)`, which returns false with a
// Python exception set. The argument binder (call_binding.h) applies them in
// parameter order and prefixes a TypeError with the parameter's name.
//
// Rules that return views (Text) point into the Python object, which the
// caller keeps alive for the duration of the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/py.h"

namespace zindo::py {

// Sets TypeError "'<type qualname>' object cannot be cast as '<target>'".
void set_type_refusal(PyObject* obj, const char* target);

namespace rule {

// A str (or subclass): its UTF-8 text, without copying.
struct Text {
  using type = std::string_view;
  static bool convert(PyObject* obj, type& out);
};

// An int or anything with __index__, as an unsigned 64-bit integer.
struct Unsigned {
  using type = uint64_t;
  static bool convert(PyObject* obj, type& out);
};

// Anything the interpreter's float conversion accepts.
struct Float {
  using type = double;
  static bool convert(PyObject* obj, type& out);
};

// Exactly True or False, or a NumPy boolean scalar.
struct Bool {
  using type = bool;
  static bool convert(PyObject* obj, type& out);
};

// bytes, bytearray, a one-dimensional C-contiguous buffer of one-byte
// unsigned items (memoryview, array('B'), a NumPy uint8 array: copied at
// once), or a sequence of integers 0..255; always a copy.
struct Bytes {
  using type = std::string;
  static bool convert(PyObject* obj, type& out);
};

// A sequence (not a str) of str items.
struct TextList {
  using type = std::vector<std::string>;
  static bool convert(PyObject* obj, type& out);
};

// A list of floats: a list's items by rule Float; else, for an object with a
// "shape" attribute (an array), the items of its tolist() result; else the
// items of a sequence (not a str). A tolist() that raises an Exception
// (MemoryError aside) is reported as ValueError caused by it; interrupts
// and exits pass unchanged.
struct FloatList {
  using type = std::vector<double>;
  static bool convert(PyObject* obj, type& out);
};

// The object itself (borrowed); for parameters a class interprets itself.
struct Object {
  using type = PyObject*;
  static bool convert(PyObject* obj, type& out) {
    out = obj;
    return true;
  }
};

// None, or what R accepts.
template <class R>
struct Optional {
  using type = std::optional<typename R::type>;
  static bool convert(PyObject* obj, type& out) {
    if (obj == Py_None) {
      out.reset();
      return true;
    }
    typename R::type v{};
    if (!R::convert(obj, v)) return false;
    out = std::move(v);
    return true;
  }
};

}  // namespace rule

// Core-to-Python conversions; each returns a new reference or nullptr.
PyObject* to_python(bool v);
PyObject* to_python(uint64_t v);
PyObject* to_python(double v);
PyObject* to_python_bytes(std::string_view v);
PyObject* to_python_text(std::string_view v);
PyObject* to_python_text_list(const std::vector<std::string>& v);
PyObject* to_python_float_list(const std::vector<double>& v);

}  // namespace zindo::py
