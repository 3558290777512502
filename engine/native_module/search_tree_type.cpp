// SearchTreeBatch: PUCT search over a batch of roots (cornex_gym.search.MCTS
// is its Python face). Each root has its own tree and its own random stream,
// so what a root's search does never depends on which thread runs it. Leaves
// are handed out with pending() (several per root, with virtual loss) and
// evaluated with feed(), or evaluated natively by _run_playouts(); tree work
// runs with the interpreter lock released, the roots spread over threads.
//
// Every parameter is checked here, where it is used; every array a caller
// passes in is first made a base-class, C-contiguous array of the wanted
// type (no code of an ndarray subclass can run after that), then checked,
// then used: what is checked is what the trees read.
#include "binding/numpy.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <thread>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kernel/search_tree.h"
#include "binding/convert.h"
#include "binding/heap_type.h"
#include "native_module/native_module.h"
#include "native_module/planes_array.h"
#include "native_module/search_types.h"
#include "native_module/thread_pool.h"

namespace cx::native {

using kernel::SearchConfig;
using kernel::SearchState;
using kernel::SearchTree;

namespace {

// Runs f(i) for every i in [0, n) on the object's threads, without the lock
// unless `release` is false (run_released).
// The object is busy meanwhile: a call from another Python thread is refused.
// False, with MemoryError set and the object broken, when a task threw (the
// tree work throws only when memory runs out, and a tree it left half-grown
// cannot be searched on).
struct MCTSObject;
template <class F>
bool parallel_for(MCTSObject* m, size_t n, F&& f, bool release = true);

PyObject* new_array(int nd, npy_intp* dims, int type) { return PyArray_ZEROS(nd, dims, type, 0); }

// Where leaf l of the open batch lives: tree `tree`, its leaf `k`.
struct Slot {
  uint32_t tree, k;
};

struct MCTSObject {
  PyObject_HEAD
  std::vector<std::unique_ptr<SearchTree>>* trees;
  std::vector<Slot>* waiting;     // the leaves handed out by pending(), tree by tree
  std::vector<int64_t>* offsets;  // per leaf, where its legal actions start in the batch; then the end
  std::vector<uint32_t>* first;   // per tree, its first leaf in the batch
  kernel::EvalCache* cache;       // nullptr without one
  ThreadPool* pool;
  bool busy;
  bool broken;  // a task ran out of memory: every later call is refused
  size_t num_actions;
  int players, board_size;
  uint64_t feeds;  // batches of leaves fed so far
  // The observation and mask arrays of the last two pending() calls, reused
  // once nobody else holds them (a loop keeps the previous leaves while it
  // asks for the next): the mask arrays are large, and new memory of that
  // size costs page faults on every call.
  PyObject* spare[2][2];
  int next_spare;
};

MCTSObject* M(PyObject* self) { return reinterpret_cast<MCTSObject*>(self); }

// A C-contiguous writable array of this shape and type, with unspecified
// contents: a spare that only `slot` holds and that nobody reshaped or
// retyped, else a new one kept in `slot`.
Ref spare_or_new(PyObject*& slot, int nd, const npy_intp* dims, int type) {
  if (slot != nullptr && Py_REFCNT(slot) == 1 && PyArray_CheckExact(slot)) {
    auto* a = reinterpret_cast<PyArrayObject*>(slot);
    bool same = PyArray_NDIM(a) == nd && PyArray_TYPE(a) == type && PyArray_ISCARRAY(a) &&
                PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA) && PyArray_BASE(a) == nullptr;
    for (int d = 0; same && d < nd; ++d) same = PyArray_DIM(a, d) == dims[d];
    if (same) return borrow(slot);
  }
  Ref fresh = steal(PyArray_EMPTY(nd, const_cast<npy_intp*>(dims), type, 0));
  if (fresh) Py_XSETREF(slot, Py_NewRef(fresh.get()));
  return fresh;
}

template <class F>
bool parallel_for(MCTSObject* m, size_t n, F&& f, bool release) {
  const bool was_busy = m->busy;
  m->busy = true;
  std::atomic<bool> failed{false};
  run_released(release, [&] {
    m->pool->run(n, [&](size_t i, size_t) {
      try {
        f(i);
      } catch (...) {
        failed = true;
      }
    });
  });
  m->busy = was_busy;
  if (!failed) return true;
  m->broken = true;
  PyErr_NoMemory();
  return false;
}

// Marks the object busy for a scope that may run Python code (conversions
// of a caller's arrays), so that such code cannot change the pending leaves.
struct BusyScope {
  explicit BusyScope(MCTSObject* m) : m_(m) { m_->busy = true; }
  ~BusyScope() { m_->busy = false; }
  MCTSObject* m_;
};

// RuntimeError while another Python thread runs a call on the object.
bool idle(MCTSObject* m) {
  if (m->broken) {
    PyErr_SetString(PyExc_RuntimeError, "the search ran out of memory in its tree work and cannot go on");
    return false;
  }
  if (!m->busy) return true;
  PyErr_SetString(PyExc_RuntimeError, "the search is busy in another thread");
  return false;
}

// ---- Parameters: each rule stated once, here.

// *out = obj as a float (None gives `none_value` when allowed): TypeError for
// what is not a real number, ValueError outside [lo, hi] (NaN included).
bool real_param(const char* name, PyObject* obj, double lo, double hi, const char* rule, double* out,
                const double* none_value = nullptr) {
  if (obj == Py_None && none_value) return *out = *none_value, true;
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "%s must be a real number, got %.200s", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
  } else if (v >= lo && v <= hi) {
    return *out = v, true;
  }
  PyErr_Format(PyExc_ValueError, "%s must be %s, got %R", name, rule, obj);
  return false;
}

// *out = obj as an integer in [lo, hi]: TypeError for a bool or a non-integer, ValueError outside.
bool int_param(const char* name, PyObject* obj, long long lo, long long hi, const char* rule, long long* out) {
  if (PyBool_Check(obj) || !PyIndex_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer, got %.200s", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  Ref index = steal(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (!overflow && v >= lo && v <= hi) return *out = v, true;
  PyErr_Format(PyExc_ValueError, "%s must be %s, got %R", name, rule, obj);
  return false;
}

constexpr double kMaxFinite = 1.7976931348623157e308;
constexpr const char* kNonNegative = "finite and non-negative";

PyObject* mcts_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* const names[] = {"roots", "num_simulations", "c_puct", "dirichlet_alpha", "dirichlet_epsilon",
                                      "seed", "num_threads", "size_power", "margin_values", "playout_power",
                                      "corner_weight", "rave", "playout_corner_weight", "leaves_per_root",
                                      "virtual_loss", "value_mix", "cache_size"};
  static const Params params = {"__new__", names, 17, 7, Messages::kKeywords};
  PyObject* argv[17];
  if (!bind_tuple(params, args, kwds, argv)) return nullptr;
  PyObject *roots = argv[0], *sims_obj = argv[1], *c_puct_obj = argv[2], *alpha_obj = argv[3], *eps_obj = argv[4],
           *seed_obj = argv[5], *threads_obj = argv[6], *size_power_obj = argv[7], *playout_power_obj = argv[9],
           *corner_obj = argv[10], *rave_obj = argv[11], *playout_corner_obj = argv[12], *leaves_obj = argv[13],
           *loss_obj = argv[14], *mix_obj = argv[15], *cache_obj = argv[16];
  const int margin = argv[8] ? to_truth(argv[8]) : 0;
  if (margin < 0) return nullptr;
  SearchConfig config;
  config.margin_values = margin != 0;
  long long sims, threads, leaves = 1, cache_size = 0;
  const double no_noise = 0.0;
  auto optional_real = [&](const char* name, PyObject* obj, double hi, const char* rule, double* out) {
    return obj == nullptr || real_param(name, obj, 0.0, hi, rule, out);
  };
  if (!int_param("num_simulations", sims_obj, 1, INT32_MAX, "a positive integer", &sims) ||
      !real_param("c_puct", c_puct_obj, 0.0, kMaxFinite, kNonNegative, &config.c_puct) ||
      !real_param("dirichlet_alpha", alpha_obj, 0.0, kMaxFinite, "finite and positive, or None",
                  &config.dirichlet_alpha, &no_noise) ||
      !real_param("dirichlet_epsilon", eps_obj, 0.0, 1.0, "between 0 and 1", &config.dirichlet_epsilon) ||
      !int_param("num_threads", threads_obj, 1, LLONG_MAX, "a positive integer", &threads) ||
      !optional_real("size_power", size_power_obj, kMaxFinite, kNonNegative, &config.size_power) ||
      !optional_real("playout_power", playout_power_obj, kMaxFinite, kNonNegative, &config.playout_power) ||
      !optional_real("corner_weight", corner_obj, kMaxFinite, kNonNegative, &config.corner_weight) ||
      !optional_real("rave", rave_obj, kMaxFinite, kNonNegative, &config.rave) ||
      !optional_real("playout_corner_weight", playout_corner_obj, kMaxFinite, kNonNegative,
                     &config.playout_corner_weight) ||
      (leaves_obj && !int_param("leaves_per_root", leaves_obj, 1, 1 << 16, "between 1 and 65536", &leaves)) ||
      !optional_real("virtual_loss", loss_obj, kMaxFinite, kNonNegative, &config.virtual_loss) ||
      !optional_real("value_mix", mix_obj, 1.0, "between 0 and 1", &config.value_mix) ||
      (cache_obj && !int_param("cache_size", cache_obj, 0, 1LL << 32, "between 0 and 2**32", &cache_size)))
    return nullptr;
  config.simulations = int32_t(sims);
  config.leaves_per_root = int32_t(leaves);
  if (PyBool_Check(seed_obj) || !PyLong_Check(seed_obj)) {
    PyErr_Format(PyExc_TypeError, "seed must be an integer, got %.200s", Py_TYPE(seed_obj)->tp_name);
    return nullptr;
  }
  const unsigned long long seed = PyLong_AsUnsignedLongLongMask(seed_obj);  // modulo 2**64
  if (seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  Ref list = steal(PySequence_Fast(roots, "roots must be a sequence of states"));
  if (!list) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.get());
  if (n == 0) {
    PyErr_SetString(PyExc_ValueError, "MCTS needs at least one root state");
    return nullptr;
  }
  std::vector<const SearchState*> states;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const SearchState* s = search_state_of(PySequence_Fast_GET_ITEM(list.get(), i), i);
    if (!s) return nullptr;
    if (!states.empty() && s->rules().fingerprint() != states[0]->rules().fingerprint()) {
      PyErr_Format(PyExc_ValueError, "root %zd has another configuration than root 0", i);
      return nullptr;
    }
    if (s->game_over()) {
      PyErr_Format(PyExc_ValueError, "root %zd: the game is over", i);
      return nullptr;
    }
    // A running game whose mover cannot play (a position taken from a game
    // before its turn passed on): a state has no pass, so a tree could only
    // ask for the root's evaluation again and again.
    if (!s->game().has_valid_moves(s->current())) {
      PyErr_Format(PyExc_ValueError, "root %zd: player %d, to move, has no legal action", i, int(s->current()));
      return nullptr;
    }
    states.push_back(s);
  }
  // The cache's slots are made (and touched) whole: refused before, when they cannot be had.
  if (!room_for(size_t(cache_size), sizeof(kernel::EvalCache::Entry), "cache entries")) return nullptr;
  auto* trees = no_throw<std::vector<std::unique_ptr<SearchTree>>*>(nullptr, [&] {
    auto t = std::make_unique<std::vector<std::unique_ptr<SearchTree>>>();
    // Root i draws from its own stream, so nothing depends on the thread count.
    for (size_t i = 0; i < states.size(); ++i) {
      kernel::SearchRng mix(seed ^ (0x632be59bd9b4e019ULL * (i + 1)));
      t->push_back(std::make_unique<SearchTree>(*states[i], config, mix.next()));
    }
    return t.release();
  });
  if (!trees) return nullptr;
  auto* self = reinterpret_cast<MCTSObject*>(type->tp_alloc(type, 0));
  if (!self) {
    delete trees;
    return nullptr;
  }
  self->trees = trees;
  self->waiting = new (std::nothrow) std::vector<Slot>();
  self->offsets = new (std::nothrow) std::vector<int64_t>();
  self->first = new (std::nothrow) std::vector<uint32_t>();
  const int players = states[0]->rules().players();
  self->cache = cache_size == 0 ? nullptr : no_throw<kernel::EvalCache*>(nullptr, [&] {
    return new kernel::EvalCache(size_t(cache_size), players);
  });
  self->pool = no_throw<ThreadPool*>(nullptr, [&] { return new ThreadPool(size_t(std::min(threads, 256LL))); });
  self->busy = false;
  self->broken = false;
  self->feeds = 0;
  if (!self->waiting || !self->offsets || !self->first || !self->pool || (cache_size != 0 && !self->cache)) {
    Py_DECREF(self);
    return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
  }
  self->num_actions = states[0]->rules().num_actions();
  self->players = players;
  self->board_size = states[0]->rules().board_size();
  return reinterpret_cast<PyObject*>(self);
}

int mcts_init(PyObject*, PyObject*, PyObject*) { return 0; }

void mcts_dealloc(PyObject* self) {
  delete M(self)->pool;
  delete M(self)->trees;
  delete M(self)->waiting;
  delete M(self)->offsets;
  delete M(self)->first;
  delete M(self)->cache;
  for (auto& pair : M(self)->spare)
    for (PyObject*& a : pair) Py_CLEAR(a);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to it
}

template <class T>
T* data_of(const Ref& array) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// The leaves to evaluate: those already handed out, else a new batch of
// every tree's. False with the error set when the tree work failed.
bool open_batch(MCTSObject* m) {
  if (!m->waiting->empty()) return true;
  auto& trees = *m->trees;
  const kernel::EvalCache* cache = m->cache;
  if (!parallel_for(m, trees.size(), [&](size_t i) { trees[i]->gather(cache); })) return false;
  return no_throw<bool>(false, [&] {
    m->first->assign(trees.size(), 0);
    m->offsets->assign(1, 0);
    for (size_t i = 0; i < trees.size(); ++i) {
      (*m->first)[i] = uint32_t(m->waiting->size());
      if (!trees[i]->batch_open()) continue;
      for (size_t k = 0; k < trees[i]->batch_size(); ++k) {
        m->waiting->push_back(Slot{uint32_t(i), uint32_t(k)});
        m->offsets->push_back(m->offsets->back() + int64_t(trees[i]->batch_actions(k).size()));
      }
    }
    return true;
  });
}

// Where the observations of the leaves go: a type and layout, and a
// caller's array or none.
struct PlanesOut {
  bool wanted = true;
  kernel::PlaneType type = kernel::PlaneType::kInt8;
  bool channels_first = false;
  Ref given;  // the caller's array
};

// A caller's array for `rows` observations: int8, uint8 or float32, [>= rows,
// n, n, C] (or [>= rows, C, n, n] channels first), C-contiguous, aligned and
// writeable. Filled in on success.
bool caller_planes(PyObject* obj, npy_intp rows, npy_intp n, npy_intp C, PlanesOut* out) {
  kernel::PlaneType type;
  PyArrayObject* a = plane_array(obj, "observations", ", None or False", &type);
  if (a == nullptr || !planes_fit(a, "observations", Py_ssize_t(rows), n, C, out->channels_first)) return false;
  out->type = type;
  out->given = borrow(obj);
  return true;
}

// (roots int64 [L], observations [L, ...] or None, masks bool [L, A] or None,
// players int32 [L], hashes uint64 [L], legal ids int32 [N], legal offsets int64 [L + 1])
PyObject* leaves_of(MCTSObject* m, bool with_masks, PlanesOut& planes, bool whole) {
  if (!open_batch(m)) return nullptr;
  auto& trees = *m->trees;
  const auto& waiting = *m->waiting;
  const npy_intp L = static_cast<npy_intp>(waiting.size()), n = m->board_size, C = kernel::plane_channels(m->players);
  const npy_intp N = static_cast<npy_intp>(m->offsets->back());
  if (planes.wanted && planes.given && !caller_planes(planes.given.get(), L, n, C, &planes)) return nullptr;
  npy_intp d1[1] = {L}, d1n[1] = {N}, d1o[1] = {L + 1}, d4[4] = {L, n, n, C};
  npy_intp d2[2] = {L, static_cast<npy_intp>(m->num_actions)};
  // Every array is written in full below.
  PyObject** spare = m->spare[m->next_spare];
  m->next_spare ^= 1;
  Ref roots = steal(PyArray_EMPTY(1, d1, NPY_INT64, 0)), players = steal(PyArray_EMPTY(1, d1, NPY_INT32, 0));
  Ref hashes = steal(PyArray_EMPTY(1, d1, NPY_UINT64, 0)), ids = steal(PyArray_EMPTY(1, d1n, NPY_INT32, 0));
  Ref offsets = steal(PyArray_EMPTY(1, d1o, NPY_INT64, 0));
  Ref masks = with_masks ? spare_or_new(spare[1], 2, d2, NPY_BOOL) : none();
  npy_intp d4c[4] = {L, C, n, n};
  Ref obs = !planes.wanted         ? none()
            : planes.given         ? planes.given
            : planes.channels_first ? steal(PyArray_EMPTY(4, d4c, NPY_INT8, 0))
                                   : spare_or_new(spare[0], 4, d4, NPY_INT8);
  if (!roots || !obs || !masks || !players || !hashes || !ids || !offsets) return nullptr;
  auto* r = data_of<int64_t>(roots);
  auto* p = data_of<int32_t>(players);
  auto* h = data_of<uint64_t>(hashes);
  auto* id = data_of<int32_t>(ids);
  std::copy(m->offsets->begin(), m->offsets->end(), data_of<int64_t>(offsets));
  auto* k = with_masks ? data_of<uint8_t>(masks) : nullptr;
  auto* o = planes.wanted ? data_of<char>(obs) : nullptr;
  const size_t row_bytes = size_t(n * n * C) * kernel::plane_bytes(planes.type);
  const size_t A = m->num_actions;
  const int64_t* at = m->offsets->data();
  // Tree by tree: each tree's leaves are consecutive.
  const bool written = parallel_for(m, trees.size(), [&](size_t i) {
    const SearchTree& tree = *trees[i];
    if (!tree.batch_open()) return;
    // A scratch plane only where the planes are converted ([n, n, C] bytes are written in place).
    const bool converted = planes.channels_first || planes.type == kernel::PlaneType::kFloat32;
    std::vector<int8_t> scratch(planes.wanted && converted ? size_t(n * n * C) : 0);
    for (size_t j = 0; j < tree.batch_size(); ++j) {
      const size_t l = (*m->first)[i] + j;
      r[l] = static_cast<int64_t>(i);
      p[l] = tree.batch_player(j);
      h[l] = tree.batch_hash(j);
      const auto actions = tree.batch_actions(j);
      std::copy(actions.begin(), actions.end(), id + at[l]);
      if (k) {
        uint8_t* row = k + l * A;
        std::fill(row, row + A, uint8_t{0});
        for (int32_t a : actions) row[a] = 1;
      }
      if (o) kernel::write_observation(tree.batch_position(j), tree.batch_player(j), planes.type, planes.channels_first,
                                       o + l * row_bytes, scratch.data());
    }
  }, /*release=*/!planes.given);
  if (!written) return nullptr;
  if (!whole) return PyTuple_Pack(4, roots.get(), obs.get(), masks.get(), players.get());
  return PyTuple_Pack(7, roots.get(), obs.get(), masks.get(), players.get(), hashes.get(), ids.get(), offsets.get());
}

// pending(): (roots int64 [L], observations int8 [L, n, n, C], masks bool [L, A], players int32 [L])
PyObject* mcts_pending(PyObject* self, PyObject*) {
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  PlanesOut planes;
  return leaves_of(m, true, planes, false);
}

// _leaves(masks, observations, channels_first): observations None (new int8
// arrays), False (none) or a caller's array.
constexpr const char* kLeavesNames[] = {"masks", "observations", "channels_first"};
constexpr Params kLeaves = {"_leaves", kLeavesNames, 3, 3, Messages::kPositional};

PyObject* mcts_leaves(PyObject* self, PyObject* const* argv) {
  const int with_masks = to_truth(argv[0]);
  if (with_masks < 0) return nullptr;
  PyObject* observations = argv[1];
  const int channels_first = to_truth(argv[2]);
  if (channels_first < 0) return nullptr;
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  PlanesOut planes;
  planes.wanted = observations != Py_False;
  planes.channels_first = channels_first != 0;
  if (observations != Py_None && observations != Py_False) planes.given = borrow(observations);
  return leaves_of(m, with_masks != 0, planes, true);
}

bool all_fit(const double* data, npy_intp count, bool non_negative) {
  bool ok = true;
  for (npy_intp i = 0; i < count; ++i) {
    const double v = data[i];
    ok &= std::isfinite(v) && std::fabs(v) <= 3.4028234663852886e38 && (!non_negative || v >= 0);
  }
  return ok;
}

// The same for float32 values (NaN fails every comparison; -0.0 counts as
// non-negative). Every prior of every leaf passes through here, and the
// priors are far larger than the caches, so the check runs at memory speed:
// with AVX-512 where the CPU has it (four independent streams, read ahead),
// else as two comparisons the compiler vectorises.
bool all_fit_portable(const float* data, npy_intp count, float low, float high) {
  int ok = 1;
  for (npy_intp i = 0; i < count; ++i) {
    const float v = data[i];
    ok &= int(v >= low) & int(v <= high);
  }
  return ok != 0;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) bool all_fit_avx2(const float* data, npy_intp count, float low, float high) {
  return all_fit_portable(data, count, low, high);
}

__attribute__((target("avx512f"))) bool all_fit_avx512(const float* data, npy_intp count, float low, float high) {
  const __m512 lo = _mm512_set1_ps(low), hi = _mm512_set1_ps(high);
  __mmask16 bad0 = 0, bad1 = 0, bad2 = 0, bad3 = 0;
  npy_intp i = 0;
  for (; i + 64 <= count; i += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(data + i + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(data + i + 1056), _MM_HINT_T0);
    const __m512 a = _mm512_loadu_ps(data + i), b = _mm512_loadu_ps(data + i + 16);
    const __m512 c = _mm512_loadu_ps(data + i + 32), d = _mm512_loadu_ps(data + i + 48);
    bad0 |= _mm512_cmp_ps_mask(a, lo, _CMP_NGE_UQ) | _mm512_cmp_ps_mask(a, hi, _CMP_NLE_UQ);
    bad1 |= _mm512_cmp_ps_mask(b, lo, _CMP_NGE_UQ) | _mm512_cmp_ps_mask(b, hi, _CMP_NLE_UQ);
    bad2 |= _mm512_cmp_ps_mask(c, lo, _CMP_NGE_UQ) | _mm512_cmp_ps_mask(c, hi, _CMP_NLE_UQ);
    bad3 |= _mm512_cmp_ps_mask(d, lo, _CMP_NGE_UQ) | _mm512_cmp_ps_mask(d, hi, _CMP_NLE_UQ);
  }
  return (bad0 | bad1 | bad2 | bad3) == 0 && all_fit_portable(data + i, count - i, low, high);
}
#endif

using FitCheck = bool (*)(const float*, npy_intp, float, float);

FitCheck best_fit_check() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return all_fit_avx512;
  if (__builtin_cpu_supports("avx2")) return all_fit_avx2;
#endif
  return all_fit_portable;
}

bool all_fit(const float* data, npy_intp count, bool non_negative) {
  static const FitCheck check = best_fit_check();
  return check(data, count, non_negative ? 0.0f : -3.4028235e38f, 3.4028235e38f);
}

// The error of an array that fails the range check.
Ref unfit(const char* name, bool non_negative) {
  PyErr_Format(PyExc_ValueError, "%s must be finite%s and within float32 range", name,
               non_negative ? ", non-negative" : "");
  return {};
}

// A caller's array as a base-class, C-contiguous, aligned array of its own
// float type (float32 or float64; TypeError otherwise): a copy when it is
// not one already, made without running any code of a subclass. Everything
// after this reads the array it returns, never the caller's object.
Ref float_array(PyObject* obj, const char* name) {
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be a NumPy array, got %.200s", name, Py_TYPE(obj)->tp_name);
    return {};
  }
  const int type = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj));
  if (type != NPY_FLOAT32 && type != NPY_FLOAT64) {
    PyErr_Format(PyExc_TypeError, "%s must be float32 or float64", name);
    return {};
  }
  return steal(PyArray_FromAny(obj, PyArray_DescrFromType(type), 0, 0,
                               NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSUREARRAY, nullptr));
}

bool has_shape(const Ref& array, std::initializer_list<npy_intp> shape) {
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  if (PyArray_NDIM(a) != int(shape.size())) return false;
  int d = 0;
  for (npy_intp s : shape)
    if (PyArray_DIM(a, d++) != s) return false;
  return true;
}

// The values [L, P]: finite and within float32 range, copied into `out`
// before they are checked (the array may share the caller's memory).
bool read_values(PyObject* obj, npy_intp L, int P, std::vector<float>* out) {
  Ref a = float_array(obj, "values");
  if (!a) return false;
  if (!has_shape(a, {L, npy_intp(P)})) {
    PyErr_Format(PyExc_ValueError, "values must have shape (%zd, %d)", Py_ssize_t(L), P);
    return false;
  }
  const size_t count = size_t(L) * size_t(P);
  std::vector<double> copy;
  if (!no_throw<bool>(false, [&] { return copy.resize(count), out->resize(count), true; })) return false;
  if (PyArray_TYPE(reinterpret_cast<PyArrayObject*>(a.get())) == NPY_FLOAT32)
    std::copy_n(data_of<float>(a), count, copy.begin());
  else
    std::copy_n(data_of<double>(a), count, copy.begin());
  if (!all_fit(copy.data(), npy_intp(count), false)) return unfit("values", false), false;
  std::copy(copy.begin(), copy.end(), out->begin());
  return true;
}

// How the priors of a batch are laid out.
enum class PriorForm { kDense, kListed, kGrid };

constexpr const char* kFeedNames[] = {"priors", "values"};
constexpr Params kFeed = {"feed", kFeedNames, 2, 1, Messages::kPositional};

PyObject* mcts_feed(PyObject* self, PyObject* const* argv) {
  PyObject *priors_obj = argv[0], *values_obj = argv[1] ? argv[1] : Py_None;
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  const npy_intp L = static_cast<npy_intp>(m->waiting->size());
  if (L == 0) {
    PyErr_SetString(PyExc_RuntimeError, "no leaves are pending: call pending() first");
    return nullptr;
  }
  const BusyScope busy(m);
  auto& trees = *m->trees;
  const size_t A = m->num_actions;
  const npy_intp n = m->board_size, N = npy_intp(m->offsets->back());
  const int32_t planes = trees[0]->root().rules().head_planes();
  Ref priors = float_array(priors_obj, "priors");
  if (!priors) return nullptr;
  PriorForm form;
  if (has_shape(priors, {L, npy_intp(A)})) {
    form = PriorForm::kDense;
  } else if (has_shape(priors, {N})) {
    form = PriorForm::kListed;
  } else if (planes > 0 && has_shape(priors, {L, npy_intp(planes), n, n})) {
    form = PriorForm::kGrid;
  } else {
    PyErr_Format(PyExc_ValueError,
                 "priors must have shape (%zd, %zd) over every action, (%zd,) over the leaves' legal actions, or "
                 "(%zd, %d, %zd, %zd) over the policy head's grid",
                 Py_ssize_t(L), Py_ssize_t(A), Py_ssize_t(N), Py_ssize_t(L), int(planes), Py_ssize_t(n),
                 Py_ssize_t(n));
    return nullptr;
  }
  const npy_intp total = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(priors.get()));
  if (PyArray_TYPE(reinterpret_cast<PyArrayObject*>(priors.get())) == NPY_FLOAT64) {
    // Checked before they are narrowed (a value beyond float32 range would become inf).
    if (!all_fit(data_of<double>(priors), total, true)) return unfit("priors", true), nullptr;
    priors = steal(PyArray_FromAny(priors.get(), PyArray_DescrFromType(NPY_FLOAT32), 0, 0,
                                   NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSUREARRAY |
                                       NPY_ARRAY_FORCECAST, nullptr));
    if (!priors) return nullptr;
  }
  const float* pr = data_of<float>(priors);
  std::vector<float> values;
  const bool valued = values_obj != Py_None;
  // Bad priors are reported before bad values.
  if (valued && !read_values(values_obj, L, m->players, &values)) {
    if (!all_fit(pr, total, true)) {
      PyErr_Clear();
      return unfit("priors", true), nullptr;
    }
    return nullptr;
  }
  const auto& waiting = *m->waiting;
  const int64_t* at = m->offsets->data();
  const size_t row = form == PriorForm::kDense ? A : size_t(planes) * size_t(n * n);
  // Two passes, so that a bad prior anywhere changes nothing: each leaf's
  // priors are checked in full and taken while they are in the cache (the
  // take_ calls change nothing a caller sees), then, only when every leaf
  // passed, the leaves are expanded and their values backed up.
  std::vector<uint8_t> fit(trees.size(), 1);
  // The caller's own memory (not a copy of ours) is read with the lock held,
  // so that no other thread can resize or free it meanwhile.
  auto* held = reinterpret_cast<PyArrayObject*>(priors.get());
  const bool ours = priors.get() != priors_obj && PyArray_BASE(held) == nullptr && PyArray_CHKFLAGS(held, NPY_ARRAY_OWNDATA);
  if (!parallel_for(m, trees.size(), [&](size_t i) {
        SearchTree& tree = *trees[i];
        if (!tree.batch_open()) return;
        for (size_t k = 0; k < tree.batch_size() && fit[i]; ++k) {
          const size_t l = (*m->first)[i] + k;
          if (form == PriorForm::kListed) {
            const float* listed = pr + at[l];
            fit[i] = all_fit(listed, npy_intp(at[l + 1] - at[l]), true);
            tree.take_listed_priors(k, listed);
          } else {
            const float* mine = pr + l * row;
            fit[i] = all_fit(mine, npy_intp(row), true);
            if (form == PriorForm::kDense) tree.take_dense_priors(k, mine);
            else tree.take_grid_priors(k, mine);
          }
        }
      }, /*release=*/ours))
    return nullptr;
  if (std::find(fit.begin(), fit.end(), 0) != fit.end()) return unfit("priors", true), nullptr;
  const float* va = valued ? values.data() : nullptr;
  const int P = m->players;
  if (!parallel_for(m, trees.size(), [&](size_t i) {
        SearchTree& tree = *trees[i];
        if (tree.batch_open()) tree.finish(va ? va + size_t((*m->first)[i]) * size_t(P) : nullptr);
      }))
    return nullptr;
  // The network's evaluations, for the leaves of later batches that reach the same positions.
  if (m->cache && !no_throw<bool>(false, [&] {
        for (size_t l = 0; l < waiting.size(); ++l) {
          const SearchTree& tree = *trees[waiting[l].tree];
          const size_t k = waiting[l].k;
          const auto taken = tree.batch_priors(k);
          m->cache->store(tree.batch_hash(k), taken.data(), taken.size(), va ? va + l * size_t(P) : nullptr);
        }
        return true;
      })) {
    m->broken = true;
    return nullptr;
  }
  m->waiting->clear();
  ++m->feeds;
  Py_RETURN_NONE;
}

PyObject* mcts_run_playouts(PyObject* self, PyObject*) {
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  if (!m->waiting->empty()) {
    PyErr_SetString(PyExc_RuntimeError, "leaves are pending: feed() them first");
    return nullptr;
  }
  auto& trees = *m->trees;
  if (!parallel_for(m, trees.size(), [&](size_t i) { trees[i]->run_playouts(); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* mcts_visit_counts(PyObject* self, PyObject*) {
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  npy_intp dims[2] = {static_cast<npy_intp>(m->trees->size()), static_cast<npy_intp>(m->num_actions)};
  PyObject* out = new_array(2, dims, NPY_INT32);
  if (!out) return nullptr;
  auto* data = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
  for (size_t i = 0; i < m->trees->size(); ++i) (*m->trees)[i]->visit_counts(data + i * m->num_actions);
  return out;
}

PyObject* mcts_root_values(PyObject* self, PyObject*) {
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  npy_intp dims[2] = {static_cast<npy_intp>(m->trees->size()), m->players};
  PyObject* out = new_array(2, dims, NPY_FLOAT32);
  if (!out) return nullptr;
  auto* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
  for (size_t i = 0; i < m->trees->size(); ++i) (*m->trees)[i]->root_values(data + i * m->players);
  return out;
}

// A new int32 array with f(tree) for every root.
template <class F>
PyObject* per_root(MCTSObject* m, F&& f) {
  npy_intp dims[1] = {static_cast<npy_intp>(m->trees->size())};
  PyObject* out = new_array(1, dims, NPY_INT32);
  if (!out) return nullptr;
  auto* data = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
  for (size_t i = 0; i < m->trees->size(); ++i) data[i] = f(*(*m->trees)[i]);
  return out;
}

// _select(temperature): a temperature for every root, or one per root (a
// sequence or array of R); each finite and non-negative.
PyObject* mcts_select(PyObject* self, PyObject* arg) {
  MCTSObject* m = M(self);
  const size_t R = m->trees->size();
  std::vector<double> temperatures;
  if (PyUnicode_Check(arg) || PyBytes_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "temperature must be a number or one per root, got %.200s", Py_TYPE(arg)->tp_name);
    return nullptr;
  }
  Ref a = steal(PyArray_FromAny(arg, PyArray_DescrFromType(NPY_FLOAT64), 0, 1,
                                NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSUREARRAY |
                                    NPY_ARRAY_FORCECAST, nullptr));
  if (!a) return nullptr;
  const auto* arr = reinterpret_cast<PyArrayObject*>(a.get());
  if (PyArray_NDIM(arr) == 1 && PyArray_DIM(arr, 0) != npy_intp(R)) {
    PyErr_Format(PyExc_ValueError, "temperature must be one number or %zd, one per root", Py_ssize_t(R));
    return nullptr;
  }
  const size_t count = PyArray_NDIM(arr) == 0 ? 1 : R;
  if (!no_throw<bool>(false, [&] { return temperatures.assign(data_of<double>(a), data_of<double>(a) + count), true; }))
    return nullptr;
  for (double t : temperatures)
    if (!std::isfinite(t) || t < 0) {
      PyErr_SetString(PyExc_ValueError, "temperature must be finite and non-negative");
      return nullptr;
    }
  if (!idle(m)) return nullptr;
  // Before its first evaluation a root has no action to give (one whose game is over gives -1).
  for (size_t i = 0; i < R; ++i)
    if (!(*m->trees)[i]->root_expanded() && !(*m->trees)[i]->root().game_over()) {
      PyErr_Format(PyExc_RuntimeError, "root %zd has not been searched yet: run() the search, or feed() it first",
                   Py_ssize_t(i));
      return nullptr;
    }
  size_t i = 0;
  return per_root(m, [&](SearchTree& t) {
    const double temperature = temperatures[count == 1 ? 0 : i];
    ++i;
    return t.select(temperature);
  });
}

// advance(root, action): root `root` plays `action`, keeping its subtree.
constexpr const char* kAdvanceNames[] = {"root", "action"};
constexpr Params kAdvance = {"advance", kAdvanceNames, 2, 2, Messages::kPositional};

PyObject* mcts_advance(PyObject* self, PyObject* const* argv) {
  PyObject *root_obj = argv[0], *action_obj = argv[1];
  MCTSObject* m = M(self);
  long long root;
  if (!int_param("root", root_obj, 0, (long long)(m->trees->size()) - 1, "the index of a root", &root))
    return nullptr;
  // Any integer is an action, legal or not: one beyond 64 bits is as illegal as -1 (named as given).
  if (PyBool_Check(action_obj) || !PyIndex_Check(action_obj)) {
    PyErr_Format(PyExc_TypeError, "action must be an integer, got %.200s", Py_TYPE(action_obj)->tp_name);
    return nullptr;
  }
  Ref given = steal(PyNumber_Index(action_obj));
  if (!given) return nullptr;
  int overflow = 0;
  long long action = PyLong_AsLongLongAndOverflow(given.get(), &overflow);
  if (action == -1 && PyErr_Occurred()) return nullptr;
  if (overflow) action = -1;
  if (!idle(m)) return nullptr;
  if (!m->waiting->empty()) {
    PyErr_SetString(PyExc_RuntimeError, "leaves are pending: feed() them first");
    return nullptr;
  }
  SearchTree& tree = *(*m->trees)[size_t(root)];
  const int ok = no_throw<int>(-1, [&] {
    return action >= 0 && action <= INT32_MAX && tree.advance(int32_t(action)) ? 1 : 0;
  });
  if (ok < 0) {
    m->broken = true;  // a tree half rebuilt
    return nullptr;
  }
  if (ok == 0) {
    PyErr_Format(PyExc_ValueError, "action %S is not legal at root %lld", given.get(), root);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* mcts_get_cache_hits(PyObject* self, void*) {
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  long long hits = 0;
  for (const auto& t : *m->trees) hits += t->cache_hits();
  return PyLong_FromLongLong(hits);
}

PyObject* mcts_get_done(PyObject* self, void*) {
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  return per_root(m, [](SearchTree& t) { return t.simulations_done(); });
}

PyObject* mcts_get_feeds(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(M(self)->feeds); }

PyMethodDef mcts_methods[] = {
    {"pending", mcts_pending, METH_NOARGS, nullptr},
    positional_method<kLeaves, mcts_leaves>(nullptr),
    positional_method<kFeed, mcts_feed>(nullptr),
    positional_method<kAdvance, mcts_advance>(nullptr),
    {"_run_playouts", mcts_run_playouts, METH_NOARGS, nullptr},
    {"visit_counts", mcts_visit_counts, METH_NOARGS, nullptr},
    {"root_values", mcts_root_values, METH_NOARGS, nullptr},
    {"_select", mcts_select, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const Field mcts_fields[] = {
    computed("simulations_done", mcts_get_done, "Simulations done per root (int32)."),
    computed("_feeds", mcts_get_feeds),
    computed("cache_hits", mcts_get_cache_hits, "Leaves evaluated from the evaluation cache so far."),
};

const TypeSpec mcts_spec = {.name = "cornex_gym.core.cornex_native.SearchTreeBatch",
                             .basicsize = sizeof(MCTSObject),
                             .new_object = mcts_new, .init = mcts_init, .dealloc = mcts_dealloc,
                             .fields = mcts_fields, .methods = mcts_methods};

}  // namespace

PyTypeObject* make_search_trees(PyObject* module) { return make_type(module, mcts_spec); }

}  // namespace cx::native
