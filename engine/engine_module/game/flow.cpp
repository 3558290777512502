// Move application and turn flow, state export and copying.
#include <iterator>

#include "game/access.h"
#include "game/game.h"
#include "game/move_types.h"
#include "pieces/piece_types.h"

namespace cx {

bool placed_squares_list(PyObject* self, PyObject* move, Ref* out);
bool placed_corner_cells(PyObject* self, PyObject* move, Cells* out);

namespace {

// The returned pointer carries no reference of its own, so callers wrap it in a Ref before running
// anything that might replace the field. Each caller passes the wording Python itself would use
// for None in that place: "not subscriptable" where one entry is indexed, "not iterable" where the
// whole list is walked.
PyObject* players_or_raise(GameObject* g, const char* message) {
  if (g->players == Py_None) {
    PyErr_SetString(PyExc_TypeError, message);
    return nullptr;
  }
  return g->players;
}

// The result is a bare view of the object in *hold and is valid only while the caller keeps that
// Ref. The type is checked before the cast, because the list may contain something other than a
// player state.
PlayerStateObject* player_entry(PyObject* players, Py_ssize_t i, Ref* hold) {
  *hold = get_item(players, i);
  if (!*hold || !require_instance(hold->get(), &PlayerStateType)) return nullptr;
  return as_player(hold->get());
}

PyObject* m_check_game_over(PyObject* self, PyObject* const*);

// The game-over check by ordinary method lookup: natively when no override
// can be found.
PyObject* check_game_over(PyObject* self) {
  if (keeps_engine_method(self, names()._check_game_over, module_state.check_game_over))
    return m_check_game_over(self, nullptr);
  return call_method(self, names()._check_game_over);
}

// Changes the game in a fixed order: board, piece set, score, corners, then the game-over check,
// which has to see all the rest. Legality is not tested here; play_move asks first, while
// apply_move relies on its caller. An error return does not roll back the steps already done, so
// whatever can be checked beforehand belongs above the board's place call.
PyObject* apply_move_impl(PyObject* self, int32_t p, PyObject* move_obj) {
  GameObject* g = as_game(self);
  if (!reject_negative_player(p)) return nullptr;
  Ref players = borrow(players_or_raise(g, "'NoneType' object is not subscriptable"));
  if (!players) return nullptr;
  Ref hold;
  PlayerStateObject* player = player_entry(players.get(), p, &hold);
  if (player == nullptr) return nullptr;
  MoveObject* move = as_move(move_obj);
  Ref piece = piece_set_piece(g->piece_set, move->piece_id);
  if (!piece || !require_instance(piece.get(), &PieceType)) return nullptr;
  Ref squares;
  if (!placed_squares_list(self, move_obj, &squares)) return nullptr;
  BoardAccess board(g->board);
  // The board stores the player index plus one, so player 0 places 1 and player 3 places 4. The
  // sum is made in 64 bits so that the largest index cannot overflow.
  if (!board.place(int64_t(p) + 1, squares.get())) return nullptr;

  Ref available = borrow(player->available_pieces);
  if (available.get() == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'discard'");
    return nullptr;
  }
  // Held: the set's comparisons may run Python code that renames the piece.
  Ref name = borrow(as_piece(piece.get())->name);
  // Discarding a name that is not in the set is no error: the set stays as it is and the move goes
  // on.
  if (PySet_Discard(available.get(), name.get()) < 0) return nullptr;
  // The size is read as a Python attribute and added as a Python int, so the sum itself cannot
  // overflow; the score is written only once the total has been converted to 32 bits. A score of 7
  // and a piece of size 5 give 12.
  Ref size = steal(PyObject_GetAttr(piece.get(), names().size));
  Ref score = size ? py_int(player->score) : Ref();
  Ref total = score ? steal(PyNumber_Add(score.get(), size.get())) : Ref();
  int32_t new_score;
  if (!total || !to_int32(total.get(), &new_score)) return nullptr;
  player->score = new_score;
  // A first move drops the corner set the player began with, so that afterwards it holds only
  // cells gained from moves. The new set is created before has_started changes: if the allocation
  // fails, both fields keep their old values.
  if (!player->has_started) {
    Ref fresh = steal(PySet_New(nullptr));
    if (!fresh) return nullptr;
    player->has_started = true;
    assign_slot(&player->corners, fresh.get());
  }
  Cells corners;
  if (!placed_corner_cells(self, move_obj, &corners)) return nullptr;
  // Runs after the squares are on the board, so a corner cell covered by this very move no longer
  // counts as empty. Cells outside the board are skipped before is_empty is asked about them.
  // Emptiness is tested only now: a cell that is filled later stays in the set.
  for (auto [x, y] : corners) {
    int in = board.in_bounds(x, y);
    if (in < 0) return nullptr;
    if (!in) continue;
    int empty = board.is_empty(x, y);
    if (empty < 0) return nullptr;
    if (!empty) continue;
    // Read from the player again for each cell and held during the add, since the board queries
    // above may run Python code that replaces the set.
    Ref set = borrow(player->corners);
    if (set.get() == Py_None) {
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'add'");
      return nullptr;
    }
    Ref cell = steal(make_pair(x, y));
    if (!cell || PySet_Add(set.get(), cell.get()) < 0) return nullptr;
  }
  Ref r = steal(check_game_over(self));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyObject* m_apply_move(PyObject* self, PyObject* const* argv) {
  int32_t p;
  if (!to_int32(argv[0], &p)) return nullptr;
  if (!check_arg_class(argv[1], &MoveType, "move", false)) return nullptr;
  return apply_move_impl(self, p, argv[1]);
}

// play_move while the action space has no Python form and neither valid_move
// nor apply_move can be overridden: the move is resolved through the compiled
// action space into a Move that nothing else ever sees.
PyObject* play_unlisted_move(PyObject* self, int32_t p, int32_t action) {
  Ref move = steal(game_move_of_action(self, action));
  if (!move) return nullptr;
  Ref legal = steal(valid_move_impl(self, p, move.get()));
  if (!legal) return nullptr;
  // An illegal move is an ordinary False answer with nothing changed; exceptions are left for real
  // failures.
  if (legal.get() != Py_True) Py_RETURN_FALSE;
  Ref r = steal(apply_move_impl(self, p, move.get()));
  if (!r) return nullptr;
  Py_RETURN_TRUE;
}

// Both paths ask for legality first and apply only on a yes, returning True after the move and
// False without touching the game. The short path needs all three conditions: an override of
// valid_move or apply_move must be called with the Move, and a list that already exists must
// supply its own Move object.
PyObject* m_play_move(PyObject* self, PyObject* const* argv) {
  int32_t p, action;
  if (!to_int32(argv[0], &p) || !to_int32(argv[1], &action)) return nullptr;
  if (!reject_negative_player(p)) return nullptr;
  if (!game_action_space_listed(self) && keeps_engine_method(self, names().valid_move, module_state.valid_move) &&
      keeps_engine_method(self, names().apply_move, module_state.apply_move))
    return play_unlisted_move(self, p, action);
  Ref move;
  {
    // The list goes before the legality query: a reference of ours would make the fast
    // path find the listed action space held by more than its games, and check every
    // Move of it again at each query. The Move itself is held.
    Ref moves = steal(game_action_moves(self));
    move = moves ? subscript(moves.get(), action) : Ref();
  }
  // The list is reachable from Python, so its entry may be any object; the type is checked before
  // the native code treats it as a Move.
  if (!move || !require_instance(move.get(), &MoveType)) return nullptr;
  int legal = dispatch_valid_move(self, p, move.get());
  if (legal < 0) return nullptr;
  if (!legal) Py_RETURN_FALSE;
  Ref player = py_int(p);
  if (!player) return nullptr;
  Ref r;
  if (keeps_engine_method(self, names().apply_move, module_state.apply_move))
    r = steal(apply_move_impl(self, p, move.get()));
  else
    r = steal(call_method(self, names().apply_move, player.get(), move.get()));
  if (!r) return nullptr;
  Py_RETURN_TRUE;
}

// Tries the players after the current one in turn and the current one last: with 4 players and
// current player 2, the order is 3, 0, 1, 2. If nobody can move, current_player stays as it was,
// the game is marked over, and later calls return at the first test.
PyObject* m_next_player(PyObject* self, PyObject* const*) {
  GameObject* g = as_game(self);
  if (g->game_over) return PyLong_FromLong(g->current_player);
  int64_t n = g->num_players;
  for (int64_t d = 1; d <= n; ++d) {
    // The second "+ n) % n" brings a negative remainder back into range: with n = 4, current
    // player -3 and d = 1, the remainder -2 becomes 2. With n of zero or less the loop body never
    // runs, so there is no division by zero.
    int64_t next = ((int64_t(g->current_player) + d) % n + n) % n;
    // Fetched anew on each turn, because the move search below may reach an override that replaces
    // the list.
    Ref players = borrow(players_or_raise(g, "'NoneType' object is not subscriptable"));
    if (!players) return nullptr;
    Ref hold;
    PlayerStateObject* p = player_entry(players.get(), next, &hold);
    if (p == nullptr) return nullptr;
    // A player whom _check_game_over has marked as out is passed over without a move search.
    if (!p->can_move) continue;
    int has = dispatch_has_valid_moves(self, int32_t(next));
    if (has < 0) return nullptr;
    if (has) {
      g->current_player = int32_t(next);
      return PyLong_FromLongLong(next);
    }
  }
  g->game_over = true;
  return PyLong_FromLong(g->current_player);
}

// Works in two passes: the first searches for each player and clears can_move where no move is
// left, the second decides from the resulting flags. can_move is only ever cleared here, never set
// again. The game ends when no player can move, or when all have started and used up their pieces;
// an empty player list also ends it.
PyObject* m_check_game_over(PyObject* self, PyObject* const*) {
  GameObject* g = as_game(self);
  Ref players = borrow(players_or_raise(g, "'NoneType' object is not iterable"));
  if (!players) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(players.get()); ++i) {
    Ref hold;
    PlayerStateObject* p = player_entry(players.get(), i, &hold);
    if (p == nullptr) return nullptr;
    int has = dispatch_has_valid_moves(self, int32_t(i));
    if (has < 0) return nullptr;
    if (!has) {
      p->can_move = false;
    }
  }
  bool anyone = false, all_done = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(players.get()); ++i) {
    Ref hold;
    PlayerStateObject* p = player_entry(players.get(), i, &hold);
    if (p == nullptr) return nullptr;
    anyone = anyone || p->can_move;
    // None counts as an empty set. It adds to all_done only together with has_started, so a player
    // who never moved keeps that condition false.
    bool empty = p->available_pieces == Py_None || PySet_GET_SIZE(p->available_pieces) == 0;
    all_done = all_done && p->has_started && empty;
  }
  if (!anyone || all_done) {
    g->game_over = true;
  }
  Py_RETURN_NONE;
}

// A null value means that making it failed with an exception set, so callers can chain calls with
// || and test once. The dict takes its own reference; the one passed in is dropped on return.
bool put(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The state leaves out the board and the players' corners, so a game cannot be rebuilt from it
// alone. Available pieces are listed in the set's iteration order, which is not sorted.
PyObject* m_get_state(PyObject* self, PyObject* const*) {
  GameObject* g = as_game(self);
  Ref state = steal(PyDict_New());
  if (!state || !put(state.get(), "board_size", py_int(g->board_size)) ||
      !put(state.get(), "num_players", py_int(g->num_players)) ||
      !put(state.get(), "current_player", py_int(g->current_player)) ||
      !put(state.get(), "rounds", py_int(g->rounds)) ||
      !put(state.get(), "game_over", borrow(g->game_over ? Py_True : Py_False)))
    return nullptr;
  Ref players = borrow(players_or_raise(g, "'NoneType' object is not iterable"));
  if (!players) return nullptr;
  Ref list = steal(PyList_New(0));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(players.get()); ++i) {
    Ref p = borrow(PyList_GET_ITEM(players.get(), i));
    Ref entry = steal(PyDict_New());
    if (!entry) return nullptr;
    Ref available = steal(PyObject_GetAttr(p.get(), names().available_pieces));
    if (!put(entry.get(), "idx", steal(PyObject_GetAttr(p.get(), names().idx))) || !available ||
        !put(entry.get(), "available_pieces", steal(PySequence_List(available.get()))) ||
        !put(entry.get(), "score", steal(PyObject_GetAttr(p.get(), names().score))) ||
        !put(entry.get(), "has_started", steal(PyObject_GetAttr(p.get(), names().has_started))) ||
        !put(entry.get(), "can_move", steal(PyObject_GetAttr(p.get(), names().can_move))) ||
        PyList_Append(list.get(), entry.get()) < 0)
      return nullptr;
  }
  if (!put(state.get(), "players", list)) return nullptr;
  return state.release();
}

// Builds a new game through the constructor, then overwrites its board, turn fields and player
// data. The result is a CornexGame even when self is a subclass, and it shares the piece set with
// the source instead of copying it.
PyObject* m_copy(PyObject* self, PyObject* const*) {
  GameObject* g = as_game(self);
  Ref size = py_int(g->board_size), players_n = py_int(g->num_players);
  if (!size || !players_n) return nullptr;
  // The constructor's arguments: board size, piece set, players, then every rule flag.
#define CX_FLAG_VALUE(name, value, doc) g->name ? Py_True : Py_False,
// Both macros expand the same flag list, so values and names come out in the same order and a flag
// added to that list is passed on here too.
#define CX_FLAG_NAME(name, value, doc) #name,
  PyObject* args[] = {size.get(), g->piece_set, players_n.get(), CX_RULE_FLAGS(CX_FLAG_VALUE)};
  static const char* const flag_names[] = {CX_RULE_FLAGS(CX_FLAG_NAME)};
#undef CX_FLAG_VALUE
#undef CX_FLAG_NAME
  // All arguments go by keyword (the positional count below is 0), so this tuple must match args
  // in length and order.
  Ref kwnames = steal(PyTuple_New(Py_ssize_t(std::size(args))));
  if (!kwnames) return nullptr;
  PyObject* const fixed[] = {names().board_size, names().pieces, names().num_players};
  // The tuple takes over a reference to each name: the shared names need a new one, while the
  // interned strings below already come with theirs.
  for (size_t i = 0; i < std::size(fixed); ++i) PyTuple_SET_ITEM(kwnames.get(), Py_ssize_t(i), Py_NewRef(fixed[i]));
  for (size_t i = 0; i < std::size(flag_names); ++i) {
    PyObject* name = PyUnicode_InternFromString(flag_names[i]);
    if (name == nullptr) return nullptr;
    PyTuple_SET_ITEM(kwnames.get(), Py_ssize_t(std::size(fixed) + i), name);
  }
  // args holds only a bare pointer to the set, which must outlive the constructor call even if the
  // game's field changes meanwhile.
  Ref hold_set = borrow(g->piece_set);
  Ref copy = steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&CornexGameType), args, 0, kwnames.get()));
  if (!copy) return nullptr;
  GameObject* c = as_game(copy.get());
  // The board may be any object, this game included: a cycle of boards would
  // recurse in native code only, out of the interpreter's sight.
  if (Py_EnterRecursiveCall(" while copying a game's board") != 0) return nullptr;
  Ref source_board = borrow(g->board);
  Ref board = steal(call_method(source_board.get(), names().copy));
  Py_LeaveRecursiveCall();
  if (!board) return nullptr;
  assign_slot(&c->board, board.get());
  c->current_player = g->current_player;
  c->rounds = g->rounds;
  c->game_over = g->game_over;
  Ref players = borrow(players_or_raise(g, "'NoneType' object is not iterable"));
  if (!players) return nullptr;
  // The new game's players already exist, and their idx stays as the constructor set it. A source
  // with more players than the constructor made ends in the error from get_item.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(players.get()); ++i) {
    Ref src = borrow(PyList_GET_ITEM(players.get(), i));
    Ref dst = get_item(c->players, i);
    if (!dst) return nullptr;
    static PyObject* const* copied[] = {&names().available_pieces, &names().corners};
    // Each container is duplicated by its own copy method, so later moves in one game do not show
    // in the other.
    for (PyObject* const* name : copied) {
      Ref value = steal(PyObject_GetAttr(src.get(), *name));
      Ref dup = value ? steal(call_method(value.get(), names().copy)) : Ref();
      if (!dup || PyObject_SetAttr(dst.get(), *name, dup.get()) < 0) return nullptr;
    }
    static PyObject* const* values[] = {&names().score, &names().has_started, &names().can_move};
    for (PyObject* const* name : values) {
      Ref value = steal(PyObject_GetAttr(src.get(), *name));
      if (!value || PyObject_SetAttr(dst.get(), *name, value.get()) < 0) return nullptr;
    }
  }
  return copy.release();
}

const Method flow_methods[] = {
    {"apply_move", m_apply_move, {"player_idx", "move"}, "Apply a move to the game state. Does not validate.", "None"},
    {"play_move", m_play_move, {"player_idx", "action"}, "Play an action for the given player. Validates first.",
     "bint"},
    {"next_player", m_next_player, {},
     "Advance to the next player who can still move.\n\nIf no players can move, the game is over."},
    {"_check_game_over", m_check_game_over, {}, "Check if the game is over.", "None"},
    {"get_state", m_get_state, {}, "Get the current game state as a dictionary.", "dict"},
    {"copy", m_copy, {}, "Create a deep copy of the game.", "CornexGame"},
};

}  // namespace

// The methods must be attached before they are looked up: the two stored here are what
// keeps_engine_method is later given to tell whether an override exists.
bool attach_flow_methods(PyTypeObject* type) {
  if (!attach_methods(type, flow_methods)) return false;
  return engine_method(type, "apply_move", &module_state.apply_move) &&
         engine_method(type, "_check_game_over", &module_state.check_game_over);
}

}  // namespace cx
