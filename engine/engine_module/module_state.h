// The engine module's state: every Python object the module keeps beyond a
// call lives here, owned by the module object: its m_traverse reports them
// and its m_clear and m_free release them, as CPython's own multi-phase
// modules do with theirs. The storage itself is process-wide, not the
// module object's memory: the module definition declares no per-module
// state (m_size 0), and the module is loaded once per process into one
// interpreter (module_create and module_exec refuse any other) and keeps
// itself alive from exec on. So native code reaches the state as one
// object at a fixed address, as cheaply as the separate globals it replaces.
#pragma once
#include <cstddef>

#include "binding/convert.h"
#include "binding/names.h"

namespace cx {

// Pieces of the standard catalogue (pieces/catalogue.cpp checks the count).
constexpr size_t kCataloguePieces = 21;

struct ModuleState {
  Names names;  // interned attribute and method names
  // NumPy as imported at start-up, and its zeros function: a caller that
  // finds the module's `np.zeros` still identical to these may allocate natively.
  PyObject* numpy;
  PyObject* numpy_zeros;
  // The engine's own methods in CornexGame's dictionary: a lookup that finds
  // one of them may be answered natively.
  PyObject* valid_move;
  PyObject* has_valid_moves;
  PyObject* apply_move;
  PyObject* check_game_over;
  PyObject* pickle_error;  // pickle.PickleError, imported on first use
  // The standard catalogue, built at exec: each piece, its square set, and
  // the list that holds the pieces.
  PyObject* catalogue_pieces[kCataloguePieces];
  PyObject* catalogue_squares[kCataloguePieces];
  PyObject* standard_pieces;
  SharedPairs pairs;  // see make_pair
};

// Filled at exec; all null before.
extern ModuleState module_state;

inline const Names& names() { return module_state.names; }

// The m_traverse and m_clear of the state: every object it holds.
int traverse_module_state(ModuleState* s, visitproc visit, void* arg);
void clear_module_state(ModuleState* s);

}  // namespace cx
