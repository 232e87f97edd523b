// The transport the engine holds: the relays first, further transports beside
// them, and events that only a further transport
// took kept for a later retry on the relays.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/task.h"
#include "engine/transport.h"

namespace orvanel::transport {

class MultiTransport : public engine::Transport {
 public:
  static constexpr std::size_t PENDING_LIMIT = 500;

  using Clock = std::function<std::int64_t()>;  // milliseconds

  // Becomes the receiver of the primary transport.
  MultiTransport(std::shared_ptr<engine::Transport> primary, Clock now);

  void onEvent(EventHandler handler) override;
  void watch(const std::vector<std::string>& keys, std::int64_t sinceMs) override;
  // Publishes on every transport at once and waits for all; true if any took it.
  async::Task<bool> publish(const envelope::Event& event) override;

  // Replaces the further transports; each becomes a source of this transport
  // and is told at once to watch the remembered keys.
  void setExtras(std::vector<std::shared_ptr<engine::Transport>> extras);
  // Publishes the kept events that have not expired on the relays, one at a
  // time; those that fail again stay kept.
  async::Task<void> retryRelays();

  std::size_t extraCount() const { return extras_.size(); }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  struct Pending {
    envelope::Event event;
    std::int64_t untilMs = 0;
  };
  void arrive(const envelope::VerifiedEvent& event);
  void keepForRelays(const envelope::Event& event);
  EventHandler sourceHandler();

  std::shared_ptr<engine::Transport> primary_;
  Clock now_;
  std::vector<std::shared_ptr<engine::Transport>> extras_;
  EventHandler receiver_ = [](const envelope::VerifiedEvent&) {};
  std::vector<std::string> keys_;
  std::int64_t sinceMs_ = 0;
  std::deque<Pending> pending_;
  async::Lifetime life_;
};

}  // namespace orvanel::transport
