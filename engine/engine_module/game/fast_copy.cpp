// The fast-path record of a game made from another's data: a second
// construction from the same piece set (copy() among them) reuses the
// first's action space, and a restored or copied game recognises the
// action space its fields hold.
#include "game/fast_shared.h"
#include "pieces/piece_types.h"
#include "pieces/standard_set.h"

namespace cx {

namespace {

using kernel::Geometry;
using kernel::PieceShapes;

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

}  // namespace cx
