/*
 * With workers and more than one task, run() publishes a batch under the mutex, caller and workers
 * draw indices from next_ until none remain, and the last worker out lets run() return.
 */
#include "native/thread_pool.h"

namespace cx::native {

ThreadPool::ThreadPool(size_t threads) {
  for (size_t w = 1; w < threads; ++w) workers_.emplace_back([this, w] { work(w); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::drain(size_t worker) {
  for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_;) (*task_)(i, worker);
}

void ThreadPool::work(size_t worker) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Comparing batch numbers catches a batch published before the wait began and ignores
      // spurious wakeups.
      wake_.wait(lock, [&] { return stop_ || batch_ != seen; });
      if (stop_) return;
      seen = batch_;
    }
    drain(worker);
    std::lock_guard lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

void ThreadPool::run(size_t tasks, const std::function<void(size_t, size_t)>& task) {
  if (workers_.empty() || tasks <= 1) {
    for (size_t i = 0; i < tasks; ++i) task(i, 0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    // Counts every worker, even one that gets no task, so none still reads task_ when the next
    // batch replaces it.
    busy_ = workers_.size();
    ++batch_;
  }
  wake_.notify_all();
  drain(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  task_ = nullptr;
}

}  // namespace cx::native
