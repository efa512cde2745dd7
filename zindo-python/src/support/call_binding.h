// Declarative argument binding for every constructor and method of the
// module. A callable states its parameters once:
//
//   static const Params<rule::Text, rule::Unsigned> kInsert{
//       "PyMaplet.insert()", {"key", "value"}};
//
// and a call then runs the steps every method shares: bind() matches the
// positional and keyword arguments to the parameters (producing the exact
// binding TypeErrors), the caller takes the object's access flag, and
// convert() applies each parameter's rule in declaration order, replacing a
// TypeError by "argument 'NAME': " + its text with the original as cause.
//
// Every parameter may be given by position or keyword. Trailing parameters
// may be declared optional (count given as `required`); an omitted optional
// parameter binds to None.
//
// Bound values are strong references, held until the Raw array goes out of
// scope at the end of the call: a conversion hook that runs Python code can
// drop every other reference to a later argument (the interpreter's copy of
// **kwargs, say) without pulling it from under the call.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <tuple>
#include <utility>

#include "support/conversions.h"
#include "support/py.h"

namespace zindo::py {

// The bound arguments of one call: N strong references (or nullptr before
// binding), released when it goes out of scope. Needs the interpreter lock.
template <size_t N>
class BoundArgs {
 public:
  BoundArgs() = default;
  ~BoundArgs() {
    for (PyObject* obj : slots_) Py_XDECREF(obj);
  }
  BoundArgs(const BoundArgs&) = delete;
  BoundArgs& operator=(const BoundArgs&) = delete;

  PyObject* operator[](size_t i) const { return slots_[i]; }
  PyObject** data() { return slots_.data(); }
  static constexpr size_t size() { return N; }

 private:
  std::array<PyObject*, N> slots_{};
};

// Binds vectorcall-style arguments (METH_FASTCALL | METH_KEYWORDS) into
// `slots`, which start empty (a fresh BoundArgs), each a new reference.
// False with TypeError set on failure; the references taken so far stay in
// `slots` for their owner to release.
bool bind_fastcall(const char* call, std::span<const char* const> names, size_t required,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// The same for a tuple and an optional dict (tp_new).
bool bind_tuple(const char* call, std::span<const char* const> names, size_t required,
                PyObject* args, PyObject* kwargs, PyObject** slots);

// Re-raises a pending TypeError as "argument 'NAME': " + its text, chained to
// the original; other exceptions are left as they are.
void prefix_type_error(const char* name);

template <class... Rules>
class Params {
 public:
  static constexpr size_t N = sizeof...(Rules);
  using Raw = BoundArgs<N>;
  using Values = std::tuple<typename Rules::type...>;

  constexpr Params(const char* call, std::array<const char*, N> names, size_t required = N)
      : call_(call), names_(names), required_(required) {}

  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Raw& raw) const {
    return bind_fastcall(call_, names_, required_, args, nargs, kwnames, raw.data());
  }
  bool bind(PyObject* args, PyObject* kwargs, Raw& raw) const {
    return bind_tuple(call_, names_, required_, args, kwargs, raw.data());
  }

  bool convert(const Raw& raw, Values& out) const {
    return convert_each(raw, out, std::index_sequence_for<Rules...>{});
  }

 private:
  template <size_t... I>
  bool convert_each(const Raw& raw, Values& out, std::index_sequence<I...>) const {
    bool ok = true;
    // Stops at the first failure: && short-circuits the fold.
    ((ok = ok && convert_one<I, Rules>(raw, out)), ...);
    return ok;
  }

  template <size_t I, class R>
  bool convert_one(const Raw& raw, Values& out) const {
    if (R::convert(raw[I], std::get<I>(out))) return true;
    prefix_type_error(names_[I]);
    return false;
  }

  const char* call_;
  std::array<const char*, N> names_;
  size_t required_;
};

}  // namespace zindo::py
