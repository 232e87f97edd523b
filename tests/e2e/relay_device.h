// One device over the real relay: an engine with the transports the
// application gives it (a NostrTransport), and the pairing
// of two such devices through an invite.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/task.h"
#include "engine/engine.h"
#include "tests/transport/support.h"
#include "transport/nostr_transport.h"

namespace orvanel::testing {

class RelayDevice {
 public:
  // A fresh state on the one relay unless a state is given; `tune` may change
  // the engine's dependencies before it starts.
  explicit RelayDevice(const std::string& relayUrl, std::function<std::int64_t()> clock = wallMs,
                       std::optional<engine::EngineState> state = std::nullopt,
                       const std::function<void(engine::EngineDeps&)>& tune = {}) {
    auto settings = fastSettings();
    settings.publishMaxWaitMs = 6000;
    nostr_ = std::make_shared<transport::NostrTransport>(
        [this] { return engine_ ? engine_->state.relays : std::vector<std::string>{}; }, settings);
    if (!state) state = engine::emptyState(std::vector<std::string>{relayUrl});
    engine::EngineDeps deps{*nostr_, [](const engine::EngineState&) {}, clock};
    if (tune) tune(deps);
    engine_ = std::make_unique<engine::Engine>(std::move(*state), std::move(deps));
    engine_->start();
  }
  ~RelayDevice() {
    engine_.reset();
    nostr_->close();
  }
  RelayDevice(const RelayDevice&) = delete;
  RelayDevice& operator=(const RelayDevice&) = delete;

  engine::Engine* operator->() { return engine_.get(); }
  engine::Engine& operator*() { return *engine_; }

 private:
  std::shared_ptr<transport::NostrTransport> nostr_;
  std::unique_ptr<engine::Engine> engine_;
};

// The host invites, the guest scans, the host accepts, each step within
// guardMs: answers {host's contact id, guest's contact id}.
inline std::pair<std::string, std::string> pairDevices(RelayDevice& host, RelayDevice& guest,
                                                       unsigned guardMs) {
  const std::size_t before = guest->state.contacts.size();
  auto created = host->createInvite();
  auto scanned = finish(guest->scan(created.code), guardMs);
  EXPECT_TRUE(scanned.ok) << scanned.reason;
  EXPECT_TRUE(
      async::runUntil([&] { return host->state.requests.contains(created.invite.pub); }, guardMs));
  finish(host->acceptRequest(created.invite.pub), guardMs);
  EXPECT_TRUE(async::runUntil([&] { return guest->state.contacts.size() > before; }, guardMs));
  return {host->state.contacts.back().first, guest->state.contacts.back().first};
}

}  // namespace orvanel::testing
