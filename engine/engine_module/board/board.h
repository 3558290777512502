// The square playing surface: a size x size grid of signed 8-bit cell values
// (0 = empty), viewed through any writable 2-D int8 buffer, and a per-owner
// cache of occupied squares.
#pragma once
#include <cstdint>

#include "binding/fields.h"

namespace cx {

enum class GridState : uint8_t { Unset, None, Buffer };

struct BoardObject {
  EngineObject head;
  int32_t size;
  PyObject* occupied_cache;  // dict or None
  GridState grid_state;
  Py_buffer view;         // valid when grid_state == Buffer
  PyObject* grid_owner;   // the object assigned to `grid` (strong), when grid_state == Buffer
};

inline BoardObject* as_board(PyObject* o) { return reinterpret_cast<BoardObject*>(o); }

inline bool on_board(const BoardObject* b, int64_t x, int64_t y) {
  return x >= 0 && y >= 0 && x < b->size && y < b->size;
}

// Raises AttributeError "Memoryview is not initialized" for a grid never set.
bool require_grid(const BoardObject* b);

// Address of the cell (x, y) of an on-board square, checked against the
// grid's own shape (IndexError naming the failing axis).
int8_t* cell_ptr(BoardObject* b, int64_t x, int64_t y);

// Native cell test: False off the board, else cell == 0 (-1 on error).
int is_cell_empty(BoardObject* b, int32_t x, int32_t y);

// Grid rows and columns (0 x 0 for a None grid).
inline Py_ssize_t grid_rows(const BoardObject* b) { return b->grid_state == GridState::Buffer ? b->view.shape[0] : 0; }
inline Py_ssize_t grid_cols(const BoardObject* b) { return b->grid_state == GridState::Buffer ? b->view.shape[1] : 0; }

// Board methods callable natively by the game when the board is exactly ours.
PyObject* board_get_player_occupied(BoardObject* b, int32_t player_idx);
PyObject* board_copy(BoardObject* b);

}  // namespace cx
