// Reading a CornexGame into the kernel's configuration and state, for the
// C API (c_api.h). Every object is first checked to be exactly of the
// engine's type, so that reading a field runs no Python code. A game is
// accepted only when the state can say everything about it that its play
// depends on; otherwise ValueError says why.
#include "c_api/c_api.h"

#include <algorithm>
#include <bit>
#include <climits>

#include "binding/registry.h"
#include "board/board.h"
#include "game/fast.h"
#include "game/game.h"
#include "game/move_types.h"
#include "module_state.h"
#include "pieces/piece_types.h"

namespace cx::c_api {

using kernel::Cell;
using kernel::GameRules;
using kernel::GameState;
using kernel::Geometry;
using kernel::PieceShapes;
using kernel::Row;

namespace {

template <class... A>
int refuse(Py_ssize_t index, const char* why, A... args) {
  std::string format = "game %zd cannot be represented natively: ";
  format += why;
  PyErr_Format(PyExc_ValueError, format.c_str(), index, args...);
  return -1;
}

bool exact_int(PyObject* o, int64_t lo, int64_t hi, int64_t* out) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// An exact (int, int) tuple within 32 bits.
bool exact_cell(PyObject* item, Cell* out) {
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
  int64_t x, y;
  if (!exact_int(PyTuple_GET_ITEM(item, 0), INT32_MIN, INT32_MAX, &x) ||
      !exact_int(PyTuple_GET_ITEM(item, 1), INT32_MIN, INT32_MAX, &y))
    return false;
  *out = Cell{int32_t(x), int32_t(y)};
  return true;
}

bool exact_cells(PyObject* list, std::vector<Cell>* out) {
  if (!PyList_CheckExact(list)) return false;
  out->resize(size_t(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (!exact_cell(PyList_GET_ITEM(list, i), &(*out)[size_t(i)])) return false;
  return true;
}

// A builtin container, whose length runs no Python code.
bool builtin_sized(PyObject* o) {
  return PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyFrozenSet_CheckExact(o) || PySet_CheckExact(o);
}

// Index of `name` (an exact str) among `names`, or -1.
int32_t find_name(const std::vector<Ref>& names, PyObject* name) {
  for (size_t k = 0; k < names.size(); ++k)
    if (PyUnicode_Compare(names[k].get(), name) == 0) return int32_t(k);
  return -1;
}

// The first operation of the turn flow that a subclass of CornexGame
// redefines, or nullptr. Only the classes before CornexGame in the method
// resolution order are read; their dictionaries are read without calling
// anything a class could define.
const char* overridden(PyTypeObject* type) {
  static const char* const operations[] = {"valid_move", "get_valid_actions", "has_valid_moves", "apply_move",
                                           "play_move",  "next_player",       "_check_game_over", "reset"};
  if (type == &CornexGameType) return nullptr;
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return "its method resolution order";
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (base == &CornexGameType) return nullptr;
    PyObject* dict = base->tp_dict;
    if (dict == nullptr || !PyDict_CheckExact(dict)) return "its class dictionary";
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return "a name that is not a str";
      for (const char* op : operations)
        if (PyUnicode_CompareWithASCIIString(key, op) == 0) return op;
    }
  }
  return nullptr;
}

// The pieces: names (shared names share an index), sizes, and the name map
// that masks and move searches resolve names with.
int read_pieces(PyObject* piece_set, Py_ssize_t index, EngineConfig* out, std::vector<int32_t>* piece_names,
                std::vector<int32_t>* sizes) {
  PieceSetObject* s = as_piece_set(piece_set);
  if (!PyList_CheckExact(s->pieces) || !PyList_CheckExact(s->piece_names) || !PyDict_CheckExact(s->piece_id_map) ||
      !PyList_CheckExact(s->orientations))
    return refuse(index, "a field of its piece set is not the container it was built as");
  const Py_ssize_t count = PyList_GET_SIZE(s->pieces);
  if (PyList_GET_SIZE(s->piece_names) != count || PyList_GET_SIZE(s->orientations) != count)
    return refuse(index, "its piece set's lists differ in length");
  for (Py_ssize_t p = 0; p < count; ++p) {
    PyObject* piece = PyList_GET_ITEM(s->pieces, p);
    PyObject* name = PyList_GET_ITEM(s->piece_names, p);
    if (!Py_IS_TYPE(piece, &PieceType) || !PyUnicode_CheckExact(name) || !PyUnicode_CheckExact(as_piece(piece)->name) ||
        PyUnicode_Compare(name, as_piece(piece)->name) != 0 || !builtin_sized(as_piece(piece)->squares))
      return refuse(index, "piece %zd is not a Piece of a str name and builtin squares, named as listed", p);
    int32_t k = find_name(out->names, name);
    if (k < 0) {
      k = int32_t(out->names.size());
      out->names.push_back(borrow(name));
    }
    piece_names->push_back(k);
    const Py_ssize_t size = PyObject_Length(as_piece(piece)->squares);
    if (size > INT32_MAX) return refuse(index, "piece %zd is too large", p);
    sizes->push_back(int32_t(size));
  }
  // Every name must lead to the last piece of that name, as building the map does.
  std::vector<char> seen(out->names.size(), 0);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(s->piece_id_map, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return refuse(index, "its piece set's name map has a key that is not a str");
    const int32_t k = find_name(out->names, key);
    if (k < 0) continue;  // a name no player can hold is never looked up
    int64_t id = -1;
    int64_t last = -1;
    for (size_t p = 0; p < piece_names->size(); ++p)
      if ((*piece_names)[p] == k) last = int64_t(p);
    if (!exact_int(value, 0, count, &id) || id != last)
      return refuse(index, "its piece set's name map does not lead each name to its last piece");
    seen[size_t(k)] = 1;
  }
  for (char c : seen)
    if (!c) return refuse(index, "its piece set's name map lacks a piece name");
  return 0;
}

int read_shapes(PyObject* piece_set, Py_ssize_t index, std::vector<PieceShapes>* shapes) {
  PyObject* outer = as_piece_set(piece_set)->orientations;
  shapes->resize(size_t(PyList_GET_SIZE(outer)));
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(outer); ++p) {
    PyObject* inner = PyList_GET_ITEM(outer, p);
    if (!PyList_CheckExact(inner)) return refuse(index, "the orientations of piece %zd are not a list", p);
    auto& piece = (*shapes)[size_t(p)];
    piece.resize(size_t(PyList_GET_SIZE(inner)));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(inner); ++k) {
      PyObject* o = PyList_GET_ITEM(inner, k);
      if (!Py_IS_TYPE(o, &PieceOrientationType) || !exact_cells(as_orientation(o)->squares, &piece[size_t(k)].squares) ||
          !exact_cells(as_orientation(o)->corners, &piece[size_t(k)].corners))
        return refuse(index, "orientation %zd of piece %zd is not lists of (int, int) cells", k, p);
    }
  }
  return 0;
}

// The action space the game plays by is the geometry's numbering.
int check_action_space(GameObject* g, Py_ssize_t index, const Geometry& geo) {
  const Geometry* space = game_action_space(g);
  if (space == nullptr && (g->action_moves == nullptr || g->actions_by_piece == nullptr))
    return refuse(index, "it has no action space");
  if (space != nullptr && !space->same_numbering(geo))
    return refuse(index, "its piece set changed since its action space was built");
  if (PyObject* moves = g->action_moves) {
    if (!PyList_CheckExact(moves) || size_t(PyList_GET_SIZE(moves)) != geo.num_actions())
      return refuse(index, "_action_moves is not the list of its action space");
    for (Py_ssize_t id = 0; id < PyList_GET_SIZE(moves); ++id) {
      PyObject* m = PyList_GET_ITEM(moves, id);
      const kernel::Action a = geo.action(size_t(id));
      if (!Py_IS_TYPE(m, &MoveType) || as_move(m)->piece_id != a.piece || as_move(m)->orientation_id != a.orient ||
          as_move(m)->x != a.x || as_move(m)->y != a.y)
        return refuse(index, "_action_moves[%zd] is not the move of that action", id);
    }
  }
  if (PyObject* by_piece = g->actions_by_piece) {
    if (!PyList_CheckExact(by_piece) || size_t(PyList_GET_SIZE(by_piece)) != geo.num_pieces())
      return refuse(index, "_actions_by_piece is not a list with one entry per piece");
    for (size_t p = 0; p < geo.num_pieces(); ++p) {
      PyObject* ids = PyList_GET_ITEM(by_piece, Py_ssize_t(p));
      bool same = PyList_CheckExact(ids) && size_t(PyList_GET_SIZE(ids)) == geo.piece_end(p) - geo.piece_begin(p);
      for (Py_ssize_t i = 0; same && i < PyList_GET_SIZE(ids); ++i) {
        int64_t id;
        same = exact_int(PyList_GET_ITEM(ids, i), 0, INT64_MAX, &id) && size_t(id) == geo.piece_begin(p) + size_t(i);
      }
      if (!same) return refuse(index, "_actions_by_piece[%zd] is not that piece's actions", p);
    }
  }
  return 0;
}

int check_starting_corners(GameObject* g, Py_ssize_t index, const GameRules& rules) {
  PyObject* list = g->starting_corners;
  if (list == nullptr) return 0;
  std::vector<Cell> cells;
  const auto expected = rules.starting_corners();
  if (!exact_cells(list, &cells) || !std::equal(cells.begin(), cells.end(), expected.begin(), expected.end()))
    return refuse(index, "_starting_corners is not the list of its starting corners");
  return 0;
}

// The game reads a player's squares from its board's cached set of that
// player's cell value when there is one, and from the grid only when there
// is none (the cache is a memo the board does not correct when cells change
// otherwise). The state is read from the grid, so a cached set that is not
// exactly the player's cells there would make the state answer otherwise
// than the game: such a game is refused. Nothing here runs Python code: keys
// are exact ints, entries exact sets of exact (int, int) tuples.
int check_cache(BoardObject* b, Py_ssize_t index, const GameState& state, int32_t players) {
  PyObject* cache = b->occupied_cache;
  if (!PyDict_CheckExact(cache))
    return refuse(index, "its board has no occupied-squares cache (%.200s), so its moves cannot be judged",
                  Py_TYPE(cache)->tp_name);
  const int32_t n = b->size;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(cache, &pos, &key, &value)) {
    int64_t v;
    if (!PyLong_CheckExact(key))
      return refuse(index, "its board's occupied-squares cache has a key that is not an int (%.200s)",
                    Py_TYPE(key)->tp_name);
    if (!exact_int(key, 1, players, &v)) continue;  // the cell value of no player: never read by the game
    if (!PySet_CheckExact(value))
      return refuse(index, "its board's occupied-squares cache holds a %.200s for cell value %d, not a set",
                    Py_TYPE(value)->tp_name, int(v));
    const auto rows = state.own_rows(int32_t(v - 1));
    Py_ssize_t cells = 0;
    for (Row r : rows) cells += std::popcount(r);
    // Distinct exact tuples of exact ints are distinct cells: with the sizes
    // equal, every member being one of the player's cells makes the two equal.
    bool same = PySet_GET_SIZE(value) == cells;
    // The set's own iterator hashes and compares nothing: no Python code runs
    // while it walks an exact set, and each member is held while it is read.
    Ref members = steal(PyObject_GetIter(value));
    if (!members) return -1;
    while (Ref item = steal(PyIter_Next(members.get()))) {
      Cell c;
      if (!exact_cell(item.get(), &c))
        return refuse(index, "its board's occupied-squares cache holds a square that is not an (int, int) tuple "
                             "for cell value %d", int(v));
      same = same && c.x >= 0 && c.y >= 0 && c.x < n && c.y < n && ((rows[size_t(c.y)] >> c.x) & 1) != 0;
    }
    if (PyErr_Occurred()) return -1;
    if (!same)
      return refuse(index,
                    "its board's occupied-squares cache and grid disagree on the squares of cell value %d "
                    "(the game judges moves by the cache)",
                    int(v));
  }
  return 0;
}

}  // namespace

namespace {

// The game's board size, players and flags into `out`, checked, and its
// piece set held in `piece_set` once it is exactly a PieceSet.
int read_fields(GameObject* g, Py_ssize_t index, kernel::GameConfig* out, Ref* piece_set) {
  out->board_size = g->board_size;
  out->num_players = g->num_players;
#define CX_READ_FLAG(name, value, doc) out->flags.name = g->name;
  CX_RULE_FLAGS(CX_READ_FLAG)
#undef CX_READ_FLAG
  switch (out->problem()) {
    case kernel::ConfigProblem::kBoardSize:
      return refuse(index, "board size %d is outside %d to %d", int(out->board_size), kernel::GameConfig::kMinBoard,
                    kernel::GameConfig::kMaxBoard);
    case kernel::ConfigProblem::kPlayers:
      return refuse(index, "%d players (cells hold 1 to %d)", int(out->num_players), kernel::GameConfig::kMaxPlayers);
    case kernel::ConfigProblem::kNone:
      break;
  }
  if (!Py_IS_TYPE(g->piece_set, &PieceSetType)) return refuse(index, "its piece set is not exactly a PieceSet");
  *piece_set = borrow(g->piece_set);
  return 0;
}

}  // namespace

int read_config(PyObject* game, Py_ssize_t index, EngineConfig* out) {
  if (!PyObject_TypeCheck(game, &CornexGameType)) {
    PyErr_Format(PyExc_TypeError, "game %zd: expected a CornexGame, got %.200s", index, Py_TYPE(game)->tp_name);
    return -1;
  }
  if (const char* name = overridden(Py_TYPE(game)))
    return refuse(index, "its class %.200s overrides %s", Py_TYPE(game)->tp_name, name);
  GameObject* g = as_game(game);
  kernel::GameConfig fields;
  Ref piece_set;
  if (read_fields(g, index, &fields, &piece_set) < 0) return -1;
  if (as_piece_set(piece_set.get())->orientations == nullptr) {
    // A default game's piece set builds its orientation records on first
    // read. That may run Python code, which may change the game: read again.
    Ref built = steal(PyObject_GetAttr(piece_set.get(), names().orientations));
    if (!built || read_fields(g, index, &fields, &piece_set) < 0) return -1;
    if (as_piece_set(piece_set.get())->orientations == nullptr)
      return refuse(index, "a field of its piece set is not the container it was built as");
  }
  EngineConfig config;
  if (read_pieces(piece_set.get(), index, &config, &fields.pieces.names, &fields.pieces.sizes) < 0 ||
      read_shapes(piece_set.get(), index, &fields.pieces.shapes) < 0)
    return -1;
  auto geometry = no_throw<std::shared_ptr<const Geometry>>(
      nullptr, [&] { return Geometry::get(fields.board_size, fields.pieces.shapes); });
  if (!geometry) return PyErr_Occurred() ? -1 : refuse(index, "its pieces cannot be numbered on this board");
  if (check_action_space(g, index, *geometry) < 0) return -1;
  config.rules = no_throw<std::shared_ptr<const GameRules>>(
      nullptr, [&] { return GameRules::make(std::move(fields), std::move(geometry)); });
  if (!config.rules) return PyErr_Occurred() ? -1 : refuse(index, "its pieces could score beyond 32 bits");
  if (check_starting_corners(g, index, *config.rules) < 0) return -1;
  config.piece_set = std::move(piece_set);
  *out = std::move(config);
  return 0;
}

int read_state(PyObject* game, Py_ssize_t index, const EngineConfig& config, GameState* state) {
  GameObject* g = as_game(game);
  const GameRules& rules = *config.rules;
  const int32_t n = rules.board_size(), players = rules.num_players();
  if (!Py_IS_TYPE(g->board, &BoardType)) return refuse(index, "its board is not exactly a Board");
  BoardObject* b = as_board(g->board);
  if (b->size != n || b->grid_state != GridState::Buffer || b->view.ndim != 2 || b->view.itemsize != 1 ||
      b->view.shape[0] != n || b->view.shape[1] != n)
    return refuse(index, "its board is not a %d x %d grid", int(n), int(n));
  state->reset();
  for (int32_t p = 0; p < players; ++p) std::fill(state->mutable_own_rows(p).begin(), state->mutable_own_rows(p).end(), Row{0});
  const char* base = static_cast<const char*>(b->view.buf);
  for (int32_t y = 0; y < n; ++y)
    for (int32_t x = 0; x < n; ++x) {
      const int8_t v = *reinterpret_cast<const int8_t*>(base + y * b->view.strides[0] + x * b->view.strides[1]);
      if (v == 0) continue;
      if (v < 0 || v > players) return refuse(index, "cell (%d, %d) holds %d, no player of this game", x, y, int(v));
      state->mutable_own_rows(v - 1)[size_t(y)] |= Row{1} << x;
    }
  // Checked with the grid just read, before anything that could run Python code.
  if (check_cache(b, index, *state, players) < 0) return -1;
  if (!PyList_CheckExact(g->players) || PyList_GET_SIZE(g->players) != players)
    return refuse(index, "players is not a list of its %d players", int(players));
  for (int32_t p = 0; p < players; ++p) {
    PyObject* o = PyList_GET_ITEM(g->players, p);
    if (!Py_IS_TYPE(o, &PlayerStateType)) return refuse(index, "players[%d] is not exactly a PlayerState", int(p));
    PlayerStateObject* pl = as_player(o);
    if (pl->idx != p) return refuse(index, "players[%d] has idx %d", int(p), int(pl->idx));
    if (!PySet_CheckExact(pl->available_pieces) || !PySet_CheckExact(pl->corners))
      return refuse(index, "a set of players[%d] is not a set", int(p));
    for (size_t k = 0; k < rules.num_names(); ++k) state->set_holds(p, k, false);
    Ref it = steal(PyObject_GetIter(pl->available_pieces));
    if (!it) return -1;
    while (PyObject* name = PyIter_Next(it.get())) {
      Ref hold = steal(name);
      const int32_t k = PyUnicode_CheckExact(name) ? find_name(config.names, name) : -1;
      if (k < 0) return refuse(index, "players[%d] holds a piece its piece set does not name", int(p));
      state->set_holds(p, size_t(k), true);
    }
    auto corners = state->mutable_corner_rows(p);
    std::fill(corners.begin(), corners.end(), Row{0});
    it = steal(PyObject_GetIter(pl->corners));
    if (!it) return -1;
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref hold = steal(item);
      Cell c;
      if (!exact_cell(item, &c) || c.x < 0 || c.y < 0 || c.x >= n || c.y >= n)
        return refuse(index, "players[%d] has a corner that is not an (int, int) cell on the board", int(p));
      corners[size_t(c.y)] |= Row{1} << c.x;
    }
    if (PyErr_Occurred()) return -1;
    if (!rules.score_fits(pl->score)) return refuse(index, "players[%d] could score beyond 32 bits", int(p));
    state->set_player(p, pl->score, pl->has_started, pl->can_move);
  }
  if (players > 0 && (g->current_player < 0 || g->current_player >= players))
    return refuse(index, "current_player %d is not a player", int(g->current_player));
  state->set_turn(g->current_player, g->game_over, g->rounds);
  return 0;
}

}  // namespace cx::c_api
