// Engines over the real relay (tools/relay.mjs on loopback) with the limits
// of deployed relays: a device back after a long absence through a relay that
// returns at most 100 stored events for one request (newest first), so that
// everything beyond the first request's share reaches the device only because
// its relay client pages backwards; and the largest photo through a relay that
// refuses events over 64 KiB and frames over 128 KiB.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "engine/engine.h"
#include "envelope/crypto.h"
#include "envelope/wrap.h"
#include "tests/e2e/relay_device.h"
#include "tests/transport/relay_process.h"
#include "tests/transport/support.h"
#include "transport/nostr_transport.h"

namespace orvanel::testing {
namespace {

using engine::Engine;
using engine::EngineDeps;
using engine::EngineState;
using engine::Message;

// Failure guard for anything that crosses the relay; never a speed limit.
constexpr unsigned GUARD_MS = 120000;

using Device = RelayDevice;

bool waitFor(const std::function<bool()>& pred) { return async::runUntil(pred, GUARD_MS); }

std::pair<std::string, std::string> pair(Device& host, Device& guest) {
  return pairDevices(host, guest, GUARD_MS);
}

std::map<std::string, int> copies(const std::vector<Message>& messages) {
  std::map<std::string, int> out;
  for (const auto& m : messages) ++out[m.id];
  return out;
}

// 3000 texts, the read receipts of the device's own texts and a group's
// messages from two members wait for a closed device, thirty times what the
// relay returns for one request. Fewer events than the cap carry the same
// second (a relay returns no more of one second than its cap, orders the
// events of one second by id, and a ratchet opens a text at most 200 steps
// ahead). Once the device starts again, every
// text arrives once, in the order of the seconds they were sent in, and none
// is refused by the ratchet; the receipts and the group's messages arrive too.
TEST(DeployedRelayE2E, EverythingThatWaitedPastTheRelaysCapArrivesOnceInOrder) {
  constexpr int TEXTS = 3000;
  // Fewer than the relay's cap in any one second, with C's posts sent meanwhile.
  constexpr int PER_SECOND = 50;
  constexpr int GROUP_POSTS = 40;
  auto relay = RelayProcess::real({"--limit", "100"});
  // A's clock: real until the device closes, then one second per PER_SECOND events.
  std::optional<std::int64_t> aClock;
  Device a(relay->url(), [&] { return aClock ? *aClock : wallMs(); });
  auto b = std::make_unique<Device>(relay->url(), wallMs);
  Device c(relay->url(), wallMs);
  auto [aToB, bToA] = pair(a, *b);
  auto [aToC, cToA] = pair(a, c);
  auto gid = finish(a->createGroup({aToB, aToC}), GUARD_MS);
  ASSERT_TRUE(gid);
  auto members = [&](Device& d) {
    return d->state.groups && d->state.groups->contains(*gid)
               ? d->state.groups->at(*gid).members.size()
               : 0u;
  };
  ASSERT_TRUE(waitFor([&] { return members(a) == 3 && members(*b) == 3 && members(c) == 3; }));
  std::vector<std::string> mine;
  for (int i = 0; i < 3; ++i) {
    auto m = finish((*b)->send(bToA, "mine " + std::to_string(i)), GUARD_MS);
    ASSERT_TRUE(m);
    mine.push_back(m->id);
  }
  auto holds = [](Device& d, const std::string& contact, const std::string& id) {
    for (const auto& m : d->state.contacts.at(contact).messages) {
      if (m.id == id) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return holds(a, aToB, mine.back()); }));

  // Closed, its state kept.
  EngineState kept = (*b)->state;
  b.reset();

  std::int64_t base = wallMs();
  int events = 0;
  auto tick = [&] { aClock = base + (events++ / PER_SECOND) * 1000; };
  for (const auto& id : mine) {
    tick();
    finish(a->markRead(aToB, id), GUARD_MS);
  }
  std::vector<std::string> posts;
  for (int i = 0; i < GROUP_POSTS; ++i) {
    Device& from = i % 2 ? c : a;
    if (&from == &a) tick();
    auto m = finish(from->sendGroup(*gid, "post " + std::to_string(i)), GUARD_MS);
    ASSERT_TRUE(m);
    posts.push_back(m->id);
  }
  std::vector<std::string> texts;
  for (int batch = 0; batch < TEXTS; batch += 25) {
    std::vector<async::Task<std::optional<Message>>> sending;
    for (int i = batch; i < batch + 25; ++i) {
      tick();
      sending.push_back(a->send(aToB, "waiting " + std::to_string(i)));
    }
    for (auto& s : sending) {
      auto m = finish(std::move(s), GUARD_MS);
      ASSERT_TRUE(m);
      texts.push_back(m->id);
    }
  }
  for (int round = 0; !a->state.outbox.empty() && round < 10; ++round) {
    finish(a->flushOutbox(), GUARD_MS);
  }
  ASSERT_TRUE(a->state.outbox.empty()) << "the relay did not take every event";

  // Opened again.
  std::int64_t start = wallMs();
  b = std::make_unique<Device>(relay->url(), wallMs, std::move(kept));
  auto received = [&] {
    const auto& got = copies((*b)->state.contacts.at(bToA).messages);
    for (const auto& id : texts) {
      if (!got.contains(id)) return false;
    }
    const auto* group = &(*b)->state.groups->at(*gid);
    const auto& inGroup = copies(group->messages);
    for (const auto& id : posts) {
      if (!inGroup.contains(id)) return false;
    }
    for (const auto& m : (*b)->state.contacts.at(bToA).messages) {
      if (m.side == "mine" && m.status != "read") return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor(received));
  std::printf(
      "[figure] catch-up of %d texts, %zu receipts and %d group posts through a relay "
      "capped at 100: %.3f s\n",
      TEXTS, mine.size(), GROUP_POSTS, (wallMs() - start) / 1000.0);
  // Whatever else is on its way has come once A's next text has (a second
  // after the last one on A's clock, which may run ahead of the real one).
  aClock = *aClock + 1000;
  auto last = finish(a->send(aToB, "after the catch-up"), GUARD_MS);
  ASSERT_TRUE(last);
  ASSERT_TRUE(waitFor([&] { return holds(*b, bToA, last->id); }));

  const auto& messages = (*b)->state.contacts.at(bToA).messages;
  for (const auto& [id, n] : copies(messages)) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(messages.size(), mine.size() + texts.size() + 1);
  std::int64_t previous = 0;
  for (const auto& m : messages) {
    if (m.side != "theirs") continue;
    EXPECT_GE(m.sentAt, previous) << m.text;
    previous = m.sentAt;
  }
  for (const auto& [id, n] : copies((*b)->state.groups->at(*gid).messages)) EXPECT_EQ(n, 1) << id;
}

// The largest photo the program sends goes out in chunks whose wraps stay
// under the event size limit of the most deployed relay software (65536
// bytes of event JSON, 131072 bytes per WebSocket frame), and arrives whole.
// An event over the limit is refused, so the limit is in force.
TEST(DeployedRelayE2E, LargestPhotoPassesTheEventAndFrameLimits) {
  TempDir dir;
  std::string log = dir.file("relay.log");
  auto relay = RelayProcess::real(
      {"--max-event-bytes", "65536", "--max-frame-bytes", "131072", "--log", log});
  Device a(relay->url(), wallMs);
  Device b(relay->url(), wallMs);
  auto [aToB, bToA] = pair(a, b);
  std::string photo = jpegPhotoText(engine::MAX_IMAGE_B64);
  auto sent = finish(a->sendImage(aToB, photo, 640, 480), GUARD_MS);
  ASSERT_TRUE(sent);
  auto whole = [&]() -> const Message* {
    for (const auto& m : b->state.contacts.at(bToA).messages) {
      if (m.id == sent->id && m.image) return &m;
    }
    return nullptr;
  };
  ASSERT_TRUE(waitFor([&] { return whole() != nullptr; }));
  EXPECT_EQ(whole()->image->data, photo);
  EXPECT_TRUE(a->state.outbox.empty());
  std::size_t largest = 0;
  for (const auto& line : readLines(log)) {
    if (line.rfind("recv [\"EVENT\"", 0) == 0) largest = std::max(largest, line.size() - 5);
  }
  std::printf("[figure] largest message sent for a photo of %zu characters: %zu bytes\n",
              photo.size(), largest);

  transport::RelayPool pool(fastSettings());
  auto key = envelope::newKeyPair();
  std::int64_t now = wallMs();
  auto big = envelope::wrap(key.priv, key.pub, std::string(40000, 'x'), now, now + 3600000);
  ASSERT_GT(envelope::eventToText(big).size(), 65536u);
  EXPECT_EQ(finishAll(pool.publish({relay->url()}, big))[0].status,
            transport::PublishStatus::Refused);
}

}  // namespace
}  // namespace orvanel::testing
