// Coroutine tasks that run on the GLib main loop.
//
// A Task starts eagerly (like a JavaScript promise): calling a coroutine runs
// it up to its first suspension. Awaiting a Task suspends the caller until the
// task finishes and then yields its value or rethrows its exception. A task
// that nobody awaits is handed to detach(): it runs on and frees itself.
//
// GCC 12 mishandles some temporaries inside a co_await expression: a capturing
// lambda written in the awaited call is destroyed twice, and a ?: that builds a
// class value passes garbage. Put such a value in a named local first:
//   auto job = [key] { ... };  co_await onWorker(std::move(job));
//
// Leaf waits (timers, callbacks of libsoup, results from a worker thread) are
// Deferred values; they always resume their waiter from the main loop, never
// from inside the code that resolves them, so a resolver is not re-entered.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvanel::async {

// Raised into a waiter whose Deferred was dropped without a value.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

// Runs fn once from the default main context, at default priority.
void post(std::function<void()> fn);

namespace detail {

struct PromiseBase {
  std::exception_ptr error;
  std::coroutine_handle<> continuation;
  bool detached = false;
  bool done = false;

  std::suspend_never initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  template <typename P>
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      p.done = true;
      if (p.continuation) return p.continuation;
      if (p.detached) h.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase {
    std::optional<T> value;
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    auto final_suspend() noexcept { return FinalAwaiter<promise_type>{}; }
    template <typename U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  bool done() const { return !h_ || h_.promise().done; }

  bool await_ready() const noexcept { return h_.promise().done; }
  void await_suspend(std::coroutine_handle<> waiter) noexcept {
    h_.promise().continuation = waiter;
  }
  T await_resume() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

  // For code that finished waiting by other means (tests, blockOn).
  T result() { return await_resume(); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  void release() {
    if (!h_) return;
    if (h_.promise().done) {
      h_.destroy();
    } else {
      h_.promise().detached = true;
    }
    h_ = {};
  }
  std::coroutine_handle<promise_type> h_;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  struct promise_type : detail::PromiseBase {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    auto final_suspend() noexcept { return FinalAwaiter<promise_type>{}; }
    void return_void() {}
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  bool done() const { return !h_ || h_.promise().done; }

  bool await_ready() const noexcept { return h_.promise().done; }
  void await_suspend(std::coroutine_handle<> waiter) noexcept {
    h_.promise().continuation = waiter;
  }
  void await_resume() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
  }
  void result() { await_resume(); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  void release() {
    if (!h_) return;
    if (h_.promise().done) {
      h_.destroy();
    } else {
      h_.promise().detached = true;
    }
    h_ = {};
  }
  std::coroutine_handle<promise_type> h_;
};

// A value that arrives later: the bridge from callbacks to coroutines.
// One producer resolves it; one coroutine awaits it. The waiter is resumed from
// the main loop. If every copy of the producer side is dropped unresolved, the
// waiter gets Cancelled.
template <typename T>
class Deferred {
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    bool settled = false;
  };
  struct Producer {
    std::shared_ptr<State> state;
    ~Producer() {
      if (state && !state->settled) {
        state->settled = true;
        state->error = std::make_exception_ptr(Cancelled());
        wake(state);
      }
    }
  };

  static void wake(const std::shared_ptr<State>& s) {
    if (!s->waiter) return;
    auto h = std::exchange(s->waiter, {});
    post([h, keep = s] { h.resume(); });
  }

 public:
  Deferred() : state_(std::make_shared<State>()), producer_(std::make_shared<Producer>()) {
    producer_->state = state_;
  }

  // Copies share the same value; any copy may resolve it, the first one wins.
  void resolve(T v) const {
    if (state_->settled) return;
    state_->settled = true;
    state_->value.emplace(std::move(v));
    wake(state_);
  }
  void fail(std::exception_ptr e) const {
    if (state_->settled) return;
    state_->settled = true;
    state_->error = std::move(e);
    wake(state_);
  }
  bool settled() const { return state_->settled; }

  // The waiting side; awaiting it does not keep the producer alive.
  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool await_ready() const noexcept { return s_->settled; }
    void await_suspend(std::coroutine_handle<> h) noexcept { s_->waiter = h; }
    T await_resume() {
      if (s_->error) std::rethrow_exception(s_->error);
      return std::move(*s_->value);
    }

   private:
    std::shared_ptr<State> s_;
  };
  Awaiter wait() const { return Awaiter(state_); }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Producer> producer_;
};

// Lets a task that nobody awaits run on by itself: it frees itself when it
// ends, and its value or exception is dropped. The task's own code checks
// that its owner still lives after every suspension (a Lifetime token).
template <typename T>
void detach(Task<T> task) {
  Task<T> dropped = std::move(task);
}

// An awaitable pause of ms milliseconds on the main loop.
Task<void> sleep(unsigned ms);

// Runs fn on a worker thread and resumes the caller on the main loop with its
// result (or its exception).
template <typename Fn>
auto onWorker(Fn fn) -> Task<decltype(fn())>;

// Marks whether an owner is still alive. Continuations hold a Token and check
// it after every co_await: once the owner is gone they stop without touching it.
class Lifetime {
 public:
  class Token {
   public:
    explicit operator bool() const { return flag_ && *flag_; }

   private:
    friend class Lifetime;
    explicit Token(std::shared_ptr<const bool> f) : flag_(std::move(f)) {}
    std::shared_ptr<const bool> flag_;
  };

  Lifetime() : flag_(std::make_shared<bool>(true)) {}
  ~Lifetime() { *flag_ = false; }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  Token token() const { return Token(flag_); }

 private:
  std::shared_ptr<bool> flag_;
};

// Iterates the default main context until the task is done, then returns its
// result. For tests, tools and start-up code that is not itself a coroutine.
template <typename T>
T blockOn(Task<T> task);

// Iterates the default main context until pred() is true or timeoutMs passed;
// returns pred(). For tests.
bool runUntil(const std::function<bool()>& pred, unsigned timeoutMs);

}  // namespace orvanel::async

#include "async/task_impl.h"
