// Piece sets over the standard catalogue whose orientation records are built
// on first read. PieceSet(STANDARD_PIECES) generates the same 81 records at
// construction; a default game never shows most of them, so it defers that
// work while the catalogue provably still gives the same records.
#pragma once
#include <vector>

#include "kernel/geometry.h"
#include "binding/ref.h"

namespace cx {

// A new PieceSet(STANDARD_PIECES): pending when the catalogue is unchanged,
// otherwise built by the constructor as usual.
PyObject* new_standard_piece_set();

// The shapes a pending piece set's records will hold (piece by piece, in
// order), or nullptr when its `orientations` field holds its own value.
const std::vector<kernel::PieceShapes>* pending_shapes(PyObject* piece_set);

// The `orientations` field (borrowed), with the records built first when the
// set is pending; nullptr with an error set when building fails.
PyObject* piece_set_orientation_lists(PyObject* piece_set);

}  // namespace cx
