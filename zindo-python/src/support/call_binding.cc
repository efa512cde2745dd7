// Implements the contract of support/call_binding.h.
#include "support/call_binding.h"

#include <string>
#include <vector>

#include "support/binding_messages.h"
#include "support/exceptions.h"

namespace zindo::py {

namespace {

// Sets the TypeError and returns false, so a caller can fail with a single `return
// set_error(...)`.
bool set_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// Fills slot `name` from a keyword argument. False with TypeError set.
bool bind_keyword(const char* call, std::span<const char* const> names, Py_ssize_t nargs,
                  PyObject* key, PyObject* value, PyObject** slots) {
  // Matches the keyword by UTF-8 equality against each parameter name in declaration order.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!PyUnicode_EqualToUTF8(key, names[i])) continue;
    // A keyword naming a slot already filled, whether by position (index below nargs) or by an
    // earlier keyword, is a duplicate. For example, names {key, value}, one positional argument
    // and keyword "key" gives "multiple values for argument 'key'".
    if (static_cast<Py_ssize_t>(i) < nargs || slots[i] != nullptr) {
      return set_error(multiple_values_message(call, names[i]));
    }
    // The new reference stays in `slots` for the BoundArgs owner to release.
    slots[i] = Py_NewRef(value);
    return true;
  }
  Py_ssize_t size = 0;
  // No name matched. If the key cannot be read as UTF-8, that call's own error stays set instead.
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) return false;
  return set_error(
      unexpected_keyword_message(call, std::string_view(text, static_cast<size_t>(size))));
}

// Checks what positional binding left: missing required parameters become
// one message; omitted optional ones bind to None.
bool finish(const char* call, std::span<const char* const> names, size_t required,
            PyObject** slots) {
  // Collects every missing required name, so one message lists them all, e.g. "missing 2 required
  // positional arguments: 'key' and 'value'".
  std::vector<std::string> missing;
  for (size_t i = 0; i < names.size(); ++i) {
    if (slots[i] != nullptr) continue;
    if (i < required) {
      missing.emplace_back(names[i]);
    } else {
      slots[i] = Py_NewRef(Py_None);
    }
  }
  if (!missing.empty()) return set_error(missing_arguments_message(call, missing));
  return true;
}

bool bind_positional(const char* call, std::span<const char* const> names, size_t required,
                     Py_ssize_t nargs) {
  // Runs before any slot is filled, so rejecting the call here leaves no references taken.
  if (static_cast<size_t>(nargs) > names.size()) {
    return set_error(
        too_many_positional_message(call, required, names.size(), static_cast<size_t>(nargs)));
  }
  return true;
}

}  // namespace

bool bind_fastcall(const char* call, std::span<const char* const> names, size_t required,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  if (!bind_positional(call, names, required, nargs)) return false;
  // The check above keeps nargs within names.size(), so every slots[i] is in bounds.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = Py_NewRef(args[i]);
  // The common call: every parameter given by position, nothing to check.
  if (kwnames == nullptr && static_cast<size_t>(nargs) == names.size()) return true;
  // Keyword values follow the positional ones in `args`: the value for kwnames[k] is args[nargs +
  // k].
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!bind_keyword(call, names, nargs, PyTuple_GetItem(kwnames, k), args[nargs + k], slots)) {
      return false;
    }
  }
  return finish(call, names, required, slots);
}

bool bind_tuple(const char* call, std::span<const char* const> names, size_t required,
                PyObject* args, PyObject* kwargs, PyObject** slots) {
  Py_ssize_t nargs = PyTuple_Size(args);
  if (!bind_positional(call, names, required, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyObject* item = PyTuple_GetItem(args, i);
    if (item == nullptr) return false;
    slots[i] = Py_NewRef(item);
  }
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // Keywords are taken in dict order, so the first faulty one in that order is the one reported.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(call, names, nargs, key, value, slots)) return false;
    }
  }
  return finish(call, names, required, slots);
}

void prefix_type_error(const char* name) {
  // Any exception other than TypeError is left pending as it is.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // Takes the pending exception and clears the error indicator.
  PyObject* cause = PyErr_GetRaisedException();
  PyObject* text = PyObject_Str(cause);
  // If str() fails, the original is dropped and the str() failure stays pending.
  if (text == nullptr) {
    Py_DECREF(cause);
    return;
  }
  // For example, name "key" and "'int' object cannot be cast as 'str'" gives "argument 'key':
  // 'int' object cannot be cast as 'str'".
  PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  PyObject* error =
      message ? PyObject_CallFunctionObjArgs(PyExc_TypeError, message, nullptr) : nullptr;
  Py_XDECREF(message);
  // If the new exception cannot be built, that failure stays pending in place of the original.
  if (error == nullptr) {
    Py_DECREF(cause);
    return;
  }
  // The context takes a fresh reference because SetCause consumes the one obtained from
  // PyErr_GetRaisedException.
  PyException_SetContext(error, Py_NewRef(cause));
  PyException_SetCause(error, cause);  // steals `cause`
  PyErr_SetRaisedException(error);
}

}  // namespace zindo::py
