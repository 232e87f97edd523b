// Engines on one in-memory relay network with one injected clock, brought
// together the way users do it: pairing through an invite code, groups
// through invitations and joins. For benchmarks and fuzzers that need real
// keys, real ratchets and real wraps.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/peer_json.h"
#include "envelope/ratchet.h"
#include "envelope/wrap.h"
#include "tests/engine/memory_transport.h"

namespace orvanel::testing {

// One engine with its own transport on the network.
struct Device {
  Device(MemoryNetwork& net, const std::int64_t& clock) : transport(net) {
    engine = std::make_unique<engine::Engine>(
        std::nullopt, engine::EngineDeps{transport, [](const engine::EngineState&) {},
                                         [&clock] { return clock; }});
    engine->start();
  }
  engine::Engine* operator->() { return engine.get(); }

  MemoryTransport transport;
  std::unique_ptr<engine::Engine> engine;
};

class Devices {
 public:
  explicit Devices(std::int64_t start) : clock(start) {}

  Device& add() {
    all.push_back(std::make_unique<Device>(net, clock));
    return *all.back();
  }

  // Runs the main loop until nothing is left to do: deliveries, publication
  // results, events being opened on the workers and the continuations they wake.
  static void settle() {
    for (int i = 0; i < 1000000; ++i) {
      if (g_main_context_iteration(nullptr, FALSE)) continue;
      if (async::resultsUnderWay() == 0) break;
      g_main_context_iteration(nullptr, TRUE);  // until a worker's result comes
    }
  }

  // The host shows a code, the guest scans it, the host accepts. Answers the
  // host's and the guest's new contact ids (empty when the pairing failed).
  std::pair<std::string, std::string> pair(Device& host, Device& guest) {
    auto created = host->createInvite();
    auto scanning = guest->scan(created.code);
    settle();
    if (!host->state.requests.contains(created.invite.pub)) return {};
    auto accepting = host->acceptRequest(created.invite.pub);
    settle();
    async::blockOn(std::move(scanning));
    async::blockOn(std::move(accepting));
    host->takeNotices();
    guest->takeNotices();
    if (host->state.contacts.empty() || guest->state.contacts.empty()) return {};
    return {host->state.contacts.back().first, guest->state.contacts.back().first};
  }

  MemoryNetwork net;
  std::int64_t clock;
  std::vector<std::unique_ptr<Device>> all;
};

// The wrap the contact's engine sends for this plaintext: the ratchet is
// advanced in the record as sendInner advances it.
inline envelope::Event sealInner(engine::Contact& from, std::string_view plaintext,
                                 std::int64_t nowMs) {
  auto current = envelope::upgrade(from.ratchet, from.myPriv, from.myPub, from.theirPub);
  auto sealed = envelope::ratchetEncrypt(current, plaintext);
  from.ratchet = std::move(sealed.state);
  return envelope::wrap(from.myPriv, from.theirPub, engine::compactJson(sealed.sealed), nowMs,
                        nowMs + engine::RELAY_EXPIRY_MS);
}

}  // namespace orvanel::testing
