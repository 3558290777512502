// PieceSet: numbers a list of pieces and generates every piece's orientations
// once, at construction; the lookups are single list or dict accesses.
#include "pieces/piece_set.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/registry.h"
#include "module_state.h"
#include "pieces/shapes.h"
#include "pieces/standard_set.h"

namespace cx {

PyTypeObject PieceSetType = static_type();

namespace {

// Counts the pieces list as it stands now, so an append made after construction shows here while
// num_orientations keeps its stored total. If the field is None, PyObject_Length raises TypeError.
PyObject* num_pieces_get(PyObject* self, void*) {
  Py_ssize_t n = PyObject_Length(as_piece_set(self)->pieces);
  if (n < 0) return nullptr;
  return PyLong_FromSsize_t(n);
}

// A pending set's records are built on first read.
PyObject* orientations_get(PyObject* self, void*) {
  PyObject* lists = piece_set_orientation_lists(self);
  return lists ? Py_NewRef(lists) : nullptr;
}

// The orientations entry has its own getter because a null slot there means the records are still
// pending. num_pieces has no offset, since nothing is stored for it.
constexpr Field piece_set_fields[] = {
    {.name = "pieces", .kind = Kind::List, .offset = offsetof(PieceSetObject, pieces), .decides_form = true},
    {.name = "piece_names", .kind = Kind::List, .offset = offsetof(PieceSetObject, piece_names), .decides_form = true},
    {.name = "piece_id_map", .kind = Kind::Dict, .offset = offsetof(PieceSetObject, piece_id_map),
     .decides_form = true},
    {.name = "orientations", .kind = Kind::List, .offset = offsetof(PieceSetObject, orientations),
     .decides_form = true, .get = orientations_get},
    {.name = "num_orientations", .kind = Kind::Int, .offset = offsetof(PieceSetObject, num_orientations)},
    {.name = "num_pieces", .kind = Kind::Computed, .reported_to_gc = false, .get = num_pieces_get},
};

constexpr const Field& pieces_field = piece_set_fields[field_index(piece_set_fields, "pieces")];
constexpr const Field& names_field = piece_set_fields[field_index(piece_set_fields, "piece_names")];
constexpr const Field& id_map_field = piece_set_fields[field_index(piece_set_fields, "piece_id_map")];
constexpr const Field& orientations_field = piece_set_fields[field_index(piece_set_fields, "orientations")];
constexpr const Field& num_orientations_field = piece_set_fields[field_index(piece_set_fields, "num_orientations")];

// Calls fn(item) for every item of `iterable`, Python iteration rules
// included (a list may change while it is walked). False with an error set.
template <class Fn>
bool for_each(PyObject* iterable, Fn fn) {
  Ref it = steal(PyObject_GetIter(iterable));
  if (!it) return false;
  // Each item is held during the call, because fn may run code that removes it from the container.
  while (Ref item = steal(PyIter_Next(it.get()))) {
    if (!fn(item.get())) return false;
  }
  // PyIter_Next returns null both at the end and on failure; the error indicator tells the two
  // apart.
  return !PyErr_Occurred();
}

// The names of the pieces, by ordinary attribute lookup on each element.
Ref collect_names(PyObject* pieces) {
  Ref result = steal(PyList_New(0));
  if (!result) return {};
  // An element need not be a Piece here: anything with a name attribute passes, and the type check
  // follows in orientations_of.
  bool ok = for_each(pieces, [&](PyObject* piece) {
    Ref name = steal(PyObject_GetAttr(piece, names().name));
    return name && PyList_Append(result.get(), name.get()) == 0;
  });
  return ok ? result : Ref();
}

// Name to index; a repeated name keeps its last index.
Ref index_names(PyObject* piece_names) {
  Ref result = steal(PyDict_New());
  if (!result) return {};
  Py_ssize_t index = 0;
  // The index advances for repeated names too, so it stays equal to the list position: A, B, A
  // gives A 2 and B 1. An unhashable name fails in PyDict_SetItem.
  bool ok = for_each(piece_names, [&](PyObject* name) {
    Ref id = steal(PyLong_FromSsize_t(index++));
    return id && PyDict_SetItem(result.get(), name, id.get()) == 0;
  });
  return ok ? result : Ref();
}

// The orientations of one piece, numbered as piece `piece_id`.
Ref orientations_of(PyObject* piece, Py_ssize_t piece_id) {
  // generate_orientations casts its argument to PieceObject unchecked, so the type has to be
  // established first. Subclasses of Piece pass.
  if (!PyObject_TypeCheck(piece, &PieceType)) {
    raise_cannot_convert(piece, &PieceType);
    return {};
  }
  Ref records = steal(generate_orientations(piece));
  if (!records) return {};
  Ref id = steal(PyLong_FromSsize_t(piece_id));
  if (!id) return {};
  // The generator stamps piece_id 0 on its records, as it does not know the piece's position; the
  // real index replaces it here.
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(records.get()); ++k)
    if (PyObject_SetAttr(PyList_GET_ITEM(records.get(), k), names().piece_id, id.get()) < 0) return {};
  return records;
}

}  // namespace

// Construction steps 1 to 3: pieces, piece_names, piece_id_map.
bool piece_set_name_pieces(PyObject* self, PyObject* pieces) {
  // Shared with new_standard_piece_set, hence outside the anonymous namespace. The order matters:
  // names are read from the pieces and the map from the names, which makes the ids positions in
  // pieces.
  if (field_set(self, pieces_field, pieces) < 0) return false;
  Ref piece_names = collect_names(pieces);
  if (!piece_names || field_set(self, names_field, piece_names.get()) < 0) return false;
  Ref id_map = index_names(piece_names.get());
  return id_map && field_set(self, id_map_field, id_map.get()) == 0;
}

namespace {

const char* const init_names[] = {"pieces_list"};
const Params init_params{"__init__", init_names, 1, 1};

// Each field is assigned as soon as its value is complete, so a failure
// leaves the fields of the steps before it in place.
int piece_set_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* argv[1];
  if (!bind_tuple(init_params, args, kwds, argv)) return -1;
  Ref pieces = borrow(argv[0]);
  if (!check_arg_exact(pieces.get(), &PyList_Type, "pieces_list")) return -1;
  if (!piece_set_name_pieces(self, pieces.get())) return -1;

  Ref orientations = steal(PyList_New(0));
  // Stored while still empty and then filled in place, so if the third piece fails, the field
  // keeps the lists of the first two.
  if (!orientations || field_set(self, orientations_field, orientations.get()) < 0) return -1;
  Py_ssize_t piece_id = 0;
  bool ok = for_each(pieces.get(), [&](PyObject* piece) {
    Ref records = orientations_of(piece, piece_id++);
    return records && PyList_Append(orientations.get(), records.get()) == 0;
  });
  if (!ok) return -1;

  // Sums the lengths of the inner lists. For a set of I1 and I2 they hold 1 and 4 records, since a
  // lone square is unchanged by turning, and the total is 5.
  Py_ssize_t total = 0;
  ok = for_each(orientations.get(), [&](PyObject* records) {
    Py_ssize_t n = PyObject_Length(records);
    total += n;
    return n >= 0;
  });
  if (!ok) return -1;
  Ref count = steal(PyLong_FromSsize_t(total));
  if (!count) return -1;
  return field_set(self, num_orientations_field, count.get());
}

PyObject* m_get_orientations(PyObject* self, PyObject* const* argv) {
  int32_t piece_id;
  if (!to_int32(argv[0], &piece_id)) return nullptr;
  return piece_set_get_orientations(self, piece_id);
}

PyObject* m_get_piece(PyObject* self, PyObject* const* argv) {
  int32_t piece_id;
  if (!to_int32(argv[0], &piece_id)) return nullptr;
  return piece_set_get_piece(self, piece_id);
}

PyObject* m_get_piece_id(PyObject* self, PyObject* const* argv) {
  if (!check_arg_exact(argv[0], &PyUnicode_Type, "name")) return nullptr;
  return piece_set_get_piece_id(self, argv[0]);
}

const Method piece_set_methods[] = {
    {"get_orientations", m_get_orientations, {"piece_id"}, "Get all orientations of a piece.", "list"},
    {"get_piece", m_get_piece, {"piece_id"}, "Get a piece by its index.", "Piece"},
    {"get_piece_id", m_get_piece_id, {"name"}, "Get the index of a piece by its name.", "int"},
};

void raise_not_subscriptable() { PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable"); }

}  // namespace

ClassSpec piece_set_spec{
    &PieceSetType,
    "PieceSet",
    "PieceSet(pieces_list)\n--\n\nA collection of pieces with pre-computed orientations.",
    sizeof(PieceSetObject),
    piece_set_fields,
    field_count(piece_set_fields),
    piece_set_init,
    nullptr,
    true,
    nullptr,
};

// Adds the length to a negative index once, then checks the range: with 21 items, -1 becomes 20,
// while -22 becomes -1 and raises IndexError. The size macro does no type check, so the argument
// must be a real list or None. The caller gets a new reference.
PyObject* list_item(PyObject* list, Py_ssize_t index) {
  if (list == Py_None) {
    raise_not_subscriptable();
    return nullptr;
  }
  Py_ssize_t n = PyList_GET_SIZE(list);
  if (index < 0) index += n;
  if (index < 0 || index >= n) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  return Py_NewRef(PyList_GET_ITEM(list, index));
}

// Goes through piece_set_orientation_lists rather than the field, so a pending set builds its
// records before the index is applied.
PyObject* piece_set_get_orientations(PyObject* self, int32_t piece_id) {
  PyObject* lists = piece_set_orientation_lists(self);
  if (lists == nullptr) return nullptr;
  return result_exact(list_item(lists, piece_id), &PyList_Type, "list");
}

// Reads the field directly: pieces is filled in even while the orientations are pending.
PyObject* piece_set_get_piece(PyObject* self, int32_t piece_id) {
  return result_class(list_item(as_piece_set(self)->pieces, piece_id), &PieceType);
}

PyObject* piece_set_get_piece_id(PyObject* self, PyObject* name) {
  PyObject* id_map = as_piece_set(self)->piece_id_map;
  if (id_map == Py_None) {
    raise_not_subscriptable();
    return nullptr;
  }
  // Hold the map: comparing keys may run Python code that replaces the field.
  Ref hold = borrow(id_map);
  // The result is borrowed, and null stands both for a missing name and for a failed hash or
  // comparison. The error indicator separates them; a plain miss becomes KeyError.
  PyObject* id = PyDict_GetItemWithError(id_map, name);
  if (id == nullptr) {
    if (PyErr_Occurred()) return nullptr;
    raise_key_error(name);
    return nullptr;
  }
  return result_int(Py_NewRef(id));
}

bool attach_piece_set_methods() { return attach_methods(&PieceSetType, piece_set_methods); }

}  // namespace cx
