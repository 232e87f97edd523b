/*
 * Checks that PersistFirst gets the state saved so far into state.enc before it hands an event to
 * the wrapped transport. This holds even though the store's save delay never runs out. It also
 * checks that watch calls and the inner publish result pass through unchanged. At each publish,
 * NotingTransport opens state.enc with the test key and records the stored state text next to the
 * event id.
 */
#include "app/persist_first.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/files.h"
#include "storage/seal.h"
#include "tests/storage/manual_timers.h"
#include "tests/storage/temp_home.h"

namespace orvanel::app {
namespace {

using storage::Json;

// The store is given this key and NotingTransport opens state.enc with it, so the two must match.
const std::string kKey(64, 'c');

// The relay side as the engine's transport sees it, noting what state.enc
// held at the moment each event was handed over.
class NotingTransport final : public engine::Transport {
 public:
  void onEvent(EventHandler) override {}
  void watch(const std::vector<std::string>& keys, std::int64_t) override { watched = keys; }
  async::Task<bool> publish(const envelope::Event& event) override {
    auto text = storage::storeRead("state.enc");
    auto opened = text ? storage::openStore(kKey, *text) : std::nullopt;
    // A missing or unopenable file is recorded as an empty string, which fails the comparison at
    // the end.
    onDisk.push_back(opened ? opened->value("state", "") : "");
    ids.push_back(event.id);
    // Lets the test make the relay side refuse an event.
    co_return answer;
  }
  std::vector<std::string> onDisk;
  std::vector<std::string> ids;
  std::vector<std::string> watched;
  bool answer = true;
};

TEST(PersistFirst, AnEventLeavesOnlyOnceTheStateBeforeItIsOnDisk) {
  storage::testing::TempHome home;
  storage::testing::ManualTimers timers;  // the save delay never runs out by itself
  storage::Store store(timers.sleeper());
  store.setDatabaseKey(kKey);
  async::blockOn(store.loadState());
  auto inner = std::make_shared<NotingTransport>();
  PersistFirst transport(inner, store);

  transport.watch({"k1"}, 0);
  EXPECT_EQ(inner->watched, std::vector<std::string>{"k1"});

  envelope::Event event;
  event.id = std::string(64, '1');
  store.saveState(Json{{"ratchet", 1}});
  EXPECT_TRUE(async::blockOn(transport.publish(event)));
  store.saveState(Json{{"ratchet", 2}});
  event.id = std::string(64, '2');
  // The refused second event still found its state on disk, so writing first does not depend on
  // the publish outcome.
  inner->answer = false;
  EXPECT_FALSE(async::blockOn(transport.publish(event)));

  EXPECT_EQ(inner->onDisk, (std::vector<std::string>{R"({"ratchet":1})", R"({"ratchet":2})"}));
  EXPECT_EQ(inner->ids, (std::vector<std::string>{std::string(64, '1'), std::string(64, '2')}));
}

}  // namespace
}  // namespace orvanel::app
