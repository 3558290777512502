/*
 * Turns a ClassSpec into a working Python type and supplies the slot functions that these types
 * share. ready_class fills in the type object, builds the attribute table, fixes the pickle field
 * order with its checksums, and adds the spec to a process-wide registry. The shared slots later
 * find the spec again through spec_of and walk its field table to create, visit, clear or free an
 * object. A class must therefore pass through ready_class before its first instance is made.
 */
#include "binding/classdef.h"

#include <utility>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/digests.h"

namespace cx {

namespace {

// A function-local static is built on first use, so registration does not depend on the order in
// which files initialise their globals.
std::vector<ClassSpec*>& registry() {
  static std::vector<ClassSpec*> specs;
  return specs;
}

// Object fields start as None; the other stored fields keep the zero bytes from the allocation.
// The constructor arguments are left to tp_init.
PyObject* generic_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  ClassSpec* spec = spec_of(type);
  for (size_t i = 0; i < spec->nfields; ++i) {
    const Field& f = spec->fields[i];
    if (holds_object(f.kind)) slot<PyObject*>(self, f) = Py_NewRef(Py_None);
  }
  return self;
}

// Py_CLEAR empties the slot before it drops the reference, so code run by that release cannot
// reach the dying object through it.
void clear_fields(PyObject* self, const ClassSpec* spec) {
  for (size_t i = 0; i < spec->nfields; ++i) {
    const Field& f = spec->fields[i];
    if (holds_object(f.kind)) Py_CLEAR(slot<PyObject*>(self, f));
  }
}

void generic_dealloc(PyObject* self) {
  ClassSpec* spec = spec_of(Py_TYPE(self));
  // Cleared: the trashcan may call this again for the same object.
  release_token(std::exchange(reinterpret_cast<EngineObject*>(self)->watch, nullptr));
  if (!spec->gc) {
    if (spec->release_extra) spec->release_extra(self);
    clear_fields(self, spec);
    Py_TYPE(self)->tp_free(self);
    return;
  }
  // Untracking comes first, so that a collection started while the fields are released does not
  // visit a half-cleared object.
  PyObject_GC_UnTrack(self);
  // A long chain of engine objects (a piece whose squares is a piece, ...)
  // is released without recursing once per link.
  Py_TRASHCAN_BEGIN(self, generic_dealloc)
  if (spec->release_extra) spec->release_extra(self);
  clear_fields(self, spec);
  Py_TYPE(self)->tp_free(self);
  Py_TRASHCAN_END
}

int generic_traverse(PyObject* self, visitproc visit, void* arg) {
  ClassSpec* spec = spec_of(Py_TYPE(self));
  for (size_t i = 0; i < spec->nfields; ++i) {
    const Field& f = spec->fields[i];
    if (!holds_object(f.kind) || !f.reported_to_gc) continue;
    PyObject* value = slot<PyObject*>(self, f);
    if (spec->hidden && spec->hidden(self, value)) continue;
    Py_VISIT(value);
  }
  return spec->traverse_extra ? spec->traverse_extra(self, visit, arg) : 0;
}

// Breaks cycles by storing None, as generic_new does, so code that still reaches the object during
// the collection reads a valid value.
int generic_clear(PyObject* self) {
  ClassSpec* spec = spec_of(Py_TYPE(self));
  if (spec->before_clear) spec->before_clear(self);
  for (size_t i = 0; i < spec->nfields; ++i) {
    const Field& f = spec->fields[i];
    if (holds_object(f.kind) && f.reported_to_gc) assign_slot(&slot<PyObject*>(self, f), Py_None);
  }
  return 0;
}

// The closure is the address of the Field entry that ready_class stored in the attribute table.
// no_throw is given the value that Python reads as failure: nullptr here, -1 in the setter.
PyObject* getset_get(PyObject* self, void* closure) {
  return no_throw<PyObject*>(nullptr, [&] { return field_get(self, *static_cast<Field*>(closure)); });
}

int getset_set(PyObject* self, PyObject* value, void* closure) {
  return no_throw(-1, [&] { return field_set(self, *static_cast<Field*>(closure), value); });
}

int guarded_init(PyObject* self, PyObject* args, PyObject* kwds) {
  ClassSpec* spec = spec_of(Py_TYPE(self));
  return no_throw(-1, [&] { return spec->init(self, args, kwds); });
}

}  // namespace

// Walks from the type itself towards its bases, so the nearest registered class wins. For a direct
// Python subclass of an engine class, the first step finds nothing and the second finds the engine
// class.
ClassSpec* spec_of(PyTypeObject* type) {
  for (PyTypeObject* t = type; t != nullptr; t = t->tp_base) {
    for (ClassSpec* s : registry())
      if (s->type == t) return s;
  }
  return nullptr;
}

bool ready_class(ClassSpec& spec) {
  PyTypeObject* t = spec.type;
  // The type name lives as long as the process, like the type.
  std::string full = std::string("cornex_gym.core.cornex_engine.") + spec.name;
  t->tp_name = strdup(full.c_str());
  if (t->tp_name == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  t->tp_basicsize = spec.basicsize;
  // The collector flag must agree with spec.gc, which generic_dealloc tests to decide whether to
  // untrack.
  t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | (spec.gc ? Py_TPFLAGS_HAVE_GC : 0);
  t->tp_doc = spec.doc;
  t->tp_new = generic_new;
  t->tp_init = guarded_init;
  t->tp_dealloc = generic_dealloc;
  t->tp_repr = spec.repr;
  if (spec.gc) {
    t->tp_traverse = generic_traverse;
    t->tp_clear = generic_clear;
  }
  // The extra zeroed entry marks the end of the table. The type keeps pointing at this array, so
  // it must not be freed.
  auto* getset = new PyGetSetDef[spec.nfields + 1]();
  for (size_t i = 0; i < spec.nfields; ++i) {
    const Field& f = spec.fields[i];
    bool writable = f.kind != Kind::Computed;
    getset[i] = PyGetSetDef{f.name, getset_get, writable ? getset_set : nullptr, f.doc,
                            const_cast<Field*>(&f)};
  }
  t->tp_getset = getset;

  // This check has to come before the loop below, which writes into state_order without a bound of
  // its own.
  if (spec.nfields > ClassSpec::kMaxFields) {
    PyErr_Format(PyExc_SystemError, "%s declares more than %zu fields", spec.name, ClassSpec::kMaxFields);
    return false;
  }
  spec.nstate = 0;
  for (size_t i = 0; i < spec.nfields; ++i)
    if (spec.fields[i].kind != Kind::Computed) spec.state_order[spec.nstate++] = &spec.fields[i];
  std::sort(spec.state_order, spec.state_order + spec.nstate,
            [](const Field* a, const Field* b) { return std::strcmp(a->name, b->name) < 0; });
  spec.field_list.clear();
  // Stored fields b and a plus a computed c give the order a, b: field_list becomes "a, b" and
  // spaced becomes "a b".
  std::string spaced;
  for (size_t i = 0; i < spec.nstate; ++i) {
    if (i > 0) spec.field_list += ", ", spaced += ' ';
    spec.field_list += spec.state_order[i]->name;
    spaced += spec.state_order[i]->name;
  }
  // The layout's checksums: the first seven hex digits of the sha256, sha1 and
  // md5 digests of its field names (ascending, joined by single spaces). A
  // state is read by position, so other fields give other checksums, and
  // pickles of another layout are refused rather than misread.
  const kernel::Digest kinds[] = {kernel::Digest::Sha256, kernel::Digest::Sha1, kernel::Digest::Md5};
  for (size_t i = 0; i < std::size(kinds); ++i) spec.checksums[i] = kernel::digest_prefix(kinds[i], spaced, 7);

  // The registry keeps a bare pointer, so the spec must outlive the objects of its type. If
  // PyType_Ready fails, it has already set the exception.
  registry().push_back(&spec);
  return PyType_Ready(t) == 0;
}

}  // namespace cx
