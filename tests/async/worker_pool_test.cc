#include "async/worker_pool.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvanel::async {
namespace {

// Runs the loop until every result given is taken or dropped (or 10 s passed).
void settle() {
  runUntil([] { return resultsUnderWay() == 0; }, 10000);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(WorkerPoolTest, ResultsComeInTheOrderGivenHoweverTheThreadsFinish) {
  WorkerPool pool(4);
  std::vector<int> taken;
  int runs = 0;
  std::size_t takenAtLastRunEnd = 0;
  InOrder<int> work(
      pool, [&](int v) { taken.push_back(v); },
      [&] {
        ++runs;
        takenAtLastRunEnd = taken.size();
      });
  std::vector<int> expected;
  for (int i = 0; i < 200; ++i) {
    if (i % 10 == 3) {
      work.put(i);  // known at once, still taken in its turn
    } else {
      // Earlier work takes longer, so that later work finishes first.
      work.submit([i] {
        std::this_thread::sleep_for(std::chrono::microseconds((200 - i) % 7 * 300));
        return i;
      });
    }
    expected.push_back(i);
  }
  EXPECT_EQ(work.waiting(), 200u);
  EXPECT_TRUE(taken.empty());  // nothing is taken inside submit or put
  settle();
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(work.waiting(), 0u);
  EXPECT_GE(runs, 1);
  EXPECT_EQ(takenAtLastRunEnd, taken.size());
}

TEST(WorkerPoolTest, WorkThatThrowsGivesAnEmptyResultInItsTurn) {
  WorkerPool pool(2);
  std::vector<std::optional<int>> taken;
  InOrder<std::optional<int>> work(
      pool, [&](std::optional<int> v) { taken.push_back(v); }, nullptr);
  work.submit([] { return std::optional<int>(1); });
  work.submit([]() -> std::optional<int> { throw std::runtime_error("bad input"); });
  work.submit([] { return std::optional<int>(3); });
  settle();
  EXPECT_EQ(taken, (std::vector<std::optional<int>>{1, std::nullopt, 3}));
}

TEST(WorkerPoolTest, ResultsOfAnOwnerThatWentAwayAreDroppedAndItsWaitingWorkSkipped) {
  WorkerPool pool(1);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  int taken = 0;
  {
    InOrder<int> work(
        pool, [&](int) { ++taken; }, [&] { ++taken; });
    // The first job holds the one thread until released; the others wait.
    work.submit([&] {
      ++ran;
      while (!release) std::this_thread::yield();
      return 0;
    });
    for (int i = 1; i < 50; ++i) {
      work.submit([&, i] {
        ++ran;
        return i;
      });
    }
    work.put(99);  // a result already there, not yet taken
    while (ran == 0) std::this_thread::yield();
  }
  // Gone while its first job runs: that job finishes, nothing is taken, and
  // the jobs that had not started never run.
  release = true;
  settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(resultsUnderWay(), 0u);
}

TEST(WorkerPoolTest, AnOwnerGoneInsideTakeStopsTheRun) {
  WorkerPool pool(2);
  std::vector<int> taken;
  std::unique_ptr<InOrder<int>> work;
  work = std::make_unique<InOrder<int>>(
      pool,
      [&](int v) {
        taken.push_back(v);
        if (v == 2) work.reset();
      },
      [&] { taken.push_back(-1); });
  for (int i = 0; i < 5; ++i) work->put(i);
  settle();
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(resultsUnderWay(), 0u);
}

TEST(WorkerPoolTest, APoolGoingAwayDropsWorkNotStarted) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::thread releaser;
  {
    WorkerPool pool(1);
    pool.run([&] {
      ++ran;
      while (!release) std::this_thread::yield();
    });
    for (int i = 0; i < 10; ++i) pool.run([&] { ++ran; });
    while (ran == 0) std::this_thread::yield();
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release = true;
    });
  }  // waits for the running job, drops the rest
  releaser.join();
  EXPECT_EQ(ran, 1);
}

TEST(WorkerPoolTest, OneThreadPerCoreByDefault) {
  WorkerPool pool;
  EXPECT_EQ(pool.threads(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace orvanel::async
