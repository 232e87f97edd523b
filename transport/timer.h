// A one-shot timer on the GLib main loop, owned by the object it serves:
// destroying or cancelling it guarantees that its function does not run.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace orvanel::transport::detail {

class Timer {
 public:
  Timer() = default;
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)starts the timer; the function may destroy the timer's owner.
  void start(unsigned ms, std::function<void()> fn) {
    cancel();
    fn_ = std::move(fn);
    id_ = g_timeout_add(ms, &Timer::fire, this);
  }
  void cancel() {
    if (id_ != 0) g_source_remove(id_);
    id_ = 0;
    fn_ = nullptr;
  }
  bool active() const { return id_ != 0; }

 private:
  static gboolean fire(gpointer data) {
    auto* self = static_cast<Timer*>(data);
    self->id_ = 0;
    auto fn = std::exchange(self->fn_, nullptr);
    fn();  // may destroy *self
    return G_SOURCE_REMOVE;
  }
  guint id_ = 0;
  std::function<void()> fn_;
};

}  // namespace orvanel::transport::detail
