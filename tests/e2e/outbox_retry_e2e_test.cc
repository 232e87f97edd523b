// The outbox empties by itself while the program runs: a device whose engine
// lives in the binding, with the production relay settings, sends through a
// real relay that refuses or goes away for a while, and what it sent reaches
// the other device without a restart or a hide-and-show of the window, each
// event never out twice at the same time. The refusing relay is
// tests/e2e/refusing_relay.mjs (the real relay library answering OK false
// with "rate-limited: ...").
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/engine_runner.h"
#include "async/task.h"
#include "engine/engine.h"
#include "envelope/crypto.h"
#include "storage/store.h"
#include "tests/storage/temp_home.h"
#include "tests/transport/relay_process.h"
#include "tests/transport/support.h"
#include "transport/nostr_transport.h"

namespace orvanel::testing {
namespace {

using app::EngineRunner;
using engine::Contact;
using engine::Engine;
using engine::EngineDeps;
using engine::EngineState;
using engine::Message;

// Failure guard for anything that crosses the relay; never a speed limit.
constexpr unsigned GUARD_MS = 150000;

bool waitFor(const std::function<bool()>& pred, unsigned guardMs = GUARD_MS) {
  return async::runUntil(pred, guardMs);
}

const Message* findMessage(const Engine& e, const std::string& id) {
  for (const auto& [cid, contact] : e.state.contacts) {
    for (const auto& m : contact.messages) {
      if (m.id == id) return &m;
    }
  }
  return nullptr;
}

int copiesOf(const Engine& e, const std::string& id) {
  int n = 0;
  for (const auto& [cid, contact] : e.state.contacts) {
    n += static_cast<int>(std::count_if(contact.messages.begin(), contact.messages.end(),
                                        [&](const Message& m) { return m.id == id; }));
  }
  return n;
}

// The ids that the relay's log shows arriving again before their previous
// arrival was answered: an event published twice at the same time.
std::set<std::string> publishedTwiceAtOnce(const std::string& logFile) {
  std::map<std::string, int> open;
  std::set<std::string> twice;
  for (const auto& line : readLines(logFile)) {
    if (line.rfind("recv ", 0) == 0) {
      std::string id = line.substr(5);
      if (++open[id] > 1) twice.insert(id);
    } else if (line.rfind("done ", 0) == 0) {
      std::string id = line.substr(5, 64);
      if (open[id] > 0) --open[id];
    }
  }
  return twice;
}

// How often the relay's log shows the event arriving, and how often accepted.
std::pair<int, int> arrivals(const std::string& logFile, const std::string& id) {
  int received = 0, accepted = 0;
  for (const auto& line : readLines(logFile)) {
    if (line == "recv " + id) ++received;
    if (line == "done " + id + " true") ++accepted;
  }
  return {received, accepted};
}

// The device under test: the binding over the sealed store, with the
// production relay side (delays, timeouts and pace as the program has them).
class Unlocked {
 public:
  Unlocked(storage::Store& store, std::string relayUrl) {
    EngineRunner::Options o(store);
    o.freshRelays = std::vector<std::string>{std::move(relayUrl)};
    binding_ = std::make_unique<EngineRunner>(std::move(o));
    binding_->start();
    running = waitFor([this] { return binding_->stage() == EngineRunner::Stage::Running; }, 20000);
  }
  ~Unlocked() { binding_->tearDown(); }
  Engine* operator->() { return binding_->engine(); }
  Engine& operator*() { return *binding_->engine(); }
  bool running = false;

 private:
  std::unique_ptr<EngineRunner> binding_;
};

// The other device: an engine with the application's transports, its state
// in memory.
class Peer {
 public:
  explicit Peer(const std::string& relayUrl) {
    nostr_ = std::make_shared<transport::NostrTransport>(
        [this] { return engine_ ? engine_->state.relays : std::vector<std::string>{}; },
        fastSettings());
    engine_ = std::make_unique<Engine>(engine::emptyState(std::vector<std::string>{relayUrl}),
                                       EngineDeps{*nostr_, [](const EngineState&) {}, wallMs});
    engine_->start();
  }
  ~Peer() {
    engine_.reset();
    nostr_->close();
  }
  Engine* operator->() { return engine_.get(); }
  Engine& operator*() { return *engine_; }

 private:
  std::shared_ptr<transport::NostrTransport> nostr_;
  std::unique_ptr<Engine> engine_;
};

// The device invites, the peer scans, the device accepts; answers the
// device's contact id.
std::string pair(Engine& host, Engine& guest) {
  auto created = host.createInvite();
  auto scanned = finish(guest.scan(created.code), 30000);
  EXPECT_TRUE(scanned.ok) << scanned.reason;
  if (!waitFor([&] { return host.state.requests.contains(created.invite.pub); }, 30000)) {
    ADD_FAILURE() << "the pairing request never arrived";
    return {};
  }
  finish(host.acceptRequest(created.invite.pub), 30000);
  if (!waitFor([&] { return !guest.state.contacts.empty(); }, 30000)) {
    ADD_FAILURE() << "the pairing did not complete";
    return {};
  }
  return host.state.contacts.begin()->first;
}

class OutboxRetryE2E : public ::testing::Test {
 protected:
  void SetUp() override { store_.setDatabaseKey(envelope::newKeyPair().priv); }

  // A refusing relay that refuses only while the switch file exists.
  std::unique_ptr<RelayProcess> refusingRelay(std::vector<std::string> args = {}, int port = 0) {
    args.insert(args.end(), {"--log", log(), "--refuse-while", refuseSwitch()});
    return RelayProcess::start("tests/e2e/refusing_relay.mjs", std::move(args), port);
  }
  std::string log() const { return dir_.file("relay.log"); }
  std::string refuseSwitch() const { return dir_.file("refuse"); }
  void refuse(bool on) {
    if (on) {
      std::ofstream(refuseSwitch()) << "on\n";
    } else {
      std::remove(refuseSwitch().c_str());
    }
  }

  storage::testing::TempHome home_;
  storage::Store store_;
  TempDir dir_;
};

// The relay refuses every publication for a while, then accepts again: the
// text sent meanwhile stays "sending" in the outbox, leaves at the first
// timed retry after the relay accepts (not later, and not at a restart),
// arrives once, and then shows "sent".
TEST_F(OutboxRetryE2E, RefusedTextLeavesAtTheFirstRetryAfterTheRelayAcceptsAgain) {
  auto relay = refusingRelay();
  Unlocked device(store_, relay->url());
  ASSERT_TRUE(device.running);
  Peer peer(relay->url());
  const std::string contactId = pair(*device, *peer);
  ASSERT_FALSE(contactId.empty());

  refuse(true);
  auto sent = finish(device->send(contactId, "through the slow relay"), 30000);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, "sending");
  ASSERT_EQ(device->state.outbox.size(), 1u);
  const std::string eventId = device->state.outbox[0].event.id;
  // The first timed retry, five seconds later, is refused as well.
  ASSERT_TRUE(waitFor([&] { return arrivals(log(), eventId).first >= 2; }, 30000));
  pump(500);
  EXPECT_EQ(device->state.outbox.size(), 1u);
  EXPECT_EQ(findMessage(*device, sent->id)->status, "sending");

  refuse(false);
  ASSERT_TRUE(device->outboxRetryAt().has_value());
  const std::int64_t nextRetry = *device->outboxRetryAt();
  const int triesBefore = arrivals(log(), eventId).first;
  ASSERT_TRUE(waitFor([&] { return findMessage(*peer, sent->id) != nullptr; }));
  const std::int64_t arrived = wallMs();
  std::printf("[figure] text arrived %.1f s after the next retry was due\n",
              (arrived - nextRetry) / 1000.0);
  // The retry after it would be fifteen seconds or more later.
  EXPECT_LT(arrived, nextRetry + 10000) << "it did not leave at the first retry";
  // The relay logs its acceptance after it passed the event on to the peer.
  EXPECT_TRUE(waitFor([&] { return arrivals(log(), eventId).second >= 1; }, 10000));
  EXPECT_EQ(arrivals(log(), eventId).first, triesBefore + 1);
  EXPECT_EQ(arrivals(log(), eventId).second, 1);
  ASSERT_TRUE(waitFor([&] { return device->state.outbox.empty(); }, 10000));
  EXPECT_EQ(findMessage(*device, sent->id)->status, "sent");
  pump(1000);
  EXPECT_EQ(copiesOf(*peer, sent->id), 1);
  EXPECT_TRUE(publishedTwiceAtOnce(log()).empty());
}

// A relay refuses one event in three ("rate-limited") while a photo of the
// largest size, forty chunks, goes out: the photo arrives whole, and no
// chunk is out twice at the same time.
TEST_F(OutboxRetryE2E, FortyChunkPhotoArrivesWholeThroughARelayRefusingOneEventInThree) {
  auto relay = refusingRelay({"--refuse-every", "3"});
  Unlocked device(store_, relay->url());
  ASSERT_TRUE(device.running);
  Peer peer(relay->url());
  const std::string contactId = pair(*device, *peer);
  ASSERT_FALSE(contactId.empty());

  std::string photo = jpegPhotoText(engine::MAX_IMAGE_B64);
  ASSERT_EQ((photo.size() + engine::IMAGE_CHUNK - 1) / engine::IMAGE_CHUNK, 40u);

  refuse(true);
  const std::int64_t start = wallMs();
  auto sent = finish(device->sendImage(contactId, photo, 800, 600), GUARD_MS);
  ASSERT_TRUE(sent);
  auto received = [&]() -> const Message* {
    const Message* m = findMessage(*peer, sent->id);
    return m && m->image ? m : nullptr;
  };
  ASSERT_TRUE(waitFor([&] { return received() != nullptr; }));
  std::printf("[figure] 40-chunk photo through a relay refusing one event in three: %.1f s\n",
              (wallMs() - start) / 1000.0);
  EXPECT_EQ(received()->image->data, photo);
  ASSERT_TRUE(waitFor([&] { return device->state.outbox.empty(); }, 30000));
  EXPECT_EQ(findMessage(*device, sent->id)->status, "sent");
  EXPECT_TRUE(publishedTwiceAtOnce(log()).empty());
}

// The relay is down for a minute and comes back on the same address: the
// text sent meanwhile leaves without a restart, once.
TEST_F(OutboxRetryE2E, OutboxEmptiesAfterTheRelayWasDownForAMinute) {
  auto relay = refusingRelay();
  const int port = relay->port();
  Unlocked device(store_, relay->url());
  ASSERT_TRUE(device.running);
  Peer peer(relay->url());
  const std::string contactId = pair(*device, *peer);
  ASSERT_FALSE(contactId.empty());

  relay->stop();
  auto sent = finish(device->send(contactId, "while the relay was away"), 30000);
  ASSERT_TRUE(sent);
  ASSERT_EQ(device->state.outbox.size(), 1u);
  const std::string eventId = device->state.outbox[0].event.id;
  pump(60000);
  EXPECT_EQ(device->state.outbox.size(), 1u);
  EXPECT_EQ(findMessage(*device, sent->id)->status, "sending");

  relay = refusingRelay({}, port);
  const std::int64_t back = wallMs();
  ASSERT_TRUE(waitFor([&] { return device->state.outbox.empty(); }));
  std::printf("[figure] outbox empty %.1f s after the relay came back\n",
              (wallMs() - back) / 1000.0);
  ASSERT_TRUE(waitFor([&] { return findMessage(*peer, sent->id) != nullptr; }));
  EXPECT_EQ(findMessage(*device, sent->id)->status, "sent");
  EXPECT_EQ(arrivals(log(), eventId).second, 1);
  pump(1000);
  EXPECT_EQ(copiesOf(*peer, sent->id), 1);
  EXPECT_TRUE(publishedTwiceAtOnce(log()).empty());
}

}  // namespace
}  // namespace orvanel::testing
