// SearchTreeBatch: PUCT search over a batch of roots (cornex_gym.search.MCTS
// is its Python face). Each root has its own tree and its own random stream,
// so what a root's search does never depends on which thread runs it. Leaves
// are handed out with pending() and evaluated with feed(), or evaluated
// natively by _run_playouts(); tree work runs with the interpreter lock
// released, the roots spread over threads.
#include "module/numpy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kernel/search_tree.h"
#include "native/native_module.h"
#include "native/search_types.h"
#include "native/thread_pool.h"

namespace cx::native {

using kernel::SearchConfig;
using kernel::SearchState;
using kernel::SearchTree;

namespace {

// Runs f(i) for every i in [0, n) on the object's threads, without the lock.
// The object is busy meanwhile: a call from another Python thread is refused.
// False, with MemoryError set and the object broken, when a task threw (the
// tree work throws only when memory runs out, and a tree it left half-grown
// cannot be searched on).
struct MCTSObject;
template <class F>
bool parallel_for(MCTSObject* m, size_t n, F&& f);

PyObject* new_array(int nd, npy_intp* dims, int type) { return PyArray_ZEROS(nd, dims, type, 0); }

struct MCTSObject {
  PyObject_HEAD
  std::vector<std::unique_ptr<SearchTree>>* trees;
  std::vector<size_t>* waiting;  // trees whose leaf was handed out by pending()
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
bool parallel_for(MCTSObject* m, size_t n, F&& f) {
  const bool was_busy = m->busy;
  m->busy = true;
  std::atomic<bool> failed{false};
  Py_BEGIN_ALLOW_THREADS
  m->pool->run(n, [&](size_t i, size_t) {
    try {
      f(i);
    } catch (...) {
      failed = true;
    }
  });
  Py_END_ALLOW_THREADS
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

PyObject* mcts_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* names[] = {"roots", "num_simulations", "c_puct", "dirichlet_alpha", "dirichlet_epsilon",
                                "seed", "num_threads", "size_power", "margin_values", "playout_power",
                                "corner_weight", "rave", "playout_corner_weight", nullptr};
  PyObject* roots;
  int sims, threads, margin = 0;
  double c_puct, alpha, eps, size_power = 0, playout_power = 0, corner_weight = 0, rave = 0, playout_corner = 0;
  unsigned long long seed;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OidddKi|dpdddd", const_cast<char**>(names), &roots, &sims, &c_puct,
                                   &alpha, &eps, &seed, &threads, &size_power, &margin, &playout_power,
                                   &corner_weight, &rave, &playout_corner))
    return nullptr;
  Ref list = steal(PySequence_Fast(roots, "roots must be a sequence of states"));
  if (!list) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.get());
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
  SearchConfig config{sims, c_puct, alpha, eps, size_power, margin != 0, playout_power, corner_weight,
                      rave, playout_corner};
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
  self->waiting = new (std::nothrow) std::vector<size_t>();
  self->pool = no_throw<ThreadPool*>(nullptr, [&] { return new ThreadPool(size_t(threads < 1 ? 1 : threads)); });
  self->busy = false;
  self->broken = false;
  self->feeds = 0;
  if (!self->waiting || !self->pool) {
    Py_DECREF(self);
    return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
  }
  self->num_actions = states.empty() ? 0 : states[0]->rules().num_actions();
  self->players = states.empty() ? 0 : states[0]->rules().players();
  self->board_size = states.empty() ? 0 : states[0]->rules().board_size();
  return reinterpret_cast<PyObject*>(self);
}

int mcts_init(PyObject*, PyObject*, PyObject*) { return 0; }

void mcts_dealloc(PyObject* self) {
  delete M(self)->pool;
  delete M(self)->trees;
  delete M(self)->waiting;
  for (auto& pair : M(self)->spare)
    for (PyObject*& a : pair) Py_CLEAR(a);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to it
}

// (roots int64 [L], observations int8 [L, n, n, C], masks bool [L, A], players int32 [L])
PyObject* mcts_pending(PyObject* self, PyObject*) {
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  auto& trees = *m->trees;
  if (m->waiting->empty()) {
    std::vector<uint8_t> has(trees.size());
    if (!parallel_for(m, trees.size(), [&](size_t i) { has[i] = trees[i]->next_leaf(); })) return nullptr;
    for (size_t i = 0; i < trees.size(); ++i)
      if (has[i]) m->waiting->push_back(i);
  }
  const auto& waiting = *m->waiting;
  const npy_intp L = static_cast<npy_intp>(waiting.size()), n = m->board_size, C = 2 * m->players + 2;
  npy_intp d1[1] = {L}, d4[4] = {L, n, n, C}, d2[2] = {L, static_cast<npy_intp>(m->num_actions)};
  // Every array is written in full below.
  PyObject** spare = m->spare[m->next_spare];
  m->next_spare ^= 1;
  Ref roots = steal(PyArray_EMPTY(1, d1, NPY_INT64, 0)), obs = spare_or_new(spare[0], 4, d4, NPY_INT8),
      masks = spare_or_new(spare[1], 2, d2, NPY_BOOL), players = steal(PyArray_EMPTY(1, d1, NPY_INT32, 0));
  if (!roots || !obs || !masks || !players) return nullptr;
  auto* r = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(roots.get())));
  auto* o = static_cast<int8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(obs.get())));
  auto* k = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(masks.get())));
  auto* p = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(players.get())));
  const bool written = parallel_for(m, waiting.size(), [&](size_t l) {
    const SearchState& leaf = trees[waiting[l]]->leaf();
    r[l] = static_cast<int64_t>(waiting[l]);
    p[l] = leaf.current();
    leaf.observation(leaf.current(), o + l * n * n * C);
    uint8_t* row = k + l * m->num_actions;
    std::fill(row, row + m->num_actions, uint8_t{0});
    for (int32_t a : trees[waiting[l]]->leaf_actions()) row[a] = 1;
  });
  if (!written) return nullptr;
  return PyTuple_Pack(4, roots.get(), obs.get(), masks.get(), players.get());
}

bool all_fit(const double* data, npy_intp count, bool non_negative) {
  bool ok = true;
  for (npy_intp i = 0; i < count; ++i) {
    const double v = data[i];
    ok &= std::isfinite(v) && std::fabs(v) <= 3.0e38 && (!non_negative || v >= 0);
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

// A float32 or float64 array [rows, cols] of finite values that fit float32
// (non-negative when asked), as a C-contiguous float32 array: float32 input
// that is already contiguous is used as it is; float64 is range-checked
// before it is narrowed. An empty Ref with the error set otherwise. Given
// `deferred`, float32 values are left for the caller to check with all_fit
// (row by row, without the lock) before it changes anything, and *deferred
// says whether they were (float64 values are checked here in any case).
Ref checked_floats(PyObject* obj, const char* name, npy_intp rows, npy_intp cols, bool non_negative,
                   bool* deferred = nullptr) {
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be a NumPy array, got %.200s", name, Py_TYPE(obj)->tp_name);
    return {};
  }
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  const int type = PyArray_TYPE(a);
  if (type != NPY_FLOAT32 && type != NPY_FLOAT64) {
    PyErr_Format(PyExc_TypeError, "%s must be float32 or float64", name);
    return {};
  }
  if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 0) != rows || PyArray_DIM(a, 1) != cols) {
    PyErr_Format(PyExc_ValueError, "%s must have shape (%zd, %zd)", name, Py_ssize_t(rows), Py_ssize_t(cols));
    return {};
  }
  Ref same = steal(PyArray_FROMANY(obj, type, 2, 2, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!same) return {};
  const void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(same.get()));
  const bool defer = deferred != nullptr && type == NPY_FLOAT32;
  if (deferred != nullptr) *deferred = defer;
  const bool fit = type == NPY_FLOAT32 ? defer || all_fit(static_cast<const float*>(data), rows * cols, non_negative)
                                       : all_fit(static_cast<const double*>(data), rows * cols, non_negative);
  if (!fit) return unfit(name, non_negative);
  if (type == NPY_FLOAT32) return same;  // priors are read again, value by value, in expand_and_backup
  return steal(PyArray_FROMANY(same.get(), NPY_FLOAT32, 2, 2, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_FORCECAST));
}

PyObject* mcts_feed(PyObject* self, PyObject* args) {
  PyObject *priors_obj, *values_obj;
  if (!PyArg_ParseTuple(args, "OO", &priors_obj, &values_obj)) return nullptr;
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  const npy_intp L = static_cast<npy_intp>(m->waiting->size());
  if (L == 0) {
    PyErr_SetString(PyExc_RuntimeError, "no leaves are pending: call pending() first");
    return nullptr;
  }
  const BusyScope busy(m);
  bool unchecked = false;  // float32 priors are checked below, row by row; float64 ones were checked here
  Ref priors = checked_floats(priors_obj, "priors", L, npy_intp(m->num_actions), true, &unchecked);
  if (!priors) return nullptr;
  const size_t A = m->num_actions;
  auto priors_data = [&] { return static_cast<const float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(priors.get()))); };
  Ref checked = checked_floats(values_obj, "values", L, m->players, false);
  // Bad priors are reported before bad values (the conversion of the values
  // may have run Python code: the priors' data is looked up again).
  if (!checked && unchecked && !all_fit(priors_data(), L * npy_intp(A), true)) {
    PyErr_Clear();
    unfit("priors", true);
    return nullptr;
  }
  // A copy of the (small) values, which no other thread can change while the lock is released.
  Ref values = checked ? steal(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(checked.get()), NPY_CORDER)) : Ref();
  if (!values) return nullptr;
  const auto* pr = priors_data();
  const auto* va = static_cast<const float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())));
  auto& trees = *m->trees;
  const auto& waiting = *m->waiting;
  const int P = m->players;
  // Two passes, so that a bad prior anywhere changes nothing: each leaf's row
  // is checked in full and its legal entries taken while the row is in the
  // cache (take_priors changes nothing a caller sees), then, only when every
  // row passed, the leaves are expanded and their values backed up.
  std::vector<uint8_t> fit(waiting.size());
  if (!parallel_for(m, waiting.size(), [&](size_t l) {
        fit[l] = !unchecked || all_fit(pr + l * A, npy_intp(A), true);
        if (fit[l]) trees[waiting[l]]->take_priors(pr + l * A);
      }))
    return nullptr;
  if (std::find(fit.begin(), fit.end(), 0) != fit.end()) {
    unfit("priors", true);
    return nullptr;
  }
  if (!parallel_for(m, waiting.size(), [&](size_t l) { trees[waiting[l]]->expand_and_backup(va + l * P); }))
    return nullptr;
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

PyObject* mcts_select(PyObject* self, PyObject* arg) {
  const double temperature = PyFloat_AsDouble(arg);
  if (temperature == -1.0 && PyErr_Occurred()) return nullptr;
  if (!std::isfinite(temperature) || temperature < 0) {
    PyErr_SetString(PyExc_ValueError, "temperature must be finite and non-negative");
    return nullptr;
  }
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  // Before its first evaluation a root has no action to give.
  for (size_t i = 0; i < m->trees->size(); ++i)
    if (!(*m->trees)[i]->root_expanded()) {
      PyErr_Format(PyExc_RuntimeError, "root %zd has not been searched yet: run() the search, or feed() it first",
                   Py_ssize_t(i));
      return nullptr;
    }
  return per_root(m, [&](SearchTree& t) { return t.select(temperature); });
}

PyObject* mcts_get_done(PyObject* self, void*) {
  MCTSObject* m = M(self);
  if (!idle(m)) return nullptr;
  return per_root(m, [](SearchTree& t) { return t.simulations_done(); });
}

PyObject* mcts_get_feeds(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(M(self)->feeds); }

PyMethodDef mcts_methods[] = {
    {"pending", mcts_pending, METH_NOARGS, nullptr},
    {"feed", mcts_feed, METH_VARARGS, nullptr},
    {"_run_playouts", mcts_run_playouts, METH_NOARGS, nullptr},
    {"visit_counts", mcts_visit_counts, METH_NOARGS, nullptr},
    {"root_values", mcts_root_values, METH_NOARGS, nullptr},
    {"_select", mcts_select, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mcts_getset[] = {
    {"simulations_done", mcts_get_done, nullptr, "Simulations done per root (int32).", nullptr},
    {"_feeds", mcts_get_feeds, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot mcts_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(mcts_new)},
    {Py_tp_init, reinterpret_cast<void*>(mcts_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mcts_dealloc)},
    {Py_tp_methods, mcts_methods},
    {Py_tp_getset, mcts_getset},
    {0, nullptr},
};
PyType_Spec mcts_spec = {"cornex_gym.core.cornex_native.SearchTreeBatch", sizeof(MCTSObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, mcts_slots};

PyTypeObject* MCTSType = nullptr;

}  // namespace

PyTypeObject* ready_search_trees() {
  if (MCTSType == nullptr) MCTSType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&mcts_spec));
  return MCTSType;
}

}  // namespace cx::native

