/*
 * Converts Python objects to C++ values and back. Each rule's convert returns true with `out`
 * written, or false with a Python exception set; `out` is assigned only after every element has
 * converted, so a failure leaves it as it was. The sequence rules refuse a str first, then copy
 * the items into an owned tuple, or hold list items one at a time, and convert each item with the
 * scalar rules Text and Float. The to_python functions return a new reference, or nullptr with an
 * exception set.
 */
#include "conversions.h"

#include <limits>

#include "exceptions.h"

namespace zindo::py {

namespace {

// A new reference to the type's qualified name, or nullptr.
PyObject* qualname_of(PyObject* obj) {
  // PyType_GetQualName returns a new reference, so every caller must Py_DECREF it once it has
  // formatted the message.
  return PyType_GetQualName(Py_TYPE(obj));
}

// Snapshot of a sequence's items as a tuple we own, so that items mutating
// the sequence while they are converted cannot pull it from under us.
PyObject* sequence_snapshot(PyObject* obj, const char* str_refusal) {
  // A str is itself a sequence of one-character strs, so it is refused here with the caller's own
  // message instead of being split character by character.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, str_refusal);
    return nullptr;
  }
  if (!PySequence_Check(obj)) {
    set_type_refusal(obj, "Sequence");
    return nullptr;
  }
  // The tuple is a new reference, and the caller must release it on every path, including each
  // early return.
  return PySequence_Tuple(obj);
}

}  // namespace

// If the name lookup fails, that lookup's exception stays set instead of the TypeError. A dict
// passed as a Sequence gives "'dict' object cannot be cast as 'Sequence'".
void set_type_refusal(PyObject* obj, const char* target) {
  PyObject* name = qualname_of(obj);
  if (name == nullptr) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name,
               target);
  Py_DECREF(name);
}

namespace rule {

bool Text::convert(PyObject* obj, type& out) {
  if (!PyUnicode_Check(obj)) {
    set_type_refusal(obj, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // The view points into the str's cached UTF-8 buffer, so it is valid only while `obj` lives. A
  // str holding a lone surrogate cannot be encoded and returns nullptr with the exception set.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool Unsigned::convert(PyObject* obj, type& out) {
  // PyNumber_Index takes ints and objects with __index__ but refuses floats, so 1.0 fails with a
  // TypeError.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The all-ones value is also a legal result, so only PyErr_Occurred tells a failure apart; a
  // negative int fails here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return false;
  }
  out = v;
  return true;
}

bool Float::convert(PyObject* obj, type& out) {
  // PyFloat_AsDouble also accepts objects with __float__ or __index__. A result of -1.0 can be
  // genuine, hence the PyErr_Occurred test.
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Bool::convert(PyObject* obj, type& out) {
  // Only the two singletons pass directly; an int such as 1 is refused further down.
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  // A NumPy boolean scalar, recognised by its type's module and name so
  // that NumPy need not be imported.
  PyTypeObject* tp = Py_TYPE(obj);
  bool numpy_bool = false;
  // If either lookup fails, numpy_bool stays false and the lookup's error is cleared below, so the
  // caller sees the plain TypeError.
  if (PyObject* module = PyType_GetModuleName(tp)) {
    if (PyObject* name = PyType_GetName(tp)) {
      numpy_bool = PyUnicode_EqualToUTF8(module, "numpy") &&
                   (PyUnicode_EqualToUTF8(name, "bool_") ||
                    PyUnicode_EqualToUTF8(name, "bool"));
      Py_DECREF(name);
    }
    Py_DECREF(module);
  }
  // Clears any leftover lookup error so that set_type_refusal or nb_bool starts with no exception
  // pending.
  if (PyErr_Occurred()) PyErr_Clear();
  if (!numpy_bool) {
    set_type_refusal(obj, "bool");
    return false;
  }
  auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(tp, Py_nb_bool));
  if (nb_bool == nullptr) {
    PyObject* name = qualname_of(obj);
    if (name == nullptr) return false;
    PyErr_Format(PyExc_TypeError,
                 "object of type '%U' does not define a '__bool__' conversion",
                 name);
    Py_DECREF(name);
    return false;
  }
  // nb_bool returns -1 with an exception set on failure, and 0 or 1 otherwise.
  int truth = nb_bool(obj);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool Bytes::convert(PyObject* obj, type& out) {
  // bytes and bytearray are copied in one step. No Python code runs during the copy, so no
  // snapshot is needed.
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out.assign(PyByteArray_AsString(obj),
               static_cast<size_t>(PyByteArray_Size(obj)));
    return true;
  }
  PyObject* items = sequence_snapshot(
      obj, "a str cannot be taken as bytes; encode it first");
  if (items == nullptr) return false;
  Py_ssize_t n = PyTuple_Size(items);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(n));
  // For example, [104, 105] gives "hi", while 256 or -1 fails with OverflowError.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* index = PyNumber_Index(PyTuple_GetItem(items, i));
    if (index == nullptr) {
      Py_DECREF(items);
      return false;
    }
    int overflow = 0;
    // A value beyond long long sets `overflow` and returns -1 without raising, which is why it is
    // checked separately below.
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) {
      Py_DECREF(items);
      return false;
    }
    if (overflow != 0 || v < 0 || v > 255) {
      Py_DECREF(items);
      PyErr_SetString(PyExc_OverflowError,
                      "out of range integral type conversion attempted");
      return false;
    }
    bytes.push_back(static_cast<char>(v));
  }
  Py_DECREF(items);
  out = std::move(bytes);
  return true;
}

bool TextList::convert(PyObject* obj, type& out) {
  PyObject* items = sequence_snapshot(
      obj, "a str cannot be taken as a list of str; wrap it in a list");
  if (items == nullptr) return false;
  Py_ssize_t n = PyTuple_Size(items);
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view text;
    // The view lives only as long as the tuple holds the item, so it is copied into a std::string
    // before `items` is released.
    if (!Text::convert(PyTuple_GetItem(items, i), text)) {
      Py_DECREF(items);
      return false;
    }
    texts.emplace_back(text);
  }
  Py_DECREF(items);
  out = std::move(texts);
  return true;
}

namespace {

// Converts the items of `list` by rule Float. The length is read afresh at
// each step and each item is held while it converts, so an item's __float__
// that mutates the list cannot pull anything from under us.
bool float_items_of_list(PyObject* list, std::vector<double>& out) {
  std::vector<double> values;
  // The length is re-read on every pass, so a list shortened by an item's __float__ ends the loop
  // instead of reading past its end.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItemRef(list, i);
    if (item == nullptr) return false;
    double v = 0;
    bool ok = Float::convert(item, v);
    Py_DECREF(item);
    if (!ok) return false;
    values.push_back(v);
  }
  out = std::move(values);
  return true;
}

}  // namespace

bool FloatList::convert(PyObject* obj, type& out) {
  // A list is read in place, without a tuple copy.
  if (PyList_Check(obj)) return float_items_of_list(obj, out);

  PyObject* shape = nullptr;
  // An object with a `shape` attribute is handled as an array through tolist(). The call returns
  // -1 on a lookup error and 0 when the attribute is absent.
  int has_shape = PyObject_GetOptionalAttrString(obj, "shape", &shape);
  if (has_shape < 0) return false;
  if (has_shape > 0) {
    Py_DECREF(shape);
    PyObject* list = PyObject_CallMethod(obj, "tolist", nullptr);
    if (list == nullptr) {
      PyErr_Clear();  // replaced, deliberately not chained
      PyErr_SetString(PyExc_ValueError, "Could not call tolist() on numpy array");
      return false;
    }
    // A non-list result, such as a scalar from a zero-dimensional array, is refused.
    if (!PyList_Check(list)) {
      Py_DECREF(list);
      PyErr_SetString(PyExc_ValueError,
                      "Could not convert numpy array tolist() result to list");
      return false;
    }
    bool ok = float_items_of_list(list, out);
    Py_DECREF(list);
    return ok;
  }

  // Any other sequence, for example a tuple or a range, goes through the snapshot path.
  PyObject* items = sequence_snapshot(
      obj, "a str cannot be taken as a list of floats");
  if (items == nullptr) return false;
  Py_ssize_t n = PyTuple_Size(items);
  std::vector<double> values;
  values.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    double v = 0;
    if (!Float::convert(PyTuple_GetItem(items, i), v)) {
      Py_DECREF(items);
      return false;
    }
    values.push_back(v);
  }
  Py_DECREF(items);
  out = std::move(values);
  return true;
}

}  // namespace rule

// The singletons must also be returned as new references, hence Py_NewRef.
PyObject* to_python(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

PyObject* to_python(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* to_python(double v) { return PyFloat_FromDouble(v); }

PyObject* to_python_bytes(std::string_view v) {
  return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

PyObject* to_python_text(std::string_view v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

PyObject* to_python_text_list(const std::vector<std::string>& v) {
  // PyList_New leaves the slots empty; freeing a partly filled list on failure is allowed because
  // deallocation skips empty slots.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* s = to_python_text(v[i]);
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem steals the reference to `s`, so no Py_DECREF follows.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

PyObject* to_python_float_list(const std::vector<double>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (f == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // As above, the list now owns `f`.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

}  // namespace zindo::py
