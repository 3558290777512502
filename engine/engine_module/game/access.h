// The game's view of its board and piece set. Calls go to the objects'
// Python-visible methods; when an object is exactly our class no override
// can exist, so the same answer is computed natively.
#pragma once
#include <utility>
#include <vector>

#include "board/board.h"
#include "game/calls.h"
#include "binding/registry.h"

namespace cx {

using Cells = std::vector<std::pair<int64_t, int64_t>>;

class BoardAccess {
 public:
  explicit BoardAccess(PyObject* board)
      : board_(borrow(board)), native_(Py_IS_TYPE(board, &BoardType) ? as_board(board) : nullptr) {}

  PyObject* object() const { return board_.get(); }
  BoardObject* native() const { return native_; }

  int in_bounds(int64_t x, int64_t y);
  // board.get_cell(x, y) == value, compared as Python integers.
  int cell_equals(int64_t x, int64_t y, int64_t value);
  int is_empty(int64_t x, int64_t y);
  // `list` is the Python form of `cells`.
  int has_overlap(const Cells& cells, PyObject* list);
  bool place(int64_t value, PyObject* list);
  PyObject* get_player_occupied(int64_t value);

 private:
  Ref board_;
  BoardObject* native_;
};

// A new list of (x, y) tuples.
Ref cells_to_list(const Cells& cells);

// piece_set.get_orientations / get_piece / get_piece_id as the engine calls them.
Ref piece_set_orientations(PyObject* piece_set, int32_t piece);
Ref piece_set_piece(PyObject* piece_set, int32_t piece);
Ref piece_set_piece_id(PyObject* piece_set, PyObject* name);

}  // namespace cx
