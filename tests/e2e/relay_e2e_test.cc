// Engines talking through the real local relay (tools/relay.mjs) on loopback:
// each engine holds a MultiTransport over a NostrTransport whose relay list is
// the engine's own state, exactly as the application wires them. Covers plain
// delivery, the outbox across a relay outage, a whole conversation, and a long
// conversation during which the relay is killed and started again.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/task.h"
#include "engine/engine.h"
#include "envelope/crypto.h"
#include "envelope/safety.h"
#include "envelope/wrap.h"
#include "tests/transport/relay_process.h"
#include "tests/transport/support.h"
#include "transport/multi_transport.h"
#include "transport/nostr_transport.h"

namespace orvanel::testing {
namespace {

using engine::Contact;
using engine::Engine;
using engine::EngineDeps;
using engine::EngineState;
using engine::Message;

// Failure guard for anything that crosses the relay; never a speed limit.
constexpr unsigned GUARD_MS = 60000;

// One device: the engine with the transports the application gives it.
class Device {
 public:
  explicit Device(const std::string& relayUrl) {
    auto settings = fastSettings();
    settings.publishMaxWaitMs = 6000;
    nostr_ = std::make_shared<transport::NostrTransport>(
        [this] { return engine_ ? engine_->state.relays : std::vector<std::string>{}; }, settings);
    multi_ = std::make_unique<transport::MultiTransport>(nostr_, wallMs);
    std::vector<std::string> relays = {relayUrl};
    engine_ = std::make_unique<Engine>(
        engine::emptyState(relays),
        EngineDeps{*multi_, [this](const EngineState&) { ++saves; }, wallMs});
    engine_->start();
  }
  ~Device() {
    engine_.reset();
    multi_.reset();
    nostr_->close();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Engine* operator->() { return engine_.get(); }
  Engine& operator*() { return *engine_; }
  transport::NostrTransport& nostr() { return *nostr_; }

  bool hasSeen(const std::string& id) const {
    const auto& seen = engine_->state.seen;
    return std::find(seen.begin(), seen.end(), id) != seen.end();
  }
  Contact& onlyContact() { return engine_->state.contacts.begin()->second; }
  std::vector<std::string> noticeTypes() {
    std::vector<std::string> out;
    for (const auto& n : engine_->takeNotices()) out.push_back(n.type);
    return out;
  }

  int saves = 0;

 private:
  std::shared_ptr<transport::NostrTransport> nostr_;
  std::unique_ptr<transport::MultiTransport> multi_;
  std::unique_ptr<Engine> engine_;
};

const Message* findMessage(const Contact& c, const std::string& id) {
  for (const auto& m : c.messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

bool waitFor(const std::function<bool()>& pred, unsigned guardMs = GUARD_MS) {
  return async::runUntil(pred, guardMs);
}

double secondsSince(std::int64_t startMs) { return (wallMs() - startMs) / 1000.0; }

class RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    relay_ = RelayProcess::real({"--db", dbFile()});
    a_ = std::make_unique<Device>(relay_->url());
    b_ = std::make_unique<Device>(relay_->url());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    relay_.reset();
    dir_.reset();
  }

  std::string dbFile() const { return dir_->file("relay.db"); }
  // The relay again, on the same port and the same database file.
  void restartRelay() {
    int port = relay_->port();
    relay_.reset();
    relay_ = RelayProcess::real({"--db", dbFile()}, port);
  }

  struct Paired {
    std::string aId;  // A's contact id
    std::string bId;  // B's contact id
  };
  // A invites, B scans, A accepts; both hold the contact afterwards.
  Paired pair() {
    Device& a = *a_;
    Device& b = *b_;
    auto created = a->createInvite();
    auto scanned = finish(b->scan(created.code), GUARD_MS);
    EXPECT_TRUE(scanned.ok) << scanned.reason;
    EXPECT_TRUE(waitFor([&] { return a->state.requests.contains(created.invite.pub); }))
        << "the pairing request never reached the inviting device";
    if (!a->state.requests.contains(created.invite.pub)) return {};
    // The symbols both users compare are the same on both screens.
    EXPECT_EQ(a->state.requests.at(created.invite.pub).safety, scanned.safety);
    finish(a->acceptRequest(created.invite.pub), GUARD_MS);
    EXPECT_TRUE(waitFor([&] { return !b->state.contacts.empty(); }))
        << "the acceptance never reached the scanning device";
    EXPECT_EQ(a->state.contacts.size(), 1u);
    if (a->state.contacts.empty() || b->state.contacts.empty()) return {};
    return {a.onlyContact().id, b.onlyContact().id};
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

// A wrap published by one engine reaches the intake of the other, which
// watches the key through its own subscription on the relay of its state.
TEST_F(RelayE2E, WrapTravelsFromOneEngineToTheOther) {
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_EQ(b->state.relays, std::vector<std::string>{relay_->url()});
  auto invite = b->createInvite().invite;  // a key that B watches from now on

  auto sender = envelope::newKeyPair();
  std::int64_t now = wallMs();
  auto event = envelope::wrap(sender.priv, invite.pub, "hello", now, now + engine::RELAY_EXPIRY_MS);
  std::int64_t start = wallMs();
  EXPECT_TRUE(finish(a->publish(event), GUARD_MS));
  EXPECT_TRUE(a->state.outbox.empty());
  ASSERT_TRUE(waitFor([&] { return b.hasSeen(event.id); }));
  std::printf("[figure] publish to arrival over the relay: %.3f s\n", secondsSince(start));
  EXPECT_GE(b->state.lastSync, event.created_at * 1000);
  EXPECT_EQ(b.nostr().connected(), 1);

  // The same event published again is not handed to the handlers twice.
  int savesBefore = b.saves;
  EXPECT_TRUE(finish(a->publish(event), GUARD_MS));
  pump(300);
  EXPECT_EQ(std::count(b->state.seen.begin(), b->state.seen.end(), event.id), 1);
  EXPECT_EQ(b.saves, savesBefore);
}

// A publication while the relay is down fails into the outbox; once the relay
// is back on the same port and database, flushOutbox delivers it.
TEST_F(RelayE2E, OutboxEntryArrivesAfterTheRelayReturns) {
  Device& a = *a_;
  Device& b = *b_;
  auto invite = b->createInvite().invite;
  // B's subscription is in place before the outage.
  ASSERT_TRUE(waitFor([&] { return b.nostr().connected() == 1; }));

  relay_->stop();
  auto sender = envelope::newKeyPair();
  std::int64_t now = wallMs();
  auto event = envelope::wrap(sender.priv, invite.pub, "later", now, now + engine::RELAY_EXPIRY_MS);
  std::int64_t start = wallMs();
  EXPECT_FALSE(finish(a->publish(event), GUARD_MS));
  std::printf("[figure] failed publication with the relay down: %.3f s\n", secondsSince(start));
  ASSERT_EQ(a->state.outbox.size(), 1u);
  EXPECT_EQ(a->state.outbox[0].event.id, event.id);
  EXPECT_GE(a->state.outbox[0].until, now + engine::RELAY_EXPIRY_MS);

  // A retry while the relay is still down keeps the entry as it was.
  auto until = a->state.outbox[0].until;
  finish(a->flushOutbox(), GUARD_MS);
  ASSERT_EQ(a->state.outbox.size(), 1u);
  EXPECT_EQ(a->state.outbox[0].until, until);
  pump(200);
  EXPECT_FALSE(b.hasSeen(event.id));

  restartRelay();
  start = wallMs();
  finish(a->flushOutbox(), GUARD_MS);
  EXPECT_TRUE(a->state.outbox.empty());
  ASSERT_TRUE(waitFor([&] { return b.hasSeen(event.id); }));
  std::printf("[figure] relay restart to arrival of the outbox event: %.3f s\n",
              secondsSince(start));
}

// Pairing, texts both ways, a read receipt and a deletion, all over the relay.
TEST_F(RelayE2E, WholeConversation) {
  Device& a = *a_;
  Device& b = *b_;
  std::int64_t start = wallMs();
  auto ids = pair();
  ASSERT_FALSE(ids.aId.empty());
  ASSERT_FALSE(ids.bId.empty());
  std::printf("[figure] pairing over the relay: %.3f s\n", secondsSince(start));
  Contact& ca = a->state.contacts.at(ids.aId);
  Contact& cb = b->state.contacts.at(ids.bId);
  EXPECT_EQ(ca.theirPub, cb.myPub);
  EXPECT_EQ(cb.theirPub, ca.myPub);
  EXPECT_EQ(envelope::safetyCode(ca.myPub, ca.theirPub),
            envelope::safetyCode(cb.myPub, cb.theirPub));
  auto aNotices = a.noticeTypes();
  auto bNotices = b.noticeTypes();
  EXPECT_NE(std::find(aNotices.begin(), aNotices.end(), "paired"), aNotices.end());
  EXPECT_NE(std::find(bNotices.begin(), bNotices.end(), "paired"), bNotices.end());

  // A text from A to B.
  auto hello = finish(a->send(ids.aId, "  hello over the relay  "), GUARD_MS);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, "sent");
  ASSERT_TRUE(waitFor([&] { return findMessage(b->state.contacts.at(ids.bId), hello->id); }));
  {
    const Message* got = findMessage(b->state.contacts.at(ids.bId), hello->id);
    EXPECT_EQ(got->text, "hello over the relay");
    EXPECT_EQ(got->side, "theirs");
    EXPECT_EQ(got->status, "received");
    EXPECT_EQ(b.noticeTypes(), std::vector<std::string>{"message"});
  }

  // A reply from B to A.
  auto reply = finish(b->send(ids.bId, "hi back"), GUARD_MS);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, "sent");
  ASSERT_TRUE(waitFor([&] { return findMessage(a->state.contacts.at(ids.aId), reply->id); }));
  EXPECT_EQ(findMessage(a->state.contacts.at(ids.aId), reply->id)->text, "hi back");

  // B reads A's text: B counts down with the effective time, A's copy turns
  // "read" with the same effective time.
  finish(b->markRead(ids.bId, hello->id), GUARD_MS);
  const Message* readHere = findMessage(b->state.contacts.at(ids.bId), hello->id);
  ASSERT_TRUE(readHere);
  ASSERT_TRUE(readHere->readAt);
  EXPECT_EQ(readHere->eff, engine::DEFAULT_TTL);
  ASSERT_TRUE(waitFor(
      [&] { return findMessage(a->state.contacts.at(ids.aId), hello->id)->status == "read"; }));
  {
    const Message* mine = findMessage(a->state.contacts.at(ids.aId), hello->id);
    EXPECT_EQ(mine->eff, engine::DEFAULT_TTL);
    ASSERT_TRUE(mine->expiresAt);
    EXPECT_EQ(*mine->expiresAt, *mine->readAt + engine::DEFAULT_TTL);
  }

  // A deletes B's reply: gone on A at once, on B once the "del" arrives.
  finish(a->deleteNow(ids.aId, reply->id), GUARD_MS);
  EXPECT_FALSE(findMessage(a->state.contacts.at(ids.aId), reply->id));
  ASSERT_TRUE(waitFor([&] { return !findMessage(b->state.contacts.at(ids.bId), reply->id); }));
  // The other message stays on both sides.
  EXPECT_TRUE(findMessage(a->state.contacts.at(ids.aId), hello->id));
  EXPECT_TRUE(findMessage(b->state.contacts.at(ids.bId), hello->id));
  EXPECT_TRUE(a->state.outbox.empty());
  EXPECT_TRUE(b->state.outbox.empty());
}

// A photo in several chunks and a small group, over the relay.
TEST_F(RelayE2E, PhotoAndSmallGroup) {
  Device& a = *a_;
  Device& b = *b_;
  auto ids = pair();
  ASSERT_FALSE(ids.aId.empty());

  // Three chunks' worth of base64 text.
  std::string photo = "/9j/";
  while (photo.size() < 2 * engine::IMAGE_CHUNK + 100) photo += "QUJDRA==";
  photo.resize(2 * engine::IMAGE_CHUNK + 100);
  std::int64_t start = wallMs();
  auto sentPhoto = finish(a->sendImage(ids.aId, photo, 640, 480), GUARD_MS);
  ASSERT_TRUE(sentPhoto);
  auto received = [&]() -> const Message* {
    const Message* m = findMessage(b->state.contacts.at(ids.bId), sentPhoto->id);
    return m && m->image ? m : nullptr;
  };
  ASSERT_TRUE(waitFor([&] { return received() != nullptr; }));
  std::printf("[figure] photo of %zu characters over the relay: %.3f s\n", photo.size(),
              secondsSince(start));
  EXPECT_EQ(received()->image->data, photo);
  EXPECT_EQ(received()->image->w, 640);
  EXPECT_EQ(received()->image->h, 480);

  // A group of the two: B joins, and texts travel both ways on the group key.
  auto groupId = finish(a->createGroup({ids.aId}), GUARD_MS);
  ASSERT_TRUE(groupId);
  auto bHasGroup = [&] { return b->state.groups && b->state.groups->contains(*groupId); };
  ASSERT_TRUE(waitFor(bHasGroup));
  auto posted = finish(a->sendGroup(*groupId, "hello group"), GUARD_MS);
  ASSERT_TRUE(posted);
  auto groupHas = [](Device& d, const std::string& gid, const std::string& id) {
    if (!d->state.groups || !d->state.groups->contains(gid)) return false;
    for (const auto& m : d->state.groups->at(gid).messages) {
      if (m.id == id) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return groupHas(b, *groupId, posted->id); }));
  auto answer = finish(b->sendGroup(*groupId, "hello from B"), GUARD_MS);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(waitFor([&] { return groupHas(a, *groupId, answer->id); }));
  EXPECT_TRUE(a->state.outbox.empty());
  EXPECT_TRUE(b->state.outbox.empty());
}

// A conversation of 200 messages, both ways, with the relay killed in the
// middle and started again on its database. Every message arrives exactly
// once; each message's status follows its own publication: "sent" when a
// relay accepted it, "sending" when it went to the outbox (the later flush
// does not change that).
TEST_F(RelayE2E, RelayKilledDuringLongConversation) {
  constexpr int TOTAL = 200;
  constexpr int KILL_AT = 80;
  constexpr int BACK_AT = 130;
  auto ids = pair();
  ASSERT_FALSE(ids.aId.empty());
  Device* devices[2] = {a_.get(), b_.get()};
  std::string contactOf[2] = {ids.aId, ids.bId};
  auto senderOf = [](int i) { return i % 4 == 3 ? 1 : 0; };  // B writes every fourth

  struct Sent {
    int sender = 0;
    std::string text;
    std::string status;  // as the send completed
  };
  std::map<std::string, Sent> sent;  // by message id
  std::vector<async::Task<std::optional<Message>>> running;
  std::vector<int> runningIndex;
  auto collect = [&] {
    for (std::size_t k = 0; k < running.size(); ++k) {
      auto m = finish(std::move(running[k]), GUARD_MS);
      ASSERT_TRUE(m) << "message " << runningIndex[k];
      sent[m->id] = {senderOf(runningIndex[k]), m->text, m->status};
    }
    running.clear();
    runningIndex.clear();
  };
  auto startSend = [&](int i) {
    int s = senderOf(i);
    running.push_back((*devices[s])->send(contactOf[s], "message " + std::to_string(i)));
    runningIndex.push_back(i);
  };

  std::int64_t start = wallMs();
  // Before the outage: one message at a time.
  for (int i = 0; i < KILL_AT; ++i) {
    startSend(i);
    collect();
  }
  // A burst is on its way when the relay dies; some of it may have been
  // stored and acknowledged, some stored without an answer, some lost.
  for (int i = KILL_AT; i < KILL_AT + 10; ++i) startSend(i);
  relay_->kill();
  // During the outage: every publication fails into the outbox.
  for (int i = KILL_AT + 10; i < BACK_AT; ++i) startSend(i);
  collect();
  std::printf("[figure] %d messages, relay killed after %d, outage sends done: %.3f s\n", BACK_AT,
              KILL_AT, secondsSince(start));

  restartRelay();
  std::int64_t back = wallMs();
  for (int i = BACK_AT; i < TOTAL; ++i) {
    startSend(i);
    collect();
  }
  finish((*a_)->flushOutbox(), GUARD_MS);
  finish((*b_)->flushOutbox(), GUARD_MS);
  EXPECT_TRUE((*a_)->state.outbox.empty());
  EXPECT_TRUE((*b_)->state.outbox.empty());

  ASSERT_EQ(sent.size(), static_cast<std::size_t>(TOTAL));
  // Every message reaches the other side.
  auto arrived = [&] {
    for (const auto& [id, s] : sent) {
      Device& receiver = *devices[1 - s.sender];
      if (!findMessage(receiver->state.contacts.at(contactOf[1 - s.sender]), id)) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor(arrived));
  std::printf("[figure] relay restart to the last arrival: %.3f s (whole run %.3f s)\n",
              secondsSince(back), secondsSince(start));

  int sentCount = 0;
  int sendingCount = 0;
  for (int d = 0; d < 2; ++d) {
    const Contact& c = (*devices[d])->state.contacts.at(contactOf[d]);
    std::set<std::string> idsHere;
    for (const auto& m : c.messages) {
      EXPECT_TRUE(idsHere.insert(m.id).second) << "message stored twice: " << m.text;
      auto it = sent.find(m.id);
      ASSERT_NE(it, sent.end()) << "unknown message: " << m.text;
      EXPECT_EQ(m.text, it->second.text);
      if (it->second.sender == d) {
        EXPECT_EQ(m.side, "mine");
        // The status the send completed with is the final one.
        EXPECT_EQ(m.status, it->second.status) << m.text;
        EXPECT_TRUE(m.status == "sent" || m.status == "sending") << m.text;
        (m.status == "sent" ? sentCount : sendingCount) += 1;
      } else {
        EXPECT_EQ(m.side, "theirs");
        EXPECT_EQ(m.status, "received");
      }
    }
    EXPECT_EQ(c.messages.size(), static_cast<std::size_t>(TOTAL));
  }
  EXPECT_EQ(sentCount + sendingCount, TOTAL);
  // Everything from the outage itself failed, everything before the kill and
  // after the restart was accepted.
  EXPECT_GE(sendingCount, BACK_AT - KILL_AT - 10);
  EXPECT_GE(sentCount, TOTAL - (BACK_AT - KILL_AT));
  for (const auto& [id, s] : sent) {
    int i = std::stoi(s.text.substr(std::string("message ").size()));
    if (i < KILL_AT || i >= BACK_AT) {
      EXPECT_EQ(s.status, "sent") << s.text;
    } else if (i >= KILL_AT + 10) {
      EXPECT_EQ(s.status, "sending") << s.text;
    }
  }
  std::printf("[figure] statuses: %d sent, %d sending (outbox, flushed later)\n", sentCount,
              sendingCount);
}

}  // namespace
}  // namespace orvanel::testing
