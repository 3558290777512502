// Legality: the placement helpers, valid_move, the valid-action mask and the
// move-availability search, as the engine describes them on whatever objects
// the game's fields hold.
#include "board/board.h"
#include "game/access.h"
#include "game/fast.h"
#include "game/game.h"
#include "game/move_types.h"
#include "binding/numpy.h"
#include "kernel/cells.h"
#include "pieces/piece_types.h"
#include "pieces/standard_set.h"

namespace cx {

namespace {

// The move's orientation, checked to be a PieceOrientation.
Ref move_orientation(GameObject* g, MoveObject* m) {
  Ref orientations = piece_set_orientations(g->piece_set, m->piece_id);
  if (!orientations) return {};
  Ref o = get_item(orientations.get(), m->orientation_id);
  if (!o || !require_instance(o.get(), &PieceOrientationType)) return {};
  return o;
}

// Python list indexing into a list of `size` items: the position, or -1
// with IndexError set.
int64_t list_position(int64_t index, size_t size) {
  int64_t i = index < 0 ? index + int64_t(size) : index;
  if (i >= 0 && i < int64_t(size)) return i;
  PyErr_SetString(PyExc_IndexError, "list index out of range");
  return -1;
}

// The orientation's squares (or corners) moved by the move's position.
bool placed_cells(GameObject* g, MoveObject* m, bool corners, Cells* out) {
  const std::vector<kernel::PieceShapes>* pending =
      Py_IS_TYPE(g->piece_set, &PieceSetType) ? pending_shapes(g->piece_set) : nullptr;
  if (pending != nullptr) {
    // The records are not built yet: read the values they will hold.
    int64_t p = list_position(m->piece_id, pending->size());
    if (p < 0) return false;
    int64_t k = list_position(m->orientation_id, (*pending)[p].size());
    if (k < 0) return false;
    const kernel::OrientationShape& shape = (*pending)[p][k];
    out->clear();
    for (kernel::Cell c : corners ? shape.corners : shape.squares)
      out->emplace_back(int64_t(c.x) + m->x, int64_t(c.y) + m->y);
    return true;
  }
  Ref o = move_orientation(g, m);
  if (!o) return false;
  PieceOrientationObject* po = as_orientation(o.get());
  Ref list = borrow(corners ? po->corners : po->squares);
  if (list.get() == Py_None) {
    raise_none_not_iterable();
    return false;
  }
  out->clear();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref item = borrow(PyList_GET_ITEM(list.get(), i));
    int32_t dx, dy;
    if (!unpack_pair(item.get(), &dx, &dy)) return false;
    out->emplace_back(int64_t(dx) + m->x, int64_t(dy) + m->y);
  }
  return true;
}

// players[player] as a PlayerState (borrowed from `hold`).
PlayerStateObject* player_at(GameObject* g, int32_t player, Ref* hold) {
  if (!reject_negative_player(player)) return nullptr;
  *hold = subscript(g->players, player);
  if (!*hold || !require_instance(hold->get(), &PlayerStateType)) return nullptr;
  return as_player(hold->get());
}

// Own-edge rule: a square next to one of the player's own cells.
int touches_own_edge(BoardAccess& board, const Cells& squares, int64_t value) {
  for (auto [x, y] : squares) {
    for (kernel::Step d : kernel::kEdgeSteps) {
      int in = board.in_bounds(x + d.dx, y + d.dy);
      if (in < 0) return -1;
      if (!in) continue;
      int eq = board.cell_equals(x + d.dx, y + d.dy, value);
      if (eq != 0) return eq;
    }
  }
  return 0;
}

// Diagonal contact: an on-board corner that is one of the player's squares.
int touches_corner(BoardAccess& board, const Cells& corners, PyObject* player_squares) {
  for (auto [x, y] : corners) {
    int in = board.in_bounds(x, y);
    if (in < 0) return -1;
    if (!in) continue;
    Ref cell = steal(make_pair(x, y));
    if (!cell) return -1;
    if (player_squares == Py_None) {
      raise_none_not_iterable();
      return -1;
    }
    int hit = PySet_Contains(player_squares, cell.get());
    if (hit != 0) return hit;
  }
  return 0;
}

int all_in_bounds(BoardAccess& board, const Cells& squares) {
  for (auto [x, y] : squares) {
    int in = board.in_bounds(x, y);
    if (in <= 0) return in;
  }
  return 1;
}

// Bounds, then overlap: 1 when every square is on the board and free.
int on_board_and_free(BoardAccess& board, const Cells& squares) {
  int in = all_in_bounds(board, squares);
  if (in <= 0) return in;
  Ref square_list;
  if (!board.native()) {
    square_list = cells_to_list(squares);
    if (!square_list) return -1;
  }
  int overlap = board.has_overlap(squares, square_list.get());
  return overlap < 0 ? -1 : !overlap;
}

// Opening rule: with the corner rule on, a player who has not started must
// play at the starting corner (when every player has one). 1 when it holds.
int opening_position_holds(GameObject* g, int32_t p, PlayerStateObject* player, MoveObject* move) {
  if (!g->corner_rule || player->has_started) return 1;
  Ref players = borrow(g->players);
  Ref starts = borrow(g->starting_corners);
  Py_ssize_t np = PyObject_Length(players.get());
  if (np < 0) return -1;
  Py_ssize_t nc = PyObject_Length(starts.get());
  if (nc < 0) return -1;
  if (np > nc) return 1;
  Ref start = get_item(starts.get(), p);
  if (!start) return -1;
  Ref position = steal(make_pair(move->x, move->y));
  if (!position) return -1;
  int differs = PyObject_RichCompareBool(position.get(), start.get(), Py_NE);
  return differs < 0 ? -1 : !differs;
}

// The list of piece ids of the player's available pieces, in set order.
bool available_piece_ids(GameObject* g, PlayerStateObject* player, std::vector<Candidate>* ids) {
  Ref available = borrow(player->available_pieces);
  if (available.get() == Py_None) {
    raise_none_not_iterable();
    return false;
  }
  Ref piece_set = borrow(g->piece_set);
  Ref it = steal(PyObject_GetIter(available.get()));
  if (!it) return false;
  while (Ref name = steal(PyIter_Next(it.get()))) {
    Ref id = piece_set_piece_id(piece_set.get(), name.get());
    if (!id) return false;
    ids->push_back(Candidate{std::move(name), std::move(id)});
  }
  return !PyErr_Occurred();
}

// Calls fn(action_id, move) for every action of the listed pieces; fn returns
// 1 to go on, 0 to stop, -1 on error. Returns 0 when stopped early.
template <class Fn>
int for_each_candidate(PyObject* self, const std::vector<Candidate>& piece_ids, Fn fn) {
  for (const Candidate& c : piece_ids) {
    int32_t pid;
    if (!to_int32(c.id.get(), &pid)) return -1;
    Ref by_piece = steal(game_actions_by_piece(self));
    Ref entry = by_piece ? subscript(by_piece.get(), pid) : Ref();
    if (!entry) return -1;
    Ref it = steal(PyObject_GetIter(entry.get()));
    if (!it) return -1;
    while (Ref a_obj = steal(PyIter_Next(it.get()))) {
      int32_t a;
      if (!to_int32(a_obj.get(), &a)) return -1;
      Ref moves = steal(game_action_moves(self));
      Ref move = moves ? subscript(moves.get(), a) : Ref();
      if (!move || !require_instance(move.get(), &MoveType)) return -1;
      int r = fn(a, move.get());
      if (r <= 0) return r;
    }
    if (PyErr_Occurred()) return -1;
  }
  return 1;
}

int valid_move_rules(PyObject* self, int32_t p, PyObject* move_obj) {
  GameObject* g = as_game(self);
  Ref hold_player;
  PlayerStateObject* player = player_at(g, p, &hold_player);
  if (player == nullptr) return -1;
  MoveObject* move = as_move(move_obj);
  Ref piece = piece_set_piece(g->piece_set, move->piece_id);
  if (!piece || !require_instance(piece.get(), &PieceType)) return -1;
  Cells squares, corners;
  if (!placed_cells(g, move, false, &squares) || !placed_cells(g, move, true, &corners)) return -1;

  Ref available = borrow(player->available_pieces);
  if (available.get() == Py_None) {
    raise_none_not_iterable();
    return -1;
  }
  // Held: the set's comparisons may run Python code that renames the piece.
  Ref name = borrow(as_piece(piece.get())->name);
  int has = PySet_Contains(available.get(), name.get());
  if (has <= 0) return has;

  BoardAccess board(g->board);
  int free = on_board_and_free(board, squares);
  if (free <= 0) return free;

  int opening = opening_position_holds(g, p, player, move);
  if (opening <= 0) return opening;
  int64_t value = int64_t(p) + 1;
  int edge = touches_own_edge(board, squares, value);
  if (edge != 0) return edge < 0 ? -1 : 0;
  if (!player->has_started) return 1;
  Ref own = steal(board.get_player_occupied(value));
  if (!own) return -1;
  return touches_corner(board, corners, own.get());
}

// The mask's rule order for a started player with corners: the diagonal
// contact first, since it needs only the corner cells and the square set;
// then valid_move's own steps for the squares.
int diagonal_first_rules(PyObject* self, int32_t p, MoveObject* move, BoardAccess& board, PyObject* own) {
  GameObject* g = as_game(self);
  Cells corners;
  if (!placed_cells(g, move, true, &corners)) return -1;
  int contact = touches_corner(board, corners, own);
  if (contact <= 0) return contact;
  Cells squares;
  if (!placed_cells(g, move, false, &squares)) return -1;
  int free = on_board_and_free(board, squares);
  if (free <= 0) return free;
  int edge = touches_own_edge(board, squares, int64_t(p) + 1);
  if (edge != 0) return edge < 0 ? -1 : 0;
  return 1;
}

PyObject* new_mask(PyObject* self) {
  Py_ssize_t n = game_num_actions(self);
  if (n < 0) return nullptr;
  Ref np = steal(module_global("np"));
  if (!np) return nullptr;
  Ref zeros = steal(PyObject_GetAttr(np.get(), names().zeros));
  if (zeros && np.get() == module_state.numpy && zeros.get() == module_state.numpy_zeros) {
    // The very function the module would call: the same array, made natively.
    npy_intp dims[1] = {n};
    return PyArray_ZEROS(1, dims, NPY_BOOL, 0);
  }
  Ref length = zeros ? steal(PyLong_FromSsize_t(n)) : Ref();
  if (!length) return nullptr;
  PyObject* args[] = {length.get(), reinterpret_cast<PyObject*>(&PyBool_Type)};
  Ref kwnames = steal(PyTuple_Pack(1, names().dtype));
  if (!kwnames) return nullptr;
  Ref mask = steal(PyObject_Vectorcall(zeros.get(), args, 1, kwnames.get()));
  if (!mask) return nullptr;
  if (!require_instance(mask.get(), &PyArray_Type)) return nullptr;
  return mask.release();
}

bool set_true(PyObject* mask, int32_t a) {
  Ref index = py_int(a);
  return index && PyObject_SetItem(mask, index.get(), Py_True) == 0;
}

// Whether a player's mask takes the diagonal-first order: started, with a
// non-empty corner set; everyone else gets valid_move's verdicts.
int orders_diagonal_first(PlayerStateObject* player) {
  if (!player->has_started || player->corners == Py_None) return 0;
  Py_ssize_t n = PySet_GET_SIZE(player->corners);
  return n > 0;
}

// Python-visible methods -------------------------------------------------------

PyObject* m_valid_move(PyObject* self, PyObject* const* argv) {
  int32_t p;
  if (!to_int32(argv[0], &p)) return nullptr;
  if (!check_arg_class(argv[1], &MoveType, "move", false)) return nullptr;
  return valid_move_impl(self, p, argv[1]);
}

PyObject* m_get_valid_actions(PyObject* self, PyObject* const* argv) {
  int32_t p;
  if (!to_int32(argv[0], &p)) return nullptr;
  return get_valid_actions_impl(self, p);
}

PyObject* m_has_valid_moves(PyObject* self, PyObject* const* argv) {
  int32_t p;
  if (!to_int32(argv[0], &p)) return nullptr;
  return has_valid_moves_impl(self, p);
}

const Method rules_methods[] = {
    {"valid_move", m_valid_move, {"player_idx", "move"}, "Check if a move is valid for the given player."},
    {"get_valid_actions", m_get_valid_actions, {"player_idx"},
     "Get a boolean mask of valid actions for the given player."},
    {"has_valid_moves", m_has_valid_moves, {"player_idx"}, "Check if a player has any valid moves."},
};

// What a lookup of `name` in the type's classes finds (borrowed), without
// running Python code; nullptr when no class defines it.
PyObject* class_attribute(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    Ref dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
    if (!dict) continue;
    PyObject* found = PyDict_GetItemWithError(dict.get(), name);
    if (found != nullptr || PyErr_Occurred()) {
      PyErr_Clear();
      return found;
    }
  }
  return nullptr;
}

// The override of `name` on a game subclass instance, or nullptr (with no
// error) when the engine's own method applies.
Ref find_override(PyObject* self, PyObject* name, PyObject* builtin) {
  if (keeps_engine_method(self, name, builtin)) return {};
  Ref method = steal(PyObject_GetAttr(self, name));
  if (!method) return {};
  if (is_builtin_method(method.get(), builtin)) return {};
  return method;
}

}  // namespace

PyObject* valid_move_impl(PyObject* self, int32_t player, PyObject* move) {
  int r = valid_move_rules(self, player, move);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject* get_valid_actions_impl(PyObject* self, int32_t p) {
  GameObject* g = as_game(self);
  Ref hold_player;
  PlayerStateObject* player = player_at(g, p, &hold_player);
  if (player == nullptr) return nullptr;
  Ref mask = steal(new_mask(self));
  if (!mask) return nullptr;
  std::vector<Candidate> piece_ids;
  piece_ids.reserve(32);
  if (!available_piece_ids(g, player, &piece_ids)) return nullptr;
  if (!player->can_move) return mask.release();
  int r;
  if (orders_diagonal_first(player)) {
    // The square set is fetched first, from the board every candidate is then judged on.
    BoardAccess board(g->board);
    Ref own = steal(board.get_player_occupied(int64_t(p) + 1));
    if (!own) return nullptr;
    int done = fast_fill_mask(self, p, player, piece_ids, board.object(), own.get(), mask.get());
    if (done == kFastError) return nullptr;
    if (done != kFastUnavailable) return mask.release();
    r = for_each_candidate(self, piece_ids, [&](int32_t a, PyObject* move) {
      int legal = diagonal_first_rules(self, p, as_move(move), board, own.get());
      if (legal < 0) return -1;
      return legal && !set_true(mask.get(), a) ? -1 : 1;
    });
  } else {
    int done = fast_fill_mask(self, p, player, piece_ids, nullptr, nullptr, mask.get());
    if (done == kFastError) return nullptr;
    if (done != kFastUnavailable) return mask.release();
    r = for_each_candidate(self, piece_ids, [&](int32_t a, PyObject* move) {
      int legal = dispatch_valid_move(self, p, move);
      if (legal < 0) return -1;
      return legal && !set_true(mask.get(), a) ? -1 : 1;
    });
  }
  if (r < 0) return nullptr;
  return mask.release();
}

PyObject* has_valid_moves_impl(PyObject* self, int32_t p) {
  count_move_search_call();
  GameObject* g = as_game(self);
  Ref hold_player;
  PlayerStateObject* player = player_at(g, p, &hold_player);
  if (player == nullptr) return nullptr;
  std::vector<Candidate> piece_ids;
  piece_ids.reserve(32);
  if (!available_piece_ids(g, player, &piece_ids)) return nullptr;
  if (!player->can_move) Py_RETURN_FALSE;
  int fast = fast_has_valid_moves(self, p, player, piece_ids);
  if (fast == kFastError) return nullptr;
  if (fast != kFastUnavailable) return PyBool_FromLong(fast);
  count_object_path_search();
  int r = for_each_candidate(self, piece_ids, [&](int32_t, PyObject* move) {
    int legal = dispatch_valid_move(self, p, move);
    return legal < 0 ? -1 : (legal ? 0 : 1);
  });
  if (r < 0) return nullptr;
  return PyBool_FromLong(r == 0);
}

bool keeps_engine_method(PyObject* self, PyObject* name, PyObject* builtin) {
  PyTypeObject* type = Py_TYPE(self);
  if (type == &CornexGameType) return true;
  // A lookup on the instance runs no Python code and finds the engine's own
  // method: generic attribute access, no instance dictionary to shadow it,
  // and the classes' first definition is the engine's.
  if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0 ||
      PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
    return false;
  return builtin != nullptr && class_attribute(type, name) == builtin;
}

bool game_overrides_valid_move(PyObject* self) {
  return bool(find_override(self, names().valid_move, module_state.valid_move)) || PyErr_Occurred();
}

int dispatch_valid_move(PyObject* self, int32_t player, PyObject* move) {
  Ref override = find_override(self, names().valid_move, module_state.valid_move);
  if (PyErr_Occurred()) return -1;
  if (!override) {
    Ref r = steal(valid_move_impl(self, player, move));
    return r ? r.get() == Py_True : -1;
  }
  Ref arg = py_int(player);
  if (!arg) return -1;
  PyObject* args[] = {arg.get(), move};
  Ref r = steal(PyObject_Vectorcall(override.get(), args, 2, nullptr));
  return r ? to_truth(r.get()) : -1;
}

int dispatch_has_valid_moves(PyObject* self, int32_t player) {
  Ref override = find_override(self, names().has_valid_moves, module_state.has_valid_moves);
  if (PyErr_Occurred()) return -1;
  if (!override) {
    Ref r = steal(has_valid_moves_impl(self, player));
    return r ? r.get() == Py_True : -1;
  }
  Ref arg = py_int(player);
  if (!arg) return -1;
  Ref r = steal(PyObject_CallOneArg(override.get(), arg.get()));
  return r ? to_truth(r.get()) : -1;
}

bool placed_squares_list(PyObject* self, PyObject* move, Ref* out) {
  Cells cells;
  if (!placed_cells(as_game(self), as_move(move), false, &cells)) return false;
  *out = cells_to_list(cells);
  return bool(*out);
}

bool placed_corner_cells(PyObject* self, PyObject* move, Cells* out) {
  return placed_cells(as_game(self), as_move(move), true, out);
}

bool engine_method(PyTypeObject* type, const char* name, PyObject** slot) {
  PyObject* method = PyDict_GetItemString(type->tp_dict, name);
  if (method == nullptr) return false;
  Py_XSETREF(*slot, Py_NewRef(method));
  return true;
}

bool attach_rules_methods(PyTypeObject* type) {
  if (!attach_methods(type, rules_methods)) return false;
  return engine_method(type, "valid_move", &module_state.valid_move) &&
         engine_method(type, "has_valid_moves", &module_state.has_valid_moves);
}

}  // namespace cx
