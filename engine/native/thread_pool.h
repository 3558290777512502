// Persistent worker threads that run one batch of tasks at a time. The
// calling thread works too; tasks are handed out in order from one counter,
// so which thread runs a task never decides what the task computes.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cx::native {

class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);  // threads >= 1, the caller included
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size() + 1; }
  // Runs task(i, worker) for every i in [0, tasks) and returns when all are
  // done; worker is in [0, size()). The tasks must not throw.
  void run(size_t tasks, const std::function<void(size_t, size_t)>& task);

 private:
  void work(size_t worker);
  void drain(size_t worker);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t, size_t)>* task_ = nullptr;
  size_t tasks_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;        // workers still inside the current batch
  uint64_t batch_ = 0;     // bumped for every batch
  bool stop_ = false;
};

// [begin, end) of chunk i when `count` items are cut into `chunks` nearly equal runs.
inline std::pair<size_t, size_t> chunk_range(size_t count, size_t chunks, size_t i) {
  return {count * i / chunks, count * (i + 1) / chunks};
}

}  // namespace cx::native
