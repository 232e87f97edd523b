/*
 * Keeps the nearby status and tells subscribed listeners whenever it is replaced. Here available()
 * always answers no, so start moves to "unavailable" with that reason, and stop clears the further
 * transports of the shared MultiTransport and returns to "off".
 */
#include "transport/nearby.h"

#include <vector>

namespace orvanel::transport {

Nearby::Nearby(MultiTransport& multi, MultiTransport::Clock now)
    : multi_(multi), now_(std::move(now)) {}

NearbyAvailability Nearby::available() {
  return {false, "Nearby works in the phone app, not in the web preview."};
}

NearbyStatus Nearby::start() {
  if (nodeRunning_) return status_;
  NearbyAvailability availability = available();
  if (!availability.ok) setStatus({"unavailable", availability.reason});
  return status_;
}

async::Task<void> Nearby::stop() {
  // The further transports are emptied and "off" is set whatever the prior state, and every
  // listener is notified.
  multi_.setExtras({});
  nodeRunning_ = false;
  setStatus({"off", ""});
  co_return;
}

std::function<void()> Nearby::subscribe(std::function<void()> listener) {
  std::uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  // The returned function removes this listener; the lifetime token makes a call after this Nearby
  // is gone do nothing.
  return [this, id, alive = life_.token()] {
    if (alive) listeners_.erase(id);
  };
}

void Nearby::setStatus(NearbyStatus status) {
  status_ = std::move(status);
  // A listener may unsubscribe itself or others while being called.
  std::vector<std::uint64_t> ids;
  // The ids are copied first and each is looked up again, so a listener removed during the loop is
  // skipped. The callback is copied before the call, so erasing it while it runs does not destroy
  // the running function.
  for (const auto& [id, fn] : listeners_) ids.push_back(id);
  for (auto id : ids) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;
    auto fn = it->second;
    fn();
  }
}

}  // namespace orvanel::transport
