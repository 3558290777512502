#include "binding/classdef.h"

#include <utility>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace cx {

namespace {

std::vector<ClassSpec*>& registry() {
  static std::vector<ClassSpec*> specs;
  return specs;
}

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

int generic_clear(PyObject* self) {
  ClassSpec* spec = spec_of(Py_TYPE(self));
  if (spec->before_clear) spec->before_clear(self);
  for (size_t i = 0; i < spec->nfields; ++i) {
    const Field& f = spec->fields[i];
    if (holds_object(f.kind) && f.reported_to_gc) assign_slot(&slot<PyObject*>(self, f), Py_None);
  }
  return 0;
}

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

// A pickle layout's checksums: the first seven hex digits of the sha256, sha1
// and md5 digests of its field names (ascending, joined by single spaces). A
// state is read by position, so other fields give other checksums, and pickles
// of another layout are refused rather than misread.
bool layout_checksums(const std::string& names, int64_t out[3]) {
  Ref hashlib = steal(PyImport_ImportModule("hashlib"));
  if (!hashlib) return false;
  Ref text = steal(PyBytes_FromStringAndSize(names.data(), Py_ssize_t(names.size())));
  Ref args = text ? steal(PyTuple_Pack(1, text.get())) : Ref();
  Ref kwargs = steal(Py_BuildValue("{s:O}", "usedforsecurity", Py_False));
  if (!args || !kwargs) return false;
  const char* const algorithms[] = {"sha256", "sha1", "md5"};
  for (size_t i = 0; i < std::size(algorithms); ++i) {
    Ref make = steal(PyObject_GetAttrString(hashlib.get(), algorithms[i]));
    Ref digest = make ? steal(PyObject_Call(make.get(), args.get(), kwargs.get())) : Ref();
    Ref hex = digest ? steal(PyObject_CallMethod(digest.get(), "hexdigest", nullptr)) : Ref();
    if (!hex) return false;
    Py_ssize_t len = 0;
    const char* digits = PyUnicode_AsUTF8AndSize(hex.get(), &len);
    if (digits == nullptr) return false;
    out[i] = std::strtoll(std::string(digits, size_t(std::min<Py_ssize_t>(len, 7))).c_str(), nullptr, 16);
  }
  return true;
}

}  // namespace

bool pickle_checksums(ClassSpec& spec) {
  if (spec.checksums_known) return true;
  std::string spaced;
  for (size_t i = 0; i < spec.nstate; ++i) {
    if (i > 0) spaced += ' ';
    spaced += spec.state_order[i]->name;
  }
  int64_t sums[3];
  if (!layout_checksums(spaced, sums)) return false;
  std::copy(sums, sums + 3, spec.checksums);
  spec.checksums_known = true;
  return true;
}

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
  auto* getset = new PyGetSetDef[spec.nfields + 1]();
  for (size_t i = 0; i < spec.nfields; ++i) {
    const Field& f = spec.fields[i];
    bool writable = f.kind != Kind::Computed;
    getset[i] = PyGetSetDef{f.name, getset_get, writable ? getset_set : nullptr, f.doc,
                            const_cast<Field*>(&f)};
  }
  t->tp_getset = getset;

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
  for (size_t i = 0; i < spec.nstate; ++i) {
    if (i > 0) spec.field_list += ", ";
    spec.field_list += spec.state_order[i]->name;
  }

  registry().push_back(&spec);
  return PyType_Ready(t) == 0;
}

}  // namespace cx
