// Piece (a named polyomino as defined) and PieceOrientation (one rotation,
// shifted to the origin, with its corner cells).
#pragma once
#include "binding/fields.h"

namespace cx {

struct PieceObject {
  EngineObject head;
  PyObject* name;     // str or None
  PyObject* squares;  // any object
};

struct PieceOrientationObject {
  EngineObject head;
  int32_t piece_id;
  int32_t orientation_id;
  PyObject* squares;  // list or None
  PyObject* corners;  // list or None
};

struct PieceSetObject {
  EngineObject head;
  PyObject* pieces;        // list or None
  PyObject* piece_names;   // list or None
  PyObject* piece_id_map;  // dict or None
  PyObject* orientations;  // list or None
  int32_t num_orientations;
};

inline PieceObject* as_piece(PyObject* o) { return reinterpret_cast<PieceObject*>(o); }
inline PieceOrientationObject* as_orientation(PyObject* o) { return reinterpret_cast<PieceOrientationObject*>(o); }
inline PieceSetObject* as_piece_set(PyObject* o) { return reinterpret_cast<PieceSetObject*>(o); }

// A new PieceOrientation holding the given lists (not copied).
PyObject* new_orientation(int32_t piece_id, int32_t orientation_id, PyObject* squares, PyObject* corners);

}  // namespace cx
