// Native entry points of PieceSet for the game, used when the piece set is
// exactly ours (a subclass is reached through its Python-visible methods).
#pragma once
#include "pieces/piece_types.h"

namespace cx {

// orientations[piece_id] with Python list indexing; the result must be a list or None.
PyObject* piece_set_get_orientations(PyObject* self, int32_t piece_id);
// pieces[piece_id]; the result must be a Piece (or subclass) or None.
PyObject* piece_set_get_piece(PyObject* self, int32_t piece_id);
// piece_id_map[name]; an int is returned unchanged, other numbers converted.
PyObject* piece_set_get_piece_id(PyObject* self, PyObject* name);

// Python list indexing of `list` (a list or None): negative ids count from the
// end; IndexError "list index out of range"; None is not subscriptable.
PyObject* list_item(PyObject* list, Py_ssize_t index);

}  // namespace cx
