// Worker threads for pure work, and results that come back to the main loop in
// the order the work was given.
//
// A job gets copies of everything it needs and gives back a value; it touches
// nothing else. The only state the threads share is the pool's queue of jobs
// and an InOrder's queue of finished results, each behind its own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>

#include "async/task.h"

namespace orvanel::async {

class WorkerPool {
 public:
  // One thread per core (std::thread::hardware_concurrency, at least one).
  WorkerPool();
  explicit WorkerPool(unsigned threads);
  // Jobs not yet started are dropped; those running finish first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on one of the threads, jobs starting in the order given.
  void run(std::function<void()> job);
  std::size_t threads() const { return threads_.size(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Results of every InOrder of the process given and not yet taken or dropped:
// for tests that run the loop until nothing is left to do.
std::size_t resultsUnderWay();
namespace detail {
void countResults(std::ptrdiff_t change);
}

// Work done on a WorkerPool whose results are handed to `take` on the main
// loop in the order the work was given, however the threads finish. What
// finished is taken in runs of at most a few milliseconds; `runEnd` follows
// each run. Once the InOrder is destroyed, nothing more is taken: results
// still on their way are dropped and work not yet started is skipped.
template <typename R>
class InOrder {
 public:
  // A run of results hands over at most this long before it yields to the loop.
  static constexpr std::int64_t RUN_US = 8000;

  InOrder(WorkerPool& pool, std::function<void(R)> take, std::function<void()> runEnd)
      : pool_(pool), calls_(std::make_shared<Calls>(Calls{std::move(take), std::move(runEnd)})) {}
  ~InOrder() {
    shared_->dropped = true;
    detail::countResults(-static_cast<std::ptrdiff_t>(waiting_));
  }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // Runs work on the pool; its result is taken in its turn. Work that throws
  // gives R{}.
  void submit(std::function<R()> work) {
    ++waiting_;
    detail::countResults(1);
    pool_.run([shared = shared_, turn = nextTurn_++, owner = Owner{this, life_.token()},
               work = std::move(work)] {
      if (shared->dropped) return;
      R result{};
      try {
        result = work();
      } catch (...) {
        result = R{};
      }
      finish(shared, turn, std::move(result), owner);
    });
  }

  // A result known without work, taken in its turn after those given before.
  void put(R result) {
    ++waiting_;
    detail::countResults(1);
    finish(shared_, nextTurn_++, std::move(result), Owner{this, life_.token()});
  }

  // Work given and results put that have not been taken yet.
  std::size_t waiting() const { return waiting_; }

 private:
  struct Shared {
    std::atomic<bool> dropped{false};
    std::mutex mutex;
    std::map<std::uint64_t, R> done;  // finished results by their turn
    bool runPosted = false;           // a run on the loop will look at `done`
  };
  // The InOrder and its token, both taken on the loop; the pointer is used on
  // the loop only, and only while the token holds.
  struct Owner {
    InOrder* self;
    Lifetime::Token alive;
  };

  // Any thread: files the result and makes sure a run on the loop will take it.
  static void finish(const std::shared_ptr<Shared>& shared, std::uint64_t turn, R result,
                     const Owner& owner) {
    std::lock_guard lock(shared->mutex);
    shared->done.emplace(turn, std::move(result));
    if (shared->runPosted) return;
    shared->runPosted = true;
    post([owner] {
      if (owner.alive) owner.self->run();
    });
  }

  // On the loop: takes the finished results that are next in turn.
  void run() {
    Owner owner{this, life_.token()};
    // Kept here: take may destroy this InOrder while it runs.
    std::shared_ptr<Calls> calls = calls_;
    const std::int64_t until = g_get_monotonic_time() + RUN_US;
    bool tookAny = false;
    for (;;) {
      std::optional<R> next;
      {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->done.find(nextTake_);
        if (it == shared_->done.end()) {
          shared_->runPosted = false;
          break;
        }
        if (tookAny && g_get_monotonic_time() >= until) {
          // More is ready: the next run comes after what else waits on the loop.
          post([owner] {
            if (owner.alive) owner.self->run();
          });
          break;
        }
        next.emplace(std::move(it->second));
        shared_->done.erase(it);
      }
      ++nextTake_;
      --waiting_;
      detail::countResults(-1);
      tookAny = true;
      calls->take(std::move(*next));
      if (!owner.alive) return;  // the owner went away in take
    }
    if (tookAny && calls->runEnd) calls->runEnd();
  }

  struct Calls {
    std::function<void(R)> take;
    std::function<void()> runEnd;
  };

  WorkerPool& pool_;
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::uint64_t nextTurn_ = 0;  // the turn of the next work given
  std::uint64_t nextTake_ = 0;  // the turn of the next result taken
  std::size_t waiting_ = 0;
  Lifetime life_;
};

}  // namespace orvanel::async
