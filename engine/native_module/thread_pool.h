// Persistent worker threads that run one batch of tasks at a time. The
// calling thread works too; tasks are handed out in order from one counter,
// so which thread runs a task never decides what the task computes.
//
// A batch ends when its tasks are done and the workers that joined it have
// left: a worker that wakes only after that (a busy machine can keep a woken
// thread off the processor for milliseconds) skips the batch instead of
// holding up the caller, who then has run the tasks itself.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cx::native {

class ThreadPool {
 public:
  // threads >= 1, the caller included; std::system_error when the system
  // refuses a thread (none is left running then).
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size() + 1; }
  // Runs task(i, worker) for every i in [0, tasks) and returns when all are
  // done; worker is in [0, size()), and no two tasks run at once with the
  // same worker. The tasks must not throw.
  void run(size_t tasks, const std::function<void(size_t, size_t)>& task);

 private:
  void work(size_t worker);
  void stop();  // ends and joins the workers
  // Claims and runs tasks of the open batch until none is left.
  void drain(const std::function<void(size_t, size_t)>& task, size_t tasks, size_t worker);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // The batch, under mutex_: its task, its size, whether workers may still
  // join it, and how many are in it.
  const std::function<void(size_t, size_t)>* task_ = nullptr;
  size_t tasks_ = 0;
  bool open_ = false;
  size_t joined_ = 0;
  uint64_t batch_ = 0;  // bumped for every batch
  bool stop_ = false;
  // The next task to claim and the tasks finished, each on a cache line of its own.
  alignas(64) std::atomic<size_t> next_{0};
  alignas(64) std::atomic<size_t> finished_{0};
};

// [begin, end) of chunk i when `count` items are cut into `chunks` nearly equal runs.
inline std::pair<size_t, size_t> chunk_range(size_t count, size_t chunks, size_t i) {
  return {count * i / chunks, count * (i + 1) / chunks};
}

}  // namespace cx::native
