// The checks that a game's inputs are still what its geometry was built
// from: the piece set's shapes, read without running Python code, and the
// Python form of the action space (_action_moves, _actions_by_piece).
#include <climits>

#include "game/fast_shared.h"
#include "pieces/piece_types.h"
#include "pieces/standard_set.h"

namespace cx {

namespace {

using kernel::Cell;
using kernel::Geometry;
using kernel::PieceShapes;

// Verifications of an action space's Python form against the space.
uint64_t space_verifications = 0;

}  // namespace

// Reading orientation data ---------------------------------------------------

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

namespace {

bool read_cells(PyObject* list, std::vector<Cell>* out) {
  if (!PyList_CheckExact(list)) return false;
  out->resize(PyList_GET_SIZE(list));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (!read_cell(PyList_GET_ITEM(list, i), &(*out)[i])) return false;
  return true;
}

}  // namespace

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

// The piece set and the action space -------------------------------------------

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

// `moves` lists the space's moves; each is watched for `space` when given.
bool verify_moves(PyObject* moves, const Geometry& geo, SharedSpace* space) {
  if (!PyList_CheckExact(moves) || size_t(PyList_GET_SIZE(moves)) != geo.num_actions()) return false;
  return geo.visit_actions([&](int64_t id, const kernel::Orientation& o, int64_t x, int64_t y) {
    PyObject* m = PyList_GET_ITEM(moves, id);
    if (!PyObject_TypeCheck(m, &MoveType)) return false;
    MoveObject* mv = as_move(m);
    if (mv->piece_id != o.piece || mv->orientation_id != o.orient || mv->x != x || mv->y != y) return false;
    if (space != nullptr) space->watch_move(m);  // from now on a change of its fields moves a token
    return true;
  });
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

PyObject* action_space_verifications() { return PyLong_FromUnsignedLongLong(space_verifications); }

}  // namespace cx
