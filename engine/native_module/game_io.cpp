/*
 * Fetches the engine module's C function table through a Python capsule and passes each game read
 * or build on to it. import_engine_api must succeed first: it stores the table pointer that the
 * other functions dereference without a check. Their results, and the exceptions set on failure,
 * come straight from the engine.
 */
#include "native_module/game_io.h"

namespace cx::native {

namespace {

// The engine's table: constant data of the engine module, which is never
// unloaded (a C struct, not a Python object).
const EngineApi* engine = nullptr;

}  // namespace

bool import_engine_api() {
  Ref module = steal(PyImport_ImportModule("cornex_gym.core.cornex_engine"));
  if (!module) return false;
  Ref api = steal(PyImport_ImportModule(kEngineApiModule));
  Ref capsule = api ? steal(PyObject_GetAttrString(api.get(), "_C_API")) : Ref();
  // A failed import of the API module and a missing attribute both end here, and either error
  // gives way to one ImportError.
  if (!capsule) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "the engine module exports no C API (%s); rebuild both modules together",
                 kEngineApiName);
    return false;
  }
  if (!PyCapsule_IsValid(capsule.get(), kEngineApiName)) {
    PyErr_Format(PyExc_ImportError, "%s is not the engine's C API: a %.200s, not a capsule of that name",
                 kEngineApiName, Py_TYPE(capsule.get())->tp_name);
    return false;
  }
  const auto* table = static_cast<const EngineApi*>(PyCapsule_GetPointer(capsule.get(), kEngineApiName));
  if (table == nullptr) return false;
  // The version must match exactly, but the size may exceed sizeof(EngineApi): a longer table
  // still holds every entry this module reads.
  if (table->version != kEngineApiVersion || table->size < sizeof(EngineApi)) {
    PyErr_Format(PyExc_ImportError,
                 "the engine's C API is version %u of %u bytes; this module needs version %u of at least %zu bytes "
                 "(rebuild both modules together)",
                 unsigned(table->version), unsigned(table->size), unsigned(kEngineApiVersion), sizeof(EngineApi));
    return false;
  }
  // Stored only after every check, so a refused table is never called through.
  engine = table;
  return true;
}

int read_config(PyObject* game, Py_ssize_t index, EngineConfig* out) { return engine->read_config(game, index, out); }

int read_state(PyObject* game, Py_ssize_t index, const EngineConfig& config, kernel::GameState* state) {
  return engine->read_state(game, index, &config, state);
}

PyObject* build_game(const kernel::GameConfig& fields, PyObject* pieces) { return engine->build_game(&fields, pieces); }

PyObject* to_game(const EngineConfig& config, const kernel::GameState& state) {
  return engine->to_game(&config, &state);
}

int read_action_space(PyObject* game, const kernel::Geometry** geometry, int32_t* num_players) {
  return engine->read_action_space(game, geometry, num_players);
}

}  // namespace cx::native
