#include "game/fast.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "board/board.h"
#include "game/calls.h"
#include "game/game.h"
#include "kernel/legality.h"
#include "kernel/position.h"
#include "binding/numpy.h"
#include "binding/registry.h"
#include "pieces/piece_types.h"
#include "pieces/standard_set.h"

namespace cx {

namespace {

using kernel::Cell;
using kernel::Geometry;
using kernel::PieceShapes;

// Miss counter --------------------------------------------------------------

// A switch with no default: a reason without a name does not compile
// quietly (-Wswitch).
const char* miss_name(Miss why) {
  switch (why) {
    case Miss::NoGeometry: return "no compiled geometry";
    case Miss::BoardSubclass: return "board subclass";
    case Miss::GridShape: return "grid shape";
    case Miss::BoardSize: return "board size";
    case Miss::PiecesChanged: return "piece set changed";
    case Miss::SpaceChanged: return "action space changed";
    case Miss::PlayersChanged: return "players changed";
    case Miss::PieceIds: return "piece ids";
    case Miss::Availability: return "availability";
    case Miss::StartingCorner: return "starting corner";
    case Miss::MaskArray: return "mask array";
    case Miss::OccupiedCache: return "occupied cache";
    case Miss::SquareSet: return "square set";
    case Miss::Override: return "valid_move override";
    case Miss::ChangedDuringCall: return "changed during call";
    case Miss::Count: break;
  }
  return nullptr;
}

std::array<uint64_t, size_t(Miss::Count)> misses{};

// has_valid_moves calls, and their searches: computed (natively or on the
// object path), or given by the game's memo of the same inputs.
struct SearchCounts {
  uint64_t calls = 0;
  uint64_t computed = 0;
  uint64_t remembered = 0;
} search_counts;

// Verifications of an action space's Python form against the space.
uint64_t space_verifications = 0;

int miss(Miss why) {
  ++misses[size_t(why)];
  return kFastUnavailable;
}

// Reading orientation data ---------------------------------------------------

// An int whose comparisons are the integer's own: an int subclass may
// define __eq__.
bool plain_int(PyObject* o) { return PyLong_CheckExact(o) || PyBool_Check(o); }

// An exact (int, int) tuple within 32 bits.
bool read_cell(PyObject* item, Cell* out) {
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
  PyObject* a = PyTuple_GET_ITEM(item, 0);
  PyObject* b = PyTuple_GET_ITEM(item, 1);
  if (!plain_int(a) || !plain_int(b)) return false;
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(a, &overflow);
  if (overflow || x < INT_MIN || x > INT_MAX) return false;
  long long y = PyLong_AsLongLongAndOverflow(b, &overflow);
  if (overflow || y < INT_MIN || y > INT_MAX) return false;
  *out = Cell{int32_t(x), int32_t(y)};
  return true;
}

bool read_cells(PyObject* list, std::vector<Cell>* out) {
  if (!PyList_CheckExact(list)) return false;
  out->resize(PyList_GET_SIZE(list));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (!read_cell(PyList_GET_ITEM(list, i), &(*out)[i])) return false;
  return true;
}

using Counts = std::vector<size_t>;

// The shapes of the first counts[p] orientations of each piece, read without
// running any Python code.
bool read_shapes(PyObject* piece_set, const Counts& counts, std::vector<PieceShapes>* shapes) {
  if (!Py_IS_TYPE(piece_set, &PieceSetType)) return false;
  if (const std::vector<PieceShapes>* pending = pending_shapes(piece_set)) {
    // Records not built yet: these are the shapes they will hold.
    if (pending->size() < counts.size()) return false;
    shapes->resize(counts.size());
    for (size_t p = 0; p < counts.size(); ++p) {
      if ((*pending)[p].size() < counts[p]) return false;
      (*shapes)[p].assign((*pending)[p].begin(), (*pending)[p].begin() + Py_ssize_t(counts[p]));
    }
    return true;
  }
  PyObject* outer = as_piece_set(piece_set)->orientations;
  if (!PyList_CheckExact(outer) || PyList_GET_SIZE(outer) < Py_ssize_t(counts.size())) return false;
  shapes->resize(counts.size());
  for (size_t p = 0; p < counts.size(); ++p) {
    PyObject* inner = PyList_GET_ITEM(outer, p);
    if (!PyList_CheckExact(inner) || PyList_GET_SIZE(inner) < Py_ssize_t(counts[p])) return false;
    (*shapes)[p].resize(counts[p]);
    for (size_t k = 0; k < counts[p]; ++k) {
      PyObject* o = PyList_GET_ITEM(inner, k);
      if (!PyObject_TypeCheck(o, &PieceOrientationType)) return false;
      if (!read_cells(as_orientation(o)->squares, &(*shapes)[p][k].squares) ||
          !read_cells(as_orientation(o)->corners, &(*shapes)[p][k].corners))
        return false;
    }
  }
  return true;
}

// The number of orientations of each of its first `pieces` pieces that the
// piece set lists (or will list, while its records are pending).
bool listed_counts(PyObject* piece_set, size_t pieces, Counts* counts) {
  if (!Py_IS_TYPE(piece_set, &PieceSetType)) return false;
  if (const std::vector<PieceShapes>* pending = pending_shapes(piece_set)) {
    if (pending->size() < pieces) return false;
    counts->resize(pieces);
    for (size_t p = 0; p < pieces; ++p) (*counts)[p] = (*pending)[p].size();
    return true;
  }
  PyObject* outer = as_piece_set(piece_set)->orientations;
  if (!PyList_CheckExact(outer) || PyList_GET_SIZE(outer) < Py_ssize_t(pieces)) return false;
  counts->resize(pieces);
  for (size_t p = 0; p < pieces; ++p) {
    PyObject* inner = PyList_GET_ITEM(outer, p);
    if (!PyList_CheckExact(inner)) return false;
    (*counts)[p] = PyList_GET_SIZE(inner);
  }
  return true;
}

}  // namespace

// The identities of the orientation data the geometry was read from: the
// outer list, each piece's list and its orientations, and each orientation's
// squares and corners lists with their items. It holds a reference to every
// object it names, so no address it names can be reused while it lives; the
// items are exact (int, int) tuples, which cannot change. Comparing the live
// objects with it (every list's items and every orientation's two lists, a
// microsecond or so for the standard set) shows that the piece set still
// holds exactly this data, whoever else holds or changed its lists between.
class PieceSnapshot {
 public:
  // Only after read_shapes(piece_set, counts) succeeded.
  PieceSnapshot(PyObject* piece_set, const Counts& counts) : counts_(counts) {
    PyObject* outer = as_piece_set(piece_set)->orientations;
    add_list(outer, counts.size());
    for (size_t p = 0; p < counts.size(); ++p) add_list(PyList_GET_ITEM(outer, p), counts[p]);
    for (size_t p = 0; p < counts.size(); ++p) {
      for (size_t k = 0; k < counts[p]; ++k) {
        PyObject* o = PyList_GET_ITEM(PyList_GET_ITEM(outer, p), k);
        orientations_.push_back({o, as_orientation(o)->squares, as_orientation(o)->corners});
        add_list(as_orientation(o)->squares, PyList_GET_SIZE(as_orientation(o)->squares));
        add_list(as_orientation(o)->corners, PyList_GET_SIZE(as_orientation(o)->corners));
      }
    }
    for (const Named& o : orientations_) held_.push_back(Py_NewRef(o.orientation));
  }
  // A copy holds references of its own.
  PieceSnapshot(const PieceSnapshot& other)
      : counts_(other.counts_), lists_(other.lists_), items_(other.items_), orientations_(other.orientations_),
        held_(other.held_) {
    for (PyObject* o : held_) Py_INCREF(o);
  }
  PieceSnapshot& operator=(const PieceSnapshot&) = delete;
  ~PieceSnapshot() {
    for (PyObject* o : held_) Py_DECREF(o);
  }

  int traverse(visitproc visit, void* arg) const {
    for (PyObject* o : held_) Py_VISIT(o);
    return 0;
  }

  bool matches(PyObject* piece_set) const {
    if (!Py_IS_TYPE(piece_set, &PieceSetType) || as_piece_set(piece_set)->orientations != lists_[0].list) return false;
    // Every object compared below is one this snapshot holds.
    for (const ListItems& l : lists_) {
      auto* list = reinterpret_cast<PyListObject*>(l.list);
      if (Py_SIZE(list) != l.size) return false;
      PyObject* const* want = items_.data() + l.begin;
      for (Py_ssize_t i = 0; i < l.checked; ++i)
        if (list->ob_item[i] != want[i]) return false;
    }
    for (const Named& o : orientations_)
      if (as_orientation(o.orientation)->squares != o.squares || as_orientation(o.orientation)->corners != o.corners)
        return false;
    return true;
  }

 private:
  struct ListItems {
    PyObject* list;
    Py_ssize_t size;     // the list's length
    Py_ssize_t checked;  // its first items the geometry was read from
    size_t begin;        // in items_
  };
  struct Named {
    PyObject* orientation;
    PyObject* squares;
    PyObject* corners;
  };

  void add_list(PyObject* list, size_t checked) {
    lists_.push_back({list, PyList_GET_SIZE(list), Py_ssize_t(checked), items_.size()});
    held_.push_back(Py_NewRef(list));
    for (size_t i = 0; i < checked; ++i) {
      items_.push_back(PyList_GET_ITEM(list, i));
      held_.push_back(Py_NewRef(PyList_GET_ITEM(list, i)));
    }
  }

  Counts counts_;
  std::vector<ListItems> lists_;  // the outer list first
  std::vector<PyObject*> items_;
  std::vector<Named> orientations_;
  std::vector<PyObject*> held_;
};

namespace {

// None for a pending set: its records do not exist yet.
std::shared_ptr<const PieceSnapshot> snapshot(PyObject* piece_set, const Counts& counts) {
  if (pending_shapes(piece_set)) return nullptr;
  return std::make_shared<const PieceSnapshot>(piece_set, counts);
}

// The piece set still gives the geometry: cheaply when it holds the data
// last verified, else by reading every shape again.
bool check_pieces(GameObject* g, FastCache& fc) {
  if (fc.pieces && fc.pieces->matches(g->piece_set)) return true;
  fc.pieces.reset();  // holds nothing that a failed comparison could keep alive
  if (Py_IS_TYPE(g->piece_set, &PieceSetType)) {
    if (const std::vector<PieceShapes>* pending = pending_shapes(g->piece_set)) {
      // Its records, once built, hold the catalogue's shapes, which never change.
      if (fc.catalogue < 0) fc.catalogue = fc.geometry->same_source(fc.geometry->board_size(), *pending);
      return fc.catalogue == 1;
    }
  }
  Counts counts(fc.geometry->num_pieces());
  for (size_t p = 0; p < counts.size(); ++p) counts[p] = fc.geometry->num_orientations(p);
  std::vector<PieceShapes> shapes;
  if (!read_shapes(g->piece_set, counts, &shapes) || !fc.geometry->same_source(fc.geometry->board_size(), shapes))
    return false;
  fc.pieces = snapshot(g->piece_set, counts);
  return true;
}

// Action space ---------------------------------------------------------------

// Watches a verified Move for the space (see SharedSpace::watch_move).
void watch_move(SharedSpace* space, PyObject* move);

// `moves` lists the space's moves; each is watched for `space` when given.
bool verify_moves(PyObject* moves, const Geometry& geo, SharedSpace* space) {
  if (!PyList_CheckExact(moves) || size_t(PyList_GET_SIZE(moves)) != geo.num_actions()) return false;
  for (size_t p = 0; p < geo.num_pieces(); ++p) {
    for (const kernel::Orientation& o : geo.orientations(p)) {
      for (int64_t x = 0; x < o.nx; ++x) {
        for (int64_t y = 0; y < o.ny; ++y) {
          PyObject* m = PyList_GET_ITEM(moves, o.base + x * o.ny + y);
          if (!PyObject_TypeCheck(m, &MoveType)) return false;
          MoveObject* mv = as_move(m);
          if (mv->piece_id != o.piece || mv->orientation_id != o.orient || mv->x != x || mv->y != y) return false;
          if (space != nullptr) watch_move(space, m);  // from now on a change of its fields moves a token
        }
      }
    }
  }
  return true;
}

// `by_piece` lists the space's ids piece by piece, for `listed` pieces.
bool verify_by_piece(PyObject* by_piece, const Geometry& geo, int32_t listed) {
  if (!PyList_CheckExact(by_piece) || PyList_GET_SIZE(by_piece) != listed) return false;
  for (int32_t p = 0; p < listed; ++p) {
    PyObject* ids = PyList_GET_ITEM(by_piece, p);
    const bool enumerated = size_t(p) < geo.num_pieces();
    const int64_t first = enumerated ? int64_t(geo.piece_begin(size_t(p))) : 0;
    const int64_t end = enumerated ? int64_t(geo.piece_end(size_t(p))) : 0;
    if (!PyList_CheckExact(ids) || PyList_GET_SIZE(ids) != end - first) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids); ++i) {
      PyObject* v = PyList_GET_ITEM(ids, i);
      if (!PyLong_CheckExact(v)) return false;
      int overflow = 0;
      if (PyLong_AsLongLongAndOverflow(v, &overflow) != first + i || overflow) return false;
    }
  }
  return true;
}

void set_tracked(PyObject* list, bool tracked) {
  if (list == nullptr) return;
  if (tracked && !PyObject_GC_IsTracked(list)) PyObject_GC_Track(list);
  if (!tracked && PyObject_GC_IsTracked(list)) PyObject_GC_UnTrack(list);
}

// The lists and, for _actions_by_piece, its entries.
void set_space_tracked(PyObject* moves, PyObject* by_piece, bool tracked) {
  set_tracked(moves, tracked);
  if (by_piece == nullptr) return;
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(by_piece); ++p) set_tracked(PyList_GET_ITEM(by_piece, p), tracked);
  set_tracked(by_piece, tracked);
}

}  // namespace

// The Python form of an action space (either list may be absent) that games
// verified against their spaces, and how many of those games hold it in
// their fields. Every change of such a field leaves or dissolves the record
// first (the field hook, reconstruction, the collector's clear, release), so
// the lists live as long as it does and their addresses name them.
//
// Once verified while nothing but its holders' fields (and this record) held
// the lists, they are hidden: untracked by the collector and not reported by
// any holder's traverse, so that no Python code can reach them (they hold
// only exact Moves and ints, so no reference cycle runs through them). They
// stay hidden until a getter hands one out, which dissolves the record; a
// hidden space needs no verification beyond its identities, its holders'
// count and the change counts of its Moves' watch tokens: its own token, and
// those of Moves another space watched first.
class SharedSpace : public std::enable_shared_from_this<SharedSpace> {
 public:
  SharedSpace(PyObject* moves, PyObject* by_piece)
      : moves_(moves), by_piece_(by_piece), token_(hold_token(new_token())) {
    registry()[key()] = this;
  }
  ~SharedSpace() {
    dissolve();
    release_token(token_);
    for (auto& [token, seen] : foreign_) release_token(token);
  }
  SharedSpace(const SharedSpace&) = delete;
  SharedSpace& operator=(const SharedSpace&) = delete;

  // The live record of exactly these lists, if any.
  static std::shared_ptr<SharedSpace> find(PyObject* moves, PyObject* by_piece) {
    auto it = registry().find(moves != nullptr ? moves : by_piece);
    if (it == registry().end() || it->second->by_piece_ != by_piece || it->second->moves_ != moves) return nullptr;
    return it->second->weak_from_this().lock();
  }

  bool holds(PyObject* moves, PyObject* by_piece) const {
    return !dissolved_ && moves == moves_ && by_piece == by_piece_;
  }
  // Nothing but the holders' fields refers to the lists.
  bool held_by_holders_alone() const {
    Py_ssize_t expected = holders_;
    return (moves_ == nullptr || Py_REFCNT(moves_) == expected) &&
           (by_piece_ == nullptr || Py_REFCNT(by_piece_) == expected);
  }
  bool trusted() const { return hidden_ && moves_unchanged() && held_by_holders_alone(); }

  // The Move counts its changes on this space's token, or on the token of
  // the space that watched it first, which this one then checks too.
  void watch_move(PyObject* move) {
    WatchToken* t = watch(move, token_);
    if (t == token_ || t == last_foreign_) return;
    last_foreign_ = t;
    for (auto& [token, seen] : foreign_)
      if (token == t) return;
    foreign_.emplace_back(hold_token(t), t->changes);
  }
  bool hides(PyObject* value) const { return hidden_ && value != nullptr && (value == moves_ || value == by_piece_); }

  void join() { ++holders_; }
  void leave() { --holders_; }

  // Right after a verification that watched every Move.
  void hide() {
    set_space_tracked(moves_, by_piece_, false);
    hidden_ = true;
    seen_ = token_->changes;
    for (auto& [token, seen] : foreign_) seen = token->changes;
  }

  // Python code may see the lists from now on: nothing trusts them again
  // until verified anew.
  void dissolve() {
    if (dissolved_) return;
    dissolved_ = true;
    if (hidden_) set_space_tracked(moves_, by_piece_, true);
    hidden_ = false;
    auto it = registry().find(key());
    if (it != registry().end() && it->second == this) registry().erase(it);
    moves_ = by_piece_ = nullptr;
  }

 private:
  static std::unordered_map<PyObject*, SharedSpace*>& registry() {
    static auto* r = new std::unordered_map<PyObject*, SharedSpace*>();  // never destroyed: games may outlive exit
    return *r;
  }
  PyObject* key() const { return moves_ != nullptr ? moves_ : by_piece_; }

  bool moves_unchanged() const {
    if (token_->changes != seen_) return false;
    for (const auto& [token, seen] : foreign_)
      if (token->changes != seen) return false;
    return true;
  }

  PyObject* moves_;
  PyObject* by_piece_;
  Py_ssize_t holders_ = 0;
  bool hidden_ = false;
  bool dissolved_ = false;
  WatchToken* token_;
  uint64_t seen_ = 0;
  std::vector<std::pair<WatchToken*, uint64_t>> foreign_;  // held, with the count seen
  WatchToken* last_foreign_ = nullptr;
};

namespace {

void watch_move(SharedSpace* space, PyObject* move) { space->watch_move(move); }

}  // namespace

FastCache::FastCache() = default;
FastCache::~FastCache() {
  if (space) space->leave();
}

namespace {

// Inner lists held by the outer list alone, and exact Moves: nothing in
// them can be part of a reference cycle.
bool hideable(PyObject* moves, PyObject* by_piece) {
  if (moves != nullptr)
    for (Py_ssize_t a = 0; a < PyList_GET_SIZE(moves); ++a)
      if (!Py_IS_TYPE(PyList_GET_ITEM(moves, a), &MoveType)) return false;
  if (by_piece != nullptr)
    for (Py_ssize_t p = 0; p < PyList_GET_SIZE(by_piece); ++p)
      if (Py_REFCNT(PyList_GET_ITEM(by_piece, p)) != 1) return false;
  return true;
}

// The Python form of the action space, where it was built, says what the
// space says.
bool check_space(GameObject* g, FastCache& fc) {
  PyObject* moves = g->action_moves;
  PyObject* by_piece = g->actions_by_piece;
  if (moves == nullptr && by_piece == nullptr) return true;  // not built: the space is the truth
  if (fc.space && fc.space->holds(moves, by_piece) && fc.space->trusted()) return true;
  if (fc.space) {
    fc.space->leave();
    fc.space.reset();
  }
  ++space_verifications;
  if (by_piece != nullptr && !verify_by_piece(by_piece, *fc.geometry, fc.listed_pieces)) return false;
  // Shallow copies hold the same lists: they share one record.
  std::shared_ptr<SharedSpace> space = SharedSpace::find(moves, by_piece);
  if (!space) space = std::make_shared<SharedSpace>(moves, by_piece);
  if (moves != nullptr && !verify_moves(moves, *fc.geometry, space.get())) return false;
  space->join();
  fc.space = space;
  if (space->held_by_holders_alone() && hideable(moves, by_piece)) space->hide();
  return true;
}

// Admission ------------------------------------------------------------------

// Everything a fast answer reads, gathered and checked without running
// Python code. Held references keep what Python code could release.
struct View {
  Ref board;
  BoardObject* b = nullptr;
  std::shared_ptr<const Geometry> geometry;
  kernel::Position pos;
  std::unique_ptr<kernel::WidePosition> wide;  // the position instead, on a board beyond one Row
  std::vector<size_t> pieces;     // the candidates' piece indices in the space, in order
  std::vector<size_t> available;  // those whose name valid_move finds in the player's set
  bool has_start = false;
  Cell start{0, 0};
  uint8_t* mask = nullptr;
};

// The candidates' piece ids as piece indices of the space (Python indexing into
// _actions_by_piece); false where the object path would raise.
bool resolve_pieces(const std::vector<Candidate>& ids, int32_t piece_count, size_t num_pieces,
                    std::vector<size_t>* out) {
  out->clear();
  for (const Candidate& c : ids) {
    if (!PyLong_Check(c.id.get())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(c.id.get(), &overflow);
    if (overflow || v < INT_MIN || v > INT_MAX) return false;
    if (v < 0) v += piece_count;
    if (v < 0 || v >= piece_count || size_t(v) >= num_pieces) return false;
    out->push_back(size_t(v));
  }
  return true;
}

// Whether f(member) holds for every member of an exact set or frozenset.
// The set's own iterator hashes and compares nothing, so no Python code runs
// while it walks the table, and each member is held while f looks at it.
// False too when the iterator fails (its error cleared: the caller takes
// the object path, which meets the same failure again).
template <class F>
bool all_members(PyObject* set, F f) {
  Ref it = steal(PyObject_GetIter(set));
  if (!it) {
    PyErr_Clear();
    return false;
  }
  while (Ref item = steal(PyIter_Next(it.get())))
    if (!f(item.get())) return false;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// A set whose membership tests run no Python code: exact str members only
// (a str is looked up by its cached hash and compared natively).
bool plain_name_set(PyObject* set) {
  return PySet_CheckExact(set) && all_members(set, [](PyObject* item) { return PyUnicode_CheckExact(item) != 0; });
}

// valid_move's availability step for every candidate piece, as the pieces
// it looks up by get_piece name them now.
bool find_available(GameObject* g, PlayerStateObject* state, View* v) {
  PyObject* pieces = as_piece_set(g->piece_set)->pieces;
  if (!PyList_CheckExact(pieces) || !plain_name_set(state->available_pieces)) return false;
  v->available.clear();
  for (size_t p : v->pieces) {
    if (Py_ssize_t(p) >= PyList_GET_SIZE(pieces)) return false;
    PyObject* piece = PyList_GET_ITEM(pieces, p);
    if (!PyObject_TypeCheck(piece, &PieceType)) return false;
    PyObject* name = as_piece(piece)->name;
    if (!PyUnicode_CheckExact(name) && name != Py_None) return false;
    int has = PySet_Contains(state->available_pieces, name);
    if (has < 0) {
      PyErr_Clear();
      return false;
    }
    if (has) v->available.push_back(p);
  }
  return true;
}

// The opening constraint valid_move applies to a player who has not started.
bool opening_start(GameObject* g, int32_t player, View* v) {
  v->has_start = false;
  if (!g->corner_rule) return true;
  if (!PyList_CheckExact(g->players) || !PyList_CheckExact(g->starting_corners)) return false;
  if (PyList_GET_SIZE(g->players) > PyList_GET_SIZE(g->starting_corners)) return true;
  if (player >= PyList_GET_SIZE(g->starting_corners)) return false;
  if (!read_cell(PyList_GET_ITEM(g->starting_corners, player), &v->start)) return false;
  v->has_start = true;
  return true;
}

uint8_t* mask_data(PyObject* mask, int64_t count) {
  if (!PyArray_CheckExact(mask)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(mask);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_BOOL || PyArray_DIM(a, 0) != count || !PyArray_ISCARRAY(a))
    return nullptr;
  return static_cast<uint8_t*>(PyArray_DATA(a));
}

// The one decision between the native answer and the object path. Each
// guard names the object-path behaviour that a native answer could not keep.
// Runs no Python code; `mask` is null for the move search.
int admit(PyObject* self, int32_t player, PlayerStateObject* state, const std::vector<Candidate>& candidates,
          PyObject* board, PyObject* mask, View* v) {
  GameObject* g = as_game(self);
  // The diagonal-first branch judges on the board the square set came from;
  // valid_move reads the game's board at every call.
  const bool diagonal_first = board != nullptr;
  if (board == nullptr) board = g->board;
  // Only a constructed game whose shapes compiled has the rules' tables for
  // its action space.
  if (g->fast == nullptr || g->fast->geometry->numbering_only()) return miss(Miss::NoGeometry);
  FastCache& fc = *g->fast;
  // A Board subclass may override any query the object path makes.
  if (!Py_IS_TYPE(board, &BoardType)) return miss(Miss::BoardSubclass);
  BoardObject* b = as_board(board);
  // The object path reads cells through the board's own size and grid: a
  // missing or smaller grid raises there, another size is another board.
  if (b->grid_state != GridState::Buffer || b->size != fc.geometry->board_size() || grid_rows(b) < b->size ||
      grid_cols(b) < b->size)
    return miss(Miss::GridShape);
  // Rows of the native position hold at most kernel::kMaxWideBoard cells, and
  // placed cells must stay within the 32 bits the object path converts to.
  if (!(fc.geometry->bitboard_capable() || fc.geometry->wide_capable()) || !fc.geometry->int32_safe())
    return miss(Miss::BoardSize);
  // get_orientations(...)[k].squares and .corners must still be the shapes
  // the geometry was compiled from.
  if (!check_pieces(g, fc)) return miss(Miss::PiecesChanged);
  // _action_moves[a] and _actions_by_piece[p] must still be the space's.
  if (!check_space(g, fc)) return miss(Miss::SpaceChanged);
  // valid_move reads players[player_idx] again for every candidate.
  if (!PyList_CheckExact(g->players) || player >= PyList_GET_SIZE(g->players) ||
      PyList_GET_ITEM(g->players, player) != reinterpret_cast<PyObject*>(state))
    return miss(Miss::PlayersChanged);
  // Ids that _actions_by_piece cannot index raise on the object path.
  if (!resolve_pieces(candidates, fc.listed_pieces, fc.geometry->num_pieces(), &v->pieces))
    return miss(Miss::PieceIds);
  // A name or set member with Python equality runs code at every valid_move.
  if (!diagonal_first && !find_available(g, state, v)) return miss(Miss::Availability);
  // The starting corner is compared as a Python tuple: only plain ints
  // compare natively, and a missing entry raises.
  if (!diagonal_first && !state->has_started && !opening_start(g, player, v)) return miss(Miss::StartingCorner);
  // Only a plain C-contiguous bool array of the right length is written natively.
  if (mask != nullptr && (v->mask = mask_data(mask, int64_t(fc.geometry->num_actions()))) == nullptr)
    return miss(Miss::MaskArray);
  v->board = borrow(board);
  v->b = b;
  v->geometry = fc.geometry;
  const char* cells = static_cast<const char*>(b->view.buf);
  if (fc.geometry->wide_capable()) {
    if (!v->wide) v->wide = std::make_unique_for_overwrite<kernel::WidePosition>();
    kernel::read_grid(cells, b->view.strides[0], b->view.strides[1], b->size, int64_t(player) + 1, v->wide.get());
  } else {
    v->wide.reset();
    kernel::read_grid(cells, b->view.strides[0], b->view.strides[1], b->size, int64_t(player) + 1, &v->pos);
  }
  return 1;
}

// f(position) on the view's position, whichever kind of rows it has.
template <class V, class F>
decltype(auto) with_position(V& v, F f) {
  return v.wide ? f(*v.wide) : f(v.pos);
}

// Python code ran between two admissions: the answer may rely on the
// second only if nothing the first read changed.
bool same_inputs(const View& a, const View& b) {
  if (a.board.get() != b.board.get() || a.geometry != b.geometry || a.available != b.available ||
      a.pieces != b.pieces || a.has_start != b.has_start || !(a.start == b.start))
    return false;
  if (bool(a.wide) != bool(b.wide)) return false;
  auto same = [n = size_t(a.b->size)](const auto& p, const auto& q) {
    const size_t rows = n * sizeof p.occupied[0];
    return std::memcmp(p.occupied, q.occupied, rows) == 0 && std::memcmp(p.own, q.own, rows) == 0;
  };
  return a.wide ? same(*a.wide, *b.wide) : same(a.pos, b.pos);
}

// The player's square set from the board; the board fills its cache here
// (Python code may run: the cache's keys compare themselves).
Ref occupied_set(PyObject* board, int32_t player) {
  if (player == INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return {};
  }
  return steal(result_exact(board_get_player_occupied(as_board(board), player + 1), &PySet_Type, "set"));
}

// Whether fetching the player's square set runs Python code. It runs none
// when every key of the board's cache is a plain int (so lookups and inserts
// compare natively) and the player's key holds a set (Cached) or is absent
// (Fills: the exact board lists its squares natively into a new set, and
// only a collection triggered by those allocations could run Python code).
enum class Fetch : uint8_t { Cached, Fills, Unsure };

Fetch fetch_kind(BoardObject* b, int32_t player) {
  PyObject* cache = b->occupied_cache;
  if (!PyDict_CheckExact(cache) || player == INT_MAX) return Fetch::Unsure;
  Py_ssize_t i = 0;
  PyObject *key, *value;
  Fetch kind = Fetch::Fills;
  while (PyDict_Next(cache, &i, &key, &value)) {
    if (!PyLong_CheckExact(key)) return Fetch::Unsure;
    int overflow = 0;
    if (PyLong_AsLongLongAndOverflow(key, &overflow) == int64_t(player) + 1 && !overflow)
      kind = PySet_CheckExact(value) ? Fetch::Cached : Fetch::Unsure;
  }
  return kind;
}

// Holds the cyclic collector off while it lives (it may run finalizers,
// which are Python code), and puts it back as it was.
class CollectorPause {
 public:
  explicit CollectorPause(bool pause) : was_enabled_(pause && PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The on-board members of the player's square set as contact rows; false
// when a member is not a plain (int, int) tuple, whose equality could differ.
template <class Position>
bool read_contact(PyObject* set, int32_t size, Position* pos) {
  using RowOf = std::remove_reference_t<decltype(pos->contact[0])>;
  if (!PyAnySet_CheckExact(set)) return false;
  return all_members(set, [&](PyObject* item) {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* a = PyTuple_GET_ITEM(item, 0);
    PyObject* b = PyTuple_GET_ITEM(item, 1);
    if (!plain_int(a) || !plain_int(b)) return false;
    int of1 = 0, of2 = 0;
    long long x = PyLong_AsLongLongAndOverflow(a, &of1);
    long long y = PyLong_AsLongLongAndOverflow(b, &of2);
    if (!of1 && !of2 && x >= 0 && y >= 0 && x < size && y < size) pos->contact[y] |= kernel::row_bit<RowOf>(int(x));
    return true;
  });
}

// Whether the object path judges any candidate: only then does it look up
// a valid_move override.
bool any_candidate(const View& v) {
  for (size_t p : v.pieces)
    if (v.geometry->piece_end(p) > v.geometry->piece_begin(p)) return true;
  return false;
}

// Everything a move search's answer depends on, as words: whether the player
// has started, the opening corner, the rows of the position (contact rows
// included) and the available pieces in order.
template <class Position>
std::vector<uint64_t> search_key(const View& v, const Position& pos, bool started) {
  const size_t rows = size_t(v.b->size);
  std::vector<uint64_t> key;
  key.reserve(4 + 3 * rows * sizeof(pos.occupied[0]) / sizeof(uint64_t) + v.available.size());
  key.push_back(started);
  key.push_back(v.has_start ? (uint64_t(uint32_t(v.start.x)) << 32 | uint32_t(v.start.y)) : ~uint64_t(0));
  for (const auto* plane : {pos.occupied, pos.own, pos.contact}) {
    static_assert(sizeof(plane[0]) % sizeof(uint64_t) == 0, "rows are whole words");
    const auto* words = reinterpret_cast<const uint64_t*>(plane);
    key.insert(key.end(), words, words + rows * sizeof(plane[0]) / sizeof(uint64_t));
  }
  key.push_back(v.available.size());
  key.insert(key.end(), v.available.begin(), v.available.end());
  return key;
}

// Whether any available candidate passes the rules before the diagonal
// contact, which is when valid_move fetches a started player's square set.
bool any_reaches_contact(const View& v) {
  return with_position(v, [&](const auto& pos) {
    const kernel::BasicQuery pre(*v.geometry, pos, false, nullptr);
    return std::any_of(v.available.begin(), v.available.end(), [&](size_t p) { return pre.any_legal(p); });
  });
}

// The candidates as valid_move would judge them: finish(view, position,
// started) computes the answer on the inputs the object path's judgements
// would read. `reached(view)` is any_reaches_contact or a remembered answer
// of it; `readmit(view)` admits anew after Python code ran.
template <class Readmit, class Reached, class Finish>
int general_path(int32_t player, PlayerStateObject* state, const View& v, Readmit readmit, Reached reached,
                 Finish finish) {
  if (!state->has_started) {
    return with_position(v, [&](const auto& pos) {
      finish(v, pos, false);
      return 1;
    });
  }
  // A started player's square set is fetched by valid_move only for a move
  // that passes every other rule: whether the board fills its cache, and
  // whether an odd cache entry or key raises, must not change.
  if (!PyDict_CheckExact(v.b->occupied_cache)) return miss(Miss::OccupiedCache);
  if (!reached(v)) return 1;
  // A fill that runs no Python code keeps the collector off until the
  // answer is computed, so that no finalizer runs before it.
  Fetch kind = fetch_kind(v.b, player);
  const bool quiet = kind != Fetch::Unsure;
  CollectorPause pause(kind == Fetch::Fills);
  Ref own = occupied_set(v.board.get(), player);
  if (!own) return kFastError;
  // The candidates before the one that fetched it were judged on what the
  // first admission read; the rest are judged on what the fetch left.
  View after;
  if (!quiet) {
    int r = readmit(&after);
    if (r != 1) return r;
    if (!same_inputs(v, after)) return miss(Miss::ChangedDuringCall);
  }
  const View& now = quiet ? v : after;
  return with_position(now, [&](const auto& read) {
    auto pos = read;
    if (!read_contact(own.get(), now.b->size, &pos)) return miss(Miss::SquareSet);
    finish(now, pos, true);
    return 1;
  });
}

// Admits, and where the object path would look up a valid_move override
// (at its first candidate), looks it up and admits again: the lookup may
// run Python code (a property, __getattribute__).
template <class Admit>
int admit_general(PyObject* self, View* v, Admit admit_into) {
  int r = admit_into(v);
  // The engine's own type has no override to look up.
  if (r != 1 || !any_candidate(*v) || Py_IS_TYPE(self, &CornexGameType)) return r;
  if (game_overrides_valid_move(self)) return PyErr_Occurred() ? kFastError : miss(Miss::Override);
  *v = View();
  return admit_into(v);
}

}  // namespace

PyObject* fast_path_misses() {
  Ref dict = steal(PyDict_New());
  if (!dict) return nullptr;
  for (size_t i = 0; i < misses.size(); ++i) {
    Ref n = steal(PyLong_FromUnsignedLongLong(misses[i]));
    if (!n || PyDict_SetItemString(dict.get(), miss_name(Miss(i)), n.get()) < 0) return nullptr;
  }
  return dict.release();
}

void reset_fast_path_misses() { misses.fill(0); }

PyObject* move_search_counts() {
  return Py_BuildValue("{sKsKsK}", "calls", (unsigned long long)search_counts.calls, "computed",
                       (unsigned long long)search_counts.computed, "remembered",
                       (unsigned long long)search_counts.remembered);
}

void reset_move_search_counts() { search_counts = SearchCounts(); }

PyObject* action_space_verifications() { return PyLong_FromUnsignedLongLong(space_verifications); }

void count_move_search_call() { ++search_counts.calls; }
void count_object_path_search() { ++search_counts.computed; }

namespace {

// What the last construction that read a piece set found: its action space
// for one board size, and the orientation data it was enumerated from.
struct ConstructionMemo {
  // The snapshot of the last game built from it, while that game keeps it
  // (the memo holds no reference: the collector knows of the game's).
  std::weak_ptr<const PieceSnapshot> pieces;
  int32_t board_size = 0;
  Py_ssize_t num_pieces = 0;
  std::shared_ptr<const Geometry> geometry;
};

ConstructionMemo& memo() {
  static ConstructionMemo* m = new ConstructionMemo();  // never destroyed: games may outlive exit
  return *m;
}

Py_ssize_t exact_num_pieces(PyObject* piece_set) {
  PyObject* pieces = as_piece_set(piece_set)->pieces;
  return PyList_CheckExact(pieces) ? PyList_GET_SIZE(pieces) : -1;
}

std::unique_ptr<FastCache> new_cache(std::shared_ptr<const Geometry> geometry,
                                     std::shared_ptr<const PieceSnapshot> pieces) {
  auto fc = std::make_unique<FastCache>();
  fc->geometry = std::move(geometry);
  fc->pieces = std::move(pieces);
  return fc;
}

}  // namespace

std::unique_ptr<FastCache> make_fast_cache(PyObject* piece_set, std::shared_ptr<const Geometry> numbered,
                                           int32_t listed_pieces) {
  auto numbering_alone = [&] {
    auto fc = new_cache(std::move(numbered), nullptr);
    fc->listed_pieces = listed_pieces;
    return fc;
  };
  if (Py_IS_TYPE(piece_set, &PieceSetType) && pending_shapes(piece_set)) return numbering_alone();  // see the catalogue's
  Counts counts;
  const int32_t board_size = numbered->board_size();
  const size_t enumerated = numbered->num_pieces();
  std::vector<PieceShapes> shapes;
  if (!listed_counts(piece_set, enumerated, &counts) || !read_shapes(piece_set, counts, &shapes))
    return numbering_alone();
  auto geometry = Geometry::get(board_size, shapes);
  if (!geometry || !geometry->same_numbering(*numbered)) return numbering_alone();
  auto pieces = snapshot(piece_set, counts);
  Py_ssize_t num_pieces = exact_num_pieces(piece_set);
  if (num_pieces == Py_ssize_t(enumerated) && num_pieces == listed_pieces &&
      PyList_GET_SIZE(as_piece_set(piece_set)->orientations) == num_pieces)
    memo() = ConstructionMemo{pieces, board_size, num_pieces, geometry};
  auto fc = new_cache(std::move(geometry), std::move(pieces));
  fc->listed_pieces = listed_pieces;
  return fc;
}

std::unique_ptr<FastCache> reuse_construction(PyObject* piece_set, int32_t board_size) {
  ConstructionMemo& m = memo();
  // The snapshot holds the lists it names, so a piece set made at a freed
  // one's address cannot pass for it.
  std::shared_ptr<const PieceSnapshot> pieces = m.pieces.lock();
  if (!pieces || m.board_size != board_size || !Py_IS_TYPE(piece_set, &PieceSetType) ||
      pending_shapes(piece_set) || exact_num_pieces(piece_set) != m.num_pieces ||
      !PyList_CheckExact(as_piece_set(piece_set)->orientations) ||
      PyList_GET_SIZE(as_piece_set(piece_set)->orientations) != m.num_pieces || !pieces->matches(piece_set))
    return nullptr;
  auto own = std::make_shared<const PieceSnapshot>(*pieces);
  m.pieces = own;
  auto fc = new_cache(m.geometry, std::move(own));
  fc->listed_pieces = int32_t(m.num_pieces);
  return fc;
}

void adopt_restored_game(PyObject* self) {
  GameObject* g = as_game(self);
  delete g->fast;
  g->fast = nullptr;
  if (!Py_IS_TYPE(g->piece_set, &PieceSetType) || !PyList_CheckExact(g->actions_by_piece) ||
      PyList_GET_SIZE(g->actions_by_piece) > INT32_MAX || g->action_moves == nullptr)
    return;
  Counts counts;
  const std::vector<PieceShapes>* pending = pending_shapes(g->piece_set);
  PyObject* outer = as_piece_set(g->piece_set)->orientations;
  size_t listed = pending ? pending->size() : PyList_CheckExact(outer) ? size_t(PyList_GET_SIZE(outer)) : 0;
  if ((!pending && !PyList_CheckExact(outer)) || !listed_counts(g->piece_set, listed, &counts)) return;
  std::vector<PieceShapes> shapes;
  if (!read_shapes(g->piece_set, counts, &shapes)) return;
  auto geometry = Geometry::get(g->board_size, shapes);
  if (!geometry) return;
  const int32_t listed_pieces = int32_t(PyList_GET_SIZE(g->actions_by_piece));
  if (!verify_moves(g->action_moves, *geometry, nullptr) || !verify_by_piece(g->actions_by_piece, *geometry, listed_pieces))
    return;
  g->fast = new_cache(std::move(geometry), snapshot(g->piece_set, counts)).release();
  g->fast->listed_pieces = listed_pieces;
  // A shallow copy holds its source's lists: it joins their record now, so
  // that they are hidden again once the copying is over.
  check_space(g, *g->fast);
}

void expose_action_space(PyObject* self) {
  FastCache* fc = as_game(self)->fast;
  if (fc != nullptr && fc->space) fc->space->dissolve();
}

int traverse_fast_cache(PyObject* self, visitproc visit, void* arg) {
  const FastCache* fc = as_game(self)->fast;
  return fc != nullptr && fc->pieces ? fc->pieces->traverse(visit, arg) : 0;
}

bool hidden_from_collector(PyObject* self, PyObject* value) {
  const FastCache* fc = as_game(self)->fast;
  return fc != nullptr && fc->space && fc->space->hides(value);
}

int fast_fill_mask(PyObject* self, int32_t player, PlayerStateObject* state, const std::vector<Candidate>& candidates,
                   PyObject* board, PyObject* own, PyObject* mask) {
  View v;
  if (own != nullptr) {
    int r = admit(self, player, state, candidates, board, mask, &v);
    if (r != 1) return r;
    return with_position(v, [&](auto& pos) {
      if (!read_contact(own, v.b->size, &pos)) return miss(Miss::SquareSet);
      const kernel::BasicQuery q(*v.geometry, pos, true, nullptr);
      for (size_t p : v.pieces) q.fill_piece_mask(p, v.mask);
      return 1;
    });
  }
  auto admit_into = [&](View* v) { return admit(self, player, state, candidates, nullptr, mask, v); };
  int r = admit_general(self, &v, admit_into);
  if (r != 1) return r;
  uint8_t* data = v.mask;
  return general_path(player, state, v, admit_into, any_reaches_contact,
                      [&](const View& now, const auto& pos, bool started) {
                        const kernel::BasicQuery q(*now.geometry, pos, started, now.has_start ? &now.start : nullptr);
                        for (size_t p : now.available) q.fill_piece_mask(p, data);
                      });
}

// More than any constructed game seats (its cells record at most 127 players).
constexpr size_t kRememberedSeats = 128;

int fast_has_valid_moves(PyObject* self, int32_t player, PlayerStateObject* state,
                         const std::vector<Candidate>& candidates) {
  auto admit_into = [&](View* v) { return admit(self, player, state, candidates, nullptr, nullptr, v); };
  View v;
  int r = admit_general(self, &v, admit_into);
  if (r != 1) return r;
  // Remembered for the seats a game can have (a longer players list, set
  // by hand, searches its further entries every time).
  SearchMemo unremembered;
  std::vector<SearchMemo>& memos = as_game(self)->fast->searches;
  if (size_t(player) < kRememberedSeats && memos.size() <= size_t(player)) memos.resize(size_t(player) + 1);
  SearchMemo& memo = size_t(player) < kRememberedSeats ? memos[player] : unremembered;
  bool found = false, computed = false;
  auto reached = [&](const View& now) {
    std::vector<uint64_t> key = with_position(now, [&](const auto& pos) { return search_key(now, pos, true); });
    if (memo.reached < 0 || key != memo.reached_key) {
      computed = true;
      memo.reached_key = std::move(key);
      memo.reached = any_reaches_contact(now);
    }
    found = false;  // the answer when no candidate reaches the contact
    return memo.reached == 1;
  };
  r = general_path(player, state, v, admit_into, reached,
                   [&](const View& now, const auto& pos, bool started) {
                     std::vector<uint64_t> key = search_key(now, pos, started);
                     if (memo.found >= 0 && key == memo.found_key) {
                       found = memo.found == 1;
                       return;
                     }
                     computed = true;
                     const kernel::BasicQuery q(*now.geometry, pos, started, now.has_start ? &now.start : nullptr);
                     found = false;
                     for (size_t p : now.available)
                       if ((found = q.any_legal(p))) break;
                     memo.found_key = std::move(key);
                     memo.found = found;
                   });
  if (r == 1) ++(computed ? search_counts.computed : search_counts.remembered);
  if (r != 1) return r;
  return found;
}

}  // namespace cx
