// The search types of cornex_gym.core.cornex_native: SearchState (one game
// with undo, hash and bytes) and SearchTreeBatch (PUCT over many roots).
#pragma once
#include <memory>

#include "kernel/search_state.h"
#include "binding/ref.h"
#include "native_module/game_io.h"

namespace cx::native {

// The state of a SearchState object, or nullptr (with TypeError set) for anything else.
const kernel::SearchState* search_state_of(PyObject* obj, Py_ssize_t index);

}  // namespace cx::native
