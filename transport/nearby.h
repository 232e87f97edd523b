// The controller of the local-radio transport. This desktop build has no
// radio: it reports itself unavailable and never adds a transport.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "async/task.h"
#include "transport/multi_transport.h"

namespace orvanel::transport {

struct NearbyAvailability {
  bool ok = false;
  std::string reason;
};

struct NearbyStatus {
  std::string state = "off";  // "off" or "unavailable"
  std::string reason;         // set when unavailable
  bool operator==(const NearbyStatus&) const = default;
};

class Nearby {
 public:
  Nearby(MultiTransport& multi, MultiTransport::Clock now);

  static NearbyAvailability available();

  // The current status when a radio node runs; otherwise "unavailable" with
  // the reason of available().
  NearbyStatus start();
  // Removes the further transports and goes back to "off".
  async::Task<void> stop();
  // Listeners are called with no argument whenever the status is replaced.
  std::function<void()> subscribe(std::function<void()> listener);
  const NearbyStatus& status() const { return status_; }

 private:
  void setStatus(NearbyStatus status);

  MultiTransport& multi_;
  [[maybe_unused]] MultiTransport::Clock now_;  // for the radio transport of the phone edition
  NearbyStatus status_;
  bool nodeRunning_ = false;  // never true on this build
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t nextListener_ = 1;
  async::Lifetime life_;
};

}  // namespace orvanel::transport
