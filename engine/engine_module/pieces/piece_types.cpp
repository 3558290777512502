/*
 * Defines the Python types for a named shape and for one rotation of it. For each, a field table
 * maps attribute names to struct slots, an initialiser binds and checks the Python arguments, and
 * a spec ties these together with the type object. Native code makes rotation records through
 * new_orientation instead, which fills the same slots without argument binding or checks. The
 * contents of the square and corner lists are not examined here; code that reads them later has to
 * do that.
 */
#include "pieces/piece_types.h"

#include "binding/args.h"
#include "binding/classdef.h"
#include "binding/convert.h"
#include "binding/registry.h"

namespace cx {

PyTypeObject PieceType = static_type();
PyTypeObject PieceOrientationType = static_type();

namespace {

// Asks the stored object for its Python length, so the answer depends on the container: a list
// holding (0, 0) twice gives 2, a frozenset of the same squares gives 1. An object without a
// length raises TypeError.
PyObject* piece_size(PyObject* self, void*) {
  // Held: a __len__ of the stored object may replace the field.
  Ref squares = borrow(as_piece(self)->squares);
  Py_ssize_t n = PyObject_Length(squares.get());
  if (n < 0) return nullptr;
  return PyLong_FromSsize_t(n);
}

constexpr Field piece_fields[] = {
    // Only the squares are reported to the collector: a name is a str.
    {.name = "name", .kind = Kind::Str, .offset = offsetof(PieceObject, name), .decides_form = true,
     .reported_to_gc = false},
    {.name = "squares", .kind = Kind::Untyped, .offset = offsetof(PieceObject, squares), .decides_form = true},
    {.name = "size", .kind = Kind::Computed, .reported_to_gc = false, .get = piece_size},
};

const char* const piece_names[] = {"name", "squares"};
const Params piece_params{"__init__", piece_names, 2, 2};

// The name is checked before either slot is written, so a rejected call changes nothing. squares
// is stored unchecked; an unsuitable value shows up when size or generate_orientations reads it.
int piece_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* argv[2];
  if (!bind_tuple(piece_params, args, kwds, argv)) return -1;
  if (!check_arg_exact(argv[0], &PyUnicode_Type, "name")) return -1;
  PieceObject* p = as_piece(self);
  assign_slot(&p->name, argv[0]);
  assign_slot(&p->squares, argv[1]);
  return 0;
}

constexpr Field orientation_fields[] = {
    {.name = "piece_id", .kind = Kind::Int, .offset = offsetof(PieceOrientationObject, piece_id)},
    {.name = "orientation_id", .kind = Kind::Int, .offset = offsetof(PieceOrientationObject, orientation_id)},
    {.name = "squares", .kind = Kind::List, .offset = offsetof(PieceOrientationObject, squares), .decides_form = true},
    {.name = "corners", .kind = Kind::List, .offset = offsetof(PieceOrientationObject, corners), .decides_form = true},
};

const char* const orientation_names[] = {"piece_id", "orientation_id", "squares", "corners"};
const Params orientation_params{"__init__", orientation_names, 4, 4};

// Both ids must fit in 32 bits, and all four arguments are converted or checked before the first
// store, so a failure leaves the record as it was.
int orientation_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* argv[4];
  if (!bind_tuple(orientation_params, args, kwds, argv)) return -1;
  int32_t piece_id, orientation_id;
  if (!to_int32(argv[0], &piece_id) || !to_int32(argv[1], &orientation_id)) return -1;
  if (!check_arg_exact(argv[2], &PyList_Type, "squares") || !check_arg_exact(argv[3], &PyList_Type, "corners"))
    return -1;
  PieceOrientationObject* o = as_orientation(self);
  o->piece_id = piece_id;
  o->orientation_id = orientation_id;
  assign_slot(&o->squares, argv[2]);
  assign_slot(&o->corners, argv[3]);
  return 0;
}

}  // namespace

ClassSpec piece_spec{
    &PieceType,
    "Piece",
    "Piece(name, squares)\n--\n\nA polyomino piece defined by a set of (x, y) coordinates.",
    sizeof(PieceObject),
    piece_fields,
    field_count(piece_fields),
    piece_init,
    nullptr,
    true,
    nullptr,
};

ClassSpec piece_orientation_spec{
    &PieceOrientationType,
    "PieceOrientation",
    "PieceOrientation(piece_id, orientation_id, squares, corners)\n--\n\n"
    "A piece in a specific orientation (before placement on board).",
    sizeof(PieceOrientationObject),
    orientation_fields,
    field_count(orientation_fields),
    orientation_init,
    nullptr,
    true,
    nullptr,
};

// Calls tp_new directly, so orientation_init does not run and the caller must pass real lists.
// Returns a new reference, or null if allocation fails.
PyObject* new_orientation(int32_t piece_id, int32_t orientation_id, PyObject* squares, PyObject* corners) {
  PyObject* self = PieceOrientationType.tp_new(&PieceOrientationType, nullptr, nullptr);
  if (self == nullptr) return nullptr;
  PieceOrientationObject* o = as_orientation(self);
  o->piece_id = piece_id;
  o->orientation_id = orientation_id;
  assign_slot(&o->squares, squares);
  assign_slot(&o->corners, corners);
  return self;
}

}  // namespace cx
