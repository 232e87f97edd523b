/*
 * Exercises the coroutine Task with Deferred, sleep, blockOn, runUntil, Lifetime and onWorker. A
 * Task that never suspends is done at once, while a resolved Deferred resumes its waiter only from
 * the main loop. Exceptions and Cancelled reach the awaiting coroutine. A suspended Task that is
 * dropped still runs to its end, and a Lifetime token tells a continuation that its owner is gone.
 */
#include "async/task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanel::async {
namespace {

// With 41 resolved and plus 1, the result is 42, available only after the loop has resumed the
// coroutine.
Task<int> addLater(Deferred<int> d, int plus) { co_return co_await d.wait() + plus; }

TEST(Task, ReturnsWithoutSuspendingWhenNothingWaits) {
  auto t = []() -> Task<std::string> { co_return "ready"; }();
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.result(), "ready");
}

TEST(Task, ResumesOnTheMainLoopAfterResolve) {
  Deferred<int> d;
  auto t = addLater(d, 1);
  EXPECT_FALSE(t.done());
  d.resolve(41);
  // The waiter is resumed from the loop, not inside resolve.
  EXPECT_FALSE(t.done());
  EXPECT_EQ(blockOn(std::move(t)), 42);
}

TEST(Task, ExceptionsReachTheAwaiter) {
  auto inner = []() -> Task<int> {
    co_await sleep(1);
    throw std::runtime_error("boom");
  };
  auto outer = [&]() -> Task<std::string> {
    try {
      co_await inner();
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no error";
  };
  EXPECT_EQ(blockOn(outer()), "boom");
}

TEST(Task, DroppedProducerCancelsTheWaiter) {
  std::string seen;
  auto waiter = [&](Deferred<int>::Awaiter a) -> Task<void> {
    try {
      co_await a;
      seen = "value";
    } catch (const Cancelled&) {
      seen = "cancelled";
    }
  };
  // d is destroyed at the end of this lambda without a resolve, so the awaiter is resumed with
  // Cancelled instead of a value.
  Task<void> t = [&] {
    Deferred<int> d;
    return waiter(d.wait());
  }();
  blockOn(std::move(t));
  EXPECT_EQ(seen, "cancelled");
}

// A coroutine lambda's captures live in the closure, which is gone after the
// call; state a detached coroutine needs must come in as parameters.
Task<void> recordAroundPause(std::vector<int>& order) {
  order.push_back(1);
  co_await sleep(2);
  order.push_back(3);
}

TEST(Task, DetachedTaskRunsToCompletionAndFreesItself) {
  std::vector<int> order;
  {
    auto t = recordAroundPause(order);
    order.push_back(2);
  }  // dropped while suspended
  // 2000 bounds the wait and is no measure of speed; the third entry appears only after the
  // detached coroutine resumes from its sleep.
  EXPECT_TRUE(runUntil([&] { return order.size() == 3; }, 2000));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Task, LifetimeTokenStopsContinuationsOfAGoneOwner) {
  struct Owner {
    Lifetime life;
    int writes = 0;
    Task<void> work(Deferred<bool> d, int* after) {
      // The token is taken before suspending; once the owner is deleted it tests false, so nothing
      // is written through the freed object.
      auto alive = life.token();
      co_await d.wait();
      if (!alive) co_return;
      ++writes;
      ++*after;
    }
  };
  Deferred<bool> d;
  int after = 0;
  auto* owner = new Owner;
  auto t = owner->work(d, &after);
  delete owner;
  d.resolve(true);
  blockOn(std::move(t));
  EXPECT_EQ(after, 0);
}

TEST(Task, OnWorkerHandsTheResultBackToTheLoop) {
  auto t = onWorker([] { return 6 * 7; });
  EXPECT_EQ(blockOn(std::move(t)), 42);
  // An exception thrown on the worker is rethrown by blockOn on the loop.
  auto failing = onWorker([]() -> int { throw std::runtime_error("disk"); });
  EXPECT_THROW(blockOn(std::move(failing)), std::runtime_error);
}

}  // namespace
}  // namespace orvanel::async
