// The relay pool against the real relay (tools/relay.mjs) and against relays
// that misbehave on purpose (odd_relay.mjs), all on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/transport/relay_process.h"
#include "tests/transport/support.h"
#include "transport/relay_pool.h"

namespace orvanel::transport {
namespace {

using testing::fastSettings;
using testing::finish;
using testing::finishAll;
using testing::pump;
using testing::RelayProcess;
using testing::TempDir;
using testing::wrapTo;

nlohmann::ordered_json filterFor(const std::vector<std::string>& keys, std::int64_t since = 0) {
  return {{"kinds", {envelope::WRAP_KIND}}, {"#p", keys}, {"since", since}};
}

// Counts deliveries by id.
struct Inbox {
  std::vector<envelope::Event> events;
  std::map<std::string, int> count;
  RelayPool::EventHandler handler() {
    return [this](const envelope::Event& e) {
      events.push_back(e);
      ++count[e.id];
    };
  }
};

// The client messages a relay logged ("recv ..."), parsed, of the given type.
std::vector<nlohmann::json> received(const std::string& log, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& line : testing::readLines(log)) {
    if (line.rfind("recv ", 0) != 0) continue;
    auto msg = nlohmann::json::parse(line.substr(5), nullptr, false);
    if (msg.is_array() && !msg.empty() && msg[0] == type) out.push_back(msg);
  }
  return out;
}

// The REQs without "until": the live requests, not the pages of a catch-up.
std::vector<nlohmann::json> liveRequests(const std::string& log) {
  std::vector<nlohmann::json> out;
  for (auto& req : received(log, "REQ")) {
    if (req.size() > 2 && !req[2].contains("until")) out.push_back(std::move(req));
  }
  return out;
}

// Publishes the events to the relay, 20 at a time (a relay answers slowly
// under load), and expects each to be accepted.
void storeAll(RelayPool& pool, const std::string& url, const std::vector<envelope::Event>& events) {
  for (std::size_t i = 0; i < events.size(); i += 20) {
    std::vector<async::Deferred<PublishOutcome>> outcomes;
    for (std::size_t k = i; k < std::min(events.size(), i + 20); ++k) {
      outcomes.push_back(pool.publish({url}, events[k])[0]);
    }
    for (const auto& o : finishAll(outcomes)) ASSERT_EQ(o.status, PublishStatus::Accepted);
  }
}

int opens(const std::string& log) {
  int n = 0;
  for (const auto& line : testing::readLines(log)) n += line == "open" ? 1 : 0;
  return n;
}

bool isOpen(const RelayPool& pool, const std::string& url) {
  for (const auto& s : pool.connectionStatus()) {
    if (s.url == url) return s.open;
  }
  return false;
}

bool isHeld(const RelayPool& pool, const std::string& url) {
  for (const auto& s : pool.connectionStatus()) {
    if (s.url == url) return true;
  }
  return false;
}

TEST(RelayPool, DeliversOnlyMatchingEventsAndAnswersPublishes) {
  TempDir dir;
  std::string log = dir.file("relay.log");
  auto relay = RelayProcess::real({"--log", log});
  RelayPool pool(fastSettings());
  auto me = envelope::newKeyPair();
  auto other = envelope::newKeyPair();
  Inbox inbox;
  // The same relay written twice is one relay: one connection, one REQ.
  auto sub =
      pool.subscribe({relay->url(), relay->url() + "/"}, filterFor({me.pub}), inbox.handler());

  auto mine = wrapTo(me.pub, "for me");
  auto theirs = wrapTo(other.pub, "not for me");
  auto out = finishAll(pool.publish({relay->url()}, theirs));
  out.push_back(finishAll(pool.publish({relay->url()}, mine))[0]);
  for (const auto& o : out) EXPECT_EQ(o.status, PublishStatus::Accepted) << o.message;

  ASSERT_TRUE(async::runUntil([&] { return inbox.count[mine.id] == 1; }, 10000));
  pump(100);
  EXPECT_EQ(inbox.events.size(), 1u);
  EXPECT_EQ(inbox.events[0], mine);
  EXPECT_TRUE(isOpen(pool, relay->url() + "/"));
  EXPECT_EQ(pool.connectionStatus().size(), 1u);
  EXPECT_EQ(opens(log), 1);
  EXPECT_EQ(received(log, "REQ").size(), 1u);

  // A stored event comes back through a query, and after close nothing arrives.
  auto stored = finish(pool.query({relay->url()}, filterFor({me.pub}), 2000));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, mine.id);
  sub.close();
  EXPECT_FALSE(sub.active());
  finishAll(pool.publish({relay->url()}, wrapTo(me.pub, "after close")));
  pump(200);
  EXPECT_EQ(inbox.events.size(), 1u);
}

TEST(RelayPool, PublishOutcomesPerRelay) {
  auto accepting = RelayProcess::odd("accept");
  auto refusing = RelayProcess::odd("refuse");
  auto silent = RelayProcess::odd("no-ok");
  int down = testing::unusedPort();
  auto settings = fastSettings();
  settings.okTimeoutMs = 1500;
  RelayPool pool(settings);
  auto event = wrapTo(envelope::newKeyPair().pub);

  std::vector<std::string> urls = {accepting->url(),       refusing->url(),
                                   silent->url(),          "ws://127.0.0.1:" + std::to_string(down),
                                   accepting->url() + "/",  // the same relay again
                                   "wss://exa mple.com"};   // does not parse
  auto out = finishAll(pool.publish(urls, event));
  ASSERT_EQ(out.size(), urls.size());
  struct Case {
    PublishStatus status;
    const char* why;
  } expected[] = {
      {PublishStatus::Accepted, "OK true"},
      {PublishStatus::Refused, "OK false"},
      {PublishStatus::Failed, "no OK within the OK timeout"},
      {PublishStatus::Failed, "nothing listens"},
      {PublishStatus::Failed, "same relay twice"},
      {PublishStatus::Failed, "unparseable URL"},
  };
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(out[i].status, expected[i].status) << expected[i].why;
    EXPECT_EQ(out[i].relay, urls[i]);
  }
  EXPECT_EQ(out[1].message, "blocked: test relay refuses");
}

TEST(RelayPool, RelayDownAtFirstUseIsOnlyTriedAgainByTheNextCall) {
  int port = testing::unusedPort();
  std::string url = "ws://127.0.0.1:" + std::to_string(port);
  RelayPool pool(fastSettings());
  auto me = envelope::newKeyPair();
  Inbox inbox;
  bool eose = false;
  SubscribeOptions options;
  options.onAllEose = [&] { eose = true; };
  auto sub = pool.subscribe({url}, filterFor({me.pub}), inbox.handler(), options);
  ASSERT_TRUE(async::runUntil([&] { return eose; }, 10000));
  EXPECT_TRUE(pool.connectionStatus().empty());
  EXPECT_FALSE(sub.active());

  // The relay comes up; well past every reconnection delay the pool still
  // has not tried it on its own.
  auto relay = RelayProcess::real({}, port);
  pump(600);
  EXPECT_TRUE(pool.connectionStatus().empty());

  // The next call that needs it connects.
  auto out = finishAll(pool.publish({url}, wrapTo(me.pub)));
  EXPECT_EQ(out[0].status, PublishStatus::Accepted);
}

TEST(RelayPool, ConnectionTimeoutEndsAHandshakeThatNeverCompletes) {
  // A listener that accepts sockets and never says a word.
  GSocketService* service = g_socket_service_new();
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* bound = nullptr;
  ASSERT_TRUE(g_socket_listener_add_address(G_SOCKET_LISTENER(service), any, G_SOCKET_TYPE_STREAM,
                                            G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr));
  int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(loopback);
  std::vector<GSocketConnection*> held;
  g_signal_connect(service, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection* c, GObject*, gpointer data) {
                     static_cast<std::vector<GSocketConnection*>*>(data)->push_back(
                         G_SOCKET_CONNECTION(g_object_ref(c)));
                     return TRUE;
                   }),
                   &held);
  g_socket_service_start(service);

  auto settings = fastSettings();
  settings.connectTimeoutMs = 300;
  RelayPool pool(settings);
  std::string url = "ws://127.0.0.1:" + std::to_string(port);
  auto out = finishAll(pool.publish({url}, wrapTo(envelope::newKeyPair().pub)));
  EXPECT_EQ(out[0].status, PublishStatus::Failed);
  EXPECT_FALSE(held.empty());
  EXPECT_TRUE(pool.connectionStatus().empty());

  g_socket_service_stop(service);
  g_socket_listener_close(G_SOCKET_LISTENER(service));
  for (auto* c : held) g_object_unref(c);
  g_object_unref(service);
}

TEST(RelayPool, ReconnectsAfterRestartAndResumesFromTheHighWaterMark) {
  TempDir dir;
  std::string db = dir.file("events.db");
  std::string log = dir.file("relay.log");
  auto relay = RelayProcess::real({"--db", db, "--log", log});
  int port = relay->port();
  std::string url = relay->url() + "/";

  auto settings = fastSettings();
  settings.reconnectDelaysMs = {150, 150, 300};
  // Fixed, and ahead of the events published here, even one made in a later
  // second than the test started.
  std::int64_t clockMs = testing::wallMs() + 60000;
  settings.nowMs = [&] { return clockMs; };
  RelayPool pool(settings);
  RelayPool publisher(fastSettings());
  auto me = envelope::newKeyPair();
  Inbox inbox;
  auto sub = pool.subscribe({url}, filterFor({me.pub}), inbox.handler());

  auto first = wrapTo(me.pub, "before");
  EXPECT_EQ(finishAll(publisher.publish({url}, first))[0].status, PublishStatus::Accepted);
  ASSERT_TRUE(async::runUntil([&] { return inbox.count[first.id] == 1; }, 10000));

  relay->kill();
  ASSERT_TRUE(async::runUntil([&] { return !isOpen(pool, url); }, 10000));
  EXPECT_TRUE(isHeld(pool, url));  // waiting to reconnect, not dropped
  pump(500);                       // a few attempts fail while it is down

  relay = RelayProcess::real({"--db", db, "--log", log}, port);
  ASSERT_TRUE(async::runUntil([&] { return isOpen(pool, url); }, 10000));
  EXPECT_TRUE(sub.active());

  auto second = wrapTo(me.pub, "after");
  EXPECT_EQ(finishAll(publisher.publish({url}, second))[0].status, PublishStatus::Accepted);
  ASSERT_TRUE(async::runUntil([&] { return inbox.count[second.id] == 1; }, 10000));
  pump(200);
  EXPECT_EQ(inbox.count[first.id], 1) << "the stored event came back after the restart";
  EXPECT_EQ(inbox.events.size(), 2u);

  // The subscription was requested again under the same id, from the
  // high-water mark on instead of the filter's own since.
  auto reqs = liveRequests(log);
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.front()[1], reqs.back()[1]);
  EXPECT_EQ(reqs.front()[2]["since"], 0);
  EXPECT_EQ(reqs.back()[2]["since"], first.created_at);
  EXPECT_EQ(reqs.back()[2]["#p"], nlohmann::json::array({me.pub}));

  // With the clock behind the newest event, the catch-up starts at the clock;
  // what the relay then sends again is not delivered again.
  clockMs = (first.created_at - 100) * 1000;
  relay->kill();
  ASSERT_TRUE(async::runUntil([&] { return !isOpen(pool, url); }, 10000));
  relay = RelayProcess::real({"--db", db, "--log", log}, port);
  ASSERT_TRUE(async::runUntil([&] { return isOpen(pool, url); }, 10000));
  ASSERT_TRUE(async::runUntil([&] { return liveRequests(log).size() > reqs.size(); }, 10000));
  EXPECT_EQ(liveRequests(log).back()[2]["since"], first.created_at - 100);
  pump(300);
  EXPECT_EQ(inbox.events.size(), 2u);
}

TEST(RelayPool, SameEventFromTwoRelaysIsDeliveredOnce) {
  auto a = RelayProcess::real();
  auto b = RelayProcess::real();
  RelayPool pool(fastSettings());
  auto me = envelope::newKeyPair();
  auto stored = wrapTo(me.pub, "stored on both");
  auto out = finishAll(pool.publish({a->url(), b->url()}, stored));
  EXPECT_EQ(out[0].status, PublishStatus::Accepted);
  EXPECT_EQ(out[1].status, PublishStatus::Accepted);

  Inbox inbox;
  auto sub = pool.subscribe({a->url(), b->url()}, filterFor({me.pub}), inbox.handler());
  auto live = wrapTo(me.pub, "live on both");
  finishAll(pool.publish({a->url(), b->url()}, live));
  ASSERT_TRUE(async::runUntil([&] { return inbox.count[live.id] >= 1; }, 10000));
  pump(300);
  EXPECT_EQ(inbox.count[stored.id], 1);
  EXPECT_EQ(inbox.count[live.id], 1);
  EXPECT_EQ(inbox.events.size(), 2u);
}

TEST(RelayPool, RepeatsAreRecognisedAmongTheNewestRememberedIds) {
  auto a = RelayProcess::real();
  auto b = RelayProcess::real();
  auto settings = fastSettings();
  settings.rememberedIds = 2;
  RelayPool pool(settings);
  auto me = envelope::newKeyPair();
  Inbox inbox;
  auto sub = pool.subscribe({a->url(), b->url()}, filterFor({me.pub}), inbox.handler());
  auto through = [&](const std::string& relay, const envelope::Event& e, int times) {
    EXPECT_EQ(finishAll(pool.publish({relay}, e))[0].status, PublishStatus::Accepted);
    EXPECT_TRUE(async::runUntil([&] { return inbox.count[e.id] == times; }, 10000)) << e.content;
  };
  auto first = wrapTo(me.pub, "first");
  auto second = wrapTo(me.pub, "second");
  auto third = wrapTo(me.pub, "third");
  through(a->url(), first, 1);
  through(a->url(), second, 1);
  through(a->url(), third, 1);
  // The second relay repeats the newest two, which are remembered...
  finishAll(pool.publish({b->url()}, second));
  finishAll(pool.publish({b->url()}, third));
  // ...and the oldest, which is not: it goes to the owner again.
  through(b->url(), first, 2);
  EXPECT_EQ(inbox.count[second.id], 1);
  EXPECT_EQ(inbox.count[third.id], 1);
}

TEST(RelayPool, StoredEventsArriveOldestFirstThenLiveOnes) {
  // Relays send stored events newest first; the owner gets them oldest first
  // (a ratchet opens at most 200 messages ahead of the last one it opened).
  auto relay = RelayProcess::real();
  RelayPool pool(fastSettings());
  auto me = envelope::newKeyPair();
  auto sender = envelope::newKeyPair();
  const std::int64_t base = testing::wallMs() - 600000;
  std::vector<envelope::Event> sent;
  for (int i : {3, 0, 4, 1, 2}) {
    std::int64_t at = base + i * 1000;
    sent.push_back(
        envelope::wrap(sender.priv, me.pub, "stored " + std::to_string(i), at, at + 3600000));
  }
  for (const auto& e : sent) {
    EXPECT_EQ(finishAll(pool.publish({relay->url()}, e))[0].status, PublishStatus::Accepted);
  }

  Inbox inbox;
  bool allStored = false;
  SubscribeOptions options;
  options.onAllEose = [&] { allStored = true; };
  auto sub = pool.subscribe({relay->url()}, filterFor({me.pub}), inbox.handler(), options);
  ASSERT_TRUE(async::runUntil([&] { return allStored; }, 10000));
  ASSERT_EQ(inbox.events.size(), 5u);
  for (std::size_t i = 1; i < inbox.events.size(); ++i) {
    EXPECT_LT(inbox.events[i - 1].created_at, inbox.events[i].created_at) << i;
  }
  auto live = wrapTo(me.pub, "live");
  finishAll(pool.publish({relay->url()}, live));
  ASSERT_TRUE(async::runUntil([&] { return inbox.count[live.id] == 1; }, 10000));
  EXPECT_EQ(inbox.events.back().id, live.id);
}

// A relay returns at most its cap of stored events for one request, newest
// first. The pool pages backwards ("until" = the oldest created_at so far,
// the same "since") until a page brings nothing new, and hands everything
// over oldest first, each event once. A second holding more events than the
// cap is stepped over: the cap's share of it arrives, and so does everything
// older.
TEST(RelayPool, CatchUpPagesBackwardsPastTheRelaysCap) {
  TempDir dir;
  std::string log = dir.file("relay.log");
  auto relay = RelayProcess::real({"--limit", "40", "--log", log});
  RelayPool pool(fastSettings());
  auto me = envelope::newKeyPair();
  auto sender = envelope::newKeyPair();
  const std::int64_t base = (testing::wallMs() - 3600000) / 1000 * 1000;
  // Seconds 0..99 hold one event each, except 30..32 with 5 each, 45 with
  // exactly as many as one request returns (all of them arrive) and 60 with
  // 55 (more than one request returns).
  std::vector<envelope::Event> sent;
  std::map<std::int64_t, int> perSecond;
  for (int s = 0; s < 100; ++s) {
    int n = s == 60 ? 55 : s == 45 ? 40 : (s >= 30 && s <= 32) ? 5 : 1;
    for (int k = 0; k < n; ++k) {
      std::int64_t at = base + s * 1000;
      sent.push_back(envelope::wrap(sender.priv, me.pub, "stored", at, at + 7200000));
      ++perSecond[at / 1000];
    }
  }
  storeAll(pool, relay->url(), sent);

  Inbox inbox;
  bool allStored = false;
  SubscribeOptions options;
  options.onAllEose = [&] { allStored = true; };
  const std::int64_t since = base / 1000 - 5;
  auto sub = pool.subscribe({relay->url()}, filterFor({me.pub}, since), inbox.handler(), options);
  ASSERT_TRUE(async::runUntil([&] { return allStored; }, 30000));

  std::map<std::int64_t, int> arrived;
  for (const auto& [id, n] : inbox.count) EXPECT_EQ(n, 1) << id;
  for (const auto& e : inbox.events) ++arrived[e.created_at];
  for (const auto& [second, n] : perSecond) {
    if (n > 40) {
      EXPECT_GE(arrived[second], 40) << "at least the cap's share of the crowded second";
    } else {
      EXPECT_EQ(arrived[second], n) << second - base / 1000;
    }
  }
  for (std::size_t i = 1; i < inbox.events.size(); ++i) {
    EXPECT_LE(inbox.events[i - 1].created_at, inbox.events[i].created_at) << i;
  }
  auto reqs = received(log, "REQ");
  ASSERT_GT(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0][2].contains("until"));
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i][2]["since"], since);
    EXPECT_TRUE(reqs[i][2].contains("until"));
  }
  // Each page was closed once it ended; the live request stays.
  EXPECT_EQ(received(log, "CLOSE").size(), reqs.size() - 1);

  auto live = wrapTo(me.pub, "live");
  finishAll(pool.publish({relay->url()}, live));
  ASSERT_TRUE(async::runUntil([&] { return inbox.count[live.id] == 1; }, 10000));
  EXPECT_EQ(inbox.events.back().id, live.id);
}

// A flood of stored events (here 300 wraps to one key, each in a second of
// its own) is held only up to the bound: each time it is reached, what is
// held goes to the owner oldest first, so the owner sees runs in order of at
// most the bound, and every event once.
TEST(RelayPool, HeldStoredEventsAreBoundedAndHandedOverInOrder) {
  auto relay = RelayProcess::real();
  auto settings = fastSettings();
  settings.maxHeldEvents = 100;
  RelayPool pool(settings);
  auto me = envelope::newKeyPair();
  auto sender = envelope::newKeyPair();
  const std::int64_t base = testing::wallMs() - 3600000;
  std::vector<envelope::Event> flood;
  for (int i = 0; i < 300; ++i) {
    std::int64_t at = base + i * 1000;
    flood.push_back(envelope::wrap(sender.priv, me.pub, "flood", at, at + 7200000));
  }
  storeAll(pool, relay->url(), flood);

  Inbox inbox;
  bool allStored = false;
  SubscribeOptions options;
  options.onAllEose = [&] { allStored = true; };
  auto sub = pool.subscribe({relay->url()}, filterFor({me.pub}), inbox.handler(), options);
  ASSERT_TRUE(async::runUntil([&] { return allStored; }, 30000));
  ASSERT_EQ(inbox.count.size(), 300u);
  for (const auto& [id, n] : inbox.count) EXPECT_EQ(n, 1) << id;
  std::vector<std::size_t> runs = {1};
  for (std::size_t i = 1; i < inbox.events.size(); ++i) {
    if (inbox.events[i].created_at > inbox.events[i - 1].created_at) {
      ++runs.back();
    } else {
      runs.push_back(1);
    }
  }
  for (std::size_t run : runs) EXPECT_LE(run, 100u);
  EXPECT_EQ(runs.size(), 3u);
}

TEST(RelayPool, DropsForgedUnmatchedAndMalformedEvents) {
  TempDir dir;
  auto me = envelope::newKeyPair();
  auto good = wrapTo(me.pub, "good");
  auto elsewhere = wrapTo(envelope::newKeyPair().pub, "p tag outside the filter");
  auto badSig = wrapTo(me.pub, "bad signature");
  badSig.sig[10] = badSig.sig[10] == '0' ? '1' : '0';
  auto badId = wrapTo(me.pub, "bad id");
  badId.content += "x";  // id and signature no longer match the content
  auto wrongKind = good;
  wrongKind.kind = 1;
  envelope::signEvent(wrongKind, envelope::newKeyPair().priv);
  {
    std::ofstream events(dir.file("events.jsonl"));
    for (const auto* e : {&elsewhere, &badSig, &badId, &wrongKind, &good, &good}) {
      events << envelope::eventToText(*e) << "\n";
    }
    events << "raw not json at all\n"
           << "raw {\"an\":\"object\"}\n"
           << "raw [\"EVENT\"]\n"
           << "raw [\"EVENT\",\"sub:1\",{\"id\":42}]\n"
           << "raw [\"OK\",\"" << good.id << "\",\"yes\"]\n"
           << "raw [\"NOTICE\",\"hello from a test relay\"]\n"
           << "raw [\"AUTH\",\"challenge\"]\n"
           << "raw [\"EVENT\",\"sub:999\"," << envelope::eventToText(good) << "]\n";
  }
  auto relay = RelayProcess::odd("serve", {"--events", dir.file("events.jsonl")});
  RelayPool pool(fastSettings());
  Inbox inbox;
  auto stored = finish(pool.query({relay->url()}, filterFor({me.pub}), 2000));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], good);

  auto sub = pool.subscribe({relay->url()}, filterFor({me.pub}), inbox.handler());
  pump(400);
  ASSERT_EQ(inbox.events.size(), 1u);
  EXPECT_EQ(inbox.events[0].id, good.id);
  EXPECT_TRUE(isOpen(pool, relay->url() + "/")) << "bad input must not cost the connection";
}

// A relay's copy of an event with a broken signature is dropped when its page
// is verified, and does not count as the event: the genuine copy from another
// relay still arrives, once.
TEST(RelayPool, AForgedCopyOfAnEventDoesNotHideTheGenuineOne) {
  TempDir dir;
  auto me = envelope::newKeyPair();
  auto genuine = wrapTo(me.pub, "genuine");
  auto forged = genuine;
  forged.sig[10] = forged.sig[10] == '0' ? '1' : '0';
  {
    std::ofstream f(dir.file("forged.jsonl"));
    f << envelope::eventToText(forged) << "\n" << envelope::eventToText(forged) << "\n";
    std::ofstream g(dir.file("genuine.jsonl"));
    g << envelope::eventToText(genuine) << "\n";
  }
  // The forged copy comes first; the genuine one 300 ms later.
  auto forger = RelayProcess::odd("serve", {"--events", dir.file("forged.jsonl")});
  auto honest =
      RelayProcess::odd("serve", {"--events", dir.file("genuine.jsonl"), "--pace", "300"});
  RelayPool pool(fastSettings());
  Inbox inbox;
  bool allStored = false;
  SubscribeOptions options;
  options.onAllEose = [&] { allStored = true; };
  auto sub =
      pool.subscribe({forger->url(), honest->url()}, filterFor({me.pub}), inbox.handler(), options);
  ASSERT_TRUE(async::runUntil([&] { return allStored; }, 10000));
  pump(200);
  ASSERT_EQ(inbox.events.size(), 1u);
  EXPECT_EQ(inbox.events[0], genuine);
}

// A relay under load may take longer than the timeout for all its stored
// events, each one coming soon after the last: it is waited for, and the owner
// gets them oldest first.
TEST(RelayPool, ARelayStillSendingItsStoredEventsIsNotCutShort) {
  TempDir dir;
  auto me = envelope::newKeyPair();
  auto sender = envelope::newKeyPair();
  const std::int64_t base = testing::wallMs() - 600000;
  {
    std::ofstream events(dir.file("events.jsonl"));
    for (int i = 7; i >= 0; --i) {  // newest first, as relays send them
      std::int64_t at = base + i * 1000;
      events << envelope::eventToText(
                    envelope::wrap(sender.priv, me.pub, std::to_string(i), at, at + 3600000))
             << "\n";
    }
  }
  auto relay = RelayProcess::odd("serve", {"--events", dir.file("events.jsonl"), "--pace", "150"});
  auto settings = fastSettings();
  settings.eoseTimeoutMs = 500;  // the whole answer takes 1.35 s
  RelayPool pool(settings);
  Inbox inbox;
  bool allStored = false;
  SubscribeOptions options;
  options.onAllEose = [&] { allStored = true; };
  auto sub = pool.subscribe({relay->url()}, filterFor({me.pub}), inbox.handler(), options);
  ASSERT_TRUE(async::runUntil([&] { return allStored; }, 20000));
  ASSERT_EQ(inbox.events.size(), 8u);
  for (std::size_t i = 1; i < inbox.events.size(); ++i) {
    EXPECT_LT(inbox.events[i - 1].created_at, inbox.events[i].created_at) << i;
  }
}

TEST(RelayPool, QueryReturnsAfterASilentRelaysEoseTimeout) {
  auto a = RelayProcess::real();
  auto b = RelayProcess::real();
  auto silent = RelayProcess::odd("silent");
  RelayPool pool(fastSettings());
  auto me = envelope::newKeyPair();
  auto onA = wrapTo(me.pub, "a");
  auto onB = wrapTo(me.pub, "b");
  finishAll(pool.publish({a->url()}, onA));
  finishAll(pool.publish({b->url()}, onB));

  auto events = finish(pool.query({a->url(), b->url(), silent->url()}, filterFor({me.pub}), 3000));
  std::set<std::string> ids;
  for (const auto& e : events) ids.insert(e.id);
  EXPECT_EQ(ids, (std::set<std::string>{onA.id, onB.id}));
  EXPECT_EQ(events.size(), 2u);
}

TEST(RelayPool, SubscriptionRefusedWithClosedIsNotRequestedAgain) {
  TempDir dir;
  std::string log = dir.file("relay.log");
  auto refusing = RelayProcess::odd("closed", {"--log", log, "--drop-after", "300"});
  auto other = RelayProcess::real();  // keeps the subscription alive elsewhere
  RelayPool pool(fastSettings());
  Inbox inbox;
  bool eose = false;
  SubscribeOptions options;
  options.onAllEose = [&] { eose = true; };
  auto me = envelope::newKeyPair();
  auto sub = pool.subscribe({refusing->url(), other->url()}, filterFor({me.pub}), inbox.handler(),
                            options);
  ASSERT_TRUE(async::runUntil([&] { return eose; }, 10000));
  EXPECT_TRUE(sub.active());
  // The refusing relay cuts the socket: the pool reconnects (it had been
  // open) but does not ask that relay again.
  ASSERT_TRUE(async::runUntil([&] { return opens(log) >= 2; }, 10000));
  ASSERT_TRUE(async::runUntil([&] { return isOpen(pool, refusing->url() + "/"); }, 10000));
  pump(200);
  EXPECT_EQ(received(log, "REQ").size(), 1u);

  // The other relay still delivers.
  auto event = wrapTo(me.pub);
  finishAll(pool.publish({other->url()}, event));
  ASSERT_TRUE(async::runUntil([&] { return inbox.count[event.id] == 1; }, 10000));
}

TEST(RelayPool, LivenessProbeKeepsAnsweringRelaysAndDropsSilentOnes) {
  TempDir dir;
  std::string goodLog = dir.file("good.log");
  std::string silentLog = dir.file("silent.log");
  auto good = RelayProcess::real({"--log", goodLog});
  auto silent = RelayProcess::odd("silent", {"--log", silentLog});
  auto settings = fastSettings();
  settings.probes = true;
  settings.probeIntervalMs = 100;
  settings.probeTimeoutMs = 200;
  RelayPool pool(settings);
  auto sub = pool.subscribe({good->url(), silent->url()}, filterFor({envelope::newKeyPair().pub}),
                            [](const envelope::Event&) {});

  // The silent relay never answers the probe: its socket is dropped and opened again.
  ASSERT_TRUE(async::runUntil([&] { return opens(silentLog) >= 2; }, 10000));
  ASSERT_TRUE(async::runUntil([&] { return received(goodLog, "CLOSE").size() >= 2; }, 10000));
  EXPECT_EQ(opens(goodLog), 1);
  auto probes = received(goodLog, "REQ");
  ASSERT_GE(probes.size(), 2u);
  const auto& probe = probes[1];
  EXPECT_EQ(probe[1].get<std::string>().rfind("<forced-ping>:", 0), 0u);
  EXPECT_EQ(probe[2],
            nlohmann::json::parse(R"({"ids":[")" + std::string(64, 'a') + R"("],"limit":1})"));
  EXPECT_EQ(received(goodLog, "CLOSE")[0][1], probe[1]);
}

TEST(RelayPool, IdleConnectionIsClosedAndDestroyEndsEverything) {
  auto relay = RelayProcess::real();
  auto silent = RelayProcess::odd("no-ok");
  auto settings = fastSettings();
  settings.idleCloseMs = 200;
  settings.okTimeoutMs = 60000;
  RelayPool pool(settings);
  std::string url = relay->url() + "/";
  EXPECT_EQ(finishAll(pool.publish({url}, wrapTo(envelope::newKeyPair().pub)))[0].status,
            PublishStatus::Accepted);
  EXPECT_TRUE(isHeld(pool, url));
  ASSERT_TRUE(async::runUntil([&] { return !isHeld(pool, url); }, 10000));

  // destroy: a waiting publish fails, a query returns, the pool holds nothing.
  auto waiting = pool.publish({silent->url()}, wrapTo(envelope::newKeyPair().pub));
  auto query = pool.query({silent->url()}, filterFor({envelope::newKeyPair().pub}), 60000);
  ASSERT_TRUE(async::runUntil([&] { return isOpen(pool, silent->url() + "/"); }, 10000));
  pool.destroy();
  EXPECT_EQ(finishAll(waiting)[0].status, PublishStatus::Failed);
  EXPECT_TRUE(finish(std::move(query)).empty());
  EXPECT_TRUE(pool.connectionStatus().empty());
  EXPECT_EQ(finishAll(pool.publish({url}, wrapTo(envelope::newKeyPair().pub)))[0].status,
            PublishStatus::Failed);
}

// Runs a command line; false when it cannot run or fails.
bool run(const std::vector<std::string>& argv) {
  std::vector<const gchar*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);
  gint status = 0;
  gboolean ok =
      g_spawn_sync(nullptr, const_cast<gchar**>(cargv.data()), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                            G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, nullptr, &status, nullptr);
  return ok && g_spawn_check_wait_status(status, nullptr);
}

// A test certificate authority and a server certificate for 127.0.0.1 signed by it.
bool makeCertificates(const TempDir& dir) {
  auto f = [&](const char* name) { return dir.file(name); };
  std::ofstream(f("san.cnf")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"),
              "-subj", "/CN=Transport Test CA", "-days", "2"}) &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", f("server.key"), "-out", f("server.csr"), "-subj",
              "/CN=127.0.0.1"}) &&
         run({"openssl", "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey",
              f("ca.key"), "-CAcreateserial", "-out", f("server.pem"), "-days", "2", "-extfile",
              f("san.cnf")});
}

TEST(RelayPool, SecureSocketsTrustOnlyTheConfiguredAuthorities) {
  TempDir dir;
  gchar* openssl = g_find_program_in_path("openssl");
  if (!openssl) GTEST_SKIP() << "openssl is needed to make test certificates";
  g_free(openssl);
  ASSERT_TRUE(makeCertificates(dir));
  auto relay = RelayProcess::odd(
      "accept", {"--tls-cert", dir.file("server.pem"), "--tls-key", dir.file("server.key")});
  std::string url = "wss://127.0.0.1:" + std::to_string(relay->port());
  auto event = wrapTo(envelope::newKeyPair().pub);

  // The system's authorities do not know the test CA: the handshake fails.
  RelayPool untrusting(fastSettings());
  EXPECT_EQ(finishAll(untrusting.publish({url}, event))[0].status, PublishStatus::Failed);
  EXPECT_TRUE(untrusting.connectionStatus().empty());

  GError* error = nullptr;
  GTlsDatabase* authorities = g_tls_file_database_new(dir.file("ca.pem").c_str(), &error);
  ASSERT_NE(authorities, nullptr) << (error ? error->message : "");
  auto settings = fastSettings();
  settings.tlsDatabase = authorities;
  {
    RelayPool trusting(settings);
    EXPECT_EQ(finishAll(trusting.publish({url}, event))[0].status, PublishStatus::Accepted);
  }
  g_object_unref(authorities);
}

}  // namespace
}  // namespace orvanel::transport
