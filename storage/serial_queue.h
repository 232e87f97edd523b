// Runs asynchronous jobs strictly one after another, in the order they were
// queued. A job that fails fails only its own caller; the queue goes on.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "async/task.h"

namespace orvanel::storage {

class SerialQueue {
 public:
  SerialQueue() : state_(std::make_shared<State>()) {}

  // Waits for the turn, runs job() and answers its result. job is a callable
  // returning a Task; it is started only when every earlier job has ended.
  template <typename Job>
  auto run(Job job) -> decltype(job()) {
    auto state = state_;
    co_await enter(state);
    Turn turn{state};
    co_return co_await job();
  }

  // True while a job runs or waits.
  bool busy() const { return state_->busy; }

 private:
  struct State {
    bool busy = false;
    std::deque<async::Deferred<bool>> waiting;
  };

  // Releases the turn to the next waiter (or frees the queue) when a job ends,
  // however it ends.
  struct Turn {
    std::shared_ptr<State> state;
    ~Turn() {
      if (state->waiting.empty()) {
        state->busy = false;
        return;
      }
      auto next = std::move(state->waiting.front());
      state->waiting.pop_front();
      next.resolve(true);
    }
  };

  static async::Task<void> enter(std::shared_ptr<State> state) {
    if (!state->busy) {
      state->busy = true;
      co_return;
    }
    // Only the queue holds the producer side.
    auto turn = [&] {
      async::Deferred<bool> d;
      state->waiting.push_back(d);
      return d.wait();
    }();
    co_await turn;
  }

  std::shared_ptr<State> state_;
};

}  // namespace orvanel::storage
