// SearchState: one game for tree search (cornex_gym.search.State is its
// Python face). The object holds the plain state and the configuration it was
// read from (the piece set and names, to build games again); copies share the
// configuration. The configuration's piece set may lead back to a state (a
// caller may fill its lists with anything): the state that read it reports
// that reference to the garbage collector, and each copy holds and reports
// that state, so every reference is reported exactly once.
#include "binding/numpy.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/heap_type.h"
#include "native_module/config_fields.h"
#include "native_module/native_module.h"
#include "native_module/planes_array.h"
#include "native_module/search_types.h"

namespace cx::native {

using kernel::GameState;
using kernel::SearchRules;
using kernel::SearchState;

namespace {

// The state and the configuration live inside the object: a copy is one
// allocation of the object and those of the state's vectors.
struct StateObject {
  PyObject_HEAD
  bool live;          // the two members below are constructed
  PyObject* owner;    // the state that read the configuration (a strong reference), or nullptr: this one
  alignas(SearchState) unsigned char state[sizeof(SearchState)];
  alignas(std::shared_ptr<const EngineConfig>) unsigned char config[sizeof(std::shared_ptr<const EngineConfig>)];
};

SearchState& S(PyObject* self) { return *std::launder(reinterpret_cast<SearchState*>(reinterpret_cast<StateObject*>(self)->state)); }
const std::shared_ptr<const EngineConfig>& shared_config(PyObject* self) {
  return *std::launder(reinterpret_cast<std::shared_ptr<const EngineConfig>*>(reinterpret_cast<StateObject*>(self)->config));
}
const EngineConfig& config_of(PyObject* self) { return *shared_config(self); }
const EngineConfig* config_ptr(PyObject* self) { return shared_config(self).get(); }

// A new object of `type` whose state `make(memory)` constructs (it may throw),
// sharing the configuration of `owner` when not nullptr.
template <class F>
PyObject* wrap(PyTypeObject* type, std::shared_ptr<const EngineConfig> config, PyObject* owner, F&& make) {
  auto* self = reinterpret_cast<StateObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  if (!no_throw<bool>(false, [&] { return make(static_cast<void*>(self->state)), true; })) {
    Py_DECREF(self);
    return nullptr;
  }
  new (self->config) std::shared_ptr<const EngineConfig>(std::move(config));
  self->owner = Py_XNewRef(owner);
  self->live = true;
  return reinterpret_cast<PyObject*>(self);
}

// The configuration of a game, shared with the search rules it gives.
bool read_search_config(PyObject* game, std::shared_ptr<const EngineConfig>* config,
                        std::shared_ptr<const SearchRules>* rules) {
  auto c = std::make_shared<EngineConfig>();
  if (read_config(game, 0, c.get()) < 0) return false;
  *rules = no_throw<std::shared_ptr<const SearchRules>>(nullptr, [&] { return SearchRules::get(c->rules); });
  if (!*rules) return false;
  *config = std::move(c);
  return true;
}

// SearchState(game): a fresh game of the configuration of `game`.
PyObject* state_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* const names[] = {"game"};
  static const Params params = {"__new__", names, 1, 1, Messages::kKeywords};
  PyObject* game;
  if (!bind_tuple(params, args, kwds, &game)) return nullptr;
  std::shared_ptr<const EngineConfig> config;
  std::shared_ptr<const SearchRules> rules;
  if (!read_search_config(game, &config, &rules)) return nullptr;
  return wrap(type, std::move(config), nullptr, [&](void* at) { new (at) SearchState(rules); });
}

int state_init(PyObject*, PyObject*, PyObject*) { return 0; }

void state_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* o = reinterpret_cast<StateObject*>(self);
  if (o->live) {
    S(self).~SearchState();
    using Config = std::shared_ptr<const EngineConfig>;
    std::launder(reinterpret_cast<Config*>(o->config))->~Config();
  }
  Py_CLEAR(o->owner);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to it
}

int state_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* o = reinterpret_cast<StateObject*>(self);
  if (o->owner) Py_VISIT(o->owner);
  else if (o->live) Py_VISIT(config_of(self).piece_set.get());
  return 0;
}

// from_game(game): the position of `game`, with an empty history.
PyObject* state_from_game(PyObject* cls, PyObject* game) {
  std::shared_ptr<const EngineConfig> config;
  std::shared_ptr<const SearchRules> rules;
  if (!read_search_config(game, &config, &rules)) return nullptr;
  auto position = no_throw<std::unique_ptr<GameState>>(nullptr, [&] { return std::make_unique<GameState>(rules->game()); });
  if (!position || read_state(game, 0, *config, position.get()) < 0) return nullptr;
  return wrap(reinterpret_cast<PyTypeObject*>(cls), std::move(config), nullptr,
              [&](void* at) { new (at) SearchState(rules, *position); });
}

PyObject* state_to_game(PyObject* self, PyObject*) {
  return to_game(config_of(self), S(self).game());
}

PyObject* state_copy(PyObject* self, PyObject*) {
  // The plays so far become shared: the copy takes the log by reference
  // (no other thread reads the object: the lock is held).
  PyObject* owner = reinterpret_cast<StateObject*>(self)->owner;
  return wrap(Py_TYPE(self), shared_config(self), owner ? owner : self, [&](void* at) {
    S(self).freeze();  // throws before it changes anything
    new (at) SearchState(S(self));
  });
}

// The action id of `arg` in *out (-1 for one beyond 64 bits), its integer in *index (for messages).
bool action_arg(PyObject* arg, int64_t* out, Ref* index) {
  if (PyBool_Check(arg) || !PyIndex_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "an action id is an integer, got %.200s", Py_TYPE(arg)->tp_name);
    return false;
  }
  *index = steal(PyNumber_Index(arg));
  if (!*index) return false;
  int overflow = 0;
  *out = PyLong_AsLongLongAndOverflow(index->get(), &overflow);
  if (overflow) *out = -1;
  return !PyErr_Occurred();
}

PyObject* state_play(PyObject* self, PyObject* arg) {
  int64_t action;
  Ref index;
  if (!action_arg(arg, &action, &index)) return nullptr;
  SearchState& s = S(self);
  if (s.game_over()) {
    PyErr_SetString(PyExc_ValueError, "the game is over");
    return nullptr;
  }
  if (action < 0 || size_t(action) >= s.rules().num_actions()) {
    PyErr_Format(PyExc_ValueError, "action %S is outside the action space 0..%zd", index.get(),
                 Py_ssize_t(s.rules().num_actions()) - 1);
    return nullptr;
  }
  const int ok = no_throw<int>(-1, [&] { return s.play(action) ? 1 : 0; });
  if (ok < 0) return nullptr;
  if (ok == 0) {
    PyErr_Format(PyExc_ValueError, "action %lld is not legal for player %d", static_cast<long long>(action),
                 int(s.current()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* state_undo(PyObject* self, PyObject*) {
  if (!S(self).undo()) {
    PyErr_SetString(PyExc_IndexError, "nothing to undo: the state is at its first position");
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <class T>
T* data_of(PyObject* array) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

PyObject* zeros(std::initializer_list<npy_intp> dims, int type) {
  std::vector<npy_intp> d(dims);
  return PyArray_ZEROS(int(d.size()), d.data(), type, 0);
}

PyObject* state_mask(PyObject* self, PyObject*) {
  const SearchState& s = S(self);
  PyObject* out = zeros({npy_intp(s.rules().num_actions())}, NPY_BOOL);
  if (out) s.legal_mask(data_of<uint8_t>(out));
  return out;
}

PyObject* state_legal_actions(PyObject* self, PyObject*) {
  const SearchState& s = S(self);
  std::vector<uint8_t> mask;
  if (!no_throw<bool>(false, [&] { return mask.resize(s.rules().num_actions()), true; })) return nullptr;
  s.legal_mask(mask.data());
  npy_intp count = 0;
  for (uint8_t m : mask) count += m;
  PyObject* out = zeros({count}, NPY_INT32);
  if (!out) return nullptr;
  int32_t* d = data_of<int32_t>(out);
  for (size_t a = 0; a < mask.size(); ++a)
    if (mask[a]) *d++ = int32_t(a);
  return out;
}

PyObject* state_observation(PyObject* self, PyObject* arg) {
  const SearchState& s = S(self);
  const int32_t P = s.rules().players(), n = s.rules().board_size();
  long seat = s.current();
  if (arg != Py_None) {
    int overflow = 0;
    seat = PyLong_AsLongAndOverflow(arg, &overflow);
    if (seat == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || seat < 0 || seat >= P) {
      PyErr_Format(PyExc_ValueError, "player must be between 0 and %d, got %S", int(P - 1), arg);
      return nullptr;
    }
  }
  if (seat < 0 || seat >= P) {
    PyErr_Format(PyExc_ValueError, "player must be between 0 and %d, got %ld", int(P - 1), seat);
    return nullptr;
  }
  PyObject* out = zeros({n, n, kernel::plane_channels(int32_t(P))}, NPY_INT8);
  if (out) s.observation(int32_t(seat), data_of<int8_t>(out));
  return out;
}

// Whether `obj` is a SearchState of a module object of ours (of this one or
// of one imported again, whose states are alike).
bool is_search_state(PyObject* obj) {
  const ModuleState* state = state_of_type(Py_TYPE(obj));
  if (state == nullptr) PyErr_Clear();
  return state != nullptr && state->search_state != nullptr && PyObject_TypeCheck(obj, state->search_state);
}

// _observe(states, out, channels_first): the planes of every state, seen
// from its player to move, into rows 0.. of `out` (int8, uint8 or float32;
// [>= len, n, n, C], or [>= len, C, n, n] channels first; C-contiguous,
// aligned, writeable). Written with the lock held, so that no other thread
// can resize or free `out` meanwhile.
constexpr const char* kObserveNames[] = {"states", "out", "channels_first"};
constexpr Params kObserve = {"_observe", kObserveNames, 3, 3, Messages::kPositional};

PyObject* state_observe(PyObject*, PyObject* const* argv) {
  PyObject *states_obj = argv[0], *out_obj = argv[1];
  const int channels_first = to_truth(argv[2]);
  if (channels_first < 0) return nullptr;
  // A tuple of its own: the states stay alive and in place whatever happens to the caller's list.
  Ref states = steal(PySequence_Tuple(states_obj));
  if (!states) return nullptr;
  const Py_ssize_t count = PyTuple_GET_SIZE(states.get());
  std::vector<const SearchState*> list;
  if (!no_throw<bool>(false, [&] { return list.reserve(size_t(count)), true; })) return nullptr;
  PyTypeObject* checked = nullptr;  // the type of the states before, found to be a search state's
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GET_ITEM(states.get(), i);
    if (Py_TYPE(item) != checked && !is_search_state(item)) {
      PyErr_Format(PyExc_TypeError, "state %zd is a %.200s, not a search State", i, Py_TYPE(item)->tp_name);
      return nullptr;
    }
    if (!list.empty() && S(item).rules().fingerprint() != list[0]->rules().fingerprint()) {
      PyErr_Format(PyExc_ValueError, "state %zd has another configuration than state 0", i);
      return nullptr;
    }
    checked = Py_TYPE(item);
    list.push_back(&S(item));
  }
  kernel::PlaneType plane;
  PyArrayObject* out = plane_array(out_obj, "out", "", &plane);
  if (out == nullptr) return nullptr;
  if (count == 0) Py_RETURN_NONE;
  const npy_intp n = list[0]->rules().board_size(), C = kernel::plane_channels(list[0]->rules().players());
  if (!planes_fit(out, "out", count, n, C, channels_first != 0)) return nullptr;
  std::vector<int8_t> scratch;
  if (!no_throw<bool>(false, [&] { return scratch.resize(size_t(n * n * C)), true; })) return nullptr;
  const size_t row = size_t(n * n * C) * kernel::plane_bytes(plane);
  auto* data = static_cast<char*>(PyArray_DATA(out));
  for (Py_ssize_t i = 0; i < count; ++i)
    kernel::write_observation(list[size_t(i)]->game(), list[size_t(i)]->current(), plane, channels_first != 0,
                              data + size_t(i) * row, scratch.data());
  Py_RETURN_NONE;
}

// _policy_head(): (index int32 [A], planes): action a is cell index[a] of a
// policy grid [planes, n, n]; planes 0 when the grid would not fit 32 bits.
PyObject* state_policy_head(PyObject* self, PyObject*) {
  const SearchRules& r = S(self).rules();
  const auto index = r.head_index();
  PyObject* out = zeros({npy_intp(index.size())}, NPY_INT32);
  if (!out) return nullptr;
  std::copy(index.begin(), index.end(), data_of<int32_t>(out));
  return Py_BuildValue("Ni", out, int(r.head_planes()));
}

PyObject* state_returns(PyObject* self, PyObject*) {
  const SearchState& s = S(self);
  PyObject* out = zeros({s.rules().players()}, NPY_FLOAT32);
  if (out) s.returns(data_of<float>(out));
  return out;
}

PyObject* state_to_bytes(PyObject* self, PyObject*) {
  std::vector<uint8_t> bytes;
  if (!no_throw<bool>(false, [&] { return bytes = S(self).to_bytes(), true; })) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), Py_ssize_t(bytes.size()));
}

// Runs check(bytes, &why) on the bytes of `arg`: None, or ValueError with why.
template <class F>
PyObject* with_bytes(PyObject* arg, F&& check) {
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
  std::string why;
  const int ok = no_throw<int>(-1, [&] {
    return check(std::span(static_cast<const uint8_t*>(view.buf), size_t(view.len)), &why) ? 1 : 0;
  });
  PyBuffer_Release(&view);
  if (ok < 0) return nullptr;
  if (ok == 0) {
    PyErr_SetString(PyExc_ValueError, why.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Replaces the state by the one the bytes hold; ValueError and no change on damage.
PyObject* state_load_bytes(PyObject* self, PyObject* arg) {
  return with_bytes(arg, [&](std::span<const uint8_t> bytes, std::string* why) { return S(self).from_bytes(bytes, why); });
}

// ValueError unless the bytes are whole state bytes of this version (nothing
// of their configuration is built or read).
PyObject* state_check_bytes(PyObject*, PyObject* arg) { return with_bytes(arg, &SearchState::check_bytes); }

// The position as plain values: (cells bytes [n * n], held bytes [P * names], can_move tuple, current).
PyObject* state_position(PyObject* self, PyObject*) {
  const GameState& g = S(self).game();
  const auto& r = g.rules();
  const int32_t n = r.board_size(), P = r.num_players();
  std::string cells(size_t(n) * size_t(n), '\0'), held(size_t(P) * r.num_names(), '\0');
  for (int32_t y = 0; y < n; ++y)
    for (int32_t x = 0; x < n; ++x) cells[size_t(y) * size_t(n) + size_t(x)] = char(g.cell(x, y));
  for (int32_t p = 0; p < P; ++p)
    for (size_t k = 0; k < r.num_names(); ++k) held[size_t(p) * r.num_names() + k] = char(g.holds(p, k));
  Ref can_move = steal(PyTuple_New(P));
  if (!can_move) return nullptr;
  for (int32_t p = 0; p < P; ++p) PyTuple_SET_ITEM(can_move.get(), p, PyBool_FromLong(g.can_move(p)));
  return Py_BuildValue("y#y#Oi", cells.data(), Py_ssize_t(cells.size()), held.data(), Py_ssize_t(held.size()),
                       can_move.get(), int(g.current_player()));
}

PyObject* get_current(PyObject* self, void*) { return PyLong_FromLong(S(self).current()); }
PyObject* get_game_over(PyObject* self, void*) { return PyBool_FromLong(S(self).game_over()); }
PyObject* get_rounds(PyObject* self, void*) { return PyLong_FromLong(S(self).game().rounds()); }
PyObject* get_hash(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(S(self).hash()); }
PyObject* get_fingerprint(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(S(self).rules().fingerprint()); }

template <class F>
PyObject* per_player(PyObject* self, int type, F&& f) {
  const GameState& g = S(self).game();
  PyObject* out = zeros({g.rules().num_players()}, type);
  if (out)
    for (int32_t p = 0; p < g.rules().num_players(); ++p) f(out, p, g);
  return out;
}

PyObject* get_scores(PyObject* self, void*) {
  return per_player(self, NPY_INT32, [](PyObject* o, int32_t p, const GameState& g) { data_of<int32_t>(o)[p] = g.score(p); });
}
PyObject* get_can_move(PyObject* self, void*) {
  return per_player(self, NPY_BOOL, [](PyObject* o, int32_t p, const GameState& g) { data_of<uint8_t>(o)[p] = g.can_move(p); });
}
PyObject* get_history(PyObject* self, void*) {
  const SearchState& s = S(self);
  PyObject* out = zeros({npy_intp(s.plies())}, NPY_INT32);
  if (out)
    s.history(data_of<int32_t>(out));
  return out;
}

PyMethodDef methods[] = {
    {"copy", state_copy, METH_NOARGS, "An independent copy, history included."},
    {"play", state_play, METH_O,
     "The player to move plays `action` and the turn passes; ValueError (and no change) if it is illegal."},
    {"undo", state_undo, METH_NOARGS, "Take back the last play exactly; IndexError at the first position."},
    {"mask", state_mask, METH_NOARGS, "The mover's legal actions as a bool array over the action space."},
    {"legal_actions", state_legal_actions, METH_NOARGS, "The mover's legal actions, int32, ascending."},
    {"returns", state_returns, METH_NOARGS,
     "Per player: +1 for every top score, -1 for the others, 0 for all when all tie."},
    {"to_bytes", state_to_bytes, METH_NOARGS, "Compact, versioned, checksummed bytes of the state and its history."},
    {"to_game", state_to_game, METH_NOARGS, "A new CornexGame in this position."},
    {"from_game", state_from_game, METH_O | METH_CLASS, "The position of a CornexGame, with an empty history."},
    {"_observation", state_observation, METH_O, nullptr},
    {"_load_bytes", state_load_bytes, METH_O, nullptr},
    {"_check_bytes", state_check_bytes, METH_O | METH_STATIC, nullptr},
    {"_position", state_position, METH_NOARGS, nullptr},
    positional_method<kObserve, state_observe>(nullptr, METH_STATIC),
    {"_policy_head", state_policy_head, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const Field own_fields[] = {
    computed("current_player", get_current, "The player to move."),
    computed("game_over", get_game_over, "Whether the game has ended."),
    computed("rounds", get_rounds, "The game's rounds counter."),
    computed("hash", get_hash, "64-bit Zobrist hash of the position."),
    computed("scores", get_scores, "Score per player (int32, a new array)."),
    computed("can_move", get_can_move, "Per player: not yet found stuck (bool, a new array)."),
    computed("history", get_history, "The actions played since the first position (int32, a new array)."),
    computed("_fingerprint", get_fingerprint),
};
constexpr auto fields = with_config_fields<config_ptr>(own_fields);

const TypeSpec state_spec = {
    .name = "cornex_gym.core.cornex_native.SearchState",
    .doc = "SearchState(game)\n--\n\nOne game for tree search, of the configuration of `game`.",
    .basicsize = sizeof(StateObject),
    .flags = Py_TPFLAGS_HAVE_GC,
    .new_object = state_new, .init = state_init, .dealloc = state_dealloc, .traverse = state_traverse,
    .fields = fields, .methods = methods,
};

}  // namespace

const kernel::SearchState* search_state_of(PyObject* obj, Py_ssize_t index) {
  if (!is_search_state(obj)) {
    PyErr_Format(PyExc_TypeError, "root %zd is a %.200s, not a search State", index, Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  return &S(obj);
}

PyTypeObject* make_search_state(PyObject* module) { return make_type(module, state_spec); }

}  // namespace cx::native
