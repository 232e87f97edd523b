// Template parts of task.h; include task.h instead.
#pragma once

#include <thread>
#include <type_traits>

namespace orvanel::async {

void iterateMainContext(bool mayBlock);

// Runs fn once on a new detached thread. Its value or exception is handed back through `post`, so
// the Deferred is resolved or failed on the main context, and the caller resumes there.
template <typename Fn>
auto onWorker(Fn fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    Deferred<bool> done;
    std::thread([fn = std::move(fn), done]() mutable {
      try {
        fn();
        post([done] { done.resolve(true); });
      } catch (...) {
        auto e = std::current_exception();
        post([done, e] { done.fail(e); });
      }
    }).detach();
    co_await done.wait();
  } else {
    Deferred<R> done;
    std::thread([fn = std::move(fn), done]() mutable {
      try {
        auto r = std::make_shared<R>(fn());
        post([done, r] { done.resolve(std::move(*r)); });
      } catch (...) {
        auto e = std::current_exception();
        post([done, e] { done.fail(e); });
      }
    }).detach();
    co_return co_await done.wait();
  }
}

// Iterates the main context, blocking when it is idle, until the task completes. onWorker results
// only arrive through posted callbacks, so they need this loop to run.
template <typename T>
T blockOn(Task<T> task) {
  while (!task.done()) iterateMainContext(true);
  return task.result();
}

}  // namespace orvanel::async
