/*
 * Tests EngineRunner on a real Store in a fresh data home. The runner waits for the database key,
 * loads the saved state, starts the engine with a relay side made by a factory, then runs timed
 * steps that sweep expired messages and retry the outbox, reacts to window visibility and relay
 * connections, and tears down. Here the factory builds a MemoryTransport on a MemoryNetwork that
 * can accept, reject or hold publications. The fixture counts how often the side is built,
 * resubscribed and closed, and records every change and notice. A separate test checks how
 * `freshStateRelays` reads `ORVANEL_RELAYS`.
 */
#include "app/engine_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <orvanel/product.h>

#include "engine/state_json.h"
#include "envelope/crypto.h"
#include "envelope/ratchet.h"
#include "tests/engine/memory_transport.h"
#include "tests/storage/temp_home.h"

namespace orvanel::app {
namespace {

using namespace orvanel::engine;

using orvanel::testing::MemoryNetwork;
using orvanel::testing::MemoryTransport;

// One fixed key both saves and reopens the state; AStateThatDoesNotOpenBuildsNothing uses a
// different one.
const std::string kKey(64, 'a');

Message theirs(std::string id, std::optional<std::int64_t> readAt = std::nullopt) {
  Message m;
  m.id = std::move(id);
  m.side = "theirs";
  m.text = "hi";
  m.sentAt = EngineRunner::systemNow();
  m.status = "received";
  m.readAt = readAt;
  return m;
}

// Both key pairs are fresh for each call. The contact's id is its own public key, and its ratchet
// is set up from those keys.
Contact contactWith(std::vector<Message> messages) {
  auto me = envelope::newKeyPair();
  auto them = envelope::newKeyPair();
  Contact c;
  c.id = me.pub;
  c.myPriv = me.priv;
  c.myPub = me.pub;
  c.theirPub = them.pub;
  c.ratchet = envelope::initRatchet(me.priv, me.pub, them.pub);
  c.messages = std::move(messages);
  c.pairedAt = EngineRunner::systemNow();
  return c;
}

// An unset, empty or blanks-and-commas variable gives the product defaults. Otherwise entries are
// split on commas, trimmed, and empty ones dropped, as the last case shows.
TEST(FreshRelays, EnvironmentListOrDefaults) {
  std::vector<std::string> defaults(product::DEFAULT_RELAYS.begin(), product::DEFAULT_RELAYS.end());
  struct Case {
    const char* env;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {nullptr, defaults},
      {"", defaults},
      {" , ", defaults},
      {"ws://127.0.0.1:7777", {"ws://127.0.0.1:7777"}},
      {"ws://a:1, ws://b:2,", {"ws://a:1", "ws://b:2"}},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("ORVANEL_RELAYS", c.env, 1);
    } else {
      unsetenv("ORVANEL_RELAYS");
    }
    EXPECT_EQ(freshStateRelays(), c.want) << (c.env ? c.env : "(unset)");
  }
  // Unset so the variable cannot leak into tests that run later.
  unsetenv("ORVANEL_RELAYS");
}

// A runner on a real store in a fresh data home, whose relay side is an
// in-memory transport that counts what the runner asks of it.
class EngineRunnerTest : public ::testing::Test {
 protected:
  // No write of the store outlives the test (a runner saves as it starts).
  void TearDown() override { async::blockOn(store.flush()); }

  // The state as the store wrote it to disk, read back through a new unlock.
  std::optional<std::string> savedText() {
    async::blockOn(store.flush());
    // Locking and setting the key again makes the text come from the file through a new unlock,
    // not from memory.
    store.lockDatabase();
    store.setDatabaseKey(kKey);
    return async::blockOn(store.loadStateText());
  }

  void saveState(const EngineState& s) {
    store.setDatabaseKey(kKey);
    store.saveState(stateToText(s));
    // Loading writes the pending state and waits for that write.
    (void)async::blockOn(store.loadStateText());
    async::blockOn(store.flush());
  }

  // `stepMs` is the timed-step period. 3600000 in some tests means no timed step runs during them.
  std::unique_ptr<EngineRunner> make(unsigned stepMs = 500) {
    EngineRunner::Options o(store);
    // Copies `clock` as it is now, so a test that replaces `clock` must do so before calling
    // `make`.
    o.now = clock;
    o.stepMs = stepMs;
    o.freshRelays = std::vector<std::string>{"ws://127.0.0.1:1"};
    // Called once per built side. `list` is kept so tests can call it, and the new transport
    // becomes `primary`.
    o.relays = [this](transport::NostrTransport::RelayList list) {
      ++sidesBuilt;
      relayList = list;
      auto t = std::make_shared<MemoryTransport>(net);
      primary = t;
      RelaySide side;
      side.transport = t;
      // Re-watches the transport's own keys from its own `sinceMs`, and counts each call.
      side.resubscribe = [this, t] {
        ++resubscribes;
        t->watch(t->keys(), t->sinceMs());
      };
      side.connected = [] { return 1; };
      side.close = [this] { ++closes; };
      // The callback is kept so a test can signal "a relay connected" by hand.
      side.onConnected = [this](std::function<void()> callback) {
        relayConnected = std::move(callback);
      };
      return side;
    };
    o.onChange = [this](EngineRunner::Change c) {
      changes.push_back(c);
      // The per-test hook runs after the change is recorded, so `changes.back()` is the change
      // that triggered it.
      if (onChange) onChange();
    };
    o.onNotices = [this](std::vector<Notice> n) {
      for (auto& x : n) notices.push_back(x);
    };
    return std::make_unique<EngineRunner>(std::move(o));
  }

  static bool waitFor(const std::function<bool()>& pred) { return async::runUntil(pred, 10000); }

  storage::testing::TempHome home;
  storage::Store store;
  MemoryNetwork net;
  std::shared_ptr<MemoryTransport> primary;
  transport::NostrTransport::RelayList relayList;
  int sidesBuilt = 0, resubscribes = 0, closes = 0;
  std::vector<EngineRunner::Change> changes;
  std::vector<Notice> notices;
  std::function<void()> onChange;
  std::function<std::int64_t()> clock = EngineRunner::systemNow;
  // What the runner set to be called when a relay connection opens.
  std::function<void()> relayConnected;
};

TEST_F(EngineRunnerTest, StartsOnAFreshStateWithTheGivenRelays) {
  store.setDatabaseKey(kKey);
  auto b = make();
  // Built but not started: still Loading.
  EXPECT_EQ(b->stage(), EngineRunner::Stage::Loading);
  b->start();
  ASSERT_TRUE(waitFor([&] { return b->stage() == EngineRunner::Stage::Running; }));
  EXPECT_EQ(b->engine()->state.relays, std::vector<std::string>{"ws://127.0.0.1:1"});
  // The relay side reads its list from the engine at every use.
  EXPECT_EQ(relayList(), b->engine()->state.relays);
  // The list is read live, so a relay pushed into the engine state shows up without rebuilding the
  // side.
  b->engine()->state.relays.push_back("ws://127.0.0.1:2");
  EXPECT_EQ(relayList().size(), 2u);
  EXPECT_EQ(b->total(), 2);
  EXPECT_EQ(changes.front(), EngineRunner::Change::Started);
  // Teardown closes the side once, drops the engine, and leaves the kept list empty.
  b->tearDown();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(b->engine(), nullptr);
  EXPECT_TRUE(relayList().empty());
}

TEST_F(EngineRunnerTest, AMessageExpiringWithinAStepIsRemovedAndRedrawn) {
  Message read = theirs("e", EngineRunner::systemNow());
  // Expires 300 ms from now, inside one 500 ms step, so a timed sweep, not the start sweep,
  // removes it.
  read.expiresAt = EngineRunner::systemNow() + 300;
  auto c = contactWith({read, theirs("stays")});
  EngineState s = emptyState();
  s.contacts.emplace(c.id, c);
  saveState(s);

  auto b = make();
  bool redrawnWithout = false;
  onChange = [&] {
    // Counts only a redraw after the start change, with the message already gone.
    if (b->engine() && b->engine()->state.contacts.at(c.id).messages.size() == 1 &&
        changes.back() != EngineRunner::Change::Started) {
      redrawnWithout = true;
    }
  };
  b->start();
  ASSERT_TRUE(waitFor([&] { return redrawnWithout; }));
  EXPECT_EQ(b->engine()->state.contacts.at(c.id).messages.front().id, "stays");
  // The removal was saved through the store.
  auto text = savedText();
  ASSERT_TRUE(text);
  // The message id is searched with its quotes so "e" cannot match inside other text.
  EXPECT_EQ(text->find("\"e\""), std::string::npos);
}

TEST_F(EngineRunnerTest, AMessageThatExpiredWhileClosedIsRemovedAndSavedAtStart) {
  // Read at 1 and expiring at 2, so it is long overdue when the runner starts.
  Message read = theirs("gone", 1);
  read.expiresAt = 2;
  auto c = contactWith({read, theirs("stays")});
  EngineState s = emptyState();
  s.contacts.emplace(c.id, c);
  saveState(s);

  // No timed step runs: the sweep at start is the only one.
  auto b = make(3600000);
  b->start();
  ASSERT_TRUE(waitFor([&] { return b->stage() == EngineRunner::Stage::Running; }));
  EXPECT_EQ(b->engine()->state.contacts.at(c.id).messages.size(), 1u);
  auto text = savedText();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"gone\""), std::string::npos);
  EXPECT_NE(text->find("\"stays\""), std::string::npos);
}

TEST_F(EngineRunnerTest, ShowingTheWindowAgainSweepsResubscribesAndRetries) {
  EngineState s = emptyState();
  auto c = contactWith({});
  s.contacts.emplace(c.id, c);
  saveState(s);
  // No step runs during the test: only the visibility steps act.
  auto b = make(3600000);
  b->start();
  ASSERT_TRUE(waitFor([&] { return b->stage() == EngineRunner::Stage::Running; }));
  Engine& engine = *b->engine();

  // A due message for the sweep; an outbox entry for the outbox retry.
  Message due = theirs("due", 1);
  due.expiresAt = 2;
  engine.state.contacts.at(c.id).messages.push_back(due);
  auto wrapKeys = envelope::newKeyPair();
  envelope::Event outboxed;
  outboxed.id = std::string(64, 'b');
  outboxed.pubkey = wrapKeys.pub;
  outboxed.kind = 1059;
  outboxed.created_at = EngineRunner::systemNow() / 1000;
  outboxed.tags = {{"p", c.myPub}};
  engine.state.outbox.push_back({outboxed, EngineRunner::systemNow() + 600000, nullptr});
  // Already visible, so this is no change and nothing runs.
  b->setVisible(true);  // no change: nothing runs
  EXPECT_EQ(resubscribes, 0);
  b->setVisible(false);
  b->setVisible(true);
  // Showing the window again resubscribes once and sweeps at once; the outbox retry finishes
  // asynchronously below.
  EXPECT_EQ(resubscribes, 1);
  EXPECT_EQ(engine.state.contacts.at(c.id).messages.size(), 0u);
  ASSERT_TRUE(waitFor([&] { return engine.state.outbox.empty(); }));
  std::vector<std::string> stored;
  for (const auto& e : net.stored()) stored.push_back(e.id);
  EXPECT_EQ(stored, (std::vector<std::string>{outboxed.id}));
  EXPECT_EQ(changes.back(), EngineRunner::Change::Visible);
}

// While the window stays visible, what waits in the outbox leaves when a
// relay connects and on the clock steps once the timed retry is due.
TEST_F(EngineRunnerTest, TheOutboxIsRetriedWhenARelayConnectsAndWhenTheTimedRetryIsDue) {
  std::int64_t now = EngineRunner::systemNow();
  // The clock stays frozen until the test moves `now`.
  clock = [&now] { return now; };
  store.setDatabaseKey(kKey);
  auto b = make(50);
  b->start();
  ASSERT_TRUE(waitFor([&] { return b->stage() == EngineRunner::Stage::Running; }));
  ASSERT_TRUE(relayConnected);
  Engine& engine = *b->engine();
  auto event = [&](char c) {
    envelope::Event e;
    e.id = std::string(64, c);
    e.kind = 1059;
    e.tags = {{"p", std::string(64, '1')}};
    return e;
  };

  net.setMode(MemoryNetwork::Mode::Reject);
  // A rejected publication answers false and waits in the outbox.
  EXPECT_FALSE(async::blockOn(engine.publish(event('a'))));
  net.setMode(MemoryNetwork::Mode::Accept);
  relayConnected();
  ASSERT_TRUE(waitFor([&] { return engine.state.outbox.empty(); }));

  net.setMode(MemoryNetwork::Mode::Reject);
  EXPECT_FALSE(async::blockOn(engine.publish(event('b'))));
  net.setMode(MemoryNetwork::Mode::Accept);
  // Steps run every 50 ms, but the first retry delay has not passed on the frozen clock.
  async::runUntil([] { return false; }, 300);  // steps run; the retry is not due yet
  EXPECT_EQ(engine.state.outbox.size(), 1u);
  now += engine::OUTBOX_RETRY_DELAYS_MS[0];
  ASSERT_TRUE(waitFor([&] { return engine.state.outbox.empty(); }));
  std::vector<std::string> stored;
  for (const auto& e : net.stored()) stored.push_back(e.id);
  // Both events reached the network in order: `a` through the connection, `b` through the timed
  // retry.
  EXPECT_EQ(stored, (std::vector<std::string>{event('a').id, event('b').id}));
}

TEST_F(EngineRunnerTest, RemovedWhileLoadingBuildsNothing) {
  // No key yet: loading waits for it.
  auto b = make();
  b->start();
  async::runUntil([] { return false; }, 50);
  // Still Loading because no key has been set yet.
  EXPECT_EQ(b->stage(), EngineRunner::Stage::Loading);
  b->tearDown();
  store.setDatabaseKey(kKey);
  auto other = make();  // a second runner on the same store loads normally
  other->start();
  ASSERT_TRUE(waitFor([&] { return other->stage() == EngineRunner::Stage::Running; }));
  EXPECT_EQ(b->stage(), EngineRunner::Stage::Removed);
  EXPECT_EQ(b->engine(), nullptr);
  // The torn-down runner built no side even after the key arrived.
  EXPECT_EQ(sidesBuilt, 1);  // the second runner's only
}

TEST_F(EngineRunnerTest, DestroyedWhileLoadingIsHarmless) {
  auto b = make();
  b->start();
  b.reset();
  store.setDatabaseKey(kKey);
  // Setting the key after the runner is destroyed must not build a side within the wait.
  EXPECT_FALSE(async::runUntil([&] { return sidesBuilt > 0; }, 200));
}

TEST_F(EngineRunnerTest, AStateThatDoesNotOpenBuildsNothing) {
  saveState(emptyState());
  store.lockDatabase();
  store.setDatabaseKey(std::string(64, 'b'));  // the wrong key
  auto b = make();
  b->start();
  // The wrong key fails the load; the runner stays in Loading and builds no side.
  ASSERT_TRUE(waitFor([&] { return b->loadFailed(); }));
  EXPECT_EQ(b->stage(), EngineRunner::Stage::Loading);
  EXPECT_EQ(sidesBuilt, 0);
}

TEST_F(EngineRunnerTest, SavesOfPublicationsEndingAfterTheTearDownAreDropped) {
  EngineState s = emptyState();
  auto c = contactWith({});
  s.contacts.emplace(c.id, c);
  saveState(s);
  auto b = make();
  b->start();
  ASSERT_TRUE(waitFor([&] { return b->stage() == EngineRunner::Stage::Running; }));

  net.setMode(MemoryNetwork::Mode::Hold);
  auto sending = b->engine()->send(c.id, "hello");
  ASSERT_TRUE(waitFor([&] { return net.held() == 1; }));
  async::blockOn(store.flush());
  auto writes = store.counters().fileWrites;
  auto before = storage::storeRead("state.enc");

  b->tearDown();
  // The held publication now fails after teardown. The test waits two save delays, then checks
  // that no further file write happened and that `state.enc` is byte for byte the same.
  net.release(false);  // the publication fails: the engine would keep it in the outbox
  async::runUntil([] { return false; }, 2 * storage::SAVE_DELAY_MS);
  async::blockOn(store.flush());
  EXPECT_EQ(store.counters().fileWrites, writes);
  EXPECT_EQ(storage::storeRead("state.enc"), before);
}

}  // namespace
}  // namespace orvanel::app
