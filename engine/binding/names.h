// Interned attribute and method names, created at import into the module's
// state (engine_module/module_state.h).
#pragma once
#include "binding/ref.h"

// Keeps one list of names that is expanded with a different macro for the struct's fields, for the
// interning and for the walk over the slots, so a name added here reaches all three.
#define CX_NAMES(X)                                                                                 \
  X(in_bounds) X(has_overlap) X(get_cell) X(is_empty) X(place) X(copy) X(get_player_occupied)      \
  X(get_player_squares) X(get_piece) X(get_orientations) X(get_piece_id) X(num_pieces)             \
  X(piece_names) X(name) X(size) X(squares) X(corners) X(update) X(valid_move)                     \
  X(get_valid_actions) X(has_valid_moves) X(apply_move) X(_check_game_over) X(zeros) X(int8)       \
  X(dtype) X(bool_) X(idx) X(available_pieces) X(score) X(has_started) X(can_move) X(board_size)   \
  X(pieces) X(num_players) X(__dict__) X(piece_id) X(orientation_id) X(x) X(y) X(np)               \
  X(orientations)

namespace cx {

struct Names {
// The name serves as C++ identifier and, through #n in intern_names, as the Python text.
#define CX_DECLARE_NAME(n) PyObject* n;
  CX_NAMES(CX_DECLARE_NAME)
#undef CX_DECLARE_NAME
};

bool intern_names(Names* names);

// f(slot) for each name's slot.
template <class F>
void for_each_name(Names& names, F f) {
// The slot is passed as an lvalue, so an f that takes a reference can clear it.
#define CX_NAME_SLOT(n) f(names.n);
  CX_NAMES(CX_NAME_SLOT)
#undef CX_NAME_SLOT
}

}  // namespace cx
