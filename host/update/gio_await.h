// Awaiting GIO's asynchronous calls from coroutines: the call is started with
// a callback that hands its GAsyncResult to the waiting task on the main loop.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "async/task.h"

namespace orvanel::update {

using AsyncResultRef = std::shared_ptr<GAsyncResult>;

inline void resolveAsyncResult(GObject*, GAsyncResult* result, gpointer data) {
  auto* deferred = static_cast<async::Deferred<AsyncResultRef>*>(data);
  deferred->resolve(AsyncResultRef(G_ASYNC_RESULT(g_object_ref(result)),
                                   [](GAsyncResult* r) { g_object_unref(r); }));
  delete deferred;
}

// start(callback, data) begins the GIO call; the awaited value is its result,
// to be finished with the matching *_finish function.
template <typename Start>
async::Task<AsyncResultRef> awaitGio(Start start) {
  async::Deferred<AsyncResultRef> deferred;
  start(&resolveAsyncResult, new async::Deferred<AsyncResultRef>(deferred));
  co_return co_await deferred.wait();
}

// Owns one GObject reference.
template <typename T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* adopt) : p(adopt) {}
  GRef(const GRef& o) : p(o.p ? static_cast<T*>(g_object_ref(o.p)) : nullptr) {}
  GRef(GRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~GRef() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

// Takes a GError's message and frees it.
inline std::string takeMessage(GError*& error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace orvanel::update
