// The module's class objects, the module itself and the registration hooks
// of each subsystem, called in import order.
#pragma once
#include "binding/classdef.h"
#include "binding/function.h"

namespace cx {

extern PyTypeObject BoardType;
extern PyTypeObject MoveType;
extern PyTypeObject PieceOrientationType;
extern PyTypeObject PieceType;
extern PyTypeObject PieceSetType;
extern PyTypeObject PlayerStateType;
extern PyTypeObject CornexGameType;

extern ClassSpec board_spec;
extern ClassSpec move_spec;
extern ClassSpec piece_orientation_spec;
extern ClassSpec piece_spec;
extern ClassSpec piece_set_spec;
extern ClassSpec player_state_spec;
extern ClassSpec game_spec;

// The module object (borrowed), once its initialisation has started.
PyObject* module_object();
// A module global looked up by name at call time (new reference), NameError if missing.
PyObject* module_global(const char* name);

// Subsystem hooks.
bool attach_board_methods();
bool attach_piece_set_methods();
bool attach_game_methods();
bool build_catalogue();
bool attach_pickling(ClassSpec& spec);
bool bind_reconstruction_functions(PyObject* module);

// The standard piece list (borrowed), built at import.
PyObject* standard_pieces();
// The list still holds the catalogue's own pieces, with their own square sets
// (which are frozen): generating their orientations gives what it gave at import.
bool catalogue_unchanged();

// Diagnostics: a new dict {reason: count} of the legality queries the object
// path answered since the last reset, because the fast path's admission
// refused (game/fast_admission.cpp).
PyObject* fast_path_misses();
void reset_fast_path_misses();
// Counts of has_valid_moves searches: computed (natively or on the object
// path) and answered from a game's memo of the same inputs.
PyObject* move_search_counts();
void reset_move_search_counts();
// How often a game verified its action space's Python form item by item.
PyObject* action_space_verifications();

}  // namespace cx

