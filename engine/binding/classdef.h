// One description per class: its Python name, docstring, object size,
// constructor and field table. ready_class turns it into a finished type with
// getters and setters for every field, identity equality and hashing, no
// instance dictionary, subclassing and (optionally) garbage-collector support.
#pragma once
#include <cstdint>
#include <string>

#include "binding/fields.h"

namespace cx {

struct ClassSpec {
  static constexpr size_t kMaxFields = 16;  // capacity of state_order

  PyTypeObject* type;
  const char* name;  // short name; the type is cornex_gym.core.cornex_engine.<name>
  const char* doc;   // "Name(signature)\n--\n\n" followed by the docstring
  Py_ssize_t basicsize;
  const Field* fields;
  size_t nfields;
  initproc init;
  reprfunc repr = nullptr;
  bool gc = true;
  // Releases what the field table does not describe (the board's buffer).
  void (*release_extra)(PyObject* self) = nullptr;
  // Fields in the order of the pickle state (ascending by name) and the
  // layout's checksums (the one written first, then the other two accepted),
  // filled by ready_class from the field table.
  const Field* state_order[kMaxFields] = {};
  size_t nstate = 0;
  std::string field_list = std::string();  // the state's field names, joined by ", "
  int64_t checksums[3] = {0, 0, 0};
  // Runs after every field of a pickle state was restored; it may rebuild
  // native caches but must not change anything observable or raise.
  void (*after_restore)(PyObject* self) = nullptr;
  // Whether a field's object is private to a native cache, which keeps it
  // out of any reference cycle: the collector is not shown it.
  bool (*hidden)(PyObject* self, PyObject* value) = nullptr;
  // References held by native caches, reported to the collector, and the
  // release of those caches before the collector clears the fields.
  int (*traverse_extra)(PyObject* self, visitproc visit, void* arg) = nullptr;
  void (*before_clear)(PyObject* self) = nullptr;
};

bool ready_class(ClassSpec& spec);

// A zeroed static type object with one reference, filled in by ready_class.
inline PyTypeObject static_type() {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  return t;
}

// The ClassSpec of the engine class that `type` is or derives from.
ClassSpec* spec_of(PyTypeObject* type);

template <class T, size_t N>
constexpr size_t count_of(T (&)[N]) {
  return N;
}

// The length of a class's field table, which the pickle state must hold.
template <size_t N>
constexpr size_t field_count(const Field (&)[N]) {
  static_assert(N <= ClassSpec::kMaxFields, "the pickle state has room for every field");
  return N;
}

}  // namespace cx
