/*
 * Describes the move and player records to the binding layer as data: field tables give each
 * member's name, kind and offset, Params give the constructor signatures, and a ClassSpec ties
 * these to the init and repr functions. The pickling code works from the same specs, so a flag set
 * on a field here also shapes how the object is pickled. Python construction runs the init
 * functions, while new_move fills a fresh object directly and skips argument parsing.
 */
#include "game/move_types.h"

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/registry.h"

namespace cx {

PyTypeObject MoveType = static_type();
PyTypeObject PlayerStateType = static_type();

namespace {

constexpr Field move_fields[] = {
    {.name = "piece_id", .kind = Kind::Int, .offset = offsetof(MoveObject, piece_id), .watched = true},
    {.name = "orientation_id", .kind = Kind::Int, .offset = offsetof(MoveObject, orientation_id), .watched = true},
    {.name = "x", .kind = Kind::Int, .offset = offsetof(MoveObject, x), .watched = true},
    {.name = "y", .kind = Kind::Int, .offset = offsetof(MoveObject, y), .watched = true},
};

const char* const move_names[] = {"piece_id", "orientation_id", "x", "y"};
const Params move_params{"__init__", move_names, 4, 4};

int move_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* argv[4];
  if (!bind_tuple(move_params, args, kwds, argv)) return -1;
  // All four values are converted before the first is stored, so a bad argument leaves an already
  // initialised move as it was.
  int32_t v[4];
  for (int i = 0; i < 4; ++i)
    if (!to_int32(argv[i], &v[i])) return -1;
  MoveObject* m = as_move(self);
  m->piece_id = v[0];
  m->orientation_id = v[1];
  m->x = v[2];
  m->y = v[3];
  // The members were written straight into the struct, so the change to these watched fields is
  // reported here.
  fields_changed(self);
  return 0;
}

PyObject* move_repr(PyObject* self) {
  MoveObject* m = as_move(self);
  return PyUnicode_FromFormat("Move(piece=%d, orient=%d, pos=(%d, %d))", m->piece_id, m->orientation_id, m->x,
                              m->y);
}

// A set in either decides_form field makes reduce_impl choose the two-step form; None in both does
// not.
constexpr Field player_fields[] = {
    {.name = "idx", .kind = Kind::Int, .offset = offsetof(PlayerStateObject, idx)},
    {.name = "available_pieces", .kind = Kind::Set, .offset = offsetof(PlayerStateObject, available_pieces),
     .decides_form = true},
    {.name = "corners", .kind = Kind::Set, .offset = offsetof(PlayerStateObject, corners), .decides_form = true},
    {.name = "score", .kind = Kind::Int, .offset = offsetof(PlayerStateObject, score)},
    {.name = "has_started", .kind = Kind::Bool, .offset = offsetof(PlayerStateObject, has_started)},
    {.name = "can_move", .kind = Kind::Bool, .offset = offsetof(PlayerStateObject, can_move)},
};

const Params player_params{"__init__", nullptr, 0, 0};

int player_init(PyObject* self, PyObject* args, PyObject* kwds) {
  if (!bind_tuple(player_params, args, kwds, nullptr)) return -1;
  // Both sets exist before any member changes, so a failed allocation leaves the player untouched.
  Ref pieces = steal(PySet_New(nullptr));
  Ref corners = steal(PySet_New(nullptr));
  if (!pieces || !corners) return -1;
  PlayerStateObject* p = as_player(self);
  p->idx = -1;
  assign_slot(&p->available_pieces, pieces.get());
  assign_slot(&p->corners, corners.get());
  p->score = 0;
  p->has_started = false;
  // Must start true: has_valid_moves_impl answers False without searching once this is false.
  p->can_move = true;
  return 0;
}

}  // namespace

ClassSpec move_spec{
    &MoveType,
    "Move",
    "Move(piece_id, orientation_id, x, y)\n--\n\nA move in the game (piece, orientation, position).",
    sizeof(MoveObject),
    move_fields,
    field_count(move_fields),
    move_init,
    move_repr,
    false,
    nullptr,
};

ClassSpec player_state_spec{
    &PlayerStateType,
    "PlayerState",
    "PlayerState()\n--\n\nState for a single player.",
    sizeof(PlayerStateObject),
    player_fields,
    field_count(player_fields),
    player_init,
    nullptr,
    true,
    nullptr,
};

// Returns a new reference, or nullptr when allocation fails. Neither move_init nor fields_changed
// runs.
PyObject* new_move(int32_t piece_id, int32_t orientation_id, int32_t x, int32_t y) {
  PyObject* o = MoveType.tp_alloc(&MoveType, 0);
  if (o == nullptr) return nullptr;
  MoveObject* m = as_move(o);
  m->piece_id = piece_id;
  m->orientation_id = orientation_id;
  m->x = x;
  m->y = y;
  return o;
}

}  // namespace cx
