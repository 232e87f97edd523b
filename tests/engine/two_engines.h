// Two engines ("host" and "guest") linked by the in-memory relay network and
// sharing one injected clock, with helpers to pair them and to look inside
// what travels between them.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/peer_json.h"
#include "envelope/ratchet.h"
#include "envelope/wrap.h"
#include "tests/engine/memory_transport.h"

namespace orvanel::testing {

using engine::Contact;
using engine::Engine;
using engine::EngineDeps;
using engine::Json;
using engine::Notice;

inline constexpr std::int64_t T0 = 1700000000000;  // the injected clock's start

struct Peer {
  Peer(MemoryNetwork& net, std::int64_t& clock) : transport(net) {
    engine = std::make_unique<Engine>(
        std::nullopt, EngineDeps{transport, [this](const engine::EngineState&) { ++saves; },
                                 [&clock] { return clock; }});
    engine->subscribe([this] { ++changes; });
  }
  Engine* operator->() { return engine.get(); }
  Engine& operator*() { return *engine; }
  Contact& contact(const std::string& id) { return engine->state.contacts.at(id); }

  MemoryTransport transport;
  std::unique_ptr<Engine> engine;
  int saves = 0;
  int changes = 0;
};

class TwoEngines : public ::testing::Test {
 protected:
  // Runs the main loop until nothing is left to do: deliveries, publication
  // results, events being opened on the workers and the continuations they wake.
  static void settle() {
    for (int i = 0; i < 100000; ++i) {
      if (g_main_context_iteration(nullptr, FALSE)) continue;
      if (async::resultsUnderWay() == 0) break;
      g_main_context_iteration(nullptr, TRUE);  // until a worker's result comes
    }
  }

  struct Pairing {
    std::string hostId;   // the host's contact id
    std::string guestId;  // the guest's contact id
  };
  // Pairs host and guest through an invite; the notices it raised are taken.
  Pairing pair() {
    auto created = host->createInvite();
    auto scanned = async::blockOn(guest->scan(created.code));
    EXPECT_TRUE(scanned.ok) << scanned.reason;
    settle();
    EXPECT_TRUE(host->state.requests.contains(created.invite.pub));
    async::blockOn(host->acceptRequest(created.invite.pub));
    settle();
    host->takeNotices();
    guest->takeNotices();
    Pairing p;
    EXPECT_FALSE(host->state.contacts.empty());
    EXPECT_FALSE(guest->state.contacts.empty());
    if (!host->state.contacts.empty()) p.hostId = host->state.contacts.back().first;
    if (!guest->state.contacts.empty()) p.guestId = guest->state.contacts.back().first;
    return p;
  }

  // The inner message text carried by a conversation event, decrypted with a
  // copy of the receiver's ratchet taken before the receiver handled it.
  static std::string innerText(const envelope::Event& event, const Contact& receiverBefore) {
    auto opened = envelope::unwrap(event, receiverBefore.myPriv);
    if (!opened) return "<does not open>";
    auto sealed = engine::parsePeerJsonTree(opened->content);
    if (!sealed) return "<not JSON>";
    auto state = envelope::upgrade(receiverBefore.ratchet, receiverBefore.myPriv,
                                   receiverBefore.myPub, receiverBefore.theirPub);
    return envelope::ratchetDecrypt(state, *sealed).plaintext;
  }

  // The ratchet message (the wrap's content) of a conversation event.
  static Json sealedOf(const envelope::Event& event, const Contact& receiver) {
    auto opened = envelope::unwrap(event, receiver.myPriv);
    if (!opened) return nullptr;
    return engine::parsePeerJson(opened->content).value_or(nullptr);
  }

  // Sends any plaintext as an inner message from `from`'s contact, the way
  // its engine would (ratchet advanced and kept), and delivers it. Returns the
  // event.
  envelope::Event sendRaw(Peer& from, const std::string& contactId, const std::string& plaintext,
                          bool deliver = true) {
    Contact& c = from.contact(contactId);
    auto current = envelope::upgrade(c.ratchet, c.myPriv, c.myPub, c.theirPub);
    auto sealed = envelope::ratchetEncrypt(current, plaintext);
    c.ratchet = sealed.state;
    auto event = envelope::wrap(c.myPriv, c.theirPub, engine::compactJson(sealed.sealed), clock,
                                clock + engine::RELAY_EXPIRY_MS);
    if (deliver) {
      net.inject(event);
      settle();
    }
    return event;
  }

  static std::vector<std::string> types(const std::vector<Notice>& notices) {
    std::vector<std::string> out;
    for (const auto& n : notices) out.push_back(n.type);
    return out;
  }

  MemoryNetwork net;
  std::int64_t clock = T0;
  Peer host{net, clock};
  Peer guest{net, clock};
};

}  // namespace orvanel::testing
