#include "native_module/thread_pool.h"

namespace cx::native {

ThreadPool::ThreadPool(size_t threads) {
  try {
    for (size_t w = 1; w < threads; ++w) workers_.emplace_back([this, w] { work(w); });
  } catch (...) {
    // The system refused a thread: those started must end before the members
    // they wait on are destroyed (destroying a waited-on condition blocks for ever).
    stop();
    throw;
  }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::drain(const std::function<void(size_t, size_t)>& task, size_t tasks, size_t worker) {
  for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
    task(i, worker);
    // The release publishes the task's writes to the caller, whose wait acquires them.
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks) {
      std::lock_guard lock(mutex_);
      done_.notify_all();
    }
  }
}

void ThreadPool::work(size_t worker) {
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(size_t, size_t)>* task;
    size_t tasks;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || batch_ != seen; });
      if (stop_) return;
      seen = batch_;
      if (!open_) continue;  // ended before this worker woke
      task = task_, tasks = tasks_;
      ++joined_;
    }
    drain(*task, tasks, worker);
    std::lock_guard lock(mutex_);
    if (--joined_ == 0) done_.notify_all();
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
    finished_.store(0, std::memory_order_relaxed);
    open_ = true;
    ++batch_;
  }
  wake_.notify_all();
  drain(task, tasks, 0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == tasks; });
  open_ = false;  // no worker joins from now on; those inside find no task left
  done_.wait(lock, [&] { return joined_ == 0; });
  task_ = nullptr;
}

}  // namespace cx::native
