/*
 * Implements the Python game type: its attribute table, its constructor, reset, and the
 * translation between moves and action ids. The constructor sets the plain fields, obtains an
 * action space as a shared Geometry inside a FastCache, and leaves the Python list and dict forms
 * of that space null. lazy_field builds those forms from the Geometry when they are first read, so
 * code here tests the slot for null before choosing between the Python form and the Geometry.
 * Construction and reset both go through fresh_position and then build_players, in that order,
 * because the second fills the player list the first empties.
 */
#include "game/game.h"

#include <algorithm>

#include "board/board.h"
#include "game/access.h"
#include "game/calls.h"
#include "game/fast.h"
#include "game/move_types.h"
#include "binding/args.h"
#include "binding/registry.h"
#include "kernel/cells.h"
#include "pieces/piece_set.h"
#include "pieces/standard_set.h"
#include "kernel/game_config.h"

namespace cx {

PyTypeObject CornexGameType = static_type();

namespace {

// Python forms of the action space ------------------------------------------

using kernel::Geometry;

// The list is created at full length and filled by id, so the visit has to reach each id exactly
// once. PyList_SET_ITEM takes over the reference to m. If a move cannot be made, the half-filled
// list is simply dropped, since a list may be freed with null entries.
Ref build_action_moves(const Geometry& g) {
  Ref list = steal(PyList_New(Py_ssize_t(g.num_actions())));
  if (!list) return {};
  const bool built = g.visit_actions([&](int64_t id, const kernel::Orientation& o, int64_t x, int64_t y) {
    PyObject* m = new_move(o.piece, o.orient, int32_t(x), int32_t(y));
    if (m == nullptr) return false;
    PyList_SET_ITEM(list.get(), Py_ssize_t(id), m);
    return true;
  });
  return built ? list : Ref();
}

// The inverse of build_action_moves: maps the tuple (piece, orient, x, y) to its id.
// PyDict_SetItem takes its own references, so the local key and value are released after each
// insertion.
Ref build_move_to_action(const Geometry& g) {
  Ref dict = steal(PyDict_New());
  if (!dict) return {};
  // The ints of the orientation and of x are made once for their run of ids.
  const kernel::Orientation* last = nullptr;
  // The value -1 means that px holds no int yet, which relies on the visit never passing x == -1.
  int64_t last_x = -1;
  Ref piece, orient, px;
  const bool built = g.visit_actions([&](int64_t id, const kernel::Orientation& o, int64_t x, int64_t y) {
    if (&o != last) {
      last = &o;
      last_x = -1;
      piece = py_int(o.piece), orient = py_int(o.orient);
      if (!piece || !orient) return false;
    }
    if (x != last_x) {
      last_x = x;
      if (!(px = py_int(x))) return false;
    }
    Ref py = py_int(y);
    Ref key = py ? steal(PyTuple_Pack(4, piece.get(), orient.get(), px.get(), py.get())) : Ref();
    Ref value = py_int(id);
    return key && value && PyDict_SetItem(dict.get(), key.get(), value.get()) == 0;
  });
  return built ? dict : Ref();
}

// One entry per listed piece: its ids, or none for a piece beyond those enumerated.
Ref build_actions_by_piece(const Geometry& g, int32_t listed_pieces) {
  Ref outer = steal(PyList_New(0));
  if (!outer) return {};
  for (int32_t p = 0; p < listed_pieces; ++p) {
    Ref ids = steal(PyList_New(0));
    if (!ids) return {};
    // With 2 enumerated pieces and listed_pieces 3, entry 2 is an empty list. Pieces numbered
    // listed_pieces or higher get no entry.
    if (size_t(p) < g.num_pieces()) {
      for (size_t a = g.piece_begin(size_t(p)); a < g.piece_end(size_t(p)); ++a) {
        Ref id = py_int(int64_t(a));
        if (!id || PyList_Append(ids.get(), id.get()) < 0) return {};
      }
    }
    if (PyList_Append(outer.get(), ids.get()) < 0) return {};
  }
  return outer;
}

using Builder = Ref (*)(const Geometry&, int32_t listed_pieces);

// Returns the field's object, building it from the action space when still lazy.
// A build allocates, and a collection it triggers may run finalizers (Python
// code) that re-initialise the game: the space is held while it is built, and
// the result is kept only if the game still has that space.
PyObject* lazy_field(PyObject* self, PyObject* GameObject::*slot, Builder build) {
  GameObject* g = as_game(self);
  // A reference to the slot itself, so each test below sees what Python code run during the build
  // may have stored there.
  PyObject*& value = g->*slot;
  while (value == nullptr) {
    if (g->fast == nullptr) {
      // Without a FastCache there is nothing to build from. None is stored in the slot, so later
      // reads return it without entering the loop.
      value = Py_NewRef(Py_None);
      break;
    }
    // Copying the shared_ptr keeps the Geometry alive even if release_game deletes the FastCache
    // during the build.
    const std::shared_ptr<const Geometry> space = g->fast->geometry;
    const int32_t listed = g->fast->listed_pieces;
    Ref built = build(*space, listed);
    if (!built) return nullptr;
    // If a nested read has already filled the slot, this result is dropped and the stored object
    // is returned, so callers share one object. If the space changed and the slot is still null,
    // the loop builds again from the new one.
    if (value == nullptr && g->fast != nullptr && g->fast->geometry == space && g->fast->listed_pieces == listed)
      value = built.release();
  }
  return Py_NewRef(value);
}

PyObject* get_action_moves(PyObject* self, void*) { return game_action_moves(self); }
PyObject* get_move_to_action(PyObject* self, void*) { return game_move_to_action(self); }
PyObject* get_actions_by_piece(PyObject* self, void*) { return game_actions_by_piece(self); }

PyObject* get_num_actions(PyObject* self, void*) {
  Py_ssize_t n = game_num_actions(self);
  if (n < 0) return nullptr;
  return PyLong_FromSsize_t(n);
}

// The order matters for the rule flags, which are addressed by their distance from num_players.
// The three action-space fields have getters because a null slot means "not built yet" and must
// not be read directly. num_actions has no storage and is worked out on each read.
constexpr Field game_fields[] = {
    {.name = "board_size", .kind = Kind::Int, .offset = offsetof(GameObject, board_size)},
    {.name = "piece_set", .kind = Kind::Class, .offset = offsetof(GameObject, piece_set), .cls = &PieceSetType,
     .decides_form = true},
    {.name = "num_players", .kind = Kind::Int, .offset = offsetof(GameObject, num_players)},
#define CX_FLAG_FIELD(flag, value, doc) {.name = #flag, .kind = Kind::Bool, .offset = offsetof(GameObject, flag)},
    CX_RULE_FLAGS(CX_FLAG_FIELD)
#undef CX_FLAG_FIELD
    {.name = "board", .kind = Kind::Untyped, .offset = offsetof(GameObject, board), .decides_form = true},
    {.name = "players", .kind = Kind::List, .offset = offsetof(GameObject, players), .decides_form = true},
    {.name = "current_player", .kind = Kind::Int, .offset = offsetof(GameObject, current_player)},
    {.name = "rounds", .kind = Kind::Int, .offset = offsetof(GameObject, rounds)},
    {.name = "game_over", .kind = Kind::Bool, .offset = offsetof(GameObject, game_over)},
    {.name = "_action_moves", .kind = Kind::List, .offset = offsetof(GameObject, action_moves),
     .decides_form = true, .get = get_action_moves, .on_access = expose_action_space},
    {.name = "_move_to_action", .kind = Kind::Dict, .offset = offsetof(GameObject, move_to_action),
     .decides_form = true, .get = get_move_to_action},
    {.name = "_actions_by_piece", .kind = Kind::List, .offset = offsetof(GameObject, actions_by_piece),
     .decides_form = true, .get = get_actions_by_piece, .on_access = expose_action_space},
    {.name = "_starting_corners", .kind = Kind::List, .offset = offsetof(GameObject, starting_corners),
     .decides_form = true},
    {.name = "num_actions", .kind = Kind::Computed, .reported_to_gc = false, .get = get_num_actions},
};

// The fields the constructor and the pickle code assign, found by name.
constexpr size_t F_BOARD_SIZE = field_index(game_fields, "board_size");
constexpr size_t F_PIECE_SET = field_index(game_fields, "piece_set");
constexpr size_t F_NUM_PLAYERS = field_index(game_fields, "num_players");
// The rule flags follow num_players, in CX_RULE_FLAGS order.
constexpr size_t F_FLAGS = F_NUM_PLAYERS + 1;
// Proves at compile time that flag i is field F_FLAGS + i. game_init writes the flags by that
// index, so a field inserted between them would otherwise send values to the wrong attributes.
consteval bool flags_follow_players() {
  for (size_t i = 0; i < kernel::kRuleFlagCount; ++i)
    if (field_index(game_fields, kernel::kRuleFlags[i].name) != F_FLAGS + i) return false;
  return true;
}
static_assert(flags_follow_players());
constexpr size_t F_BOARD = field_index(game_fields, "board");
constexpr size_t F_PLAYERS = field_index(game_fields, "players");
constexpr size_t F_CURRENT = field_index(game_fields, "current_player");
constexpr size_t F_ROUNDS = field_index(game_fields, "rounds");
constexpr size_t F_GAME_OVER = field_index(game_fields, "game_over");
constexpr size_t F_ACTION_MOVES = field_index(game_fields, "_action_moves");
constexpr size_t F_MOVE_TO_ACTION = field_index(game_fields, "_move_to_action");
constexpr size_t F_STARTING_CORNERS = field_index(game_fields, "_starting_corners");

// Turns field_set's zero-on-success result into true.
bool set_field(PyObject* self, size_t f, PyObject* value) { return field_set(self, game_fields[f], value) == 0; }

bool set_int(PyObject* self, size_t f, long long v) {
  Ref o = py_int(v);
  return o && set_field(self, f, o.get());
}

// Construction ---------------------------------------------------------------

// piece_set.num_pieces as an integer.
bool read_num_pieces(PyObject* piece_set, int32_t* out) {
  // Read as a Python attribute rather than from the struct, so a subclass that defines its own
  // num_pieces is respected.
  Ref n = steal(PyObject_GetAttr(piece_set, names().num_pieces));
  return n && to_int32(n.get(), out);
}

// Largest x and y among an orientation's squares.
bool square_extent(PyObject* orientation, int32_t* mx, int32_t* my) {
  PyObject* squares = as_orientation(orientation)->squares;
  if (squares == Py_None) {
    raise_none_not_iterable();
    return false;
  }
  Ref hold = borrow(squares);
  Py_ssize_t n = PyList_GET_SIZE(squares);
  // Tested before the loop because with no squares the maxima would stay at INT32_MIN.
  if (n == 0) {
    PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
    return false;
  }
  *mx = INT32_MIN;
  *my = INT32_MIN;
  // The size is read again on each pass and each item is held while it is unpacked, so a list that
  // shrinks meanwhile is not indexed past its end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(squares); ++i) {
    Ref item = borrow(PyList_GET_ITEM(squares, i));
    int32_t x, y;
    if (!unpack_pair(item.get(), &x, &y)) return false;
    *mx = std::max(*mx, x);
    *my = std::max(*my, y);
  }
  return true;
}

// What an enumeration found: each orientation's largest square coordinates,
// piece by piece, for as long as every block of placements could join the
// space. On failure it holds what was enumerated before the failing
// orientation, which the constructor publishes.
struct Enumeration {
  int32_t board_size;
  int64_t count = 0;  // actions so far
  std::vector<std::vector<kernel::Cell>> ends;

  // Must be called before the first add of a piece, because add appends to ends.back(). A piece
  // without orientations still gets an empty entry, which keeps the index in ends equal to the
  // piece number.
  void begin_piece() { ends.emplace_back(); }

  // Whether the orientation's block of (n - mx) x (n - my) placements can join
  // the space: its positions must fit a Move's 32-bit fields, and the ids a
  // list's indices. Joins it if so.
  bool add(int32_t mx, int32_t my) {
    // The longest list whose array of pointers has a byte size that still fits Py_ssize_t.
    constexpr int64_t kMaxActions = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*));
    const kernel::Block block = kernel::next_block(count, board_size, mx, my);
    // Both failures return before count and ends change, so the enumeration still describes
    // exactly the blocks accepted so far and publish_partial can use it.
    switch (kernel::fit(block, kMaxActions)) {
      case kernel::BlockFit::Fits: break;
      case kernel::BlockFit::PositionBeyond32Bits:
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
      case kernel::BlockFit::TooManyIds:
        PyErr_NoMemory();
        return false;
    }
    // The next block starts where this one ends. On a board of size 20, an orientation reaching
    // (2, 0) has 18 x 20 = 360 placements; as the first block it takes ids 0 to 359 and leaves
    // count at 360.
    count = block.end();
    ends.back().push_back(kernel::Cell{mx, my});
    return true;
  }

  // Its numbering (always within what Geometry numbers: add checked more).
  std::shared_ptr<const Geometry> numbering() const {
    auto g = Geometry::numbering(board_size, ends);
    if (!g) PyErr_NoMemory();
    return g;
  }
};

// Enumerates the placements of every orientation of every piece, through
// the piece set's Python methods.
bool enumerate_actions(PyObject* piece_set, Enumeration* e) {
  int32_t num_pieces;
  if (!read_num_pieces(piece_set, &num_pieces)) return false;
  // A num_pieces of zero or less enumerates nothing and succeeds with an empty space.
  for (int32_t p = 0; p < num_pieces; ++p) {
    e->begin_piece();
    Ref orientations = piece_set_orientations(piece_set, p);
    if (!orientations) return false;
    Ref it = steal(PyObject_GetIter(orientations.get()));
    if (!it) return false;
    while (Ref o = steal(PyIter_Next(it.get()))) {
      // The iterated objects come from Python and could be of any type, while square_extent casts
      // without checking.
      if (!require_instance(o.get(), &PieceOrientationType)) return false;
      int32_t mx, my;
      if (!square_extent(o.get(), &mx, &my) || !e->add(mx, my)) return false;
    }
    // PyIter_Next returns null both at the end and on an error, so only the pending exception
    // tells them apart.
    if (PyErr_Occurred()) return false;
  }
  return true;
}

// enumerate_actions over shapes known natively (a pending piece set's).
bool enumerate_shapes(const std::vector<kernel::PieceShapes>& pieces, Enumeration* e) {
  // Adds blocks in the same piece and orientation order as enumerate_actions but runs no Python
  // methods, so only add can fail here.
  for (const kernel::PieceShapes& piece : pieces) {
    e->begin_piece();
    for (const kernel::OrientationShape& shape : piece) {
      int32_t mx = INT32_MIN, my = INT32_MIN;
      for (kernel::Cell c : shape.squares) {
        mx = std::max(mx, c.x);
        my = std::max(my, c.y);
      }
      if (!e->add(mx, my)) return false;
    }
  }
  return true;
}

// The action space of a pending piece set on one board size: every default
// game of that size has the same, so the last few are kept.
struct CatalogueSpace {
  int32_t board_size;
  std::shared_ptr<const Geometry> geometry;
};

constexpr size_t kCatalogueSpaces = 8;

std::vector<CatalogueSpace>& catalogue_spaces() {
  static auto* spaces = new std::vector<CatalogueSpace>();  // never destroyed: games may outlive exit
  return *spaces;
}

std::unique_ptr<FastCache> catalogue_construction(const std::vector<kernel::PieceShapes>& pieces, int32_t n,
                                                  Enumeration* found) {
  std::vector<CatalogueSpace>& spaces = catalogue_spaces();
  // Only the board size is compared, so the pieces passed in must be the same for every call. On a
  // hit, found stays empty and no enumeration takes place.
  auto known = std::find_if(spaces.begin(), spaces.end(), [n](const CatalogueSpace& s) { return s.board_size == n; });
  if (known == spaces.end()) {
    if (!enumerate_shapes(pieces, found)) return nullptr;
    // Compiled from the shapes just enumerated, so numbered as they are (next_block).
    std::shared_ptr<const Geometry> geometry = Geometry::get(n, pieces);
    // When Geometry::get yields nothing, the ids still come from the blocks just enumerated, and
    // that Geometry is kept for later games of this size too.
    if (!geometry && !(geometry = found->numbering())) return nullptr;
    // Drops the entry added earliest, however recently it was used. Games built on it are
    // unaffected, because their FastCache shares ownership of the Geometry.
    if (spaces.size() >= kCatalogueSpaces) spaces.erase(spaces.begin());
    spaces.push_back(CatalogueSpace{n, std::move(geometry)});
    // Adding to or erasing from the vector invalidates iterators, so known has to be set again.
    known = spaces.end() - 1;
  }
  auto fast = std::make_unique<FastCache>();
  fast->geometry = known->geometry;
  fast->listed_pieces = int32_t(pieces.size());
  if (!fast->geometry->numbering_only()) fast->catalogue = 1;  // compiled from exactly these shapes
  return fast;
}

// The construction of any other piece set: enumerated through its methods.
std::unique_ptr<FastCache> enumerated_construction(PyObject* piece_set, int32_t n, Enumeration* found) {
  if (!enumerate_actions(piece_set, found)) return nullptr;
  // The count is read a second time, after the enumeration has run Python methods, and may differ
  // from the number of pieces enumerated. build_actions_by_piece copes with either being larger. A
  // negative count is listed as 0.
  int32_t listed;
  if (!read_num_pieces(piece_set, &listed)) return nullptr;
  std::shared_ptr<const Geometry> numbered = found->numbering();
  if (!numbered) return nullptr;
  return make_fast_cache(piece_set, std::move(numbered), std::max(listed, 0));
}

// Publishes the part of the action space that was enumerated before a failure.
void publish_partial(PyObject* self, const Enumeration& found) {
  PyObject *type, *value, *tb;
  // The failure is set aside first, because the builders below call Python APIs that should not
  // run with an exception pending.
  PyErr_Fetch(&type, &value, &tb);
  std::shared_ptr<const Geometry> numbered = found.numbering();
  Ref moves = numbered ? build_action_moves(*numbered) : Ref();
  Ref keys = moves ? build_move_to_action(*numbered) : Ref();
  // The list and the dict are stored only if both could be built, so they are not left describing
  // different spaces.
  if (moves && keys) {
    set_field(self, F_ACTION_MOVES, moves.get());
    set_field(self, F_MOVE_TO_ACTION, keys.get());
  }
  // Discards any error raised while publishing, so the caller sees the exception that stopped the
  // enumeration.
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

// Makes a list of (x, y) tuples in player order: when corner_rule is set, build_players gives
// entry i to player i.
Ref starting_corners(int64_t s, int32_t num_players) {
  const kernel::StartingCorners corners = kernel::starting_corners(s, num_players);
  Ref list = steal(PyList_New(0));
  if (!list) return {};
  for (size_t k = 0; k < corners.count; ++k) {
    const auto [x, y] = corners.cells[k];
    Ref px = py_int(x), py = py_int(y);
    Ref t = px && py ? steal(PyTuple_Pack(2, px.get(), py.get())) : Ref();
    if (!t || PyList_Append(list.get(), t.get()) < 0) return {};
  }
  return list;
}

// Appends one new PlayerState per player to `players` (construction step 11).
bool build_players(PyObject* self) {
  GameObject* g = as_game(self);
  // A player count of zero or less adds no players and still succeeds.
  for (int32_t i = 0; i < g->num_players; ++i) {
    Ref state = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PlayerStateType)));
    if (!state) return false;
    PlayerStateObject* ps = as_player(state.get());
    ps->idx = i;
    Ref piece_set = borrow(g->piece_set);
    // None has to be caught before as_piece_set, which would treat it as a piece set struct.
    if (piece_set.get() == Py_None) {
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'piece_names'");
      return false;
    }
    Ref piece_names = borrow(as_piece_set(piece_set.get())->piece_names);
    if (piece_names.get() == Py_None) {
      raise_none_not_iterable();
      return false;
    }
    Ref available = steal(PySet_New(piece_names.get()));
    if (!available) return false;
    assign_slot(&ps->available_pieces, available.get());
    Ref corners = steal(PySet_New(nullptr));
    if (!corners) return false;
    if (g->corner_rule) {
      Ref sc = borrow(g->starting_corners);
      Py_ssize_t len = PyObject_Length(sc.get());
      if (len < 0) return false;
      // Players beyond the end of the list start with an empty corner set: with 4 corners, the
      // player with index 4 gets none.
      if (i < len) {
        Ref corner = get_item(sc.get(), i);
        if (!corner || PySet_Add(corners.get(), corner.get()) < 0) return false;
      }
    }
    assign_slot(&ps->corners, corners.get());
    ps->score = 0;
    ps->has_started = false;
    ps->can_move = true;
    Ref players = borrow(g->players);
    if (players.get() == Py_None) {
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'append'");
      return false;
    }
    // A state is added only once it is completely filled in. If a later player fails, the earlier
    // ones remain in the list.
    if (PyList_Append(players.get(), state.get()) < 0) return false;
  }
  return true;
}

// board = Board(size); players = []; current_player = rounds = 0; game_over = False.
bool fresh_position(PyObject* self, int32_t size) {
  // The board is created before any field changes, so a failing Board call leaves the old position
  // in place. On success the player list is empty, and the caller has to run build_players next.
  Ref n = py_int(size);
  if (!n) return false;
  Ref board = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&BoardType), n.get()));
  if (!board || !set_field(self, F_BOARD, board.get())) return false;
  Ref players = steal(PyList_New(0));
  return players && set_field(self, F_PLAYERS, players.get()) && set_int(self, F_CURRENT, 0) &&
         set_int(self, F_ROUNDS, 0) && set_field(self, F_GAME_OVER, Py_False);
}

void release_game(PyObject* self) {
  GameObject* g = as_game(self);
  // Deleting null is harmless, so this can be called repeatedly. The Geometry itself lives on
  // while the catalogue or another game shares it, and the Python forms already built are not
  // touched.
  delete g->fast;
  g->fast = nullptr;
}

// A cell holds its owner as player index + 1 in a signed byte, so the board
// could not record the moves of players beyond the configuration's limit.
// The object path plays any other count (none or a negative one included).
bool check_player_count(int32_t num_players) {
  constexpr int32_t kMaxPlayers = kernel::GameConfig::kMaxPlayers;
  if (num_players <= kMaxPlayers) return true;
  PyErr_Format(PyExc_ValueError,
               "num_players must be at most %d (a board cell stores player index + 1 as a signed 8-bit value), "
               "got %d",
               kMaxPlayers, num_players);
  return false;
}

// board_size, pieces, num_players, then every rule flag.
#define CX_FLAG_KEYWORD(name, value, doc) , #name
// Each flag's macro brings its own leading comma, which is why no comma follows "num_players".
const char* const init_names[] = {"board_size", "pieces", "num_players" CX_RULE_FLAGS(CX_FLAG_KEYWORD)};
#undef CX_FLAG_KEYWORD
constexpr size_t kFixedParams = 3;
constexpr size_t kInitParams = kFixedParams + kernel::kRuleFlagCount;
// game_init reads argv[kFixedParams + i] as flag i, so adding a fixed name without raising
// kFixedParams must not compile.
static_assert(std::size(init_names) == kInitParams);
const Params init_params{"__init__", init_names, kInitParams, 0};

int game_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* argv[kInitParams];
  // Arguments that were not given are null in argv and keep the GameConfig defaults. Conversions
  // and class checks all come before the first field is written, so a bad value there leaves an
  // already constructed game as it was.
  if (!bind_tuple(init_params, args, kwds, argv)) return -1;
  const kernel::GameConfig defaults;
  int32_t size = defaults.board_size, num_players = defaults.num_players;
  kernel::RuleFlags flags = defaults.flags;
  if (argv[0] && !to_int32(argv[0], &size)) return -1;
  if (argv[2] && !to_int32(argv[2], &num_players)) return -1;
  for (size_t i = 0; i < kernel::kRuleFlagCount; ++i) {
    if (PyObject* given = argv[kFixedParams + i]) {
      int t = to_truth(given);
      if (t < 0) return -1;
      flags.*kernel::kRuleFlags[i].member = t;
    }
  }
  PyObject* pieces = argv[1] ? argv[1] : Py_None;
  if (!check_arg_class(pieces, &PieceSetType, "pieces") || !check_player_count(num_players)) return -1;
  // Keeps the argument alive while the Python code run below could drop other references to it.
  Ref hold_pieces = borrow(pieces);

  GameObject* g = as_game(self);
  if (!set_int(self, F_BOARD_SIZE, size)) return -1;
  // This tests truth, not just None, so a piece set that counts as false is also replaced by the
  // standard set.
  int given = pieces == Py_None ? 0 : PyObject_IsTrue(pieces);
  if (given < 0) return -1;
  Ref piece_set = given ? borrow(pieces) : steal(new_standard_piece_set());
  if (!piece_set || !set_field(self, F_PIECE_SET, piece_set.get())) return -1;
  if (!set_int(self, F_NUM_PLAYERS, num_players)) return -1;
  for (size_t i = 0; i < kernel::kRuleFlagCount; ++i)
    if (!set_field(self, F_FLAGS + i, flags.*kernel::kRuleFlags[i].member ? Py_True : Py_False)) return -1;
  if (!fresh_position(self, size)) return -1;

  // Empty forms go in before the enumeration. As the slots are then not null, Python code reading
  // them meanwhile does not trigger a build from an earlier FastCache, and a failure with nothing
  // to publish leaves them empty rather than outdated.
  Ref moves = steal(PyList_New(0));
  Ref keys = steal(PyDict_New());
  if (!moves || !keys || !set_field(self, F_ACTION_MOVES, moves.get()) || !set_field(self, F_MOVE_TO_ACTION, keys.get()))
    return -1;
  // Only board_size is given; count starts at 0 and ends starts empty.
  Enumeration found{size};
  std::unique_ptr<FastCache> fast;
  // Only the exact type qualifies, since a subclass may override the methods that enumeration
  // would call.
  const std::vector<kernel::PieceShapes>* pending =
      Py_IS_TYPE(piece_set.get(), &PieceSetType) ? pending_shapes(piece_set.get()) : nullptr;
  // The visible piece list is compared with the pending shapes by type and length. If it no longer
  // matches, the space comes from reuse_construction or, failing that, from calling the piece
  // set's methods.
  PyObject* piece_list = as_piece_set(piece_set.get())->pieces;
  if (pending && PyList_CheckExact(piece_list) && PyList_GET_SIZE(piece_list) == Py_ssize_t(pending->size()))
    fast = catalogue_construction(*pending, size, &found);  // enumerating would read these shapes, raising nothing
  else if (!(fast = reuse_construction(piece_set.get(), size)))
    fast = enumerated_construction(piece_set.get(), size, &found);
  if (!fast) {
    publish_partial(self, found);
    return -1;
  }
  // The Python form of the action space is built on first use.
  release_game(self);
  // The new cache is stored before the slots are cleared. Py_CLEAR can run finalizers, and one
  // that reads the game then builds from the new space. Null slots put all three forms back to
  // "not built".
  g->fast = fast.release();
  Py_CLEAR(g->action_moves);
  Py_CLEAR(g->move_to_action);
  Py_CLEAR(g->actions_by_piece);

  // Has to be stored before build_players, which reads the corners from the game's field.
  Ref corners = starting_corners(size, num_players);
  if (!corners || !set_field(self, F_STARTING_CORNERS, corners.get())) return -1;
  return build_players(self) ? 0 : -1;
}

// Methods ----------------------------------------------------------------------

PyObject* m_reset(PyObject* self, PyObject* const*) {
  // The count is checked again because it comes from the game's field, not from an argument
  // already checked by game_init.
  if (!check_player_count(as_game(self)->num_players)) return nullptr;
  // Only the position and the players are renewed. The piece set, the starting corners and the
  // action space stay as they are, and no enumeration runs.
  if (!fresh_position(self, as_game(self)->board_size) || !build_players(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* m_get_move(PyObject* self, PyObject* const* argv) {
  int32_t action;
  if (!to_int32(argv[0], &action)) return nullptr;
  // The first call builds the whole list of moves. From then on game_num_actions reports the
  // length of that list instead of asking the Geometry.
  Ref moves = steal(game_action_moves(self));
  Ref move = moves ? subscript(moves.get(), action) : Ref();
  if (!move) return nullptr;
  return result_class(move.release(), &MoveType);
}

PyObject* m_get_action(PyObject* self, PyObject* const* argv) {
  PyObject* move = argv[0];
  if (!check_arg_class(move, &MoveType, "move", false)) return nullptr;
  MoveObject* m = as_move(move);
  GameObject* g = as_game(self);
  // Made up front because both paths need it: as the argument of the KeyError, and as the key for
  // the dict lookup.
  Ref key = steal(Py_BuildValue("(iiii)", m->piece_id, m->orientation_id, m->x, m->y));
  if (!key) return nullptr;
  // While the dict is unbuilt the Geometry works out the id directly, so a lookup does not cause
  // the dict to be built. Once the dict exists, its contents decide.
  if (g->move_to_action == nullptr && g->fast != nullptr) {
    int64_t id = g->fast->geometry->action_id(m->piece_id, m->orientation_id, m->x, m->y);
    if (id < 0) {
      raise_key_error(key.get());
      return nullptr;
    }
    return PyLong_FromLongLong(id);
  }
  Ref map = steal(game_move_to_action(self));
  if (!map) return nullptr;
  // Subscripting None raises Python's usual TypeError, so this always returns null with an
  // exception set.
  if (map.get() == Py_None) return subscript(Py_None, 0).release();
  PyObject* id = PyDict_GetItemWithError(map.get(), key.get());
  if (id == nullptr) {
    // A missing key gives null without an exception, whereas a failed lookup has already set one
    // that must be kept.
    if (!PyErr_Occurred()) raise_key_error(key.get());
    return nullptr;
  }
  // The dict lookup returns a borrowed reference, so a new one is taken to hand on.
  return result_int(Py_NewRef(id));
}

const Method game_methods[] = {
    {"reset", m_reset, {}, "Reset the game to its initial state.", "None"},
    {"get_move", m_get_move, {"action"}, "Get the move of an action id.", "Move"},
    {"get_action", m_get_action, {"move"}, "Get the action id of a move.", "int"},
};

}  // namespace

PyObject* game_action_moves(PyObject* self) {
  return lazy_field(self, &GameObject::action_moves, [](const Geometry& g, int32_t) { return build_action_moves(g); });
}
PyObject* game_move_to_action(PyObject* self) {
  return lazy_field(self, &GameObject::move_to_action,
                    [](const Geometry& g, int32_t) { return build_move_to_action(g); });
}
PyObject* game_actions_by_piece(PyObject* self) {
  // Its caller iterates the entries: an iterator hands them to the collector.
  PyObject* lists = lazy_field(self, &GameObject::actions_by_piece, build_actions_by_piece);
  if (lists != nullptr) expose_action_space(self);
  return lists;
}

// Returns -1 with an exception set on failure. While the list is unbuilt the count comes from the
// Geometry and nothing is built. If there is no FastCache either, the list form is None, whose
// length raises TypeError.
Py_ssize_t game_num_actions(PyObject* self) {
  GameObject* g = as_game(self);
  if (g->action_moves == nullptr && g->fast != nullptr) return Py_ssize_t(g->fast->geometry->num_actions());
  Ref moves = steal(game_action_moves(self));
  if (!moves) return -1;
  return PyObject_Length(moves.get());
}

// False means that the space exists only as a Geometry, in which case fast is not null and
// game_move_of_action can be used.
bool game_action_space_listed(PyObject* self) {
  GameObject* g = as_game(self);
  return g->action_moves != nullptr || g->fast == nullptr;
}

// The game must have a FastCache, since fast is dereferenced without a test. Makes a new Move on
// each call and leaves the list unbuilt.
PyObject* game_move_of_action(PyObject* self, int64_t action) {
  const Geometry& space = *as_game(self)->fast->geometry;
  const int64_t count = int64_t(space.num_actions());
  // Negative ids count from the end, as in a Python list. With 360 actions, -1 becomes 359, while
  // -361 becomes -1 and raises IndexError.
  const int64_t id = action < 0 ? action + count : action;
  if (id < 0 || id >= count) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  const kernel::Action a = space.action(size_t(id));
  return new_move(a.piece, a.orient, a.x, a.y);
}

// Returns false with IndexError set, so negative numbers do not count from the end as they would
// in a Python list. Only the lower bound is tested; the caller has to deal with an index that is
// too large.
bool reject_negative_player(int32_t player) {
  if (player >= 0) return true;
  PyErr_SetString(PyExc_IndexError, "list index out of range");
  return false;
}

ClassSpec game_spec{
    &CornexGameType,
    "CornexGame",
    "CornexGame(board_size=20, pieces=None, num_players=4" CX_RULE_FLAG_SIGNATURE ")\n--\n\n"
    "A game in progress: board, pieces, players, turn state and the enumerated action space.",
    sizeof(GameObject),
    game_fields,
    field_count(game_fields),
    game_init,
    nullptr,
    true,
    release_game,
};

// Adds the hooks that the initialiser of game_spec leaves unset, then attaches the three groups of
// methods, stopping at the first that fails. release_game is also set as before_clear, which works
// because it can run more than once on the same game.
bool attach_game_methods() {
  game_spec.after_restore = adopt_restored_game;
  game_spec.hidden = hidden_from_collector;
  game_spec.traverse_extra = traverse_fast_cache;
  game_spec.before_clear = release_game;
  return attach_methods(&CornexGameType, game_methods) && attach_rules_methods(&CornexGameType) &&
         attach_flow_methods(&CornexGameType);
}

}  // namespace cx
