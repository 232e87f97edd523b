// Timers that fire only when the test advances time: saves can be coalesced
// and checked without depending on how fast the machine runs.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "async/task.h"

namespace orvanel::storage::testing {

class ManualTimers {
 public:
  // A sleep function that waits for this clock.
  auto sleeper() {
    return [this](unsigned ms) -> async::Task<void> {
      // Only the list holds the producer: dropping the clock cancels the wait.
      auto fired = [&] {
        async::Deferred<bool> d;
        timers_.push_back({now_ + ms, d});
        return d.wait();
      }();
      co_await fired;
    };
  }

  std::int64_t now() const { return now_; }
  std::size_t waiting() const { return timers_.size(); }

  // Moves time forward, fires the timers that came due and lets the loop run
  // what they started.
  void advance(std::int64_t ms) {
    now_ += ms;
    std::vector<Timer> later;
    for (auto& t : timers_) {
      if (t.due <= now_) {
        t.fired.resolve(true);
      } else {
        later.push_back(t);
      }
    }
    timers_ = std::move(later);
    drain();
  }

  // Runs everything the main loop has ready, without blocking.
  static void drain() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

 private:
  struct Timer {
    std::int64_t due;
    async::Deferred<bool> fired;
  };
  std::int64_t now_ = 0;
  std::vector<Timer> timers_;
};

// After each test, lets the loop finish what the test's objects left behind:
// coroutines cancelled when their owner went away resume once more and free
// themselves.
class DrainAfterEachTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override { ManualTimers::drain(); }
};

inline const bool kDrainRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DrainAfterEachTest);
  return true;
}();

}  // namespace orvanel::storage::testing
