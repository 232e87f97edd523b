// Engines talking through the real local relay (tools/relay.mjs) on loopback:
// each engine holds a NostrTransport whose relay list is
// the engine's own state, exactly as the application wires them. Covers plain
// delivery, the outbox across a relay outage, a whole conversation, a long
// conversation during which the relay is killed and started again, and the
// whole life of a group of four.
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
#include "transport/nostr_transport.h"

namespace orvanel::testing {
namespace {

using engine::Contact;
using engine::Engine;
using engine::EngineDeps;
using engine::EngineState;
using engine::Json;
using engine::Message;

// Failure guard for anything that crosses the relay; never a speed limit.
constexpr unsigned GUARD_MS = 60000;

// One device: the engine with the transports the application gives it.
class Device {
 public:
  // A fresh state on the one relay, or the given state moved onto it.
  explicit Device(const std::string& relayUrl, std::optional<EngineState> state = std::nullopt) {
    auto settings = fastSettings();
    settings.publishMaxWaitMs = 6000;
    nostr_ = std::make_shared<transport::NostrTransport>(
        [this] { return engine_ ? engine_->state.relays : std::vector<std::string>{}; }, settings);
    std::vector<std::string> relays = {relayUrl};
    if (state) {
      state->relays = relays;
    } else {
      state = engine::emptyState(relays);
    }
    engine_ = std::make_unique<Engine>(
        std::move(*state), EngineDeps{*nostr_, [this](const EngineState&) { ++saves; }, wallMs});
    engine_->start();
  }
  ~Device() {
    engine_.reset();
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
  std::vector<std::string> noticeTypes() {
    std::vector<std::string> out;
    for (const auto& n : engine_->takeNotices()) out.push_back(n.type);
    return out;
  }

  int saves = 0;

 private:
  std::shared_ptr<transport::NostrTransport> nostr_;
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
  Paired pair() { return pair(*a_, *b_); }
  // The same between any two devices: answers their new contact ids.
  Paired pair(Device& a, Device& b) {
    const std::size_t aBefore = a->state.contacts.size();
    const std::size_t bBefore = b->state.contacts.size();
    auto created = a->createInvite();
    auto scanned = finish(b->scan(created.code), GUARD_MS);
    EXPECT_TRUE(scanned.ok) << scanned.reason;
    EXPECT_TRUE(waitFor([&] { return a->state.requests.contains(created.invite.pub); }))
        << "the pairing request never reached the inviting device";
    if (!a->state.requests.contains(created.invite.pub)) return {};
    // The symbols both users compare are the same on both screens.
    EXPECT_EQ(a->state.requests.at(created.invite.pub).safety, scanned.safety);
    finish(a->acceptRequest(created.invite.pub), GUARD_MS);
    EXPECT_TRUE(waitFor([&] { return b->state.contacts.size() > bBefore; }))
        << "the acceptance never reached the scanning device";
    EXPECT_EQ(a->state.contacts.size(), aBefore + 1);
    if (a->state.contacts.size() <= aBefore || b->state.contacts.size() <= bBefore) return {};
    return {a->state.contacts.back().first, b->state.contacts.back().first};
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

  // Three chunks' worth of a JPEG's Base64 text (FF D8 FF first, FF D9 last).
  std::string photo = "/9j/";
  while (photo.size() < 2 * engine::IMAGE_CHUNK + 96) photo += "QUJD";
  photo += "AP/Z";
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
        // A send that completed "sending" left through the outbox later,
        // which made it "sent"; the outboxes are empty by now.
        EXPECT_EQ(m.status, "sent") << m.text;
        EXPECT_TRUE(it->second.status == "sent" || it->second.status == "sending") << m.text;
        (it->second.status == "sent" ? sentCount : sendingCount) += 1;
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

// A group of four over the relay, from creation to its end: A creates it with
// the contacts B, C and D, who join; the roster reaches everyone; texts travel
// from every member to every other; a deletion of B's text sent by C is
// refused and B's own is carried out; D leaves, A makes a new key that reaches
// B and C, and D's key no longer opens what is sent; A ends the group.
TEST_F(RelayE2E, GroupOfFourFromCreationToEnd) {
  Device& a = *a_;
  Device& b = *b_;
  Device c(relay_->url());
  Device d(relay_->url());
  std::vector<Device*> invitees = {&b, &c, &d};
  std::vector<std::string> viaA;  // A's contact id for B, C and D
  for (Device* other : invitees) {
    auto ids = pair(a, *other);
    ASSERT_FALSE(ids.aId.empty());
    viaA.push_back(ids.aId);
  }
  std::vector<Device*> everyone = {&a, &b, &c, &d};
  for (Device* dev : everyone) dev->noticeTypes();

  std::int64_t start = wallMs();
  auto created = finish(a->createGroup(viaA), GUARD_MS);
  ASSERT_TRUE(created);
  const std::string gid = *created;
  auto group = [&gid](Device& dev) -> engine::Group* {
    if (!dev->state.groups || !dev->state.groups->contains(gid)) return nullptr;
    return &dev->state.groups->at(gid);
  };
  // Every join reaches A, and A's roster reaches every member.
  auto rosterComplete = [&] {
    for (Device* dev : everyone) {
      if (!group(*dev) || group(*dev)->members.size() != 4) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor(rosterComplete)) << "the group never had four members everywhere";
  std::printf("[figure] group of four created and joined over the relay: %.3f s\n",
              secondsSince(start));
  const engine::Group& atA = *group(a);
  std::set<std::string> roster(atA.members.begin(), atA.members.end());
  for (Device* dev : invitees) {
    const engine::Group& g = *group(*dev);
    EXPECT_EQ(std::set<std::string>(g.members.begin(), g.members.end()), roster);
    EXPECT_EQ(g.creator, atA.me.pub);
    EXPECT_EQ(g.gpub, atA.gpub);
    EXPECT_TRUE(g.via.has_value());
    EXPECT_EQ(dev->noticeTypes(), std::vector<std::string>{"group-added"});
  }
  for (std::size_t i = 0; i < invitees.size(); ++i) {
    EXPECT_EQ(atA.invited->at(viaA[i]), group(*invitees[i])->me.pub);
  }

  auto holds = [&](Device& dev, const std::string& id) -> const Message* {
    const engine::Group* g = group(dev);
    if (!g) return nullptr;
    for (const auto& m : g->messages) {
      if (m.id == id) return &m;
    }
    return nullptr;
  };
  auto reachesAllBut = [&](Device& sender, const std::string& id) {
    return waitFor([&] {
      for (Device* dev : everyone) {
        if (dev != &sender && !holds(*dev, id)) return false;
      }
      return true;
    });
  };

  // Every member posts; each text reaches the three others with its author.
  std::vector<Message> posts;
  for (Device* dev : everyone) {
    auto posted =
        finish((*dev)->sendGroup(gid, "from " + group(*dev)->me.pub.substr(0, 8)), GUARD_MS);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, "sent");
    ASSERT_TRUE(reachesAllBut(*dev, posted->id)) << posted->text;
    posts.push_back(*posted);
  }
  for (std::size_t i = 0; i < everyone.size(); ++i) {
    for (Device* dev : everyone) {
      const Message* m = holds(*dev, posts[i].id);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->text, posts[i].text);
      EXPECT_EQ(*m->from, group(*everyone[i])->me.pub);
      EXPECT_EQ(m->side, dev == everyone[i] ? "mine" : "theirs");
    }
  }
  const Message& ofB = posts[1];

  // C asks everyone to delete B's text: refused everywhere (a member deletes
  // only its own), and the id is held back as a tombstone.
  Json forged = Json::object();
  forged["t"] = "gdel";
  forged["id"] = ofB.id;
  ASSERT_TRUE(finish(c->publishGroup(gid, forged), GUARD_MS));
  ASSERT_TRUE(waitFor([&] {
    for (Device* dev : {&a, &b, &d}) {
      if (!group(*dev)->tombstones.contains(ofB.id)) return false;
    }
    return true;
  })) << "the deletion sent by C was not handled everywhere";
  for (Device* dev : {&a, &b, &d}) EXPECT_TRUE(holds(*dev, ofB.id));

  // B deletes its own text: gone on every device.
  finish(b->deleteGroupNow(gid, ofB.id), GUARD_MS);
  EXPECT_FALSE(holds(b, ofB.id));
  ASSERT_TRUE(waitFor([&] {
    for (Device* dev : {&a, &c, &d}) {
      if (holds(*dev, ofB.id)) return false;
    }
    return true;
  })) << "B's deletion of its own text did not reach everyone";

  // D leaves. A drops D, makes a new group key and hands it to B and C.
  const engine::Group leaversCopy = *group(d);
  const std::string oldGpub = atA.gpub;
  const std::string leaver = leaversCopy.me.pub;
  start = wallMs();
  finish(d->leaveGroup(gid), GUARD_MS);
  EXPECT_FALSE(group(d));
  auto rekeyed = [&] {
    const engine::Group* ga = group(a);
    if (!ga || ga->gpub == oldGpub || ga->members.size() != 3) return false;
    for (Device* dev : {&b, &c}) {
      const engine::Group* g = group(*dev);
      if (!g || g->gpub != ga->gpub || g->members.size() != 3) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor(rekeyed)) << "the new group key did not reach B and C";
  std::printf("[figure] leave to the new key at the remaining members: %.3f s\n",
              secondsSince(start));
  const std::string newGpub = group(a)->gpub;
  for (Device* dev : {&a, &b, &c}) {
    const auto& members = group(*dev)->members;
    EXPECT_EQ(std::count(members.begin(), members.end(), leaver), 0);
    auto watched = (*dev)->watchedKeys();
    EXPECT_NE(std::find(watched.begin(), watched.end(), newGpub), watched.end());
    EXPECT_EQ(std::find(watched.begin(), watched.end(), oldGpub), watched.end());
  }
  EXPECT_FALSE(group(a)->invited->contains(viaA[2]));

  // The leaver, even watching the new public key with everything it kept,
  // receives what A sends next but cannot open it.
  EngineState kept = engine::emptyState();
  kept.groups.emplace();
  engine::Group spy = leaversCopy;
  spy.gpub = newGpub;
  kept.groups->emplace(gid, spy);
  Device leaverView(relay_->url(), std::move(kept));
  auto afterRekey = finish(a->sendGroup(gid, "after the new key"), GUARD_MS);
  ASSERT_TRUE(afterRekey);
  ASSERT_TRUE(waitFor([&] { return holds(b, afterRekey->id) && holds(c, afterRekey->id); }));
  ASSERT_TRUE(waitFor([&] { return !leaverView->state.seen.empty(); }))
      << "the event on the new key never reached the leaver's subscription";
  EXPECT_FALSE(holds(leaverView, afterRekey->id));
  EXPECT_EQ(group(leaverView)->messages, leaversCopy.messages);

  // A ends the group: ended on B and C, no longer watched, nothing to send.
  finish(a->leaveGroup(gid), GUARD_MS);
  EXPECT_FALSE(group(a));
  ASSERT_TRUE(waitFor([&] {
    return group(b)->ended.value_or(false) && group(c)->ended.value_or(false);
  })) << "the end of the group did not reach the members";
  for (Device* dev : {&b, &c}) {
    auto watched = (*dev)->watchedKeys();
    EXPECT_EQ(std::find(watched.begin(), watched.end(), newGpub), watched.end());
    EXPECT_FALSE(finish((*dev)->sendGroup(gid, "too late"), GUARD_MS));
    // Still readable until the member deletes it.
    EXPECT_TRUE(holds(*dev, afterRekey->id));
  }
  for (Device* dev : everyone) {
    EXPECT_TRUE((*dev)->state.outbox.empty());
  }
}

}  // namespace
}  // namespace orvanel::testing
