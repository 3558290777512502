// The thread pool under many small batches in quick succession, the pattern of
// stepping a few games per call: every task of a batch runs exactly once,
// never two at once under one worker index, and run() returns only after its
// tasks' writes are done. Workers that wake late must skip batches that ended
// without them; a batch that reused their stale view would run a task twice
// or write after run() returned. Built plainly and under ThreadSanitizer.
#include <atomic>
#include <cstdint>
#include <vector>

#include "kernel/test_check.h"
#include "native_module/thread_pool.h"

using namespace cx;

namespace {

void test_small_batches() {
  for (size_t threads : {2, 3, 8}) {
    native::ThreadPool pool(threads);
    CHECK(pool.size() == threads, "size %zu", pool.size());
    std::vector<int> runs(64);
    std::vector<std::atomic<int>> inside(threads);
    int bad_worker = 0, overlap = 0, wrong = 0;
    for (size_t batch = 0; batch < 4000; ++batch) {
      const size_t tasks = batch % 17;  // 0 and 1 run on the caller alone
      std::fill(runs.begin(), runs.end(), 0);
      pool.run(tasks, [&](size_t i, size_t worker) {
        if (worker >= threads) {
          __atomic_add_fetch(&bad_worker, 1, __ATOMIC_RELAXED);
          return;
        }
        if (inside[worker].fetch_add(1) != 0) __atomic_add_fetch(&overlap, 1, __ATOMIC_RELAXED);
        runs[i] += 1;  // plain write: run() must order it before its return
        inside[worker].fetch_sub(1);
      });
      for (size_t i = 0; i < runs.size(); ++i) wrong += runs[i] != (i < tasks ? 1 : 0);
    }
    CHECK(bad_worker == 0 && overlap == 0, "%zu threads: worker index out of range %d, shared %d", threads,
          bad_worker, overlap);
    CHECK(wrong == 0, "%zu threads: %d tasks not run exactly once", threads, wrong);
  }
}

// A task count past the threads, each task slow enough that workers join late.
void test_uneven_tasks() {
  native::ThreadPool pool(4);
  std::vector<uint64_t> sums(200);
  for (int round = 0; round < 20; ++round) {
    pool.run(sums.size(), [&](size_t i, size_t) {
      uint64_t x = i + 1;
      for (int k = 0; k < int(i % 7) * 2000; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
      sums[i] = x;
    });
  }
  std::vector<uint64_t> expected(sums.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    uint64_t x = i + 1;
    for (int k = 0; k < int(i % 7) * 2000; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
    expected[i] = x;
  }
  CHECK(sums == expected, "results of uneven tasks");
}

}  // namespace

int main() {
  const std::pair<const char*, void (*)()> tests[] = {
      {"small batches", test_small_batches},
      {"uneven tasks", test_uneven_tasks},
  };
  return kernel::testing::run(tests);
}
