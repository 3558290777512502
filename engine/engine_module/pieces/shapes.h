// Orientation generation: the rotations of a shape, shifted to a common
// origin, with their corner cells. Internal to the module; each function
// returns a new reference, or nullptr with a Python error set.
//
// Coordinates are read as signed 32-bit integers; arithmetic on them is done
// in 64 bits and its results are Python ints, so a value that no longer fits
// raises OverflowError when the next step reads it.
#pragma once
#include "binding/ref.h"

namespace cx {

// The image of every square of `squares` (a list) under `rotation` quarter
// turns (0..3, +x carried onto +y), as a new list of (x, y) tuples in input order.
PyObject* rotate_squares(PyObject* squares, int rotation);

// `squares` (a list) shifted so that its smallest x and smallest y are 0, in
// input order. ValueError for an empty list.
PyObject* normalize_squares(PyObject* squares);

// Every cell diagonally adjacent to a square of `squares` (a list), without
// repeats and unfiltered, as a list in the order of the set that collects them.
PyObject* compute_corners(PyObject* squares);

// The list of PieceOrientation records of `piece` (a Piece): one per rotation
// whose square sequence differs from the earlier ones, piece_id 0,
// orientation_id the rotation number.
PyObject* generate_orientations(PyObject* piece);

}  // namespace cx
