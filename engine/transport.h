// The contract between the engine and the relay side.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "async/task.h"
#include "envelope/event.h"

namespace orvanel::engine {

class Transport {
 public:
  // Events come verified (NIP-01 id and signature) by the transport.
  using EventHandler = std::function<void(const envelope::VerifiedEvent&)>;
  virtual ~Transport() = default;

  // Every event matching the current subscription goes to this one handler,
  // on the main loop; events may repeat and come in any order.
  virtual void onEvent(EventHandler handler) = 0;
  // Replaces the subscription by one for wraps whose "p" tag names one of the
  // keys, created at or after sinceMs. No keys: no subscription.
  virtual void watch(const std::vector<std::string>& keys, std::int64_t sinceMs) = 0;
  // True once at least one relay accepted the event; false otherwise.
  virtual async::Task<bool> publish(const envelope::Event& event) = 0;
};

}  // namespace orvanel::engine
