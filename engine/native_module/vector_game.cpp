// VectorGame: N games of one configuration stepped together. Arrays cross
// the boundary whole; the games are stepped on the object's threads with the
// interpreter lock released, each thread on its own run of games.
//
// A call runs in three steps: read and check its arguments (with the lock),
// compute on the plain game states (without it), publish the results into
// the object's arrays. While the lock is released the object is marked busy,
// and a call from another Python thread meanwhile raises RuntimeError.
#include "binding/numpy.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/heap_type.h"
#include "kernel/planes.h"
#include "native_module/agents.h"
#include "native_module/config_fields.h"
#include "native_module/available_memory.h"
#include "native_module/game_io.h"
#include "native_module/native_module.h"
#include "native_module/random.h"
#include "native_module/rollout.h"
#include "native_module/thread_pool.h"

namespace cx::native {

using kernel::GameRules;
using kernel::GameState;
using kernel::Row;

constexpr int32_t kMaxThreads = 256;

// Whether `count` items of `each` bytes can be had (MemoryError saying how
// much was asked for and is available otherwise). The system hands out more
// than it has and ends the process when the pages are touched, so a request
// beyond what is available is refused before anything is allocated.
bool room_for(size_t count, size_t each, const char* what) {
  const size_t available = available_memory();
  if (each == 0 || count <= available / each) return true;
  const double mib = 1024.0 * 1024.0;
  char text[200];
  std::snprintf(text, sizeof text, "%zu %s need about %.0f MiB; about %.0f MiB of memory are available", count, what,
                double(count) * double(each) / mib, double(available) / mib);
  PyErr_SetString(PyExc_MemoryError, text);
  return false;
}

namespace {

struct Core {
  // The callers have checked that there is room for n games (room_for).
  Core(EngineConfig c, size_t n, size_t threads) : config(std::move(c)), pool(threads) {
    games.assign(n, GameState(*config.rules));
    rngs.resize(n);
  }
  EngineConfig config;
  std::vector<GameState> games;
  std::vector<Rng> rngs;
  ThreadPool pool;
  // The arrays the object publishes (owned; handed out as read-only views),
  // and the buffers that masks, step and observations reuse.
  Ref current, over, scores, rewards, terminated, mask, planes, auto_rewards, auto_terminated;
  // Scratch memory and one agent of each kind per thread's run of games,
  // made on first use and kept, so that no step allocates.
  std::vector<Workspace> workspaces;
  std::vector<std::vector<std::unique_ptr<Agent>>> agents;
  // The integers of the call being made (actions, seats or learners), copied
  // from the caller's array: that array may change while the lock is released.
  std::vector<int64_t> ints;
  // Their memory, which the threads write (they never touch the arrays themselves).
  int32_t* current_data = nullptr;
  npy_bool* over_data = nullptr;
  int32_t* scores_data = nullptr;
  bool busy = false;
};

// The bytes a game takes: its state, its generator, its words, a heap
// block's header and its entries of the published arrays.
size_t bytes_per_game(const GameRules& r) {
  return sizeof(GameState) + sizeof(Rng) + r.state_words() * sizeof(uint64_t) + 16 + 2 + 8 * size_t(r.num_players());
}

struct VectorGameObject {
  PyObject_HEAD
  Core* core;
};

Core* core_of(PyObject* self) { return reinterpret_cast<VectorGameObject*>(self)->core; }

const GameRules& rules_of(const Core& c) { return *c.config.rules; }

// Marks the object busy for the life of the guard (RuntimeError if it already is).
class Busy {
 public:
  // `report`: raise when the object cannot be used (false when an error is already set).
  explicit Busy(Core* c, bool report = true) : core_(c) {
    if (!report) return;
    if (c == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "VectorGame is not initialised");
    } else if (c->busy) {
      PyErr_SetString(PyExc_RuntimeError, "VectorGame is in use by another thread");
    } else {
      c->busy = ok_ = true;
    }
  }
  ~Busy() {
    if (ok_) core_->busy = false;
  }
  explicit operator bool() const { return ok_; }
  Core* core() const { return core_; }

 private:
  Core* core_;
  bool ok_ = false;
};

// A method of the object: impl(self, core, argv), its arguments bound and the object marked busy.
using MethodOnCore = PyObject* (*)(PyObject* self, Core& c, PyObject* const* argv);

template <MethodOnCore Impl>
PyObject* on_core(PyObject* self, PyObject* const* argv) {
  Busy busy(core_of(self));
  return busy ? Impl(self, *busy.core(), argv) : nullptr;
}


// How many runs parallel() cuts `count` games into: at most one per thread.
size_t chunks_of(const Core& c, size_t count) { return std::min(c.pool.size(), std::max<size_t>(count, 1)); }

// Runs fn(begin, end, chunk) over runs of [0, count) on the pool, without the
// lock; chunk < chunks_of(c, count) numbers the run. With `release` false the
// lock stays held while the threads work: for writes into a caller's array,
// which another Python thread could otherwise resize or free under them.
template <class F>
void parallel(Core& c, size_t count, F&& fn, bool release = true) {
  const size_t chunks = chunks_of(c, count);
  run_released(release, [&] {
    c.pool.run(chunks, [&](size_t i, size_t) {
      auto [begin, end] = chunk_range(count, chunks, i);
      if constexpr (std::is_invocable_v<F&, size_t, size_t, size_t>) {
        fn(begin, end, i);
      } else {
        fn(begin, end);
      }
    });
  });
}

// The per-thread workspaces and agents (one set per run of parallel()),
// installed whole or not at all (an allocation may throw).
void make_workspaces(Core& c) {
  const GameRules& rules = rules_of(c);
  std::vector<Workspace> workspaces(c.pool.size());
  for (Workspace& ws : workspaces) ws.ids.resize(rules.num_actions());
  std::vector<std::vector<std::unique_ptr<Agent>>> agents(c.pool.size());
  for (auto& list : agents)
    for (const AgentKind& kind : agent_kinds()) list.push_back(kind.make(rules));
  c.workspaces = std::move(workspaces);
  c.agents = std::move(agents);
}

Ref zeros(std::initializer_list<npy_intp> dims, int type) {
  std::vector<npy_intp> d(dims);
  return steal(PyArray_ZEROS(int(d.size()), d.data(), type, 0));
}

template <class T>
T* data(const Ref& array) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// A zeroed array whose memory belongs to a capsule (which exports no buffer),
// not to the array: numpy resizes no such array, so the memory the object
// writes natively stays the array's as long as it lives. Unless `writeable`,
// nothing can make it writeable either: numpy refuses to set WRITEABLE on it
// or on any view of it.
template <class T>
Ref published(std::initializer_list<npy_intp> dims, int type, bool writeable = false) {
  std::vector<npy_intp> d(dims);
  size_t bytes = sizeof(T);
  for (npy_intp k : d) bytes *= size_t(k);
  void* memory = PyMem_RawCalloc(std::max<size_t>(bytes, 1), 1);
  if (memory == nullptr) return steal(PyErr_NoMemory());
  Ref owner = steal(PyCapsule_New(memory, nullptr, [](PyObject* capsule) {
    PyMem_RawFree(PyCapsule_GetPointer(capsule, nullptr));
  }));
  if (!owner) {
    PyMem_RawFree(memory);
    return {};
  }
  const int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | (writeable ? NPY_ARRAY_WRITEABLE : 0);
  Ref array = steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), int(d.size()), d.data(), nullptr,
                                         memory, flags, nullptr));
  if (!array || PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) return {};
  return array;
}

PyObject* read_only_view(const Ref& array) {
  PyObject* view = PyArray_View(reinterpret_cast<PyArrayObject*>(array.get()), nullptr, nullptr);
  if (view) PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(view), NPY_ARRAY_WRITEABLE);
  return view;
}

// The published turn state of game i.
void publish(Core& c, size_t i) {
  const GameState& g = c.games[i];
  const int32_t players = rules_of(c).num_players();
  c.current_data[i] = g.game_over() ? -1 : g.current_player();
  c.over_data[i] = g.game_over();
  for (int32_t p = 0; p < players; ++p) c.scores_data[i * size_t(players) + size_t(p)] = g.score(p);
}

bool make_arrays(Core& c) {
  const npy_intp n = npy_intp(c.games.size()), players = rules_of(c).num_players();
  c.current = published<int32_t>({n}, NPY_INT32);
  c.over = published<npy_bool>({n}, NPY_BOOL);
  c.scores = published<int32_t>({n, players}, NPY_INT32);
  c.rewards = published<float>({n, players}, NPY_FLOAT32, true);
  c.terminated = published<npy_bool>({n}, NPY_BOOL, true);
  if (!c.current || !c.over || !c.scores || !c.rewards || !c.terminated) return false;
  c.current_data = data<int32_t>(c.current);
  c.over_data = data<npy_bool>(c.over);
  c.scores_data = data<int32_t>(c.scores);
  return true;
}

}  // namespace

bool read_entropy(PyObject* seed, std::vector<uint32_t>* out) {
  out->clear();
  if (seed == nullptr || seed == Py_None) {
    std::random_device device;
    for (int i = 0; i < 4; ++i) out->push_back(device());
    return true;
  }
  Ref value = steal(PyNumber_Index(seed));
  if (!value) return false;
  if (PyObject_RichCompareBool(value.get(), Ref(steal(PyLong_FromLong(0))).get(), Py_LT) == 1) {
    PyErr_SetString(PyExc_ValueError, "seed must be a non-negative integer");
    return false;
  }
  Ref mask = steal(PyLong_FromUnsignedLong(0xffffffffUL)), shift = steal(PyLong_FromLong(32));
  if (!mask || !shift) return false;
  do {
    Ref word = steal(PyNumber_And(value.get(), mask.get()));
    if (!word) return false;
    out->push_back(uint32_t(PyLong_AsUnsignedLong(word.get())));
    value = steal(PyNumber_Rshift(value.get(), shift.get()));
    if (!value) return false;
  } while (PyObject_IsTrue(value.get()) == 1);
  return !PyErr_Occurred();
}

namespace {

bool in_range(PyObject* value, const char* name, int32_t lo, int32_t hi, int32_t* out) {
  if (!to_int32(value, out)) return false;
  if (*out < lo || *out > hi) {
    PyErr_Format(PyExc_ValueError, "%s must be between %d and %d, got %d", name, int(lo), int(hi), int(*out));
    return false;
  }
  return true;
}

// A field of the configuration from `value` (left at its default when
// nullptr), checked as the kernel plays it: ValueError naming its range.
bool config_field(PyObject* value, const char* name, kernel::ConfigProblem out_of_range, kernel::GameConfig* config,
                  int32_t* field) {
  if (value == nullptr) return true;
  if (!to_int32(value, field)) return false;
  if (config->problem() != out_of_range) return true;
  const bool board = out_of_range == kernel::ConfigProblem::kBoardSize;
  PyErr_Format(PyExc_ValueError, "%s must be between %d and %d, got %d", name,
               board ? kernel::GameConfig::kMinBoard : kernel::GameConfig::kMinPlayers,
               board ? kernel::GameConfig::kMaxBoard : kernel::GameConfig::kMaxPlayers, int(*field));
  return false;
}

// Whether `a` is a one-dimensional array of Python ints (NumPy's reading of a
// list holding an int beyond 64 bits).
bool python_ints(PyArrayObject* a) {
  if (PyArray_TYPE(a) != NPY_OBJECT || PyArray_NDIM(a) != 1) return false;
  for (npy_intp k = 0; k < PyArray_SIZE(a); ++k)
    if (!PyLong_CheckExact(*static_cast<PyObject**>(PyArray_GETPTR1(a, k)))) return false;
  return true;
}

// The integers of `obj` (a one-dimensional array or sequence of them), copied
// into `out`: the call works on its own copy, since the caller's array may
// change while the lock is released. Values beyond int64 read as INT64_MAX or
// INT64_MIN, which every caller refuses as out of range; the values as given
// stay in `given`, for messages.
bool read_ints(PyObject* obj, const char* what, std::vector<int64_t>* out, Ref* given) {
  Ref any = steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
  if (!any) return false;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(any.get());
  if (python_ints(a)) {
    const size_t count = size_t(PyArray_SIZE(a));
    if (!no_throw(false, [&] { return out->resize(count), true; })) return false;
    for (size_t k = 0; k < count; ++k) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(*static_cast<PyObject**>(PyArray_GETPTR1(a, npy_intp(k))), &overflow);
      (*out)[k] = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : int64_t(v);
    }
    *given = std::move(any);
    return true;
  }
  const bool empty_list = PyArray_SIZE(a) == 0 && !PyArray_Check(obj);  // [] reads as float64
  if (!empty_list && (!PyArray_ISINTEGER(a) || PyArray_ISBOOL(a))) {
    PyErr_Format(PyExc_TypeError, "%s must be integers, got dtype %R", what,
                 reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
    return false;
  }
  if (PyArray_NDIM(a) != 1) {
    PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, got %d dimensions", what, PyArray_NDIM(a));
    return false;
  }
  const bool wide = !empty_list && PyArray_ISUNSIGNED(a) && PyArray_ITEMSIZE(a) >= 8;
  Ref cast = steal(PyArray_FROM_OTF(any.get(), wide ? NPY_UINT64 : NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
  if (!cast) return false;
  const size_t count = size_t(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(cast.get())));
  if (!no_throw(false, [&] { return out->resize(count), true; })) return false;
  if (wide) {
    const uint64_t* v = data<uint64_t>(cast);
    for (size_t k = 0; k < count; ++k) (*out)[k] = v[k] > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v[k]);
  } else if (count) {
    std::copy_n(data<int64_t>(cast), count, out->data());
  }
  *given = std::move(any);
  return true;
}

// Entry k of a one-dimensional array read by read_ints, as given (a new
// reference), for a message: None when it cannot be made (out of memory), as
// the message's %S must never see a null.
Ref given_item(const Ref& given, size_t k) {
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(given.get());
  Ref item = steal(PyArray_GETITEM(a, static_cast<const char*>(PyArray_GETPTR1(a, npy_intp(k)))));
  if (item) return item;
  PyErr_Clear();
  return none();
}

// A shape as a tuple of ints, for a message.
Ref shape_tuple(const npy_intp* dims, size_t ndim) {
  Ref tuple = steal(PyTuple_New(Py_ssize_t(ndim)));
  for (size_t d = 0; tuple && d < ndim; ++d) {
    PyObject* size = PyLong_FromSsize_t(dims[d]);
    if (size == nullptr) return {};
    PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(d), size);
  }
  return tuple;
}

// An output array given by the caller: exactly this shape, one of the
// dtypes, C-contiguous and writeable.
bool check_out(PyObject* out, std::initializer_list<npy_intp> shape, std::initializer_list<int> types, const char* what) {
  if (!PyArray_Check(out)) {
    PyErr_Format(PyExc_TypeError, "out must be a numpy array, got %.200s", Py_TYPE(out)->tp_name);
    return false;
  }
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(out);
  bool typed = false;
  for (int t : types) typed = typed || PyArray_TYPE(a) == t;
  if (!typed) {
    PyErr_Format(PyExc_TypeError, "out must be of dtype %s, got %R", what, reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
    return false;
  }
  bool same = PyArray_NDIM(a) == int(shape.size());
  size_t d = 0;
  for (npy_intp s : shape) same = same && PyArray_DIM(a, int(d++)) == s;
  if (!same) {
    Ref want = shape_tuple(std::data(shape), shape.size());
    Ref got = shape_tuple(PyArray_DIMS(a), size_t(PyArray_NDIM(a)));
    if (want && got) PyErr_Format(PyExc_ValueError, "out must have shape %R, got %R", want.get(), got.get());
    return false;
  }
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISWRITEABLE(a)) {
    PyErr_SetString(PyExc_ValueError, "out must be C-contiguous and writeable");
    return false;
  }
  return true;
}

// Whether `array` is still a C-contiguous, writeable array of this shape and
// type (a caller may change the shape, type or flags of an array it was handed).
bool has_layout(PyObject* array, std::initializer_list<npy_intp> shape, int type) {
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(array);
  bool same = PyArray_TYPE(a) == type && PyArray_NDIM(a) == int(shape.size()) && PyArray_IS_C_CONTIGUOUS(a) &&
              PyArray_ISWRITEABLE(a);
  int d = 0;
  for (npy_intp s : shape) same = same && PyArray_DIM(a, d++) == s;
  return same;
}

// The object's reused result array `buffer`, made again when it is missing
// or no longer of this layout. Its memory is not the array's own (published),
// so that no caller can resize it while the threads write it.
template <class T>
Ref reused(Ref& buffer, std::initializer_list<npy_intp> shape, int type) {
  if (!buffer || !has_layout(buffer.get(), shape, type)) buffer = published<T>(shape, type, true);
  return buffer;
}

// Where a method writes its result: `given` when it is an array that
// check_out accepts (*caller true: the threads must write it with the lock
// held), else the object's reused `buffer` (given back as it was handed out).
template <class T>
Ref output(PyObject* given, Ref& buffer, std::initializer_list<npy_intp> shape, std::initializer_list<int> types,
           const char* what, bool* caller) {
  const bool ours = given && given == buffer.get() && has_layout(given, shape, *types.begin());
  *caller = given && given != Py_None && !ours;
  if (*caller) return check_out(given, shape, types, what) ? borrow(given) : Ref();
  return reused<T>(buffer, shape, *types.begin());
}

// Seeds game i's generator and starts it.
void start_game(Core& c, size_t i, const std::vector<uint32_t>& entropy) {
  uint64_t seed[4];
  seed_state(entropy, i, seed);
  c.rngs[i] = Rng(seed);
  c.games[i].reset();
  c.games[i].pass_if_stuck();
  publish(c, i);
}

// ---- Construction -------------------------------------------------------------------------------

PyObject* vg_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self) reinterpret_cast<VectorGameObject*>(self)->core = nullptr;
  return self;
}

void vg_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  delete core_of(self);  // joins the threads; they hold no Python object
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to it
}

// The one object a game holds that can lead back to it is its piece set (whose
// lists a caller may fill with anything); the containers on such a path clear it.
int vg_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (Core* c = core_of(self)) Py_VISIT(c->config.piece_set.get());
  return 0;
}

// Installs a new core whose arrays are made (the object must not be busy).
int install(PyObject* self, std::unique_ptr<Core> core) {
  Core*& slot = reinterpret_cast<VectorGameObject*>(self)->core;
  if (slot != nullptr && slot->busy) {
    PyErr_SetString(PyExc_RuntimeError, "VectorGame is in use by another thread");
    return -1;
  }
  delete std::exchange(slot, core.release());
  return 0;
}

int vg_init_impl(PyObject* self, PyObject* args, PyObject* kwds) {
  // num_games, board_size, num_players, every rule flag, then pieces, seed, num_threads.
#define CX_FLAG_KEYWORD(name, value, doc) #name,
  static const char* const names[] = {"num_games", "board_size", "num_players", CX_RULE_FLAGS(CX_FLAG_KEYWORD)
                                      "pieces",    "seed",       "num_threads"};
#undef CX_FLAG_KEYWORD
  constexpr size_t kFirstFlag = 3, kPieces = kFirstFlag + kernel::kRuleFlagCount, kSeed = kPieces + 1, kThreads = kSeed + 1;
  static_assert(std::size(names) == kThreads + 1);
  static const Params params = {"__init__", names, kThreads + 1, 1};
  PyObject* argv[kThreads + 1];
  if (!bind_tuple(params, args, kwds, argv)) return -1;
  int32_t num_games, threads = 1;
  kernel::GameConfig fields;  // the engine's defaults
  if (!in_range(argv[0], "num_games", 0, INT32_MAX, &num_games)) return -1;
  if (!config_field(argv[1], "board_size", kernel::ConfigProblem::kBoardSize, &fields, &fields.board_size) ||
      !config_field(argv[2], "num_players", kernel::ConfigProblem::kPlayers, &fields, &fields.num_players))
    return -1;
  for (size_t i = 0; i < kernel::kRuleFlagCount; ++i) {
    if (PyObject* given = argv[kFirstFlag + i]) {
      const int truth = to_truth(given);
      if (truth < 0) return -1;
      fields.flags.*kernel::kRuleFlags[i].member = truth;
    }
  }
  if (argv[kThreads] && !in_range(argv[kThreads], "num_threads", 1, kMaxThreads, &threads)) return -1;
  PyObject* pieces = argv[kPieces] ? argv[kPieces] : Py_None;
  std::vector<uint32_t> entropy;
  if (!read_entropy(argv[kSeed], &entropy)) return -1;

  // The configuration is read from a game built by the engine itself.
  Ref game = steal(build_game(fields, pieces));
  if (!game) return -1;
  EngineConfig config;
  if (read_config(game.get(), 0, &config) < 0) return -1;
  if (!room_for(size_t(num_games), bytes_per_game(*config.rules), "games")) return -1;
  auto core = std::make_unique<Core>(std::move(config), size_t(num_games), size_t(threads));
  if (!make_arrays(*core)) return -1;
  for (size_t i = 0; i < core->games.size(); ++i) start_game(*core, i, entropy);
  return install(self, std::move(core));
}

int vg_init(PyObject* self, PyObject* args, PyObject* kwds) {
  return no_throw(-1, [&] { return vg_init_impl(self, args, kwds); });
}

// ---- Methods ------------------------------------------------------------------------------------

constexpr const char* kResetNames[] = {"seed", "indices"};
constexpr Params kReset = {"reset", kResetNames, 2, 0};

PyObject* vg_reset(PyObject*, Core& c, PyObject* const* argv) {
  std::vector<uint32_t> entropy;
  if (!read_entropy(argv[0], &entropy)) return nullptr;
  return no_throw<PyObject*>(nullptr, [&]() -> PyObject* {
    // Each game once: two threads must never start the same game.
    std::vector<size_t> which;
    if (argv[1] && argv[1] != Py_None) {
      Ref given;
      if (!read_ints(argv[1], "indices", &c.ints, &given)) return nullptr;
      std::vector<char> listed(c.games.size(), 0);
      for (size_t k = 0; k < c.ints.size(); ++k) {
        const int64_t i = c.ints[k];
        if (i < 0 || uint64_t(i) >= c.games.size()) {
          PyErr_Format(PyExc_IndexError, "game index %S out of range for %zu games", given_item(given, k).get(),
                       c.games.size());
          return nullptr;
        }
        if (!listed[size_t(i)]) which.push_back(size_t(i));
        listed[size_t(i)] = 1;
      }
    } else {
      for (size_t i = 0; i < c.games.size(); ++i) which.push_back(i);
    }
    parallel(c, which.size(), [&](size_t b, size_t e) {
      for (size_t k = b; k < e; ++k) start_game(c, which[k], entropy);
    });
    Py_RETURN_NONE;
  });
}

constexpr const char* kMasksNames[] = {"out"};
constexpr Params kMasks = {"masks", kMasksNames, 1, 0};

PyObject* vg_masks(PyObject*, Core& c, PyObject* const* argv) {
  const npy_intp n = npy_intp(c.games.size()), actions = npy_intp(rules_of(c).num_actions());
  bool caller;
  Ref out = output<npy_bool>(argv[0], c.mask, {n, actions}, {NPY_BOOL, NPY_INT8}, "bool or int8", &caller);
  if (!out) return nullptr;
  uint8_t* base = data<uint8_t>(out);
  // Row by row, each cleared just before it is filled, while it is in the cache.
  parallel(c, c.games.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      uint8_t* row = base + i * size_t(actions);
      std::fill(row, row + actions, uint8_t{0});
      const GameState& g = c.games[i];
      if (!g.game_over()) g.fill_mask(g.current_player(), row);
    }
  }, /*release=*/!caller);
  return out.release();
}

// The terminal rewards: +1 for each top score, -1 for the others, 0 for all when all tie.

constexpr const char* kStepNames[] = {"actions"};
constexpr Params kStep = {"step", kStepNames, 1, 1};

PyObject* vg_step(PyObject*, Core& c, PyObject* const* argv) {
  Ref given;
  if (!read_ints(argv[0], "actions", &c.ints, &given)) return nullptr;
  const size_t n = c.games.size();
  if (c.ints.size() != n) {
    PyErr_Format(PyExc_ValueError, "actions must have one entry per game (%zu), got %zu", n, c.ints.size());
    return nullptr;
  }
  const int64_t* act = c.ints.data();
  const size_t space = rules_of(c).num_actions();
  // Every action is checked before any game changes.
  std::atomic<size_t> first_bad{n};
  parallel(c, n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e && i < first_bad.load(std::memory_order_relaxed); ++i) {
      const GameState& g = c.games[i];
      if (g.game_over()) continue;
      if (act[i] < 0 || uint64_t(act[i]) >= space || !g.is_legal(g.current_player(), size_t(act[i]))) {
        size_t seen = first_bad.load();
        while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {}
        break;
      }
    }
  });
  if (const size_t i = first_bad.load(); i < n) {
    const char* why = act[i] < 0 || uint64_t(act[i]) >= space ? "is out of range" : "is not legal";
    PyErr_Format(PyExc_ValueError, "game %zu: action %S %s for player %d (no game was changed)", i,
                 given_item(given, i).get(), why, int(c.games[i].current_player()));
    return nullptr;
  }
  const size_t players = size_t(rules_of(c).num_players());
  if (!reused<float>(c.rewards, {npy_intp(n), npy_intp(players)}, NPY_FLOAT32) ||
      !reused<npy_bool>(c.terminated, {npy_intp(n)}, NPY_BOOL))
    return nullptr;
  float* rewards = data<float>(c.rewards);
  npy_bool* terminated = data<npy_bool>(c.terminated);
  parallel(c, n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      GameState& g = c.games[i];
      std::fill(rewards + i * players, rewards + (i + 1) * players, 0.0f);
      terminated[i] = 0;
      if (g.game_over()) continue;
      g.play_legal(size_t(act[i]));  // checked above
      if (g.game_over()) {
        terminated[i] = 1;
        kernel::terminal_rewards(g, rewards + i * players);
      }
      publish(c, i);
    }
  });
  return PyTuple_Pack(2, c.rewards.get(), c.terminated.get());
}


constexpr const char* kObservationsNames[] = {"out", "seats"};
constexpr Params kObservations = {"observations", kObservationsNames, 2, 0};

PyObject* vg_observations(PyObject*, Core& c, PyObject* const* argv) {
  const npy_intp n = npy_intp(c.games.size()), s = rules_of(c).board_size(), ch = kernel::plane_channels(rules_of(c).num_players());
  // seats: the seat each game is seen from (by default its mover's).
  const bool seated = argv[1] && argv[1] != Py_None;
  if (seated) {
    Ref given;
    if (!read_ints(argv[1], "seats", &c.ints, &given)) return nullptr;
    if (c.ints.size() != size_t(n)) {
      PyErr_Format(PyExc_ValueError, "seats must have one entry per game (%zd)", Py_ssize_t(n));
      return nullptr;
    }
    for (npy_intp i = 0; i < n; ++i) {
      const int64_t seat = c.ints[size_t(i)];
      if (seat < 0 || seat >= rules_of(c).num_players()) {
        PyErr_Format(PyExc_ValueError, "game %zd: seat %S is not a seat of %d players", Py_ssize_t(i),
                     given_item(given, size_t(i)).get(), int(rules_of(c).num_players()));
        return nullptr;
      }
    }
  }
  bool caller;
  Ref out = output<int8_t>(argv[0], c.planes, {n, s, s, ch}, {NPY_INT8}, "int8", &caller);
  if (!out) return nullptr;
  int8_t* base = data<int8_t>(out);
  const int64_t* seat_of = seated ? c.ints.data() : nullptr;
  const size_t block = size_t(s * s * ch);
  parallel(c, c.games.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const GameState& g = c.games[i];
      kernel::write_planes(g, seat_of ? int32_t(seat_of[i]) : g.current_player(), base + i * block);
    }
  }, /*release=*/!caller);
  return out.release();
}

bool game_index(const Core& c, PyObject* arg, size_t* out) {
  Py_ssize_t i = PyNumber_AsSsize_t(arg, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) return false;
  if (i < 0) i += Py_ssize_t(c.games.size());
  if (i < 0 || size_t(i) >= c.games.size()) {
    PyErr_SetString(PyExc_IndexError, "game index out of range");
    return false;
  }
  *out = size_t(i);
  return true;
}

constexpr const char* kToGameNames[] = {"i"};
constexpr Params kToGame = {"to_game", kToGameNames, 1, 1};

PyObject* vg_to_game(PyObject* self, Core& c, PyObject* const* argv) {
  size_t i;
  if (!game_index(c, argv[0], &i)) return nullptr;
  // Building the game runs Python code: work on a copy of the state.
  const GameState position = c.games[i];
  return to_game(c.config, position);
}

constexpr const char* kFromGamesNames[] = {"games", "num_threads"};
constexpr Params kFromGames = {"from_games", kFromGamesNames, 2, 1};

PyObject* vg_from_games(PyObject* cls, PyObject* const* argv) {
  int32_t threads = 1;
  if (argv[1] && !in_range(argv[1], "num_threads", 1, kMaxThreads, &threads)) return nullptr;
  // A list of our own, so that the sequence cannot change under the reading.
  Ref games = steal(PySequence_List(argv[0]));
  if (!games) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(games.get());
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "from_games needs at least one game");
    return nullptr;
  }
  return no_throw<PyObject*>(nullptr, [&]() -> PyObject* {
    EngineConfig config;
    if (read_config(PyList_GET_ITEM(games.get(), 0), 0, &config) < 0) return nullptr;
    if (!room_for(size_t(count), bytes_per_game(*config.rules), "games")) return nullptr;
    auto core = std::make_unique<Core>(config, size_t(count), size_t(threads));
    if (!make_arrays(*core)) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* game = PyList_GET_ITEM(games.get(), i);
      EngineConfig other;
      if (i > 0 && read_config(game, i, &other) < 0) return nullptr;
      if (i > 0 && !other.same_rules(config)) {
        PyErr_Format(PyExc_ValueError, "game %zd is not of the configuration of game 0", i);
        return nullptr;
      }
      if (read_state(game, i, core->config, &core->games[size_t(i)]) < 0) return nullptr;
      publish(*core, size_t(i));
    }
    std::vector<uint32_t> entropy;
    if (!read_entropy(nullptr, &entropy)) return nullptr;
    for (size_t i = 0; i < core->games.size(); ++i) {
      uint64_t seed[4];
      seed_state(entropy, i, seed);
      core->rngs[i] = Rng(seed);
    }
    Ref self = steal(vg_new(reinterpret_cast<PyTypeObject*>(cls), nullptr, nullptr));
    if (!self || install(self.get(), std::move(core)) < 0) return nullptr;
    return self.release();
  });
}

// Agent codes per seat from one name per seat or a single name.
bool seat_agents(PyObject* arg, int32_t players, std::vector<int>* out) {
  Ref seq = steal(PyUnicode_Check(arg) ? PyTuple_Pack(1, arg) : PySequence_Tuple(arg));
  if (!seq) return false;
  const Py_ssize_t count = PyTuple_GET_SIZE(seq.get());
  if (count != 1 && count != players) {
    PyErr_Format(PyExc_ValueError, "agents must name one agent per seat (%d) or one for all", int(players));
    return false;
  }
  for (int32_t p = 0; p < players; ++p) {
    PyObject* name = PyTuple_GET_ITEM(seq.get(), count == 1 ? 0 : p);
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!text) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "agent names must be str, got %.200s", Py_TYPE(name)->tp_name);
      return false;
    }
    const int code = agent_code(text);
    if (code < 0) {
      std::string known;
      for (const AgentKind& k : agent_kinds()) known += (known.empty() ? "" : ", ") + std::string(k.name);
      PyErr_Format(PyExc_ValueError, "unknown agent %R (known: %s)", name, known.c_str());
      return false;
    }
    out->push_back(code);
  }
  return true;
}

// autoplay(agents, learners, per_game=False): native agents play every turn
// of the seats not in `learners`, each game with its own generator, until a
// learner is to move or the game ends. With per_game, learners[i] is game i's
// one learner seat and the agents are named for the other seats of each game.
constexpr const char* kAutoplayNames[] = {"agents", "learners", "per_game"};
constexpr Params kAutoplay = {"autoplay", kAutoplayNames, 3, 2};

PyObject* vg_autoplay(PyObject*, Core& c, PyObject* const* argv) {
  const GameRules& rules = rules_of(c);
  const int32_t players = rules.num_players();
  int per_game = 0;
  if (argv[2] && (per_game = to_truth(argv[2])) < 0) return nullptr;
  // codes[row * players + seat]: the agent of a seat (-1 for a learner); one
  // row, or with per_game one row per learner seat.
  std::vector<int> agents, codes;
  if (!seat_agents(argv[0], per_game ? std::max(players - 1, 0) : players, &agents)) return nullptr;
  Ref given;
  if (!read_ints(argv[1], "learners", &c.ints, &given)) return nullptr;
  const size_t count = c.ints.size();
  const int64_t* seat_of = c.ints.data();
  if (per_game && count != c.games.size()) {
    PyErr_Format(PyExc_ValueError, "learners must have one seat per game (%zu), got %zu", c.games.size(), count);
    return nullptr;
  }
  for (size_t k = 0; k < count; ++k) {
    if (seat_of[k] < 0 || seat_of[k] >= players) {
      PyErr_Format(PyExc_ValueError, "learner seat %S is not a seat of %d players", given_item(given, k).get(),
                   int(players));
      return nullptr;
    }
  }
  if (per_game) {
    for (int32_t l = 0; l < players; ++l)
      for (int32_t s = 0; s < players; ++s) codes.push_back(s == l ? -1 : agents[size_t(s - (s > l))]);
  } else {
    codes = agents;
    for (size_t k = 0; k < count; ++k) codes[size_t(seat_of[k])] = -1;
  }
  const npy_intp n = npy_intp(c.games.size()), p = npy_intp(players);
  if (!reused<float>(c.auto_rewards, {n, p}, NPY_FLOAT32) || !reused<npy_bool>(c.auto_terminated, {n}, NPY_BOOL))
    return nullptr;
  float* rewards = data<float>(c.auto_rewards);
  npy_bool* terminated = data<npy_bool>(c.auto_terminated);
  return no_throw<PyObject*>(nullptr, [&]() -> PyObject* {
    if (c.agents.empty()) make_workspaces(c);
    parallel(c, c.games.size(), [&](size_t begin, size_t end, size_t chunk) {
      for (size_t i = begin; i < end; ++i) {
        GameState& g = c.games[i];
        const int* agent_of = codes.data() + (per_game ? size_t(seat_of[i]) * size_t(players) : 0);
        std::fill(rewards + i * size_t(players), rewards + (i + 1) * size_t(players), 0.0f);
        terminated[i] = 0;
        if (g.game_over()) continue;
        while (!g.game_over() && agent_of[g.current_player()] >= 0) {
          Agent& agent = *c.agents[chunk][size_t(agent_of[g.current_player()])];
          const uint32_t action = agent.choose(g, c.rngs[i], c.workspaces[chunk]);
          if (action == kNoAction) break;  // a loaded position whose mover has no move: the caller's turn
          g.play_legal(action);            // the agents choose among the legal actions
        }
        if (g.game_over()) {
          terminated[i] = 1;
          kernel::terminal_rewards(g, rewards + i * size_t(players));
        }
        publish(c, i);
      }
    });
    return PyTuple_Pack(2, c.auto_rewards.get(), c.auto_terminated.get());
  });
}

// v as a new array: one-dimensional, or of shape (rows, columns) when rows is
// given (v holds rows * columns entries).
template <class T>
Ref array_of(const std::vector<T>& v, int type, npy_intp rows = -1, npy_intp columns = 0) {
  Ref a = rows < 0 ? zeros({npy_intp(v.size())}, type) : zeros({rows, columns}, type);
  if (a && !v.empty()) std::copy(v.begin(), v.end(), data<T>(a));
  return a;
}

// _rollout(num_games, agents, seed, first_game) -> (actions, players, offsets, scores)
constexpr const char* kRolloutNames[] = {"num_games", "agents", "seed", "first_game"};
constexpr Params kRollout = {"_rollout", kRolloutNames, 4, 4};

PyObject* vg_rollout(PyObject*, Core& c, PyObject* const* argv) {
  const Py_ssize_t games = PyNumber_AsSsize_t(argv[0], PyExc_OverflowError);
  if (games == -1 && PyErr_Occurred()) return nullptr;
  const long long first = PyLong_AsLongLong(argv[3]);
  if (first == -1 && PyErr_Occurred()) return nullptr;
  if (games < 0 || first < 0) {
    PyErr_SetString(PyExc_ValueError, "num_games and first_game must be non-negative");
    return nullptr;
  }
  std::vector<int> agents;
  std::vector<uint32_t> entropy;
  if (!seat_agents(argv[1], rules_of(c).num_players(), &agents) || !read_entropy(argv[2], &entropy)) return nullptr;
  // The records of a game take at least its offset, its scores and its place
  // in the run's bookkeeping: a run whose records cannot fit is refused first.
  const size_t players = size_t(rules_of(c).num_players());
  if (!room_for(size_t(games), 3 * sizeof(int64_t) + sizeof(int64_t) + players * sizeof(int32_t), "games' records"))
    return nullptr;
  return no_throw<PyObject*>(nullptr, [&]() -> PyObject* {
    RolloutRecords r;
    bool failed = false;
    Py_BEGIN_ALLOW_THREADS
    try {
      r = rollout(rules_of(c), agents, entropy, uint64_t(first), size_t(games), c.pool);
    } catch (...) {  // nothing may leave this block without the lock taken back
      failed = true;
    }
    Py_END_ALLOW_THREADS
    if (failed) return PyErr_NoMemory();
    Ref a = array_of(r.actions, NPY_INT32), p = array_of(r.players, NPY_INT8), o = array_of(r.offsets, NPY_INT64);
    Ref s = array_of(r.scores, NPY_INT32, npy_intp(games), npy_intp(players));
    if (!a || !p || !o || !s) return nullptr;
    return PyTuple_Pack(4, a.get(), p.get(), o.get(), s.get());
  });
}

// ---- Attributes ---------------------------------------------------------------------------------

// The games, or nullptr with RuntimeError before __init__ has made them.
Core* live_core(PyObject* self) {
  Core* c = core_of(self);
  if (c == nullptr) PyErr_SetString(PyExc_RuntimeError, "VectorGame is not initialised");
  return c;
}

template <class F>
PyObject* with_core(PyObject* self, F&& f) {
  Core* c = live_core(self);
  return c == nullptr ? nullptr : f(*c);
}

PyObject* get_num_games(PyObject* self, void*) {
  return with_core(self, [](Core& c) { return PyLong_FromSize_t(c.games.size()); });
}
PyObject* get_num_threads(PyObject* self, void*) {
  return with_core(self, [](Core& c) { return PyLong_FromSize_t(c.pool.size()); });
}
PyObject* get_current_players(PyObject* self, void*) {
  return with_core(self, [](Core& c) { return read_only_view(c.current); });
}
PyObject* get_game_over(PyObject* self, void*) {
  return with_core(self, [](Core& c) { return read_only_view(c.over); });
}
PyObject* get_scores(PyObject* self, void*) {
  return with_core(self, [](Core& c) { return read_only_view(c.scores); });
}

const EngineConfig* vg_config(PyObject* self) {
  Core* c = live_core(self);
  return c == nullptr ? nullptr : &c->config;
}

const Field vg_own_fields[] = {
    computed("num_games", get_num_games, "Number of games."),
    computed("num_threads", get_num_threads, "Threads the games are stepped on, this one included."),
    computed("current_players", get_current_players, "int32 [N], read-only: the player to move of each game, -1 where the game is over."),
    computed("game_over", get_game_over, "bool [N], read-only."),
    computed("scores", get_scores, "int32 [N, P], read-only."),
};
constexpr auto vg_fields = with_config_fields<vg_config>(vg_own_fields);

PyMethodDef vg_methods[] = {
    method<kReset, on_core<vg_reset>>(
                "reset($self, /, seed=None, indices=None)\n--\n\n"
                "Start new games: all, or those listed in indices. Game i's generator is seeded from\n"
                "SeedSequence(seed, spawn_key=(i,)). A first player without a legal move passes the turn."),
    method<kMasks, on_core<vg_masks>>(
                "masks($self, /, out=None)\n--\n\n"
                "bool [N, num_actions]: the legal actions of each game's player to move (all False where\n"
                "the game is over), written into out (bool or int8) when given, else into a reused array."),
    method<kStep, on_core<vg_step>>(
                "step($self, /, actions)\n--\n\n"
                "Each running game's player to move plays its action, then the turn passes on. Every action\n"
                "is checked first: ValueError names the first bad game and no game changes. Returns\n"
                "(rewards float32 [N, P], terminated bool [N]), arrays that the next step overwrites."),
    method<kObservations, on_core<vg_observations>>(
                "observations($self, /, out=None, seats=None)\n--\n\n"
                "int8 [N, S, S, 2P + 2]: the environments' planes, from the seat of each game's player to move,\n"
                "or from seats[i] for game i when seats (int [N]) is given."),
    method<kAutoplay, on_core<vg_autoplay>>(
                "autoplay($self, /, agents, learners, per_game=False)\n--\n\n"
                "Native agents (one name per seat, or one for all) play every turn of the seats not in\n"
                "learners, each game with its own generator (seeded by reset), until a learner is to move\n"
                "or the game ends. With per_game, learners holds one seat per game, the learner of that\n"
                "game, and agents names one agent for all or one per other seat, in ascending order.\n"
                "Returns (rewards, terminated) of the games it ended, arrays of its own that its next\n"
                "call overwrites."),
    method<kToGame, on_core<vg_to_game>>(
                "to_game($self, /, i)\n--\n\nA new CornexGame in the position of game i."),
    method<kFromGames, vg_from_games>(
                "from_games($cls, /, games, num_threads=1)\n--\n\n"
                "A VectorGame holding the positions of these CornexGame objects (one configuration).", METH_CLASS),
    method<kRollout, on_core<vg_rollout>>(
                "_rollout($self, /, num_games, agents, seed, first_game)\n--\n\n"
                "Record columns (actions, players, offsets, scores) of whole games played natively."),
    {nullptr, nullptr, 0, nullptr},
};

const TypeSpec vg_spec = {
    .name = "cornex_gym.core.cornex_native.VectorGame",
    .doc = "VectorGame(num_games, board_size=20, num_players=4" CX_RULE_FLAG_SIGNATURE ", pieces=None, seed=None, "
           "num_threads=1)\n--\n\nMany games of one configuration, stepped together on native threads.",
    .basicsize = sizeof(VectorGameObject),
    .flags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,  // immutable, as it was as a static type
    .new_object = vg_new,
    .init = vg_init,
    .dealloc = vg_dealloc,
    .traverse = vg_traverse,
    .fields = vg_fields,
    .methods = vg_methods,
};

}  // namespace

PyTypeObject* make_vector_game(PyObject* module) { return make_type(module, vg_spec); }

}  // namespace cx::native
