// The attribute kinds. A class declares its stored fields once, in a table of
// Field entries; getters, setters, garbage-collector support and the pickle
// state are all derived from that table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "binding/ref.h"

namespace cx {

// Counts the field changes of the objects that one native cache verified.
// The objects and the cache each hold a reference, so a cache sees changes of
// the objects it trusts, and only of those.
struct WatchToken {
  uint64_t changes = 0;
  Py_ssize_t refs = 0;
};

// Tokens alive, for the leak tests.
extern Py_ssize_t live_watch_tokens;

inline WatchToken* new_token() {
  ++live_watch_tokens;
  return new WatchToken;
}
inline WatchToken* hold_token(WatchToken* t) {
  ++t->refs;
  return t;
}
inline void release_token(WatchToken* t) {
  if (t != nullptr && --t->refs == 0) {
    --live_watch_tokens;
    delete t;
  }
}

// Every engine object starts with this header. `watch` is set on an object
// whose fields a native cache has verified: from then on every change of its
// fields moves that token, so the cache knows to verify again.
struct EngineObject {
  PyObject_HEAD
  WatchToken* watch;
};

enum class Kind : uint8_t {
  Int,       // int32_t, integer conversion
  Bool,      // bool, truth value
  List,      // PyObject*, exactly list or None
  Set,       // PyObject*, exactly set or None
  Dict,      // PyObject*, exactly dict or None
  Str,       // PyObject*, exactly str or None
  Class,     // PyObject*, instance of a module class or None
  Untyped,   // PyObject*, anything
  Custom,    // getter/setter of the class's own (the board grid)
  Computed,  // read-only getter, not stored
};

struct Field {
  const char* name;
  Kind kind;
  Py_ssize_t offset = 0;
  PyTypeObject* cls = nullptr;    // Kind::Class
  bool decides_form = false;      // a non-None value selects the two-step pickle form
  bool reported_to_gc = true;     // object fields visited by the collector
  getter get = nullptr;           // Custom, Computed
  setter set = nullptr;           // Custom
  const char* doc = nullptr;
  // An assignment moves the object's watch token.
  bool watched = false;
  // Runs before the field's object is handed to Python code (read) or
  // replaced (assigned): a native cache that trusted it forgets it.
  void (*on_access)(PyObject* self) = nullptr;
};

inline bool holds_object(Kind k) {
  return k == Kind::List || k == Kind::Set || k == Kind::Dict || k == Kind::Str || k == Kind::Class ||
         k == Kind::Untyped;
}

// The position of the field named `name` in `table`; a name the table does
// not hold fails to compile where the result must be a constant.
template <size_t N>
consteval size_t field_index(const Field (&table)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (name == table[i].name) return i;
  throw "no field of that name";
}

template <class T>
inline T& slot(PyObject* self, const Field& f) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) + f.offset);
}

// Reads a stored field as a new reference.
PyObject* field_get(PyObject* self, const Field& f);
// Assigns a field with the rules of its kind (value nullptr deletes).
// Returns 0, or -1 with an error set and the field unchanged.
int field_set(PyObject* self, const Field& f, PyObject* value);

// The object's fields were changed outside the field setters (__init__).
inline void fields_changed(PyObject* self) {
  if (WatchToken* t = reinterpret_cast<EngineObject*>(self)->watch) ++t->changes;
}
// The token that counts the object's changes from now on: `token` for an
// object no cache watches yet, else the one it has.
inline WatchToken* watch(PyObject* self, WatchToken* token) {
  WatchToken*& own = reinterpret_cast<EngineObject*>(self)->watch;
  if (own == nullptr) own = hold_token(token);
  return own;
}

}  // namespace cx
