// Implements the contract of support/conversions.h.
#include "support/conversions.h"

#include <cstring>

#include "support/exceptions.h"

namespace zindo::py {

namespace {

// A new reference to the type's qualified name, or nullptr.
PyObject* qualname_of(PyObject* obj) { return PyType_GetQualName(Py_TYPE(obj)); }

// Snapshot of a sequence's items as a tuple we own, so that items mutating
// the sequence while they are converted cannot pull it from under us.
PyObject* sequence_snapshot(PyObject* obj, const char* str_refusal) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, str_refusal);
    return nullptr;
  }
  if (!PySequence_Check(obj)) {
    set_type_refusal(obj, "Sequence");
    return nullptr;
  }
  return PySequence_Tuple(obj);
}

}  // namespace

void set_type_refusal(PyObject* obj, const char* target) {
  PyObject* name = qualname_of(obj);
  if (name == nullptr) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name, target);
  Py_DECREF(name);
}

namespace {

// One byte of a byte string: an integer 0..255.
struct ByteItem {
  using type = char;
  static bool convert(PyObject* obj, type& out) {
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < 0 || v > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out = static_cast<char>(v);
    return true;
  }
};

enum class BufferCopy { Copied, NotBytes, Failed };

// A one-dimensional, C-contiguous buffer of one-byte unsigned items (format
// "B", or none given) holds exactly the bytes its items convert to, so it is
// copied at once. Anything else, wider or signed items and arrays of more
// dimensions included, is NotBytes and goes by its items, with their
// results and errors. A buffer request that fails is NotBytes too, unless
// the failure is an interrupt (a __buffer__ written in Python may raise
// one), which passes as Failed.
BufferCopy copy_byte_buffer(PyObject* obj, std::string& out) {
  if (!PyObject_CheckBuffer(obj)) return BufferCopy::NotBytes;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return BufferCopy::Failed;
    PyErr_Clear();
    return BufferCopy::NotBytes;
  }
  const bool bytes = view.itemsize == 1 && view.ndim == 1 &&
                     (view.format == nullptr || std::strcmp(view.format, "B") == 0);
  if (bytes) {
    try {
      out.assign(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
  }
  PyBuffer_Release(&view);
  return bytes ? BufferCopy::Copied : BufferCopy::NotBytes;
}

// Converts the items of a sequence (a str refused with `str_refusal`) by
// rule R into `out`, a container that takes R's values. The items come from
// a snapshot tuple we own, so items that mutate the sequence while they
// convert cannot pull it from under us.
template <class R, class Out>
bool sequence_items(PyObject* obj, const char* str_refusal, Out& out) {
  PyObject* items = sequence_snapshot(obj, str_refusal);
  if (items == nullptr) return false;
  Py_ssize_t n = PyTuple_Size(items);
  Out values;
  values.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    typename R::type v{};
    if (!R::convert(PyTuple_GetItem(items, i), v)) {
      Py_DECREF(items);
      return false;
    }
    values.push_back(typename Out::value_type(v));
  }
  Py_DECREF(items);
  out = std::move(values);
  return true;
}

}  // namespace

namespace rule {

bool Text::convert(PyObject* obj, type& out) {
  if (!PyUnicode_Check(obj)) {
    set_type_refusal(obj, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool Unsigned::convert(PyObject* obj, type& out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return false;
  }
  out = v;
  return true;
}

bool Float::convert(PyObject* obj, type& out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Bool::convert(PyObject* obj, type& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  // A NumPy boolean scalar, recognised by its type's module and name so
  // that NumPy need not be imported.
  PyTypeObject* tp = Py_TYPE(obj);
  bool numpy_bool = false;
  if (PyObject* module = PyType_GetModuleName(tp)) {
    if (PyObject* name = PyType_GetName(tp)) {
      numpy_bool = PyUnicode_EqualToUTF8(module, "numpy") &&
                   (PyUnicode_EqualToUTF8(name, "bool_") || PyUnicode_EqualToUTF8(name, "bool"));
      Py_DECREF(name);
    }
    Py_DECREF(module);
  }
  if (PyErr_Occurred()) PyErr_Clear();
  if (!numpy_bool) {
    set_type_refusal(obj, "bool");
    return false;
  }
  auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(tp, Py_nb_bool));
  if (nb_bool == nullptr) {
    PyObject* name = qualname_of(obj);
    if (name == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                 name);
    Py_DECREF(name);
    return false;
  }
  int truth = nb_bool(obj);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool Bytes::convert(PyObject* obj, type& out) {
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out.assign(PyByteArray_AsString(obj), static_cast<size_t>(PyByteArray_Size(obj)));
    return true;
  }
  switch (copy_byte_buffer(obj, out)) {
    case BufferCopy::Copied:
      return true;
    case BufferCopy::Failed:
      return false;
    case BufferCopy::NotBytes:
      break;
  }
  return sequence_items<ByteItem>(obj, "a str cannot be taken as bytes; encode it first", out);
}

bool TextList::convert(PyObject* obj, type& out) {
  return sequence_items<Text>(obj, "a str cannot be taken as a list of str; wrap it in a list",
                              out);
}

namespace {

// A failed tolist() becomes ValueError with the failure as its cause.
// Interrupts and exits (exceptions outside Exception: KeyboardInterrupt,
// SystemExit, GeneratorExit) and MemoryError pass unchanged, so that Ctrl-C
// during a conversion reaches the caller.
void replace_tolist_failure() {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
    return;
  }
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_ValueError, "Could not call tolist() on numpy array");
  PyObject* error = PyErr_GetRaisedException();
  PyException_SetContext(error, Py_NewRef(cause));
  PyException_SetCause(error, cause);  // steals `cause`
  PyErr_SetRaisedException(error);
}

// Converts the items of `list` by rule Float. The length is read afresh at
// each step and each item is held while it converts, so an item's __float__
// that mutates the list cannot pull anything from under us.
bool float_items_of_list(PyObject* list, std::vector<double>& out) {
  std::vector<double> values;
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
  if (PyList_Check(obj)) return float_items_of_list(obj, out);

  PyObject* shape = nullptr;
  int has_shape = PyObject_GetOptionalAttrString(obj, "shape", &shape);
  if (has_shape < 0) return false;
  if (has_shape > 0) {
    Py_DECREF(shape);
    PyObject* list = PyObject_CallMethod(obj, "tolist", nullptr);
    if (list == nullptr) {
      replace_tolist_failure();
      return false;
    }
    if (!PyList_Check(list)) {
      Py_DECREF(list);
      PyErr_SetString(PyExc_ValueError, "Could not convert numpy array tolist() result to list");
      return false;
    }
    bool ok = float_items_of_list(list, out);
    Py_DECREF(list);
    return ok;
  }

  return sequence_items<Float>(obj, "a str cannot be taken as a list of floats", out);
}

}  // namespace rule

PyObject* to_python(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

PyObject* to_python(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* to_python(double v) { return PyFloat_FromDouble(v); }

PyObject* to_python_bytes(std::string_view v) {
  return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

PyObject* to_python_text(std::string_view v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

namespace {

// A new list of item(v[i]) for every element, or nullptr.
template <class T, class Item>
PyObject* to_python_list(const std::vector<T>& v, Item item) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* element = item(v[i]);
    if (element == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), element);
  }
  return list;
}

}  // namespace

PyObject* to_python_text_list(const std::vector<std::string>& v) {
  return to_python_list(v, [](const std::string& s) { return to_python_text(s); });
}

PyObject* to_python_float_list(const std::vector<double>& v) {
  return to_python_list(v, PyFloat_FromDouble);
}

}  // namespace zindo::py
