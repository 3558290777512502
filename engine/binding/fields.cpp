/*
 * Reads and writes one attribute of an engine object as its Field entry describes. Both directions
 * switch on the field's kind: integers and bools are stored natively, custom and computed fields
 * have their own functions or refuse the write, and the rest are object pointers. A successful
 * write to a watched field ends by moving the object's watch token.
 */
#include "binding/fields.h"

#include "binding/convert.h"

namespace cx {

Py_ssize_t live_watch_tokens = 0;

PyObject* field_get(PyObject* self, const Field& f) {
  switch (f.kind) {
    case Kind::Int:
      return PyLong_FromLong(slot<int32_t>(self, f));
    case Kind::Bool:
      return PyBool_FromLong(slot<bool>(self, f));
    case Kind::Custom:
    case Kind::Computed:
      return f.get(self, const_cast<Field*>(&f));
    default: {
      // The hook runs before the slot is read, so the caller gets whatever the hook leaves there.
      if (f.on_access) f.on_access(self);
      PyObject* v = slot<PyObject*>(self, f);
      // An empty slot with a getter is built on first read.
      if (v == nullptr && f.get != nullptr) return f.get(self, const_cast<Field*>(&f));
      return Py_NewRef(v == nullptr ? Py_None : v);
    }
  }
}

namespace {

bool check_kind(const Field& f, PyObject* value) {
  switch (f.kind) {
    case Kind::List:
      return check_exact(value, &PyList_Type, "list");
    case Kind::Set:
      return check_exact(value, &PySet_Type, "set");
    case Kind::Dict:
      return check_exact(value, &PyDict_Type, "dict");
    case Kind::Str:
      return check_exact(value, &PyUnicode_Type, "str");
    case Kind::Class:
      return check_class(value, f.cls);
    // Untyped fields end up here; field_set handles the remaining kinds itself.
    default:
      return true;
  }
}

}  // namespace

int field_set(PyObject* self, const Field& f, PyObject* value) {
  switch (f.kind) {
    case Kind::Int: {
      if (value == nullptr) {
        raise_del();
        return -1;
      }
      // Converting into a local first leaves the slot unchanged when the value is refused.
      int32_t v;
      if (!to_int32(value, &v)) return -1;
      slot<int32_t>(self, f) = v;
      break;
    }
    case Kind::Bool: {
      if (value == nullptr) {
        raise_del();
        return -1;
      }
      int v = to_truth(value);
      if (v < 0) return -1;
      slot<bool>(self, f) = v != 0;
      break;
    }
    case Kind::Custom:
      if (f.set(self, value, const_cast<Field*>(&f)) < 0) return -1;
      break;
    case Kind::Computed:
      PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable", f.name,
                   Py_TYPE(self)->tp_name);
      return -1;
    default:
      // Deleting an object field stores None, whereas Int and Bool fields refuse deletion.
      if (value == nullptr) value = Py_None;
      if (!check_kind(f, value)) return -1;
      if (f.on_access) f.on_access(self);  // while the slot still holds the old object
      assign_slot(&slot<PyObject*>(self, f), value);
      break;
  }
  // Failed writes have returned by now, so a refused value does not move the token.
  if (f.watched) fields_changed(self);
  return 0;
}

}  // namespace cx
