/*
 * Runs the main-loop side of the coroutine layer on GLib's default context: post queues a function
 * as an idle source, sleep resolves a Deferred from a timeout source, and runUntil drives the loop
 * by hand for code that is not a coroutine. Each callback goes to GLib on the heap with a destroy
 * function, which frees it when its source is destroyed.
 */
#include "async/task.h"

#include <glib.h>

#include <chrono>

namespace orvanel::async {

namespace {

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // Returning G_SOURCE_REMOVE runs fn once; GLib then calls freePosted.
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post(std::function<void()> fn) {
  // g_main_context_invoke_full would run fn at once when called on the owner
  // thread; an idle source always defers it to the next loop iteration.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runPosted, new std::function<void()>(std::move(fn)), freePosted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

Task<void> sleep(unsigned ms) {
  Deferred<bool> timer;
  // A heap copy shares the Deferred's state and producer, so the timer can still resolve it while
  // this frame is suspended.
  auto* keep = new Deferred<bool>(timer);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        static_cast<Deferred<bool>*>(data)->resolve(true);
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer data) { delete static_cast<Deferred<bool>*>(data); });
  co_await timer.wait();
}

void iterateMainContext(bool mayBlock) { g_main_context_iteration(nullptr, mayBlock); }

bool runUntil(const std::function<bool()>& pred, unsigned timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  guint timer = g_timeout_add(
      timeoutMs,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timedOut);
  while (!pred() && !timedOut && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  // Once fired, the timeout removed its own source, so only a pending one is removed.
  if (!timedOut) g_source_remove(timer);
  return pred();
}

}  // namespace orvanel::async
