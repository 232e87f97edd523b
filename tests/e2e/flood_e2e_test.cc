// One contact floods a device through the real local relay (tools/relay.mjs on
// loopback) with texts and with photos it never finishes, while another
// contact keeps writing. The device holds at most the bounds of the engine
// for the flooding contact, the other conversation keeps arriving, and the
// test prints the state's size, the other contact's delivery times and the
// longest stall of the main loop (all three engines share it).
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "async/task.h"
#include "engine/engine.h"
#include "engine/state_json.h"
#include "tests/e2e/relay_device.h"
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

constexpr unsigned GUARD_MS = 120000;
// The devices here hold fewer unread texts of one contact than the program
// does, so that a flood past the bound stays short.
constexpr std::size_t UNREAD_HELD = 500;

bool waitFor(const std::function<bool()>& pred) { return async::runUntil(pred, GUARD_MS); }

// A device that holds UNREAD_HELD unread texts of one contact.
class Device : public RelayDevice {
 public:
  explicit Device(const std::string& relayUrl)
      : RelayDevice(relayUrl, wallMs, std::nullopt,
                    [](EngineDeps& deps) { deps.unreadHeld = UNREAD_HELD; }) {}
};

std::pair<std::string, std::string> pair(Device& host, Device& guest) {
  return pairDevices(host, guest, GUARD_MS);
}

std::size_t countTheirs(const Contact& c) {
  return static_cast<std::size_t>(
      std::count_if(c.messages.begin(), c.messages.end(),
                    [](const engine::Message& m) { return m.side == "theirs"; }));
}

// The longest time between two runs of a 5 ms timer on the main loop.
struct StallMeter {
  StallMeter() {
    last = g_get_monotonic_time();
    source = g_timeout_add(5, &StallMeter::step, this);
  }
  ~StallMeter() { g_source_remove(source); }
  static gboolean step(gpointer self) {
    auto* m = static_cast<StallMeter*>(self);
    const gint64 t = g_get_monotonic_time();
    m->longestUs = std::max(m->longestUs, t - m->last);
    m->last = t;
    return G_SOURCE_CONTINUE;
  }
  gint64 last = 0;
  gint64 longestUs = 0;
  guint source = 0;
};

TEST(FloodE2E, AFloodingContactIsHeldWithinBoundsAndTheOtherConversationFlows) {
  auto relay = RelayProcess::real({});
  Device device(relay->url());
  Device flooder(relay->url());
  Device friendly(relay->url());
  auto [floodId, flooderSide] = pair(device, flooder);
  auto [friendId, friendSide] = pair(device, friendly);
  ASSERT_FALSE(floodId.empty());
  ASSERT_FALSE(friendId.empty());
  const std::size_t sizeBefore = engine::stateToText(device->state).size();

  // The flood: texts of 200 characters, a fifth more than the bound, and the
  // first chunk of three times as many photos of forty chunks as are kept,
  // none of which ever goes on.
  const std::size_t texts = UNREAD_HELD * 6 / 5;
  const std::size_t photos = 3 * engine::MAX_PARTIAL_PHOTOS;
  const std::string text(200, 'x');
  const std::string chunk(engine::IMAGE_CHUNK, 'A');
  auto flood = [&]() -> async::Task<void> {
    for (std::size_t k = 0; k < texts + photos; ++k) {
      Json inner = Json::object();
      if (k % (texts / photos + 1) == 0 && k / (texts / photos + 1) < photos) {
        inner = Json{{"t", "img"},    {"id", engine::newId()},
                     {"i", 0},        {"n", 40},
                     {"d", chunk},    {"w", 4},
                     {"h", 3},        {"ttl", 0},
                     {"at", wallMs()}};
      } else {
        inner = Json{
            {"t", "msg"}, {"id", engine::newId()}, {"text", text}, {"ttl", 0}, {"at", wallMs()}};
      }
      auto sending = flooder->sendInner(flooderSide, std::move(inner));
      co_await sending;
    }
  };

  // Meanwhile the friend writes every 100 ms; each text's delivery time is
  // kept.
  constexpr std::size_t FRIEND_TEXTS = 20;
  std::vector<std::int64_t> sentAt;
  std::vector<std::string> friendIds;
  auto chat = [&]() -> async::Task<void> {
    for (std::size_t k = 0; k < FRIEND_TEXTS; ++k) {
      sentAt.push_back(wallMs());
      auto sending = friendly->send(friendSide, "hello " + std::to_string(k));
      auto sent = co_await sending;
      if (sent) friendIds.push_back(sent->id);
      auto pause = async::sleep(100);
      co_await pause;
    }
  };

  StallMeter stalls;
  std::vector<std::int64_t> arrivedAt(FRIEND_TEXTS, 0);
  std::size_t largestState = 0;
  std::size_t checks = 0;
  const std::int64_t start = wallMs();
  auto flooding = flood();
  auto chatting = chat();
  ASSERT_TRUE(waitFor([&] {
    const Contact& fromFriend = device->state.contacts.at(friendId);
    for (std::size_t k = 0; k < friendIds.size(); ++k) {
      if (arrivedAt[k] != 0) continue;
      if (std::any_of(fromFriend.messages.begin(), fromFriend.messages.end(),
                      [&](const engine::Message& m) { return m.id == friendIds[k]; })) {
        arrivedAt[k] = wallMs();
      }
    }
    if (++checks % 200 == 0) {
      largestState = std::max(largestState, engine::stateToText(device->state).size());
    }
    const Contact& fromFlooder = device->state.contacts.at(floodId);
    const bool floodIn =
        countTheirs(fromFlooder) == UNREAD_HELD && flooding.done() && flooder->state.outbox.empty();
    return floodIn && chatting.done() && friendIds.size() == FRIEND_TEXTS &&
           std::all_of(arrivedAt.begin(), arrivedAt.end(), [](auto t) { return t != 0; });
  })) << "held from the flooder: "
      << countTheirs(device->state.contacts.at(floodId))
      << ", the friend's texts sent: " << friendIds.size();
  const double seconds = (wallMs() - start) / 1000.0;
  // Whatever is still on its way settles.
  pump(1000);

  const Contact& fromFlooder = device->state.contacts.at(floodId);
  EXPECT_EQ(countTheirs(fromFlooder), UNREAD_HELD);
  ASSERT_TRUE(fromFlooder.partials.has_value());
  EXPECT_EQ(fromFlooder.partials->size(), engine::MAX_PARTIAL_PHOTOS);
  EXPECT_EQ(countTheirs(device->state.contacts.at(friendId)), FRIEND_TEXTS);

  // The state holds the flood's bounds and little else: the held texts and
  // partial photos as they are written, and the list of seen ids. (Without
  // the bounds the whole flood would be held, well above this.)
  const std::size_t sizeAfter = engine::stateToText(device->state).size();
  largestState = std::max(largestState, sizeAfter);
  const std::size_t perText = engine::toJson(fromFlooder.messages.back()).dump().size();
  const std::size_t perPartial =
      engine::toJson(fromFlooder.partials->begin()->second).dump().size();
  const std::size_t bound = sizeBefore + UNREAD_HELD * (perText + 64) +
                            engine::MAX_PARTIAL_PHOTOS * (perPartial + 64) +
                            device->state.seen.size() * 70 + 16 * 1024;
  EXPECT_LE(largestState, bound);

  std::vector<std::int64_t> delays;
  for (std::size_t k = 0; k < FRIEND_TEXTS; ++k) delays.push_back(arrivedAt[k] - sentAt[k]);
  std::sort(delays.begin(), delays.end());
  std::printf("[figure] flood of %zu texts and %zu unfinished photos from one contact in %.1f s\n",
              texts, photos, seconds);
  std::printf("[figure] state: %zu bytes before, largest %zu, after %zu (bound %zu)\n", sizeBefore,
              largestState, sizeAfter, bound);
  std::printf("[figure] held from the flooder: %zu texts, %zu partial photos\n",
              countTheirs(fromFlooder), fromFlooder.partials->size());
  std::printf("[figure] the other contact's texts: median %lld ms, slowest %lld ms\n",
              static_cast<long long>(delays[delays.size() / 2]),
              static_cast<long long>(delays.back()));
  std::printf("[figure] longest main-loop stall (three engines and their relay sockets): %lld ms\n",
              static_cast<long long>(stalls.longestUs / 1000));
}

}  // namespace
}  // namespace orvanel::testing
