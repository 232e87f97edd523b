// Faults of real life met by the core as the application runs it: a device
// whose engine lives in the binding (sealed store in its own data directory,
// its NostrTransport) talks through the real local
// relay (tools/relay.mjs) with a second engine. Covered: hostile input from a
// relay (garbage frames, forged and oversize events, events for unknown keys,
// replays, a flood), the relay killed in the middle of a long conversation,
// a device that was closed while the other one kept sending, and a full disk
// under the data directory.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/engine_runner.h"
#include "async/task.h"
#include "engine/engine.h"
#include "engine/state_json.h"
#include "envelope/crypto.h"
#include "envelope/event.h"
#include "envelope/wrap.h"
#include "storage/seal.h"
#include "storage/store.h"
#include "tests/e2e/send_pace.h"
#include "tests/storage/temp_home.h"
#include "tests/transport/relay_process.h"
#include "tests/transport/support.h"
#include "transport/nostr_transport.h"
#include "transport/relay_pool.h"

namespace orvanel::testing {
namespace {

using app::EngineRunner;
using app::RelaySide;
using engine::Contact;
using engine::Engine;
using engine::EngineDeps;
using engine::EngineState;
using engine::Message;
using engine::Notice;

// Failure guard for anything that crosses the relay; never a speed limit.
constexpr unsigned GUARD_MS = 60000;

bool waitFor(const std::function<bool()>& pred, unsigned guardMs = GUARD_MS) {
  return async::runUntil(pred, guardMs);
}

double secondsSince(std::int64_t startMs) { return (wallMs() - startMs) / 1000.0; }

// A database key drawn for one test.
std::string freshKey() { return envelope::newKeyPair().priv; }

// The relay side the binding builds, with the test's short reconnection
// delays instead of the product's.
RelaySide fastRelaySide(transport::NostrTransport::RelayList relays) {
  return app::relaySideOf(
      std::make_shared<transport::NostrTransport>(std::move(relays), fastSettings()));
}

// The device under test: a binding over the one sealed store of this
// process, as the application runs it while unlocked.
class Unlocked {
 public:
  Unlocked(storage::Store& store, std::vector<std::string> freshRelays, unsigned stepMs = 500) {
    EngineRunner::Options o(store);
    o.stepMs = stepMs;
    o.relays = fastRelaySide;
    o.freshRelays = std::move(freshRelays);
    o.onChange = [this](EngineRunner::Change c) {
      if (c == EngineRunner::Change::Clock) ++clockSteps;
    };
    o.onNotices = [this](std::vector<Notice> n) {
      for (auto& x : n) notices.push_back(std::move(x));
    };
    binding_ = std::make_unique<EngineRunner>(std::move(o));
    binding_->start();
    running = waitFor([this] { return binding_->stage() == EngineRunner::Stage::Running; }, 20000);
  }
  ~Unlocked() { binding_->tearDown(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  Engine& operator*() { return *binding_->engine(); }
  Engine* operator->() { return binding_->engine(); }
  EngineRunner& binding() { return *binding_; }
  Contact& onlyContact() { return binding_->engine()->state.contacts.begin()->second; }
  bool hasSeen(const std::string& id) const {
    const auto& seen = binding_->engine()->state.seen;
    return std::find(seen.begin(), seen.end(), id) != seen.end();
  }
  int count(const std::string& type) const {
    return static_cast<int>(std::count_if(notices.begin(), notices.end(),
                                          [&](const Notice& n) { return n.type == type; }));
  }

  bool running = false;
  int clockSteps = 0;
  std::vector<Notice> notices;

 private:
  std::unique_ptr<EngineRunner> binding_;
};

// The other device: an engine with the transports the application gives it,
// its state kept in memory.
class Peer {
 public:
  explicit Peer(const std::string& relayUrl) {
    nostr_ = std::make_shared<transport::NostrTransport>(
        [this] { return engine_ ? engine_->state.relays : std::vector<std::string>{}; },
        fastSettings());
    std::vector<std::string> relays = {relayUrl};
    engine_ = std::make_unique<Engine>(engine::emptyState(relays),
                                       EngineDeps{*nostr_, [](const EngineState&) {}, wallMs});
    engine_->start();
  }
  ~Peer() {
    engine_.reset();
    nostr_->close();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  Engine* operator->() { return engine_.get(); }
  Engine& operator*() { return *engine_; }
  Contact& onlyContact() { return engine_->state.contacts.begin()->second; }
  int count(const std::string& type) {
    for (auto& n : engine_->takeNotices()) taken_.push_back(n.type);
    return static_cast<int>(std::count(taken_.begin(), taken_.end(), type));
  }

 private:
  std::shared_ptr<transport::NostrTransport> nostr_;
  std::unique_ptr<Engine> engine_;
  std::vector<std::string> taken_;
};

const Message* findMessage(const Contact& c, const std::string& id) {
  for (const auto& m : c.messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

int copiesOf(const Contact& c, const std::string& id) {
  return static_cast<int>(std::count_if(c.messages.begin(), c.messages.end(),
                                        [&](const Message& m) { return m.id == id; }));
}

// The host's engine invites, the guest scans, the host accepts. Answers the
// contact ids {host's, guest's}, or empty ids after a failed expectation.
std::pair<std::string, std::string> pairEngines(Engine& host, Engine& guest) {
  auto created = host.createInvite();
  auto scanned = finish(guest.scan(created.code), GUARD_MS);
  EXPECT_TRUE(scanned.ok) << scanned.reason;
  if (!waitFor([&] { return host.state.requests.contains(created.invite.pub); })) {
    ADD_FAILURE() << "the pairing request never arrived";
    return {};
  }
  finish(host.acceptRequest(created.invite.pub), GUARD_MS);
  if (!waitFor([&] { return !guest.state.contacts.empty(); }) || host.state.contacts.size() != 1) {
    ADD_FAILURE() << "the pairing did not complete on both sides";
    return {};
  }
  return {host.state.contacts.begin()->first, guest.state.contacts.begin()->first};
}

// Sends a text and waits until the receiving engine holds it; answers its id.
std::string deliver(Engine& from, const std::string& fromContact, Engine& to,
                    const std::string& toContact, const std::string& text) {
  auto m = finish(from.send(fromContact, text), GUARD_MS);
  if (!m) {
    ADD_FAILURE() << "send refused: " << text;
    return {};
  }
  if (!waitFor([&] {
        auto it = to.state.contacts.find(toContact);
        return it != to.state.contacts.end() && findMessage(it->second, m->id);
      })) {
    ADD_FAILURE() << "never arrived: " << text;
  }
  return m->id;
}

// One HTTP/1.0 exchange with a relay on loopback; answers the body.
std::string httpExchange(int port, const std::string& method, const std::string& path,
                         const std::string& body = {}) {
  GSocketClient* client = g_socket_client_new();
  GError* error = nullptr;
  GSocketConnection* conn = g_socket_client_connect_to_host(
      client, "127.0.0.1", static_cast<guint16>(port), nullptr, &error);
  g_object_unref(client);
  if (!conn) {
    std::string message = error ? error->message : "connect failed";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  gsize written = 0;
  bool ok =
      g_output_stream_write_all(out, request.data(), request.size(), &written, nullptr, &error);
  std::string response;
  if (ok) {
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
    char buf[4096];
    for (;;) {
      gssize got = g_input_stream_read(in, buf, sizeof buf, nullptr, &error);
      if (got <= 0) break;
      response.append(buf, static_cast<std::size_t>(got));
    }
  }
  g_clear_error(&error);
  g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
  g_object_unref(conn);
  auto split = response.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : response.substr(split + 4);
}

// A wrap from a stranger to the key: it passes every check of the relay
// client and opens, but its sender is nobody the engine knows.
envelope::Event strangerWrap(const std::string& recipientPub, const std::string& text) {
  static const envelope::KeyPair stranger = envelope::newKeyPair();
  std::int64_t now = wallMs();
  return envelope::wrap(stranger.priv, recipientPub, text, now, now + 3600000);
}

// A signed outer event of the wrap kind with whatever tags and content.
envelope::Event signedEvent(std::vector<std::vector<std::string>> tags, std::string content,
                            int kind = envelope::WRAP_KIND,
                            std::int64_t createdAt = wallMs() / 1000) {
  envelope::Event e;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.created_at = createdAt;
  envelope::signEvent(e, envelope::newKeyPair().priv);
  return e;
}

std::string eventLine(const envelope::Event& e) {
  return "[\"EVENT\",{{sub}}," + envelope::eventToText(e) + "]";
}

// A hex digit changed at position i.
std::string flipped(std::string hex, std::size_t i) {
  hex[i] = hex[i] == '0' ? '1' : '0';
  return hex;
}

nlohmann::ordered_json wrapsTo(const std::vector<std::string>& keys) {
  return {{"kinds", {envelope::WRAP_KIND}}, {"#p", keys}, {"since", 0}};
}

class FaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    relay_ = RelayProcess::real({"--db", dir_->file("relay.db")});
    store_.setDatabaseKey(key_);
  }
  void TearDown() override {
    relay_.reset();
    dir_.reset();
  }
  void restartRelay() {
    int port = relay_->port();
    relay_.reset();
    relay_ = RelayProcess::real({"--db", dir_->file("relay.db")}, port);
  }
  // What state.enc holds now, opened with the key by a store of its own.
  std::optional<EngineState> storedState() {
    auto text = storage::storeRead("state.enc");
    if (!text) return std::nullopt;
    auto store = storage::openStore(key_, *text);
    if (!store || !store->contains("state")) return std::nullopt;
    return engine::stateFromText((*store)["state"].get<std::string>());
  }

  storage::testing::TempHome home_;
  std::string key_ = freshKey();
  storage::Store store_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<RelayProcess> relay_;
};

// ---- Hostile input -----------------------------------------------------------

// A second relay of the device's list turns hostile: it sends garbage
// frames, forged, oversize and misaddressed events, old events again, a
// flood of 3000 events and frames too large to take. Throughout, real
// messages keep arriving through the real relay, the clock step keeps
// running, nothing that fails verification reaches the engine, and the
// stored conversation is exactly what the real messages made it.
TEST_F(FaultsE2E, HostileRelayNeitherStallsNorDamagesTheCore) {
  auto hostile = RelayProcess::start("tests/e2e/hostile_relay.mjs");
  const std::string hostileUrl = hostile->url();
  auto play = [&](const std::vector<std::string>& lines) {
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    return httpExchange(hostile->port(), "POST", "/play", body);
  };
  // The ids of the subscriptions open on the hostile relay, as one text.
  auto hostileSubs = [&] { return httpExchange(hostile->port(), "GET", "/subs"); };

  auto b =
      std::make_unique<Unlocked>(store_, std::vector<std::string>{relay_->url(), hostileUrl}, 100);
  ASSERT_TRUE(b->running);
  Peer a(relay_->url());
  auto [bId, aId] = pairEngines(**b, *a);
  ASSERT_FALSE(bId.empty());

  // A short conversation before the attack: texts both ways, one read, one
  // deleted by the receiver on both sides.
  std::vector<std::string> fromA;
  for (int i = 0; i < 3; ++i)
    fromA.push_back(deliver(*a, aId, **b, bId, "before " + std::to_string(i)));
  std::string reply = deliver(**b, bId, *a, aId, "reply");
  finish((*b)->markRead(bId, fromA[0]), GUARD_MS);
  std::string doomed = deliver(*a, aId, **b, bId, "to be deleted");
  finish((*b)->deleteNow(bId, doomed), GUARD_MS);
  ASSERT_TRUE(waitFor([&] { return !findMessage(a->state.contacts.at(aId), doomed); }));
  ASSERT_TRUE(waitFor([&] { return (*b)->state.contacts.at(bId).messages.size() == 4; }));
  ASSERT_TRUE(waitFor([&] { return !hostileSubs().empty(); }))
      << "no subscription on the hostile relay";

  const Contact contactBefore = b->onlyContact();
  const std::string myPub = contactBefore.myPub;
  const std::string peerPriv = a.onlyContact().myPriv;
  const std::int64_t lastSyncBefore = (*b)->state.lastSync;
  const auto invitesBefore = (*b)->state.invites;

  // The real events addressed to the device so far, as the real relay holds them.
  transport::RelayPool reader(fastSettings());
  auto old = finish(reader.query({relay_->url()}, wrapsTo({myPub}), 5000), GUARD_MS);
  ASSERT_GE(old.size(), 4u);

  // ---- Frames and events that must not reach the engine, or must reach it
  // and change nothing.
  std::string deepObject;
  for (int i = 0; i < 50000; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(50000, '}');
  std::vector<std::string> garbage = {
      "hello relay",
      "[\"EVENT\",{{sub}},{\"id\":",
      "[]",
      "42",
      "null",
      "\"EVENT\"",
      "{\"EVENT\":1}",
      "[\"HELLO\",{{sub}}]",
      "[\"EVENT\"]",
      "[\"EVENT\",{{sub}}]",
      "[\"EVENT\",{{sub}},null]",
      "[\"EVENT\",{{sub}},\"event\"]",
      "[\"EVENT\",{{sub}},[1,2]]",
      "[\"EVENT\",7,{}]",
      "[\"EVENT\",{{sub}},{\"id\":5,\"kind\":\"1059\",\"tags\":\"p\",\"content\":null,"
      "\"created_at\":\"now\",\"pubkey\":[],\"sig\":{}}]",
      "[\"EOSE\"]",
      "[\"EOSE\",\"nobody\"]",
      "[\"OK\"]",
      "[\"OK\",1,2,3]",
      "[\"OK\",\"" + std::string(64, 'e') + "\",true,\"\"]",
      "[\"NOTICE\",{\"x\":1}]",
      "[\"NOTICE\",\"\\u0000\\u001b[31m red \\u0007\"]",
      "[\"AUTH\",5]",
      "[\"AUTH\",\"challenge\"]",
      "[\"CLOSED\",\"nobody\",\"bye\"]",
      std::string(100000, '[') + std::string(100000, ']'),
      deepObject,
      "!binary",
  };

  struct Case {
    const char* what;
    envelope::Event event;
    bool reachesEngine;  // passes the relay client and is recorded as seen
    std::string line;    // empty: the event as it is
  };
  std::vector<Case> cases;
  {
    auto e = strangerWrap(myPub, "sig");
    e.sig = flipped(e.sig, 10);
    cases.push_back({"wrong signature", e, false, {}});
  }
  {
    auto e = strangerWrap(myPub, "id");
    e.id = flipped(e.id, 3);
    cases.push_back({"wrong id", e, false, {}});
  }
  {
    auto e = strangerWrap(myPub, "content");
    e.content[5] = e.content[5] == 'A' ? 'B' : 'A';
    cases.push_back({"content changed after signing", e, false, {}});
  }
  {
    auto e = strangerWrap(myPub, "pubkey");
    e.pubkey = envelope::newKeyPair().pub;
    cases.push_back({"someone else's key", e, false, {}});
  }
  {
    auto e = signedEvent({{"p", myPub}}, "far future", envelope::WRAP_KIND, 4102444800);
    e.sig = flipped(e.sig, 0);
    cases.push_back({"forged event from the far future", e, false, {}});
  }
  cases.push_back({"another kind", signedEvent({{"p", myPub}}, "x", 1), false, {}});
  cases.push_back(
      {"an unwatched key", signedEvent({{"p", envelope::newKeyPair().pub}}, "x"), false, {}});
  cases.push_back({"no p tag", signedEvent({{"expiration", "9999999999"}}, "x"), false, {}});
  cases.push_back({"older than the subscription",
                   signedEvent({{"p", myPub}}, "x", envelope::WRAP_KIND, 1000),
                   false,
                   {}});
  {
    auto e = strangerWrap(myPub, "not our subscription");
    cases.push_back({"another subscription's event", e, false,
                     "[\"EVENT\",\"not-a-sub\"," + envelope::eventToText(e) + "]"});
  }
  cases.push_back({"first p tag names an unknown key",
                   signedEvent({{"p", envelope::newKeyPair().pub}, {"p", myPub}}, "x"),
                   true,
                   {}});
  cases.push_back(
      {"oversize content", signedEvent({{"p", myPub}}, std::string(200000, 'A')), true, {}});
  cases.push_back(
      {"a stranger's wrap", strangerWrap(myPub, "{\"t\":\"msg\",\"id\":\"x\"}"), true, {}});
  {
    std::int64_t now = wallMs();
    cases.push_back({"the peer's key, content not a ratchet message",
                     envelope::wrap(peerPriv, myPub, "not json", now, now + 3600000),
                     true,
                     {}});
    // The peer's real ratchet messages, taken out of their wraps and sent
    // again in new ones (new ids, so the seen list cannot catch them), and
    // one with its ciphertext damaged.
    for (const auto& ev : old) {
      auto opened = envelope::unwrap(ev, contactBefore.myPriv);
      if (!opened || opened->sender != a.onlyContact().myPub) continue;
      cases.push_back({"an old ratchet message in a new wrap",
                       envelope::wrap(peerPriv, myPub, opened->content, now, now + 3600000),
                       true,
                       {}});
      auto sealed = nlohmann::json::parse(opened->content, nullptr, false);
      if (sealed.is_object()) {
        for (auto& [k, v] : sealed.items()) {
          if (v.is_string() && v.get<std::string>().size() > 40) {
            std::string s = v.get<std::string>();
            s[20] = s[20] == 'A' ? 'B' : 'A';
            v = s;
          }
        }
        cases.push_back({"a damaged ratchet message",
                         envelope::wrap(peerPriv, myPub, sealed.dump(), now, now + 3600000),
                         true,
                         {}});
      }
    }
  }
  auto sentinel = strangerWrap(myPub, "sentinel");

  std::vector<std::string> lines = garbage;
  for (const auto& c : cases) lines.push_back(c.line.empty() ? eventLine(c.event) : c.line);
  lines.push_back(eventLine(sentinel));
  int stepsBefore = b->clockSteps;
  std::int64_t start = wallMs();
  std::string answer = play(lines);
  ASSERT_EQ(answer.rfind("played ", 0), 0u) << answer;
  ASSERT_TRUE(waitFor([&] { return b->hasSeen(sentinel.id); })) << "the hostile relay was cut off";
  std::printf("[figure] %zu hostile frames handled in %.3f s\n", lines.size(), secondsSince(start));

  for (const auto& c : cases) {
    EXPECT_EQ(b->hasSeen(c.event.id), c.reachesEngine) << c.what;
  }
  {
    const Contact& now = b->onlyContact();
    EXPECT_EQ(now.messages, contactBefore.messages);
    EXPECT_EQ(now.tombstones, contactBefore.tombstones);
    EXPECT_EQ(now.theirPub, contactBefore.theirPub);
    EXPECT_EQ((*b)->state.contacts.size(), 1u);
    EXPECT_TRUE((*b)->state.requests.empty());
    EXPECT_EQ((*b)->state.invites, invitesBefore);
    // Only verified events move the sync time; the forged one from the far
    // future did not.
    EXPECT_LT((*b)->state.lastSync, wallMs() + 3600000);
    EXPECT_GE((*b)->state.lastSync, lastSyncBefore);
  }
  EXPECT_EQ(b->count("message"), 4);  // the four real texts before the attack
  // The conversation goes on both ways.
  std::string afterGarbage = deliver(*a, aId, **b, bId, "after the garbage");
  deliver(**b, bId, *a, aId, "still here");
  // The clock steps every half second: it still does after the attack (all of
  // the above can take less than one step).
  EXPECT_TRUE(waitFor([&] { return b->clockSteps > stepsBefore; }, 5000)) << "the clock stopped";

  // A peer that sends a text far over the limit and a text under an id that
  // is already taken: the first is cut, the second changes nothing.
  {
    nlohmann::json big = {{"t", "msg"},
                          {"id", "oversize-text"},
                          {"text", std::string(20000, 'z')},
                          {"at", wallMs()},
                          {"ttl", 300000}};
    ASSERT_TRUE(finish(a->sendInner(aId, big), GUARD_MS));
    nlohmann::json taken = {
        {"t", "msg"}, {"id", fromA[1]}, {"text", "overwritten"}, {"at", wallMs()}, {"ttl", 0}};
    ASSERT_TRUE(finish(a->sendInner(aId, taken), GUARD_MS));
    ASSERT_TRUE(waitFor([&] { return findMessage(b->onlyContact(), "oversize-text"); }));
    deliver(*a, aId, **b, bId, "after the odd texts");
    EXPECT_EQ(findMessage(b->onlyContact(), "oversize-text")->text.size(), engine::MAX_TEXT);
    EXPECT_EQ(findMessage(b->onlyContact(), fromA[1])->text, "before 1");
    EXPECT_EQ(copiesOf(b->onlyContact(), fromA[1]), 1);
  }

  // ---- The flood: 3000 valid wraps from strangers, with a real message
  // sent while they pour in.
  constexpr int FLOOD = 3000;
  std::vector<std::string> flood;
  flood.reserve(FLOOD);
  std::string lastFloodId;
  for (int i = 0; i < FLOOD; ++i) {
    auto e = strangerWrap(myPub, "flood " + std::to_string(i));
    lastFloodId = e.id;
    flood.push_back(eventLine(e));
  }
  // The relay has queued the whole flood when play answers; from then on
  // the device reads it while the step keeps its pace.
  answer = play(flood);
  ASSERT_EQ(answer.rfind("played ", 0), 0u) << answer;
  start = wallMs();
  stepsBefore = b->clockSteps;
  int longestGap = 0;
  std::int64_t lastStep = wallMs();
  int seenSteps = b->clockSteps;
  auto trackSteps = [&] {
    if (b->clockSteps != seenSteps) {
      seenSteps = b->clockSteps;
      longestGap = std::max<int>(longestGap, static_cast<int>(wallMs() - lastStep));
      lastStep = wallMs();
    }
  };
  auto during = finish(a->send(aId, "during the flood"), GUARD_MS);
  ASSERT_TRUE(during);
  ASSERT_TRUE(waitFor([&] {
    trackSteps();
    return b->hasSeen(lastFloodId);
  }));
  double floodSeconds = secondsSince(start);
  ASSERT_TRUE(waitFor([&] { return findMessage(b->onlyContact(), during->id) != nullptr; }));
  std::printf(
      "[figure] flood of %d events handled in %.3f s; clock steps meanwhile: %d, "
      "longest gap between steps %d ms\n",
      FLOOD, floodSeconds, b->clockSteps - stepsBefore, longestGap);
  // The step still runs after the flood.
  int steps = b->clockSteps;
  EXPECT_TRUE(waitFor([&] { return b->clockSteps >= steps + 2; }));
  EXPECT_LE((*b)->state.seen.size(), engine::SEEN_LIMIT);

  // ---- Old events again, after the flood has pushed them out of every
  // list of seen ids: the real relay delivers its whole store on the renewed
  // subscription, and the hostile one replays it too.
  std::vector<std::string> replay;
  for (const auto& e : old) replay.push_back(eventLine(e));
  auto replaySentinel = strangerWrap(myPub, "replayed");
  replay.push_back(eventLine(replaySentinel));
  std::string subsBefore = hostileSubs();
  b->binding().setVisible(false);
  b->binding().setVisible(true);
  ASSERT_TRUE(waitFor([&] {
    auto now = hostileSubs();
    return !now.empty() && now != subsBefore;
  }));
  answer = play(replay);
  ASSERT_TRUE(waitFor([&] { return b->hasSeen(replaySentinel.id); }));
  std::string afterReplay = deliver(*a, aId, **b, bId, "after the replay");

  // ---- Frames too large to take, and text that is not UTF-8: the hostile
  // connection drops and comes back; the real relay carries on.
  answer = play({"!huge 3000000", "!huge 6000000"});
  std::string afterHuge = deliver(*a, aId, **b, bId, "after the huge frames");
  ASSERT_TRUE(waitFor([&] { return !hostileSubs().empty(); }));
  answer = play({"!badutf8"});
  auto lastSentinel = strangerWrap(myPub, "back again");
  ASSERT_TRUE(waitFor([&] {
    play({eventLine(lastSentinel)});
    return waitFor([&] { return b->hasSeen(lastSentinel.id); }, 500);
  }));

  // The conversation holds exactly what the real messages made of it.
  const std::vector<std::string> later = {afterGarbage, "oversize-text", during->id, afterReplay,
                                          afterHuge};
  auto checkConversation = [&](const Contact& c, const char* where) {
    for (const auto& m : contactBefore.messages) {
      const Message* now = findMessage(c, m.id);
      ASSERT_TRUE(now) << where << ": lost " << m.text;
      EXPECT_EQ(*now, m) << where << ": changed " << m.text;
      EXPECT_EQ(copiesOf(c, m.id), 1) << where;
    }
    EXPECT_FALSE(findMessage(c, doomed)) << where << ": a deleted message came back";
    for (const auto& id : later) EXPECT_EQ(copiesOf(c, id), 1) << where << ": " << id;
    // Everything else is one of the other texts of this test.
    EXPECT_EQ(c.messages.size(), contactBefore.messages.size() + later.size() + 2) << where;
  };
  checkConversation(b->onlyContact(), "in memory");
  EXPECT_EQ(b->count("message"), 4 + static_cast<int>(later.size()) + 1);
  EXPECT_TRUE((*b)->state.outbox.empty());

  // Saved and loaded: the stored conversation is the same, and the stored
  // ratchet still talks to the peer.
  b.reset();
  store_.lockDatabase();
  async::blockOn(store_.flush());
  auto stored = storedState();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->contacts.size(), 1u);
  checkConversation(stored->contacts.begin()->second, "stored");
  store_.setDatabaseKey(key_);
  b = std::make_unique<Unlocked>(store_, std::vector<std::string>{relay_->url(), hostileUrl});
  ASSERT_TRUE(b->running);
  deliver(*a, aId, **b, bId, "after the restart");
  deliver(**b, bId, *a, aId, "answer after the restart");
}

// ---- The relay killed in a long conversation ---------------------------------

// Three hundred texts both ways; the relay is killed with a burst on its way
// and started again on its database. Every text arrives exactly once on the
// other side, announced once; each side reads everything it received, and
// every text of either side ends "read" through its receipt, whatever its
// sending went through. The stored conversation is the same.
TEST_F(FaultsE2E, RelayKilledMidConversationEveryTextOnceAndReadAtTheEnd) {
  constexpr int TOTAL = 300;
  constexpr int KILL_AT = 120;
  constexpr int BURST = 12;
  constexpr int BACK_AT = 180;
  auto b = std::make_unique<Unlocked>(store_, std::vector<std::string>{relay_->url()});
  ASSERT_TRUE(b->running);
  Peer a(relay_->url());
  auto [bId, aId] = pairEngines(**b, *a);
  ASSERT_FALSE(bId.empty());
  Engine* engines[2] = {&*a, &**b};
  const std::string contactOf[2] = {aId, bId};
  auto senderOf = [](int i) { return i % 3 == 2 ? 1 : 0; };  // B writes every third

  std::map<std::string, int> senderById;
  std::vector<async::Task<std::optional<Message>>> running;
  auto collect = [&] {
    for (auto& t : running) {
      auto m = finish(std::move(t), GUARD_MS);
      ASSERT_TRUE(m);
      senderById[m->id] = m->text.find("from B") != std::string::npos ? 1 : 0;
    }
    running.clear();
  };
  auto startSend = [&](int i) {
    int s = senderOf(i);
    running.push_back(
        engines[s]->send(contactOf[s], std::string(s ? "from B " : "from A ") + std::to_string(i)));
  };

  for (int i = 0; i < KILL_AT; ++i) {
    startSend(i);
    collect();
  }
  for (int i = KILL_AT; i < KILL_AT + BURST; ++i) startSend(i);
  relay_->kill();
  for (int i = KILL_AT + BURST; i < BACK_AT; ++i) startSend(i);
  collect();
  restartRelay();
  std::int64_t back = wallMs();
  for (int i = BACK_AT; i < TOTAL; ++i) {
    startSend(i);
    collect();
  }
  // The application's way back: the window shown again renews the
  // subscription and retries the outbox; the peer retries its own.
  b->binding().setVisible(false);
  b->binding().setVisible(true);
  finish(a->flushOutbox(), GUARD_MS);
  ASSERT_EQ(senderById.size(), static_cast<std::size_t>(TOTAL));

  auto arrivedAll = [&] {
    for (const auto& [id, s] : senderById) {
      if (!findMessage(engines[1 - s]->state.contacts.at(contactOf[1 - s]), id)) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor(arrivedAll));
  std::printf("[figure] relay restart to the last of %d texts: %.3f s\n", TOTAL,
              secondsSince(back));
  // A relay passes an event on before it answers OK to its sender: the last
  // outbox entries leave a moment after their texts arrived.
  EXPECT_TRUE(
      waitFor([&] { return a->state.outbox.empty() && (*b)->state.outbox.empty(); }, 10000));

  int receivedBy[2] = {0, 0};
  for (const auto& [id, s] : senderById) ++receivedBy[1 - s];
  EXPECT_EQ(a.count("message"), receivedBy[0]);
  EXPECT_EQ(b->count("message"), receivedBy[1]);

  // Both read everything they received.
  for (int d = 0; d < 2; ++d) {
    std::vector<std::string> toRead;
    for (const auto& m : engines[d]->state.contacts.at(contactOf[d]).messages) {
      if (m.side == "theirs") toRead.push_back(m.id);
    }
    std::vector<async::Task<void>> reads;
    for (const auto& id : toRead) reads.push_back(engines[d]->markRead(contactOf[d], id));
    for (auto& r : reads) finish(std::move(r), GUARD_MS);
  }
  auto allRead = [&] {
    for (int d = 0; d < 2; ++d) {
      for (const auto& m : engines[d]->state.contacts.at(contactOf[d]).messages) {
        if (m.side == "mine" && m.status != "read") return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(waitFor(allRead)) << "a receipt never came back";

  auto check = [&](const Contact& c, int d, const char* where) {
    std::set<std::string> ids;
    for (const auto& m : c.messages) {
      EXPECT_TRUE(ids.insert(m.id).second) << where << ": twice: " << m.text;
      auto it = senderById.find(m.id);
      ASSERT_NE(it, senderById.end()) << where << ": unknown " << m.text;
      ASSERT_TRUE(m.readAt) << where << ": " << m.text;
      ASSERT_TRUE(m.eff && m.expiresAt) << where << ": " << m.text;
      EXPECT_EQ(*m.expiresAt, *m.readAt + *m.eff) << where << ": " << m.text;
      if (it->second == d) {
        EXPECT_EQ(m.side, "mine") << where;
        EXPECT_EQ(m.status, "read") << where << ": " << m.text;
      } else {
        EXPECT_EQ(m.side, "theirs") << where;
        EXPECT_EQ(m.status, "received") << where << ": " << m.text;
      }
    }
    EXPECT_EQ(c.messages.size(), static_cast<std::size_t>(TOTAL)) << where;
  };
  check(a.onlyContact(), 0, "sender A");
  check(b->onlyContact(), 1, "device B");

  b.reset();
  store_.lockDatabase();
  async::blockOn(store_.flush());
  auto stored = storedState();
  ASSERT_TRUE(stored);
  check(stored->contacts.begin()->second, 1, "stored on B");
}

// ---- A device that was closed while the other one sent ----------------------

// The device is closed (binding torn down, store locked, state kept); the
// peer sends texts, reads, deletes and changes its disappearing time
// meanwhile. On the next start the device catches up from the relay:
// everything once, each text announced once; a second restart brings
// nothing new.
TEST_F(FaultsE2E, ClosedDeviceCatchesUpOnceFromTheRelay) {
  constexpr int WHILE_CLOSED = 60;
  auto b = std::make_unique<Unlocked>(store_, std::vector<std::string>{relay_->url()});
  ASSERT_TRUE(b->running);
  Peer a(relay_->url());
  auto [bId, aId] = pairEngines(**b, *a);
  ASSERT_FALSE(bId.empty());
  std::string early = deliver(*a, aId, **b, bId, "before closing");
  std::string mine1 = deliver(**b, bId, *a, aId, "mine 1");
  std::string mine2 = deliver(**b, bId, *a, aId, "mine 2");
  std::string mine3 = deliver(**b, bId, *a, aId, "mine 3");

  // Closed.
  b.reset();
  store_.lockDatabase();
  async::blockOn(store_.flush());

  std::vector<std::string> sent;
  for (int i = 0; i < WHILE_CLOSED; ++i) {
    auto m = finish(a->send(aId, "while closed " + std::to_string(i)), GUARD_MS);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, "sent");
    sent.push_back(m->id);
  }
  finish(a->markRead(aId, mine1), GUARD_MS);
  finish(a->markRead(aId, mine2), GUARD_MS);
  finish(a->deleteNow(aId, mine3), GUARD_MS);
  finish(a->deleteNow(aId, early), GUARD_MS);
  finish(a->setTtl(aId, 30000), GUARD_MS);
  EXPECT_TRUE(a->state.outbox.empty());

  // Opened again.
  store_.setDatabaseKey(key_);
  std::int64_t start = wallMs();
  b = std::make_unique<Unlocked>(store_, std::vector<std::string>{relay_->url()});
  ASSERT_TRUE(b->running);
  auto caughtUp = [&] {
    const Contact& c = b->onlyContact();
    for (const auto& id : sent) {
      if (!findMessage(c, id)) return false;
    }
    const Message* m1 = findMessage(c, mine1);
    return m1 && m1->status == "read" && !findMessage(c, mine3) && !findMessage(c, early) &&
           b->count("ttl-changed") == 1;
  };
  ASSERT_TRUE(waitFor(caughtUp));
  std::printf("[figure] catch-up of %d texts and 5 other events after a restart: %.3f s\n",
              WHILE_CLOSED, secondsSince(start));
  // Whatever else is still on its way has arrived once the peer's next text has.
  std::string marker = deliver(*a, aId, **b, bId, "after the catch-up");

  auto check = [&](const Contact& c, std::size_t extra, const char* where) {
    for (const auto& id : sent) EXPECT_EQ(copiesOf(c, id), 1) << where;
    EXPECT_EQ(copiesOf(c, marker), 1) << where;
    ASSERT_TRUE(findMessage(c, mine1) && findMessage(c, mine2)) << where;
    EXPECT_EQ(findMessage(c, mine1)->status, "read") << where;
    EXPECT_EQ(findMessage(c, mine2)->status, "read") << where;
    EXPECT_FALSE(findMessage(c, mine3)) << where;
    EXPECT_FALSE(findMessage(c, early)) << where;
    EXPECT_EQ(c.messages.size(), sent.size() + 3 + extra) << where;
  };
  check(b->onlyContact(), 0, "after the catch-up");
  EXPECT_EQ(b->count("message"), WHILE_CLOSED + 1);
  EXPECT_EQ(b->count("ttl-changed"), 1);

  // Once more: the relay hands over the same events again, and nothing
  // changes or is announced.
  b.reset();
  store_.lockDatabase();
  async::blockOn(store_.flush());
  store_.setDatabaseKey(key_);
  b = std::make_unique<Unlocked>(store_, std::vector<std::string>{relay_->url()});
  ASSERT_TRUE(b->running);
  std::string last = deliver(*a, aId, **b, bId, "after the second restart");
  check(b->onlyContact(), 1, "after the second restart");
  EXPECT_EQ(b->count("message"), 1);
  EXPECT_EQ(b->count("ttl-changed"), 0);
  EXPECT_EQ(copiesOf(b->onlyContact(), last), 1);
}

// ---- Locked during a catch-up ----------------------------------------------------

// The device is locked as soon as the first of the texts that waited for it
// is handled, while the others are still being opened on the workers: what
// was in flight is dropped with the engine, and at the next unlock every text
// is there exactly once.
TEST_F(FaultsE2E, LockedDuringACatchUpEveryTextArrivesOnceAtTheNextUnlock) {
  constexpr int WHILE_CLOSED = 400;
  auto b = std::make_unique<Unlocked>(store_, std::vector<std::string>{relay_->url()});
  ASSERT_TRUE(b->running);
  Peer a(relay_->url());
  auto [bId, aId] = pairEngines(**b, *a);
  ASSERT_FALSE(bId.empty());
  b.reset();
  store_.lockDatabase();
  async::blockOn(store_.flush());

  std::vector<std::string> sent;
  SendPace pace(60);
  for (int batch = 0; batch < WHILE_CLOSED; batch += 20) {
    pace.before(20);
    std::vector<async::Task<std::optional<Message>>> sending;
    for (int i = batch; i < batch + 20; ++i) {
      sending.push_back(a->send(aId, "while closed " + std::to_string(i)));
    }
    for (auto& task : sending) {
      auto m = finish(std::move(task), GUARD_MS);
      ASSERT_TRUE(m);
      sent.push_back(m->id);
    }
    pace.after(20);
  }
  for (int round = 0; !a->state.outbox.empty() && round < 10; ++round) {
    finish(a->flushOutbox(), GUARD_MS);
  }
  ASSERT_TRUE(a->state.outbox.empty());

  auto arrived = [&](Unlocked& device) {
    int n = 0;
    for (const auto& id : sent) n += findMessage(device.onlyContact(), id) ? 1 : 0;
    return n;
  };
  store_.setDatabaseKey(key_);
  b = std::make_unique<Unlocked>(store_, std::vector<std::string>{relay_->url()});
  ASSERT_TRUE(b->running);
  ASSERT_TRUE(waitFor([&] { return (*b)->opening() > 0 || arrived(*b) > 0; }));
  ASSERT_TRUE(waitFor([&] { return arrived(*b) > 0; }));
  const std::size_t inFlight = (*b)->opening();
  const int before = arrived(*b);
  std::printf("[figure] locked with %d texts handled and %zu still being opened\n", before,
              inFlight);
  b.reset();
  store_.lockDatabase();
  async::blockOn(store_.flush());

  store_.setDatabaseKey(key_);
  b = std::make_unique<Unlocked>(store_, std::vector<std::string>{relay_->url()});
  ASSERT_TRUE(b->running);
  ASSERT_TRUE(waitFor([&] { return arrived(*b) == WHILE_CLOSED; }))
      << arrived(*b) << " arrived, " << (*b)->opening() << " being opened, "
      << (*b)->state.seen.size() << " seen";
  std::string marker = deliver(*a, aId, **b, bId, "after the catch-up");
  for (const auto& id : sent) EXPECT_EQ(copiesOf(b->onlyContact(), id), 1);
  EXPECT_EQ(copiesOf(b->onlyContact(), marker), 1);
  EXPECT_EQ(b->count("message"), WHILE_CLOSED - before + 1);
}

// ---- A full disk -------------------------------------------------------------

// The data directory lies on a small tmpfs that this test mounts in a mount
// namespace of its own: the test runs itself again under unshare (-m as root,
// -rm otherwise) with the mount point in this variable, and the inner run
// mounts and does the work.
constexpr const char* kTmpfsVar = "ORVANEL_TEST_TMPFS_DIR";
constexpr const char* kTmpfsSize = "size=1m";

// Fills the file system of dir with one file until it takes no more bytes.
void fill(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string chunk(65536, 'f');
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::fsync(fd);
  ::close(fd);
}

void fullDiskScenario(const std::string& mountPoint) {
  ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, kTmpfsSize), 0)
      << "cannot mount a tmpfs on " << mountPoint << ": " << std::strerror(errno);
  setenv("XDG_DATA_HOME", mountPoint.c_str(), 1);
  const std::filesystem::path dataDir = storage::dataDirectory();
  std::filesystem::create_directories(dataDir);
  const std::string key = freshKey();
  TempDir relayDir;
  auto relay = RelayProcess::real({"--db", relayDir.file("relay.db")});

  storage::Store store;
  store.setDatabaseKey(key);
  auto b = std::make_unique<Unlocked>(store, std::vector<std::string>{relay->url()});
  ASSERT_TRUE(b->running);
  Peer a(relay->url());
  auto [bId, aId] = pairEngines(**b, *a);
  ASSERT_FALSE(bId.empty());
  for (int i = 0; i < 5; ++i) deliver(*a, aId, **b, bId, "before " + std::to_string(i));
  async::blockOn(store.flush());
  auto oldText = storage::storeRead("state.enc");
  ASSERT_TRUE(oldText);
  auto opened = [&](const std::string& text) -> std::optional<EngineState> {
    auto object = storage::openStore(key, text);
    if (!object || !object->contains("state")) return std::nullopt;
    return engine::stateFromText((*object)["state"].get<std::string>());
  };
  ASSERT_TRUE(opened(*oldText));
  ASSERT_EQ(opened(*oldText)->contacts.begin()->second.messages.size(), 5u);

  // The disk fills up. Texts keep arriving and going out, the engine keeps
  // them in memory, and every write of state.enc fails.
  const auto filler = std::filesystem::path(mountPoint) / "filler";
  fill(filler);
  auto writesBefore = store.counters().fileWrites;
  std::vector<std::string> whileFull;
  for (int i = 0; i < 20; ++i) {
    whileFull.push_back(deliver(*a, aId, **b, bId, "while full " + std::to_string(i)));
  }
  std::string reply = deliver(**b, bId, *a, aId, "reply while full");
  finish((*b)->markRead(bId, whileFull[0]), GUARD_MS);
  async::blockOn(store.flush());
  EXPECT_GT(store.counters().fileWrites, writesBefore) << "no save was tried";
  EXPECT_EQ(storage::storeRead("state.enc"), oldText) << "state.enc changed on a full disk";
  ASSERT_TRUE(opened(*storage::storeRead("state.enc")));
  // No half-written temporary holds on to the last free bytes.
  for (const auto& entry : std::filesystem::directory_iterator(dataDir)) {
    EXPECT_TRUE(entry.path().filename() == "state.enc") << "left behind: " << entry.path();
  }
  EXPECT_EQ(b->onlyContact().messages.size(), 5u + 21u);
  EXPECT_EQ(findMessage(b->onlyContact(), reply)->status, "sent");
  ASSERT_TRUE(
      waitFor([&] { return findMessage(a.onlyContact(), whileFull[0])->status == "read"; }));

  // Space again: the next save writes everything the engine kept.
  std::filesystem::remove(filler);
  std::string after = deliver(*a, aId, **b, bId, "after the space came back");
  async::blockOn(store.flush());
  auto newText = storage::storeRead("state.enc");
  ASSERT_TRUE(newText);
  EXPECT_NE(newText, oldText);
  auto saved = opened(*newText);
  ASSERT_TRUE(saved);
  const Contact& c = saved->contacts.begin()->second;
  EXPECT_EQ(c.messages.size(), 5u + 21u + 1u);
  for (const auto& id : whileFull) EXPECT_EQ(copiesOf(c, id), 1);
  EXPECT_EQ(copiesOf(c, reply), 1);
  EXPECT_EQ(copiesOf(c, after), 1);
  ASSERT_TRUE(findMessage(c, whileFull[0])->readAt);

  // And it opens as the application opens it.
  b.reset();
  store.lockDatabase();
  async::blockOn(store.flush());
  relay.reset();
  storage::Store again;
  again.setDatabaseKey(key);
  auto loaded = async::blockOn(again.loadStateText());
  ASSERT_TRUE(loaded);
  auto state = engine::stateFromText(*loaded);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->contacts.begin()->second.messages.size(), 5u + 21u + 1u);
}

// Runs this test again in a mount namespace of its own; answers what went
// wrong, or nothing when the inner run passed.
std::optional<std::string> runInNamespace(const std::vector<std::string>& unshareArgs,
                                          const std::string& mountPoint, bool* started) {
  const char* filter = "--gtest_filter=DiskFull.SavesFailWithoutHarmAndLandOnceSpaceReturns";
  std::vector<std::string> argv = {"unshare"};
  argv.insert(argv.end(), unshareArgs.begin(), unshareArgs.end());
  // Resolved here: in the child, /proc/self/exe would name unshare itself.
  argv.insert(argv.end(), {"--", std::filesystem::read_symlink("/proc/self/exe").string(), filter});
  std::vector<char*> cargv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  gchar** envp = g_get_environ();
  envp = g_environ_setenv(envp, kTmpfsVar, mountPoint.c_str(), TRUE);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean spawned = g_spawn_sync(nullptr, cargv.data(), envp, G_SPAWN_SEARCH_PATH, nullptr,
                                  nullptr, &out, &err, &status, &error);
  g_strfreev(envp);
  std::string output = std::string(out ? out : "") + std::string(err ? err : "");
  g_free(out);
  g_free(err);
  if (!spawned) {
    std::string message = error ? error->message : "cannot run unshare";
    g_clear_error(&error);
    *started = false;
    return message;
  }
  // The inner run prints the test's name once it runs inside the namespace.
  *started = output.find("[ RUN      ] DiskFull.") != std::string::npos;
  std::printf("%s", output.c_str());
  if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return output.empty() ? std::string("no output") : output.substr(0, 2000);
}

TEST(DiskFull, SavesFailWithoutHarmAndLandOnceSpaceReturns) {
  if (const char* inner = std::getenv(kTmpfsVar)) {
    fullDiskScenario(inner);
    return;
  }
  TempDir dir;
  const std::string mountPoint = dir.file("data");
  std::filesystem::create_directories(mountPoint);
  std::vector<std::vector<std::string>> ways;
  if (geteuid() == 0) ways.push_back({"-m"});
  ways.push_back({"-rm"});
  std::string problems;
  for (const auto& way : ways) {
    bool started = false;
    auto failure = runInNamespace(way, mountPoint, &started);
    if (!failure) return;
    if (started) FAIL() << "the run in a mount namespace failed:\n" << *failure;
    problems += "unshare " + way[0] + ": " + *failure + "\n";
  }
  FAIL() << "could not run the check with a small tmpfs as data directory (neither as root "
            "nor in a user namespace):\n"
         << problems;
}

}  // namespace
}  // namespace orvanel::testing
