// Move and PlayerState: the records of one placement and of one player.
#pragma once
#include "binding/fields.h"

namespace cx {

struct MoveObject {
  EngineObject head;
  int32_t piece_id;
  int32_t orientation_id;
  int32_t x;
  int32_t y;
};

struct PlayerStateObject {
  EngineObject head;
  int32_t idx;
  PyObject* available_pieces;  // set or None
  PyObject* corners;           // set or None
  int32_t score;
  bool has_started;
  bool can_move;
};

inline MoveObject* as_move(PyObject* o) { return reinterpret_cast<MoveObject*>(o); }
inline PlayerStateObject* as_player(PyObject* o) { return reinterpret_cast<PlayerStateObject*>(o); }

// A new Move without going through the type's call (the engine's own moves).
PyObject* new_move(int32_t piece_id, int32_t orientation_id, int32_t x, int32_t y);

}  // namespace cx
