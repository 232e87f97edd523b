/*
 * Tests the engine against an in-memory relay network and transport, with time read from the
 * fixture's `clock` field and a save callback that counts writes and can capture the saved state
 * as text. Helper builders make signed wrap events, invites, contacts, groups and messages. The
 * fixture's make() builds a fresh engine from an optional state and subscribes one counting
 * listener. settle() pumps the GLib main loop so that posted deliveries and publication results
 * run. The tests cover intake and the seen list, the watch window, publishing through a persisted
 * outbox with timed retries, tear-down with work outstanding, listeners and notices, and the
 * sweep.
 */
#include "engine/engine.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/state_json.h"
#include "envelope/crypto.h"
#include "tests/engine/memory_transport.h"

namespace orvanel::engine {
namespace {

using testing::MemoryNetwork;
using testing::MemoryTransport;

constexpr std::int64_t T0 = 1700000000000;  // the injected clock's start
// Milliseconds in a day, on the same scale as the engine's clock; the invite cases use it for the
// one-day grace after expiry.
constexpr std::int64_t DAY = 86400000;

// A 64-character key made of one repeated character; different characters give different keys, and
// the tests tell keys apart by that character.
std::string key(char c) { return std::string(64, c); }

// An event addressed (by its first "p" tag) to `to`, with a fresh id.
// A correctly signed wrap that opens for no one: what the transport hands
// over (it verifies every event) for a key the engine may or may not watch.
envelope::Event eventTo(const std::string& to, std::int64_t createdAtSec = T0 / 1000) {
  // A function-local static, so one signer is made on first use and signs every event this helper
  // builds; only valid signatures matter here, not who signed.
  static const std::string signer = envelope::newKeyPair().priv;
  envelope::Event e;
  e.kind = envelope::WRAP_KIND;
  e.tags = {{"p", to}, {"expiration", "1700604800"}};
  // The random content is what makes two calls with equal arguments produce different events, so
  // repeated calls are never taken as duplicates.
  e.content = "payload " + envelope::toHex(envelope::randomBytes(16));
  // created_at is in seconds while lastSync is in milliseconds: T0 / 1000 - 60 later shows up as
  // lastSync T0 - 60000.
  e.created_at = createdAtSec;
  envelope::signEvent(e, signer);
  return e;
}

// createdAt is set ten minutes (600000 ms) before expiresAt; withPriv false leaves priv unset, and
// the watch test shows a pending invite without priv is not watched.
Invite invite(const std::string& pub, const std::string& status, std::int64_t expiresAt,
              bool withPriv = true) {
  Invite i;
  i.pub = pub;
  if (withPriv) i.priv = key('f');
  i.secret = std::string(32, '0');
  i.expiresAt = expiresAt;
  i.createdAt = expiresAt - 600000;
  i.status = status;
  return i;
}

// myPub equals the id, so in these tests a contact is watched under its own id.
Contact contact(const std::string& id) {
  Contact c;
  c.id = id;
  c.myPub = id;
  c.myPriv = key('f');
  c.theirPub = key('e');
  c.pairedAt = T0;
  return c;
}

// The id is 48 copies of the first character of gpub, so groups built from keys with different
// characters get different ids.
Group group(const std::string& gpub, bool ended = false) {
  Group g;
  g.id = std::string(48, gpub[0]);
  g.gpub = gpub;
  g.gpriv = key('f');
  g.me = {key('f'), key('e')};
  g.creator = key('e');
  g.members = {key('e')};
  g.createdAt = T0;
  if (ended) g.ended = true;
  return g;
}

Message message(std::int64_t sentAt, std::optional<std::int64_t> readAt = std::nullopt,
                std::optional<std::int64_t> expiresAt = std::nullopt) {
  Message m;
  m.id = newId();
  m.side = "theirs";
  m.ttl = 30000;
  m.sentAt = sentAt;
  m.status = "received";
  m.readAt = readAt;
  // eff is set only for read messages: expiresAt minus readAt, or 0 when no expiresAt is given.
  // For example, message(T0 - 1000, T0 - 500, T0) gets eff 500. Unread messages leave readAt, eff
  // and expiresAt empty.
  m.eff = readAt ? std::optional<std::int64_t>(expiresAt ? *expiresAt - *readAt : 0) : std::nullopt;
  m.expiresAt = expiresAt;
  return m;
}

// Tests may call make() again, for example once per case in a loop; the network, transport, clock
// and counters carry over unless the test resets them.
class EngineTest : public ::testing::Test {
 protected:
  void make(std::optional<EngineState> state = std::nullopt) {
    // Counts every save and, when captureText is on, serialises the state at that moment, so a
    // test can restore exactly what the store held then.
    auto save = [this](const EngineState& s) {
      ++saves;
      if (captureText) savedText = stateToText(s);
    };
    // The clock lambda reads `clock` on each call, so tests move time by assigning to the field.
    EngineDeps deps{transport, save, [this] { return clock; }};
    // Set by the tests that control when a disk write finishes; other tests leave this
    // std::function empty.
    deps.persist = persist;
    engine = std::make_unique<Engine>(std::move(state), std::move(deps));
    // The fixture's own listener; `listened` counts how often the engine reports a change.
    engine->subscribe([this] { ++listened; });
  }
  // Lets posted deliveries and publication results run.
  void settle() {
    // Runs at least 50 non-blocking iterations, then keeps running while async results are still
    // under way. g_main_context_iteration's second argument is may_block, so from the 50th
    // iteration on it waits for work instead of spinning.
    for (int i = 0; i < 50 || async::resultsUnderWay() > 0; ++i) {
      g_main_context_iteration(nullptr, i >= 50);
    }
  }

  MemoryNetwork net;
  // Shares `net` with every engine this fixture makes; sinceMs, keys and watchCount report the
  // most recent watch.
  MemoryTransport transport{net};
  std::int64_t clock = T0;
  int saves = 0;
  int listened = 0;
  bool captureText = false;
  std::string savedText;
  // An asynchronous disk write the engine can wait for; see
  // AnEventLeavesOnlyOnceTheStateThatMadeItIsOnDisk.
  std::function<async::Task<void>()> persist;
  std::unique_ptr<Engine> engine;
};

// ---- Intake ------------------------------------------------------------------

TEST_F(EngineTest, RepeatedEventChangesNothingTheSecondTime) {
  // The first handle records the id and saves once; the second finds the id in seen and returns
  // before any save.
  make();
  auto e = eventTo(key('1'));
  engine->handle(e);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(engine->state.seen, std::vector<std::string>{e.id});
  engine->handle(e);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(engine->state.seen.size(), 1u);
}

TEST_F(EngineTest, EventForUnknownKeyIsRecordedAndSavedWithoutListeners) {
  make();
  // Switched on after make(), so the captured text is the one written by this event's save.
  captureText = true;
  auto e = eventTo(key('1'), T0 / 1000 - 60);
  engine->handle(e);
  EXPECT_EQ(engine->state.seen.back(), e.id);
  // (T0 / 1000 - 60) * 1000 = T0 - 60000: lastSync takes the event's created_at in milliseconds.
  EXPECT_EQ(engine->state.lastSync, T0 - 60000);
  EXPECT_EQ(saves, 1);
  // Nothing watches this key, so no listener is called, yet the id is still recorded and saved.
  EXPECT_EQ(listened, 0);
  // The saved document is the state as it is now.
  EXPECT_EQ(savedText, stateToText(engine->state));
}

TEST_F(EngineTest, EventsWithoutAUsablePTagAreNotRecorded) {
  make();
  // None of these lists has a first "p" tag with a non-empty value: no tags, other names such as
  // "e" or upper-case "P", and a "p" with no value or an empty one.
  const std::vector<std::vector<std::string>> cases[] = {
      {},
      {{"e", key('1')}},
      {{"p"}},
      {{"p", ""}},
      {{"P", key('1')}},
      // The first "p" tag decides, even when a later one names a key.
      {{"e", key('1')}, {"p", ""}, {"p", key('1')}},
      {{}, {"p"}, {"p", key('1')}},
  };
  for (const auto& tags : cases) {
    auto e = eventTo(key('1'));
    e.tags = tags;
    engine->handle(e);
  }
  // Rejected events leave no trace: no id is recorded, no save is made, and lastSync is unchanged,
  // so the watch window does not move either.
  EXPECT_TRUE(engine->state.seen.empty());
  EXPECT_EQ(engine->state.lastSync, 0);
  EXPECT_EQ(saves, 0);
}

TEST_F(EngineTest, SeenKeepsTheLastThreeThousandIds) {
  make();
  std::vector<envelope::Event> events;
  // One event more than SEEN_LIMIT pushes the oldest id out, so the list then starts at events[1].
  for (std::size_t i = 0; i < SEEN_LIMIT + 1; ++i) {
    events.push_back(eventTo(key('1')));
    engine->handle(events.back());
  }
  ASSERT_EQ(engine->state.seen.size(), SEEN_LIMIT);
  EXPECT_EQ(engine->state.seen.front(), events[1].id);
  EXPECT_EQ(engine->state.seen.back(), events.back().id);
  int before = saves;
  engine->handle(events.back());  // still known
  EXPECT_EQ(saves, before);
  // Its re-append pushes out the then-oldest id, events[1], leaving events[2] at the front.
  engine->handle(events.front());  // forgotten: handled again
  EXPECT_EQ(saves, before + 1);
  EXPECT_EQ(engine->state.seen.back(), events.front().id);
  EXPECT_EQ(engine->state.seen.front(), events[2].id);
  engine->handle(events[1]);  // just dropped by the redelivery above
  EXPECT_EQ(saves, before + 2);
}

TEST_F(EngineTest, SeenIndexIsBuiltFromALoadedState) {
  EngineState s = emptyState();
  auto e = eventTo(key('1'));
  s.seen = {e.id, e.id};  // a repeat in a stored list does no harm
  make(s);
  // The seen index is built from the loaded list at construction, so this id counts as known and
  // nothing is saved.
  engine->handle(e);
  EXPECT_EQ(saves, 0);
}

TEST_F(EngineTest, LastSyncFollowsTheNewestEventAndNeverDecreases) {
  make();
  engine->handle(eventTo(key('1'), T0 / 1000 - 100));
  engine->handle(eventTo(key('1'), T0 / 1000 - 200));
  EXPECT_EQ(engine->state.lastSync, T0 - 100000);
  // A negative created_at is handled as an event, but lastSync keeps the largest value seen, so it
  // does not move.
  engine->handle(eventTo(key('1'), -5));
  EXPECT_EQ(engine->state.lastSync, T0 - 100000);
}

TEST_F(EngineTest, FutureEventMovesLastSyncAndTheNextWatchStart) {
  make();
  // Five minutes ahead (a peer's clock running fast): lastSync goes there.
  auto ahead = eventTo(key('1'), T0 / 1000 + 300);
  engine->handle(ahead);
  EXPECT_EQ(engine->state.lastSync, T0 + 300000);
  engine->rewatch();
  // SYNC_LOOKBACK_MS is 600000, as the cases in
  // WatchStartsTenMinutesBeforeLastSyncButNotBeforeZero show, so the watch starts ten minutes
  // before lastSync.
  EXPECT_EQ(transport.sinceMs(), T0 + 300000 - SYNC_LOOKBACK_MS);

  // A year ahead: held at the lookback past now, so that the subscription
  // never starts after the present and later events still arrive.
  engine->handle(eventTo(key('1'), T0 / 1000 + 365LL * 86400));
  // lastSync is capped at the current clock plus SYNC_LOOKBACK_MS, so the next watch starts
  // exactly at now, T0.
  EXPECT_EQ(engine->state.lastSync, T0 + SYNC_LOOKBACK_MS);
  engine->rewatch();
  EXPECT_EQ(transport.sinceMs(), T0);

  // Extreme values neither overflow nor move lastSync back.
  engine->handle(eventTo(key('1'), std::numeric_limits<std::int64_t>::max()));
  engine->handle(eventTo(key('1'), std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(engine->state.lastSync, T0 + SYNC_LOOKBACK_MS);
}

TEST_F(EngineTest, WatchStartsTenMinutesBeforeLastSyncButNotBeforeZero) {
  // since is lastSync - 600000 clamped at 0: 600001 gives 1; 600000, smaller values and INT64 min
  // give 0 without underflow.
  struct Case {
    std::int64_t lastSync, since;
  } cases[] = {
      {0, 0},      {300000, 0},       {600000, 0},
      {600001, 1}, {T0, T0 - 600000}, {std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const auto& c : cases) {
    EngineState s = emptyState();
    s.lastSync = c.lastSync;
    make(s);
    // Each case makes a fresh engine; sinceMs reports the watch that this rewatch just opened.
    engine->rewatch();
    EXPECT_EQ(transport.sinceMs(), c.since) << c.lastSync;
  }
}

TEST_F(EngineTest, WatchedKeysFollowTheKindsAndMapOrder) {
  EngineState s = emptyState();
  s.invites.emplace(key('1'), invite(key('1'), "pending", T0 + 1));
  s.invites.emplace(key('2'), invite(key('2'), "used", T0 + 1, false));
  s.invites.emplace(key('3'), invite(key('3'), "pending", T0 + 1, false));  // no priv
  s.invites.emplace(key('0'), invite(key('0'), "pending", T0 + 1));
  OutgoingPairing p;
  p.myPub = key('5');
  p.createdAt = T0;
  s.outgoing[key('5')] = p;
  s.contacts.emplace(key('9'), contact(key('9')));
  s.contacts.emplace(key('7'), contact(key('7')));
  s.groups.emplace();
  s.groups->emplace("g1", group(key('b')));
  s.groups->emplace("g2", group(key('c'), true));
  s.groups->emplace("g3", group(key('a')));
  make(s);
  // Pending invites that have priv come first, then outgoing pairings, then contacts, then groups
  // that have not ended, each in the order the maps iterate them (key('1') before key('0'),
  // key('9') before key('7')). The used invite, the invite without priv and the ended g2 are left
  // out.
  std::vector<std::string> expected = {key('1'), key('0'), key('5'), key('9'),
                                       key('7'), key('b'), key('a')};
  EXPECT_EQ(engine->watchedKeys(), expected);
  // start() subscribes once, with exactly the keys watchedKeys reports.
  engine->start();
  EXPECT_EQ(transport.keys(), expected);
  EXPECT_EQ(transport.watchCount(), 1u);
}

TEST_F(EngineTest, EventsArriveThroughTheTransportOnTheMainLoop) {
  EngineState s = emptyState();
  s.contacts.emplace(key('9'), contact(key('9')));
  s.lastSync = T0;
  make(s);
  // Two lookbacks before lastSync = T0 lies outside the window of T0 - SYNC_LOOKBACK_MS, so the
  // transport never delivers it.
  auto old = eventTo(key('9'), (T0 - 2 * SYNC_LOOKBACK_MS) / 1000);  // before the window
  auto recent = eventTo(key('9'), T0 / 1000);
  auto other = eventTo(key('8'), T0 / 1000);  // not watched
  net.inject(old);
  net.inject(recent);
  net.inject(other);
  engine->start();
  EXPECT_TRUE(engine->state.seen.empty());  // nothing is delivered synchronously
  // Waits until the transport has delivered at least one event; settle() then lets the posted
  // handle() calls run.
  ASSERT_TRUE(async::runUntil([&] { return transport.delivered() >= 1; }, 5000));
  settle();
  EXPECT_EQ(engine->state.seen, std::vector<std::string>{recent.id});

  // A later publication reaches the live subscription.
  auto live = eventTo(key('9'), T0 / 1000 + 1);
  net.inject(live);
  ASSERT_TRUE(async::runUntil([&] { return engine->state.seen.size() == 2; }, 5000));
  EXPECT_EQ(engine->state.seen.back(), live.id);
}

// ---- Publishing and the outbox -------------------------------------------------

TEST_F(EngineTest, PublishAnswersTheTransportsFlagAndKeepsFailures) {
  // A rejection and a thrown error both count as failure and leave the event in the outbox.
  struct Case {
    MemoryNetwork::Mode mode;
    bool ok;
  } cases[] = {
      {MemoryNetwork::Mode::Accept, true},
      {MemoryNetwork::Mode::Reject, false},
      {MemoryNetwork::Mode::Throw, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh engine, but the network mode and clock carry over, so the mode is set
    // again every time.
    make();
    saves = 0;
    net.setMode(c.mode);
    auto e = eventTo(key('1'));
    bool ok = async::blockOn(engine->publish(e));
    EXPECT_EQ(ok, c.ok);
    // One save hands the event in the outbox to the store before it leaves.
    if (c.ok) {
      EXPECT_TRUE(engine->state.outbox.empty());
      // On success the save made before sending is the only one, and the relay stores the event as
      // it was given.
      EXPECT_EQ(saves, 1);
      EXPECT_EQ(net.stored().back(), e);
    } else {
      ASSERT_EQ(engine->state.outbox.size(), 1u);
      EXPECT_EQ(engine->state.outbox[0].event, e);
      // until is the clock at the failure plus RELAY_EXPIRY_MS; flushOutbox drops the entry once
      // the clock reaches it.
      EXPECT_EQ(engine->state.outbox[0].until, T0 + RELAY_EXPIRY_MS);
      // A second save records the failed entry; listeners are not called for it.
      EXPECT_EQ(saves, 2);
      EXPECT_EQ(listened, 0);
    }
  }
}

// The state that made an event is on disk before the event leaves: a first
// publication and a retry both wait for the write; a write that fails does
// not hold the event back; an engine gone meanwhile sends nothing.
TEST_F(EngineTest, AnEventLeavesOnlyOnceTheStateThatMadeItIsOnDisk) {
  std::vector<async::Deferred<bool>> writes;  // one per write asked for
  // Each write waits until the test resolves its Deferred; resolving it with false makes this
  // persist throw.
  persist = [&writes]() -> async::Task<void> {
    async::Deferred<bool> written;
    writes.push_back(written);
    if (!co_await written.wait()) throw std::runtime_error("disk full");
  };
  make();
  saves = 0;
  auto first = eventTo(key('1'));
  auto publication = engine->publish(first);
  settle();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(saves, 1);  // the state with the event in the outbox was handed over
  // The state has been handed to the store, but nothing reaches the network until writes[0] is
  // resolved.
  EXPECT_TRUE(net.attempts().empty());
  writes[0].resolve(true);
  EXPECT_TRUE(async::blockOn(std::move(publication)));
  EXPECT_EQ(net.stored(), std::vector<envelope::Event>{first});

  net.setMode(MemoryNetwork::Mode::Reject);
  auto second = eventTo(key('2'));
  publication = engine->publish(second);
  settle();
  // This publication's write completes, the relay rejects the event, and it stays in the outbox
  // for the retry below.
  writes.at(1).resolve(true);
  EXPECT_FALSE(async::blockOn(std::move(publication)));
  net.setMode(MemoryNetwork::Mode::Accept);
  // The retry asks for its own write (writes[2]); the attempt count stays at 2 until that write
  // finishes.
  auto retry = engine->flushOutbox();
  settle();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(net.attempts().size(), 2u);  // the retry waits for its write
  // This write fails, yet the retry still sends the event and empties the outbox.
  writes[2].resolve(false);
  async::blockOn(std::move(retry));
  EXPECT_EQ(net.stored().back(), second);
  EXPECT_TRUE(engine->state.outbox.empty());

  publication = engine->publish(eventTo(key('3')));
  settle();
  ASSERT_EQ(writes.size(), 4u);
  // The engine is destroyed while its publication waits on writes[3]; resolving the write
  // afterwards sends nothing and the task yields false.
  engine.reset();
  writes[3].resolve(true);
  EXPECT_FALSE(async::blockOn(std::move(publication)));
  EXPECT_EQ(net.attempts().size(), 3u);
}

TEST_F(EngineTest, FlushOutboxRetriesInOrderAndDropsEntriesWhoseTimeIsUp) {
  make();
  net.setMode(MemoryNetwork::Mode::Reject);
  auto a = eventTo(key('1'));
  auto b = eventTo(key('2'));
  auto c = eventTo(key('3'));
  EXPECT_FALSE(async::blockOn(engine->publish(a)));
  // b and c fail 1000 ms after a, so their until values lie 1000 ms later than a's.
  clock += 1000;
  EXPECT_FALSE(async::blockOn(engine->publish(b)));
  EXPECT_FALSE(async::blockOn(engine->publish(c)));
  ASSERT_EQ(engine->state.outbox.size(), 3u);

  // At a's `until` exactly: a is dropped without a try; b and c fail again and
  // stay with their own `until`.
  clock = T0 + RELAY_EXPIRY_MS;
  auto attempts = net.attempts().size();
  saves = 0;
  async::blockOn(engine->flushOutbox());
  // Two attempts, b then c; a, whose until equals the clock, is dropped untried, so an entry is
  // already out of time at its until.
  EXPECT_EQ(net.attempts().size(), attempts + 2);
  EXPECT_EQ(net.attempts()[attempts], b);
  ASSERT_EQ(engine->state.outbox.size(), 2u);
  EXPECT_EQ(engine->state.outbox[0].event, b);
  EXPECT_EQ(engine->state.outbox[0].until, T0 + 1000 + RELAY_EXPIRY_MS);
  EXPECT_EQ(engine->state.outbox[1].event, c);
  // One save covers the whole flush, and no listener is called.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(listened, 0);

  // Accepted now: the outbox empties and the relay has both.
  net.setMode(MemoryNetwork::Mode::Accept);
  async::blockOn(engine->flushOutbox());
  EXPECT_TRUE(engine->state.outbox.empty());
  EXPECT_EQ(net.stored().size(), 2u);

  // Past every `until`: nothing is tried.
  net.setMode(MemoryNetwork::Mode::Reject);
  // A fresh failure puts a back with an until of the current clock plus RELAY_EXPIRY_MS; the clock
  // is then moved just past it.
  EXPECT_FALSE(async::blockOn(engine->publish(a)));
  clock += RELAY_EXPIRY_MS + 1;
  attempts = net.attempts().size();
  async::blockOn(engine->flushOutbox());
  EXPECT_EQ(net.attempts().size(), attempts);
  EXPECT_TRUE(engine->state.outbox.empty());
}

TEST_F(EngineTest, EntriesAppendedDuringARetryStayBeforeTheOnesFailingAgain) {
  make();
  net.setMode(MemoryNetwork::Mode::Reject);
  auto a = eventTo(key('1'));
  EXPECT_FALSE(async::blockOn(engine->publish(a)));
  net.setMode(MemoryNetwork::Mode::Hold);
  auto flush = engine->flushOutbox();
  ASSERT_EQ(engine->state.outbox.size(), 1u);  // kept while it is retried
  EXPECT_EQ(net.held(), 1u);
  // Another operation's publication fails meanwhile and is appended.
  auto b = eventTo(key('2'));
  // Pushed straight into the state to act as a failure recorded by another operation while a's
  // retry is held.
  engine->state.outbox.push_back(OutboxEntry{b, T0 + 5, {}});
  net.release(false);
  async::blockOn(std::move(flush));
  ASSERT_EQ(engine->state.outbox.size(), 2u);
  EXPECT_EQ(engine->state.outbox[0].event, b);
  // a, failing again, goes after b and keeps its original until rather than getting a new one.
  EXPECT_EQ(engine->state.outbox[1].event, a);
  EXPECT_EQ(engine->state.outbox[1].until, T0 + RELAY_EXPIRY_MS);
}

TEST_F(EngineTest, AnEventOutWhenTheProgramEndsLeavesAgainAtTheNextStart) {
  // The state the store holds while a publication or a retry is out: the
  // program may end right then, and a new engine made from it sends again.
  for (bool retry : {false, true}) {
    make();
    // Switched on after make(), so savedText only ever holds states saved during this round.
    captureText = true;
    auto e = eventTo(key('1'));
    if (retry) {
      net.setMode(MemoryNetwork::Mode::Reject);
      EXPECT_FALSE(async::blockOn(engine->publish(e)));
    }
    net.setMode(MemoryNetwork::Mode::Hold);
    std::optional<async::Task<void>> flush;
    std::optional<async::Task<bool>> publication;
    if (retry) {
      flush.emplace(engine->flushOutbox());
    } else {
      publication.emplace(engine->publish(e));
    }
    ASSERT_EQ(net.held(), 1u);
    // The last state saved before the held send; it must already list the event in the outbox.
    std::string onDisk = savedText;
    // A retry that starts meanwhile does not send it a second time.
    auto again = engine->flushOutbox();
    EXPECT_EQ(net.held(), 1u);

    // Destroyed before the held answer arrives, so the failure is never written; only the text
    // captured earlier counts.
    engine.reset();
    net.release(false);
    if (flush) async::blockOn(std::move(*flush));
    if (publication) async::blockOn(std::move(*publication));
    async::blockOn(std::move(again));
    captureText = false;
    net.setMode(MemoryNetwork::Mode::Accept);
    // An empty optional here means the captured text could not be turned back into a state.
    auto restored = stateFromText(onDisk);
    ASSERT_TRUE(restored.has_value()) << "nothing was saved before the event left";
    make(std::move(*restored));
    ASSERT_EQ(engine->state.outbox.size(), 1u) << retry;
    EXPECT_EQ(engine->state.outbox[0].event, e);
    // start() retries the restored outbox; the loop then runs until the entry has gone out.
    engine->start();
    ASSERT_TRUE(async::runUntil([&] { return engine->state.outbox.empty(); }, 5000));
    EXPECT_EQ(net.stored().back(), e);
  }
}

TEST_F(EngineTest, TimedRetryBacksOffAndStartsOverWhenAnEntryLeaves) {
  make();
  net.setMode(MemoryNetwork::Mode::Reject);
  // No retry time is set while the outbox is empty.
  EXPECT_FALSE(engine->outboxRetryAt());
  EXPECT_FALSE(async::blockOn(engine->publish(eventTo(key('1')))));
  // Each retry that moves nothing waits for the next delay; the last repeats.
  const std::int64_t delays[] = {5000, 15000, 30000, 60000, 300000, 300000};
  for (std::int64_t delay : delays) {
    SCOPED_TRACE(delay);
    // The due time is counted from when the last attempt ended, here the current clock plus the
    // delay.
    ASSERT_EQ(engine->outboxRetryAt(), clock + delay);
    clock += delay - 1;
    // One millisecond early nothing starts; at the due time a retry starts and the call returns
    // true.
    EXPECT_FALSE(engine->retryOutboxWhenDue());
    clock += 1;
    auto attempts = net.attempts().size();
    EXPECT_TRUE(engine->retryOutboxWhenDue());
    ASSERT_TRUE(async::runUntil([&] { return net.attempts().size() == attempts + 1; }, 5000));
    settle();
  }

  // A retry still out is never joined by a second one, however late it is.
  net.setMode(MemoryNetwork::Mode::Hold);
  // Jumps straight to the next due time so that the held retry starts.
  clock = *engine->outboxRetryAt();
  EXPECT_TRUE(engine->retryOutboxWhenDue());
  settle();
  ASSERT_EQ(net.held(), 1u);
  clock += 3600000;
  // An hour later the held retry still blocks a second timed one.
  EXPECT_FALSE(engine->retryOutboxWhenDue());
  auto again = engine->flushOutbox();  // a relay connected meanwhile
  settle();
  // flushOutbox sends nothing either while the held retry is out: there is still one held attempt.
  EXPECT_EQ(net.held(), 1u);

  // It leaves: nothing waits, no retry is due; the next failure starts the
  // delays over at the first.
  net.release(true);
  async::blockOn(std::move(again));
  settle();
  EXPECT_TRUE(engine->state.outbox.empty());
  EXPECT_FALSE(engine->outboxRetryAt());
  net.setMode(MemoryNetwork::Mode::Reject);
  EXPECT_FALSE(async::blockOn(engine->publish(eventTo(key('2')))));
  // After the outbox emptied, the first delay, 5000, applies again.
  EXPECT_EQ(engine->outboxRetryAt(), clock + 5000);
}

TEST_F(EngineTest, ATimedRetryDropsEntriesWhoseTimeIsUpWithoutSendingThem) {
  make();
  net.setMode(MemoryNetwork::Mode::Reject);
  EXPECT_FALSE(async::blockOn(engine->publish(eventTo(key('1')))));
  // The clock reaches the entry's until, so the timed retry drops it without sending and the retry
  // time is cleared.
  clock += RELAY_EXPIRY_MS;
  auto attempts = net.attempts().size();
  EXPECT_TRUE(engine->retryOutboxWhenDue());
  settle();
  EXPECT_EQ(net.attempts().size(), attempts);
  EXPECT_TRUE(engine->state.outbox.empty());
  EXPECT_FALSE(engine->outboxRetryAt());
}

TEST_F(EngineTest, StartWatchesAndRetriesTheOutbox) {
  EngineState s = emptyState();
  s.contacts.emplace(key('9'), contact(key('9')));
  auto e = eventTo(key('1'));
  // until is T0 + 1, still ahead of the clock, so start() sends the entry.
  s.outbox.push_back(OutboxEntry{e, T0 + 1, {}});
  make(s);
  engine->start();
  EXPECT_EQ(transport.keys(), std::vector<std::string>{key('9')});
  // Waits for both the empty outbox and the save that records it.
  ASSERT_TRUE(async::runUntil([&] { return engine->state.outbox.empty() && saves > 0; }, 5000));
  EXPECT_EQ(net.stored(), std::vector<envelope::Event>{e});
}

// ---- Tear-down while publications are outstanding --------------------------------

TEST_F(EngineTest, PublicationFinishingAfterTearDownDoesNothing) {
  for (bool accept : {false, true}) {
    make();
    net.setMode(MemoryNetwork::Mode::Hold);
    // Held by the network, so the task cannot finish before the engine is destroyed.
    auto pending = engine->publish(eventTo(key('1')));
    EXPECT_FALSE(pending.done());
    // Destroyed while the answer is still owed; saves is reset afterwards so only later saves are
    // counted.
    engine.reset();
    saves = 0;
    net.release(accept);
    // Still completes (false: the engine is gone), without a save or outbox.
    EXPECT_FALSE(async::blockOn(std::move(pending)));
    EXPECT_EQ(saves, 0);
  }
}

TEST_F(EngineTest, RetryFinishingAfterTearDownDoesNothing) {
  make();
  net.setMode(MemoryNetwork::Mode::Reject);
  EXPECT_FALSE(async::blockOn(engine->publish(eventTo(key('1')))));
  EXPECT_FALSE(async::blockOn(engine->publish(eventTo(key('2')))));
  net.setMode(MemoryNetwork::Mode::Hold);
  // Holds the first entry; after tear-down the rest of the outbox is left alone.
  auto flush = engine->flushOutbox();
  engine.reset();
  saves = 0;
  net.release(false);
  async::blockOn(std::move(flush));
  settle();
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(net.held(), 0u);  // the second entry was never tried
}

TEST_F(EngineTest, DetachedPublicationsSurviveTheEngineAndTheNetworkGoingAway) {
  auto network = std::make_unique<MemoryNetwork>();
  // Both are owned here so they can be destroyed after the engine, the transport before the
  // network it refers to.
  auto link = std::make_unique<MemoryTransport>(*network);
  int localSaves = 0;
  {
    // Lives only inside this block; it is destroyed at the closing brace while both sends are
    // held.
    Engine e(std::nullopt, EngineDeps{*link, [&](const EngineState&) { ++localSaves; },
                                      [this] { return clock; }});
    network->setMode(MemoryNetwork::Mode::Hold);
    // The task is detached, so nothing in the test waits for its result.
    async::detach(e.publish(eventTo(key('1'))));
    EngineState s = emptyState();
    s.outbox.push_back(OutboxEntry{eventTo(key('2')), T0 + 1, {}});
    // The outbox is set directly so that start() begins a second, held send.
    e.state = s;
    e.start();  // its retry is held too
  }
  localSaves = 0;  // from here on nothing of the engine may save
  // The relay side goes away with the answers still owed: the waiters are
  // cancelled, which the finished engine's continuations must survive.
  link.reset();
  network.reset();
  settle();
  EXPECT_EQ(localSaves, 0);
}

TEST_F(EngineTest, EventsDeliveredAfterTearDownAreDropped) {
  EngineState s = emptyState();
  s.contacts.emplace(key('9'), contact(key('9')));
  make(s);
  engine->start();
  net.inject(eventTo(key('9')));  // delivery is posted
  engine.reset();
  saves = 0;
  // The posted delivery runs here, after the engine has gone, and must not save.
  settle();
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(transport.delivered(), 1u);  // it reached the transport's handler
}

// ---- Listeners and notices -------------------------------------------------------

TEST_F(EngineTest, ListenersRunInOrderAndCanBeRemoved) {
  make();
  std::string calls;
  std::function<void()> removeB;
  // subscribe returns a function that removes the listener.
  auto removeA = engine->subscribe([&] {
    calls += 'a';
    if (removeB) removeB();  // removes a later listener before it runs
  });
  removeB = engine->subscribe([&] { calls += 'b'; });
  engine->subscribe([&] { calls += 'c'; });
  engine->changed();
  // a removes b before b's turn, so only a and c run; changed() also saves once.
  EXPECT_EQ(calls, "ac");
  EXPECT_EQ(saves, 1);
  removeA();
  // With a removed, only c is left to run.
  engine->changed();
  EXPECT_EQ(calls, "acc");
  engine.reset();
  removeA();  // harmless once the engine is gone
}

TEST_F(EngineTest, NoticesComeBackInOrderOnce) {
  make();
  engine->notify(Notice::message("c1"));
  engine->notify(Notice::alert("c1", "m1", "sos"));
  // Queuing a notice calls no listener; notices wait until takeNotices collects them.
  EXPECT_EQ(listened, 0);
  auto notices = engine->takeNotices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], Notice::message("c1"));
  EXPECT_EQ(notices[1].level, "sos");
  // takeNotices empties the queue, so a second call finds nothing.
  EXPECT_TRUE(engine->takeNotices().empty());
}

TEST(NoticeJson, CarriesTypeFirstAndOnlyItsFields) {
  struct Case {
    Notice notice;
    const char* json;
  } cases[] = {
      {Notice::waitingAccept({"a", "b", "c", "d"}, 5),
       R"({"type":"waiting-accept","safety":["a","b","c","d"],"expiresAt":5})"},
      {Notice::pairRequest("k", {"a", "b", "c", "d"}, 6),
       R"({"type":"pair-request","invitePub":"k","safety":["a","b","c","d"],"expiresAt":6})"},
      {Notice::paired("c"), R"({"type":"paired","contactId":"c"})"},
      {Notice::rejected(), R"({"type":"rejected"})"},
      {Notice::pairExpired({"a", "b", "c", "d"}),
       R"({"type":"pair-expired","safety":["a","b","c","d"]})"},
      {Notice::inviteExpired(), R"({"type":"invite-expired"})"},
      {Notice::message("c"), R"({"type":"message","contactId":"c"})"},
      {Notice::ttlChanged("c", 30000), R"({"type":"ttl-changed","contactId":"c","ttl":30000})"},
      {Notice::screenshot("c"), R"({"type":"screenshot","contactId":"c"})"},
      {Notice::alert("c", "m", "help"),
       R"({"type":"alert","contactId":"c","msgId":"m","level":"help"})"},
      {Notice::groupAdded("g"), R"({"type":"group-added","groupId":"g"})"},
      {Notice::groupMessage("g"), R"({"type":"group-message","groupId":"g"})"},
  };
  // The dumped text is compared exactly, so "type" must come first and the other keys in the order
  // shown.
  for (const auto& c : cases) EXPECT_EQ(toJson(c.notice).dump(), c.json);
}

// ---- The sweep ---------------------------------------------------------------------

TEST_F(EngineTest, SweepWithNothingDueChangesNothing) {
  EngineState s = emptyState();
  s.invites.emplace(key('1'), invite(key('1'), "pending", T0 + 1));
  s.invites.emplace(key('2'), invite(key('2'), "used", T0 - DAY, false));
  Contact c = contact(key('9'));
  c.messages.push_back(message(T0 - MAX_UNREAD_MS));                  // exactly 7 days: stays
  c.messages.push_back(message(T0 - 2 * MAX_UNREAD_MS, T0, T0 + 1));  // read, not yet due
  c.messages.push_back(message(T0 - 2 * MAX_UNREAD_MS, T0 - 5));      // read, kept (eff 0)
  // A tombstone exactly TOMBSTONE_TTL_MS old is kept; only older ones are dropped.
  c.tombstones.emplace("t", T0 - TOMBSTONE_TTL_MS);
  c.partials.emplace();
  // A partial whose time lies exactly PARTIAL_TTL_MS back is kept, just as with the tombstone.
  c.partials->emplace("p", PartialImage{1, {std::nullopt}, 1, 1, 0, T0, T0 - PARTIAL_TTL_MS, {}});
  s.contacts[c.id] = c;
  make(s);
  auto watches = transport.watchCount();
  // false means nothing changed: no rewatch, no save, no listener call and no notice.
  EXPECT_FALSE(engine->tick());
  EXPECT_EQ(transport.watchCount(), watches);
  EXPECT_EQ(listened, 0);
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(engine->takeNotices().empty());
  EXPECT_EQ(engine->state.contacts.at(key('9')).messages.size(), 3u);
}

TEST_F(EngineTest, SweepExpiresAndDeletesInvites) {
  struct Case {
    const char* what;
    const char* status;
    std::int64_t expiresAt;
    // A nullptr here means the sweep deletes the invite.
    const char* statusAfter;  // nullptr: deleted
    bool notice;
  } cases[] = {
      {"pending, not yet due", "pending", T0 + 1, "pending", false},
      {"pending, due now", "pending", T0, "expired", true},
      {"pending, a day and more overdue", "pending", T0 - DAY - 1, nullptr, true},
      {"pending, exactly a day overdue", "pending", T0 - DAY, "expired", true},
      {"used, a day after expiry", "used", T0 - DAY, "used", false},
      {"used, more than a day after expiry", "used", T0 - DAY - 1, nullptr, false},
      {"cancelled long ago", "cancelled", T0 - 10 * DAY, nullptr, false},
  };
  for (const auto& c : cases) {
    EngineState s = emptyState();
    s.invites.emplace(key('1'), invite(key('1'), c.status, c.expiresAt, true));
    make(s);
    bool changed = engine->tick();
    // tick reports a change exactly when the status differs afterwards; a deleted invite counts as
    // having the empty status.
    EXPECT_EQ(changed, std::string(c.statusAfter ? c.statusAfter : "") != c.status) << c.what;
    auto it = engine->state.invites.find(key('1'));
    if (c.statusAfter) {
      ASSERT_NE(it, engine->state.invites.end()) << c.what;
      EXPECT_EQ(it->second.status, c.statusAfter) << c.what;
      if (std::string(c.statusAfter) == "expired") {
        // Expiring an invite also clears its priv.
        EXPECT_FALSE(it->second.priv) << c.what;
      }
    } else {
      EXPECT_EQ(it, engine->state.invites.end()) << c.what;
    }
    auto notices = engine->takeNotices();
    // Only pending invites announce their expiry, including one that is expired and deleted in the
    // same sweep.
    EXPECT_EQ(notices.size(), c.notice ? 1u : 0u) << c.what;
    if (c.notice) {
      EXPECT_EQ(notices[0].type, "invite-expired");
    }
  }
}

TEST_F(EngineTest, UsedInviteGoesADayAfterItsExpiryNotAfterItsUse) {
  EngineState s = emptyState();
  s.invites.emplace(key('1'), invite(key('1'), "used", T0 + 600000, false));  // used early
  make(s);
  // Exactly one day after expiresAt the used invite stays; one millisecond later it is deleted,
  // whatever createdAt says.
  clock = T0 + 600000 + DAY;
  EXPECT_FALSE(engine->tick());
  clock += 1;
  EXPECT_TRUE(engine->tick());
  EXPECT_TRUE(engine->state.invites.empty());
}

TEST_F(EngineTest, SweepExpiresPairingsWithTheirSafetyCode) {
  EngineState s = emptyState();
  auto pairing = [](std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
                    const char* tag) {
    OutgoingPairing p;
    p.myPub = tag;
    p.createdAt = createdAt;
    p.expiresAt = expiresAt;
    p.safety = {tag, tag, tag, tag};
    return p;
  };
  s.outgoing.emplace("o1", pairing(T0 - 1000, T0, "o1"));                           // due
  s.outgoing.emplace("o2", pairing(T0 - 1000, T0 + 1, "o2"));                       // not yet
  // Without expiresAt, a pairing falls due PAIR_TIMEOUT_MS after its createdAt.
  s.outgoing.emplace("o3", pairing(T0 - PAIR_TIMEOUT_MS, std::nullopt, "o3"));      // fallback due
  s.outgoing.emplace("o4", pairing(T0 - PAIR_TIMEOUT_MS + 1, std::nullopt, "o4"));  // not yet
  PairRequest due;
  due.invitePub = "r1";
  due.safety = {"r", "r", "r", "r"};
  // A request is due once the clock reaches its expiresAt.
  due.expiresAt = T0;
  PairRequest later = due;
  later.invitePub = "r2";
  later.expiresAt = T0 + 1;
  s.requests["r1"] = due;
  s.requests["r2"] = later;
  make(s);
  auto watches = transport.watchCount();
  EXPECT_TRUE(engine->tick());
  std::vector<std::string> left;
  for (const auto& [k, v] : engine->state.outgoing) left.push_back(k);
  // Only the pairings that are not yet due remain, in the map's iteration order.
  EXPECT_EQ(left, (std::vector<std::string>{"o2", "o4"}));
  ASSERT_EQ(engine->state.requests.size(), 1u);
  EXPECT_TRUE(engine->state.requests.contains("r2"));
  auto notices = engine->takeNotices();
  // Outgoing pairings are announced first, in map order, then the due request.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], Notice::pairExpired({"o1", "o1", "o1", "o1"}));
  EXPECT_EQ(notices[1], Notice::pairExpired({"o3", "o3", "o3", "o3"}));
  EXPECT_EQ(notices[2], Notice::pairExpired({"r", "r", "r", "r"}));
  // A change: the subscription is renewed and listeners hear of it once.
  EXPECT_EQ(transport.watchCount(), watches + 1);
  EXPECT_EQ(transport.keys(), (std::vector<std::string>{"o2", "o4"}));
  EXPECT_EQ(listened, 1);
  EXPECT_EQ(saves, 1);
}

TEST_F(EngineTest, SweepRemovesDueMessagesInContactsAndGroups) {
  auto fill = [](std::vector<Message>& ms) {
    ms.push_back(message(T0 - 1000, T0 - 500, T0));                         // expired now: goes
    ms.push_back(message(T0 - 1000, T0 - 500, T0 + 1));                     // stays
    ms.push_back(message(T0 - MAX_UNREAD_MS - 1));                          // unread too long: goes
    ms.push_back(message(T0 - MAX_UNREAD_MS));                              // stays
    ms.push_back(message(T0 - 3 * MAX_UNREAD_MS, T0 - 2 * MAX_UNREAD_MS));  // read, kept
    ms.push_back(message(std::numeric_limits<std::int64_t>::min()));        // absurd: goes
    ms.push_back(message(std::numeric_limits<std::int64_t>::max()));        // absurd: stays
  };
  EngineState s = emptyState();
  Contact c = contact(key('9'));
  fill(c.messages);
  s.contacts[c.id] = c;
  Group g = group(key('b'), true);  // ended groups are swept too
  fill(g.messages);
  s.groups.emplace();
  (*s.groups)[g.id] = g;
  make(s);
  // The survivors at positions 1, 3, 4 and 6 are kept in their original order, in the contact and
  // in the group alike.
  std::vector<std::string> expected = {c.messages[1].id, c.messages[3].id, c.messages[4].id,
                                       c.messages[6].id};
  std::vector<std::string> expectedGroup = {g.messages[1].id, g.messages[3].id, g.messages[4].id,
                                            g.messages[6].id};
  EXPECT_TRUE(engine->tick());
  std::vector<std::string> left, leftGroup;
  for (const auto& m : engine->state.contacts.at(c.id).messages) left.push_back(m.id);
  for (const auto& m : engine->state.groups->at(g.id).messages) leftGroup.push_back(m.id);
  EXPECT_EQ(left, expected);
  EXPECT_EQ(leftGroup, expectedGroup);
  EXPECT_TRUE(engine->takeNotices().empty());  // messages go silently
}

TEST_F(EngineTest, SweepDropsOldPartialsAndTombstones) {
  EngineState s = emptyState();
  Contact c = contact(key('9'));
  c.partials.emplace();
  c.partials->emplace(
      "old", PartialImage{2, {"AA", std::nullopt}, 1, 1, 0, T0, T0 - PARTIAL_TTL_MS - 1, {}});
  c.partials->emplace("new",
                      PartialImage{2, {"AA", std::nullopt}, 1, 1, 0, T0, T0 - PARTIAL_TTL_MS, {}});
  // As with messages, only entries strictly older than the TTL are dropped.
  c.tombstones.emplace("t-old", T0 - TOMBSTONE_TTL_MS - 1);
  c.tombstones.emplace("t-new", T0 - TOMBSTONE_TTL_MS);
  s.contacts[c.id] = c;
  Group g = group(key('b'));
  g.tombstones.emplace("g-old", T0 - TOMBSTONE_TTL_MS - 1);
  g.tombstones.emplace("g-new", T0);
  s.groups.emplace();
  (*s.groups)[g.id] = g;
  make(s);
  EXPECT_TRUE(engine->tick());
  const Contact& after = engine->state.contacts.at(c.id);
  ASSERT_TRUE(after.partials.has_value());  // the map stays, emptied or not
  EXPECT_EQ(after.partials->size(), 1u);
  EXPECT_TRUE(after.partials->contains("new"));
  EXPECT_EQ(after.tombstones.size(), 1u);
  EXPECT_TRUE(after.tombstones.contains("t-new"));
  EXPECT_EQ(engine->state.groups->at(g.id).tombstones.size(), 1u);
  EXPECT_TRUE(engine->state.groups->at(g.id).tombstones.contains("g-new"));
  EXPECT_FALSE(engine->tick());  // nothing left to do
}

TEST_F(EngineTest, OneSweepRaisesItsNoticesInOrder) {
  EngineState s = emptyState();
  s.invites.emplace(key('1'), invite(key('1'), "pending", T0 - 2 * DAY));
  OutgoingPairing p;
  p.myPub = key('5');
  p.createdAt = T0 - PAIR_TIMEOUT_MS;
  p.safety = {"a", "b", "c", "d"};
  s.outgoing[key('5')] = p;
  make(s);
  // The invite, long overdue, is expired, announced and deleted in one step.
  EXPECT_TRUE(engine->tick());
  EXPECT_TRUE(engine->state.invites.empty());
  auto notices = engine->takeNotices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].type, "invite-expired");
  // The invite's notice comes before the pairing's, and a single tick raises both.
  EXPECT_EQ(notices[1], Notice::pairExpired({"a", "b", "c", "d"}));
  EXPECT_TRUE(engine->takeNotices().empty());
}

}  // namespace
}  // namespace orvanel::engine
