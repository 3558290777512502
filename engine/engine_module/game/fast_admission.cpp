// admit: the one decision between the native answer and the object path,
// the checks of the inputs it gathers, and the miss counter that says by
// reason how often the object path answered instead.
#include <array>
#include <climits>
#include <cstring>

#include "binding/numpy.h"
#include "game/fast_shared.h"
#include "kernel/position.h"
#include "pieces/piece_types.h"

namespace cx {

namespace {

using kernel::Cell;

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

}  // namespace

int miss(Miss why) {
  ++misses[size_t(why)];
  return kFastUnavailable;
}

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

// Admission ------------------------------------------------------------------

namespace {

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

}  // namespace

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

// Whether the object path judges any candidate: only then does it look up
// a valid_move override.
bool any_candidate(const View& v) {
  for (size_t p : v.pieces)
    if (v.geometry->piece_end(p) > v.geometry->piece_begin(p)) return true;
  return false;
}

}  // namespace cx
