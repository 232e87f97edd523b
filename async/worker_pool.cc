/*
 * Runs jobs on a fixed set of threads that all pull from one mutex-guarded FIFO queue, and keeps a
 * process-wide signed count of outstanding InOrder results. `run` appends a job and wakes one
 * thread, and each thread loops in `work`. The destructor sets `stopping_`, takes all queued jobs
 * out, wakes every thread and joins them.
 */
#include "async/worker_pool.h"

#include <algorithm>

namespace orvanel::async {

namespace {
std::atomic<std::ptrdiff_t> underWay{0};
}

std::size_t resultsUnderWay() { return static_cast<std::size_t>(underWay.load()); }

void detail::countResults(std::ptrdiff_t change) { underWay += change; }

WorkerPool::WorkerPool() : WorkerPool(std::max(1u, std::thread::hardware_concurrency())) {}

WorkerPool::WorkerPool(unsigned threads) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  // The dropped jobs (and the copies they hold) go here, on the owner's thread.
}

void WorkerPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Once `stopping_` is set, a thread exits even if jobs remain queued, because the destructor
      // has already swapped them out.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace orvanel::async
