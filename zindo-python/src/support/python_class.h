// Helpers shared by the module's class families: the instance layout (the
// Python header followed by one C++ state object, which carries the access
// flag), allocation and deallocation of heap-type instances, and creation of
// the heap types themselves.
#pragma once

#include <new>
#include <utility>

#include "support/access_flag.h"
#include "support/py.h"

namespace zindo::py {

template <class State>
struct Instance {
  PyObject ob_base;
  alignas(State) unsigned char storage[sizeof(State)];

  State& state() { return *std::launder(reinterpret_cast<State*>(storage)); }

  static Instance* from(PyObject* self) { return reinterpret_cast<Instance*>(self); }
};

// Allocates an instance of `type` and constructs its state from `args`
// (moved in). Returns a new reference, or nullptr with an exception set.
template <class State, class... Args>
PyObject* new_instance(PyTypeObject* type, Args&&... args) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (Instance<State>::from(self)->storage) State{std::forward<Args>(args)...};
  return self;
}

// tp_dealloc of every class: destroys the state (releasing its core object
// and then its runtime, in member order reversed), frees the memory and
// drops the instance's reference to its heap type.
template <class State>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Instance<State>::from(self)->state().~State();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// A METH_FASTCALL | METH_KEYWORDS function as a PyMethodDef entry.
#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Creates a heap type named "builtins.<name>" (so __module__ is "builtins"
// and __qualname__ the bare name) with the given slots. Not subclassable.
PyObject* create_type(const char* qualified_name, int basicsize, PyType_Slot* slots,
                      unsigned int extra_flags = 0);

}  // namespace zindo::py
