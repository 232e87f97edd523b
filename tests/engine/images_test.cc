// Photos and alerts between two paired engines: chunking on the wire,
// reassembly in any order and the refusal of bad chunks, partial expiry, the
// queue of received photos and their promotion, sending while the copy is
// deleted, and the coercions applied to received alerts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state_json.h"
#include "engine/text.h"
#include "envelope/crypto.h"
#include "tests/engine/two_engines.h"

namespace orvanel::testing {
namespace {

using engine::Message;
using engine::SendOptions;

// The Base64 text (of the given length) of a JPEG-framed photo whose bytes
// vary with position: FF D8 FF first, FF D9 last. A length that Base64 of
// such bytes cannot have gives a filler text of that length instead (for
// photos the sender refuses before anything goes out).
std::string photoText(std::size_t length, char salt = 'A') {
  if (length % 4 != 0 || length < 8) return std::string(length, salt);
  std::vector<std::uint8_t> bytes(length / 4 * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(salt));
  }
  bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[2] = 0xFF;
  bytes[bytes.size() - 2] = 0xFF, bytes[bytes.size() - 1] = 0xD9;
  return envelope::encodeBase64(bytes.data(), bytes.size());
}

// A small JPEG-framed photo carrying a word, as Base64.
std::string jpegOf(std::string_view word) {
  std::string bytes = "\xFF\xD8\xFF" + std::string(word) + "\xFF\xD9";
  return envelope::encodeBase64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

class Images : public TwoEngines {
 protected:
  void SetUp() override {
    auto p = pair();
    hostId = p.hostId;
    guestId = p.guestId;
  }

  // An "img" inner message as a sender of this protocol writes it.
  static std::string chunk(const std::string& id, Json i, Json n, Json d,
                           Json extra = Json::object()) {
    Json j = Json::object();
    j["t"] = "img";
    j["id"] = id;
    j["i"] = std::move(i);
    j["n"] = std::move(n);
    j["d"] = std::move(d);
    j["w"] = 4;
    j["h"] = 3;
    j["ttl"] = 30000;
    j["at"] = T0 + 5;
    for (auto& [k, v] : extra.items()) j[k] = v;
    return engine::compactJson(j);
  }

  // Sends a whole photo to the host as raw chunks from the guest's channel.
  void rawPhoto(const std::string& id, const std::string& data, std::int64_t at) {
    std::size_t n = (data.size() + engine::IMAGE_CHUNK - 1) / engine::IMAGE_CHUNK;
    for (std::size_t i = 0; i < n; ++i) {
      Json extra = {{"at", at}};
      sendRaw(guest, guestId,
              chunk(id, i, n, data.substr(i * engine::IMAGE_CHUNK, engine::IMAGE_CHUNK), extra));
    }
  }

  const Message* find(Peer& p, const std::string& contactId, const std::string& id) {
    for (const auto& m : p.contact(contactId).messages) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  std::string hostId;
  std::string guestId;
};

// ---- Sending ----------------------------------------------------------------------

TEST_F(Images, ChunksOnTheWireAreCompactJsonWithTheirKeysInOrder) {
  clock = 1700000123456;
  Contact before = host.contact(hostId);
  auto sent = async::blockOn(guest->sendImage(guestId, "QUJD", 640, 480.5));
  ASSERT_TRUE(sent);
  EXPECT_EQ(innerText(net.stored().back(), before),
            R"({"t":"img","id":")" + sent->id +
                R"(","i":0,"n":1,"d":"QUJD","w":640,"h":480.5,"ttl":300000,"at":1700000123456})");
}

TEST_F(Images, APhotoGoesOutInChunksOfAtMostSixteenThousandCharacters) {
  struct Case {
    std::size_t length;
    std::size_t chunks;  // 0: refused
  };
  const Case cases[] = {{640000, 40}, {16004, 2}, {16000, 1}, {8, 1}, {640001, 0}, {0, 0}};
  char salt = 'A';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string data = photoText(c.length, salt++);
    auto attempts = net.attempts().size();
    auto sent = async::blockOn(guest->sendImage(guestId, data, 10, 20));
    settle();
    EXPECT_EQ(net.attempts().size() - attempts, c.chunks);
    if (c.chunks == 0) {
      EXPECT_FALSE(sent);
      continue;
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, "sent");
    EXPECT_FALSE(sent->progress);
    ASSERT_TRUE(sent->image);
    EXPECT_EQ(sent->image->data, data);
    // The host holds it whole; each arrival raised exactly one notice.
    ASSERT_TRUE(find(host, hostId, sent->id));
    const Message& got = *find(host, hostId, sent->id);
    ASSERT_TRUE(got.image);
    EXPECT_EQ(got.image->data, data);
    EXPECT_EQ(got.image->w, 10);
    EXPECT_EQ(got.image->h, 20);
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.status, "received");
    EXPECT_EQ(host->takeNotices(), std::vector<Notice>{Notice::message(hostId)});
    EXPECT_FALSE(host.contact(hostId).partials && !host.contact(hostId).partials->empty());
    // Move the photo out of the way so the next one is not queued.
    async::blockOn(host->deleteNow(hostId, sent->id));
    settle();
  }
  EXPECT_FALSE(async::blockOn(guest->sendImage(std::string(64, 'a'), "QUJD", 1, 1)));
}

TEST_F(Images, ProgressIsKeptWhileChunksGoOutAndFailuresLeaveSendingUntilTheyLeave) {
  net.setMode(MemoryNetwork::Mode::Hold);
  auto task = guest->sendImage(guestId, photoText(3 * engine::IMAGE_CHUNK), 1, 1);
  settle();
  ASSERT_EQ(guest.contact(guestId).messages.size(), 1u);
  const std::string id = guest.contact(guestId).messages[0].id;
  EXPECT_EQ(guest.contact(guestId).messages[0].progress, 0.0);
  net.release(true);
  settle();
  EXPECT_NEAR(*find(guest, guestId, id)->progress, 1.0 / 3, 1e-12);
  net.release(false);  // the second chunk fails and waits in the outbox
  settle();
  EXPECT_NEAR(*find(guest, guestId, id)->progress, 2.0 / 3, 1e-12);
  net.release(true);
  auto sent = async::blockOn(std::move(task));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, "sending");
  EXPECT_FALSE(sent->progress);
  EXPECT_EQ(*find(guest, guestId, id), *sent);
  EXPECT_EQ(guest->state.outbox.size(), 1u);

  // The waiting chunk leaves at a retry: the photo is out whole and "sent".
  net.setMode(MemoryNetwork::Mode::Accept);
  async::blockOn(guest->flushOutbox());
  EXPECT_TRUE(guest->state.outbox.empty());
  EXPECT_EQ(find(guest, guestId, id)->status, "sent");
}

TEST_F(Images, DeletingMyCopyStopsTheChunksUnlessNoCopyIsKept) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    net.setMode(MemoryNetwork::Mode::Hold);
    auto attempts = net.attempts().size();
    auto task =
        guest->sendImage(guestId, photoText(3 * engine::IMAGE_CHUNK), 1, 1, SendOptions{keep});
    settle();
    if (keep) {
      ASSERT_EQ(guest.contact(guestId).messages.size(), 1u);
      auto deleting = guest->deleteNow(guestId, guest.contact(guestId).messages[0].id);
    } else {
      EXPECT_TRUE(guest.contact(guestId).messages.empty());
    }
    net.setMode(MemoryNetwork::Mode::Accept);
    net.release(true);
    auto sent = async::blockOn(std::move(task));
    ASSERT_TRUE(sent);
    settle();
    // Kept: the first chunk and the deletion; not kept: all three chunks.
    EXPECT_EQ(net.attempts().size() - attempts, 3u - (keep ? 1u : 0u));
    EXPECT_TRUE(guest.contact(guestId).messages.empty());
    if (!keep) {
      // The host assembled it; clear it for the next round.
      EXPECT_EQ(host.contact(hostId).messages.size(), 1u);
      host.contact(hostId).messages.clear();
    } else {
      // The deletion reached the host and dropped the partial photo.
      EXPECT_EQ(find(host, hostId, sent->id), nullptr);
      EXPECT_TRUE(host.contact(hostId).tombstones.contains(sent->id));
      EXPECT_FALSE(host.contact(hostId).partials->contains(sent->id));
    }
  }
}

TEST_F(Images, SendingANewPhotoRemovesMyPreviousOneOnThisDeviceOnly) {
  auto first = async::blockOn(guest->sendImage(guestId, jpegOf("first"), 1, 1));
  auto text = async::blockOn(guest->send(guestId, "between"));
  auto second = async::blockOn(guest->sendImage(guestId, jpegOf("second"), 1, 1));
  ASSERT_TRUE(first && text && second);
  settle();
  std::vector<std::string> mine;
  for (const auto& m : guest.contact(guestId).messages) mine.push_back(m.id);
  EXPECT_EQ(mine, (std::vector<std::string>{text->id, second->id}));
  EXPECT_TRUE(find(host, hostId, first->id));
  EXPECT_TRUE(find(host, hostId, second->id));
}

TEST_F(Images, ANewerPhotoDoesNotStopThePreviousOneStillGoingOut) {
  // The user sends a second photo while the first one's chunks are still
  // going out: this device keeps only the second, and both arrive in full.
  net.setMode(MemoryNetwork::Mode::Hold);
  const std::string firstData = photoText(3 * engine::IMAGE_CHUNK, 'A');
  const std::string secondData = photoText(2 * engine::IMAGE_CHUNK, 'B');
  auto firstTask = guest->sendImage(guestId, firstData, 4, 3);
  settle();
  ASSERT_EQ(guest.contact(guestId).messages.size(), 1u);
  const std::string firstId = guest.contact(guestId).messages[0].id;
  auto secondTask = guest->sendImage(guestId, secondData, 4, 3);
  settle();
  net.setMode(MemoryNetwork::Mode::Accept);
  net.release(true);
  auto first = async::blockOn(std::move(firstTask));
  auto second = async::blockOn(std::move(secondTask));
  ASSERT_TRUE(first && second);
  settle();

  ASSERT_EQ(guest.contact(guestId).messages.size(), 1u);
  EXPECT_EQ(guest.contact(guestId).messages[0].id, second->id);
  const Message* a = find(host, hostId, firstId);
  const Message* b = find(host, hostId, second->id);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->image->data, firstData);
  EXPECT_EQ(b->image->data, secondData);
  EXPECT_FALSE(host.contact(hostId).partials && !host.contact(hostId).partials->empty());

  // Deleting the newer one while it goes out still stops it.
  net.setMode(MemoryNetwork::Mode::Hold);
  auto third = guest->sendImage(guestId, photoText(3 * engine::IMAGE_CHUNK, 'C'), 4, 3);
  settle();
  const std::string thirdId = guest.contact(guestId).messages.back().id;
  auto deleting = guest->deleteNow(guestId, thirdId);
  net.setMode(MemoryNetwork::Mode::Accept);
  net.release(true);
  ASSERT_TRUE(async::blockOn(std::move(third)));
  settle();
  EXPECT_EQ(find(host, hostId, thirdId), nullptr);
  EXPECT_TRUE(host.contact(hostId).tombstones.contains(thirdId));
}

// ---- Receiving -----------------------------------------------------------------------

TEST_F(Images, ChunksInAnyOrderAndRepeatedAssembleOnceWithOneNotice) {
  const std::string data = photoText(engine::MAX_IMAGE_B64);
  const std::string id = engine::newId();
  std::vector<std::size_t> order(40);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(20261213);
  std::shuffle(order.begin(), order.end(), rng);
  order.insert(order.begin() + 17, order[3]);  // one chunk twice, before the last one

  clock += 777;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    sendRaw(guest, guestId,
            chunk(id, i, 40, data.substr(i * engine::IMAGE_CHUNK, engine::IMAGE_CHUNK)));
    if (k + 1 < order.size()) {
      ASSERT_TRUE(host->takeNotices().empty()) << k;
      ASSERT_EQ(find(host, hostId, id), nullptr);
    }
  }
  EXPECT_EQ(host->takeNotices(), std::vector<Notice>{Notice::message(hostId)});
  const Message* got = find(host, hostId, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->image->data, data);
  EXPECT_EQ(got->image->w, 4);
  EXPECT_EQ(got->image->h, 3);
  EXPECT_EQ(got->ttl, 30000);
  EXPECT_EQ(got->sentAt, T0 + 5);
  EXPECT_EQ(got->queued, false);
  EXPECT_EQ(got->order, host->state.seq);
  EXPECT_FALSE(host.contact(hostId).partials->contains(id));

  // A late repeat of a chunk of a stored photo changes nothing.
  auto before = host.contact(hostId);
  sendRaw(guest, guestId, chunk(id, 0, 40, "AAAA"));
  EXPECT_EQ(host.contact(hostId).messages, before.messages);
  EXPECT_FALSE(host.contact(hostId).partials->contains(id));
}

TEST_F(Images, MalformedChunksAreDroppedOneByOne) {
  const std::string id = engine::newId();
  // The first chunk fixes n = 3.
  sendRaw(guest, guestId, chunk(id, 0, 3, "/9j/", {{"w", "x"}, {"h", nullptr}, {"at", 0}}));
  const auto& partials = *host.contact(hostId).partials;
  ASSERT_TRUE(partials.contains(id));
  EXPECT_EQ(partials.at(id).w, 0);
  EXPECT_EQ(partials.at(id).h, 0);
  EXPECT_EQ(partials.at(id).at, clock);  // 0 is replaced by the receipt time

  struct Case {
    std::string name;
    std::string text;
  };
  const std::string tooLong(engine::IMAGE_CHUNK + 1, 'A');
  const std::vector<Case> refused = {
      {"n 41", chunk(engine::newId(), 0, 41, "AAAA")},
      {"n 0", chunk(engine::newId(), 0, 0, "AAAA")},
      {"n text", chunk(engine::newId(), 0, "many", "AAAA")},
      {"i = n", chunk(engine::newId(), 3, 3, "AAAA")},
      {"i -1", chunk(engine::newId(), -1, 3, "AAAA")},
      {"i text", chunk(engine::newId(), "x", 3, "AAAA")},
      {"d number", chunk(engine::newId(), 0, 3, 12)},
      {"d too long", chunk(engine::newId(), 0, 3, tooLong)},
      {"n disagrees with the first chunk", chunk(id, 1, 4, "BBBB")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto before = host.contact(hostId).partials;
    sendRaw(guest, guestId, c.text);
    EXPECT_EQ(host.contact(hostId).partials, before);
  }
  EXPECT_TRUE(host.contact(hostId).messages.empty());

  // Counts are taken rounded down, so "2.9" and 1.5 name chunk 2 and 1 of 3.
  sendRaw(guest, guestId, chunk(id, "2.9", 3, "AP/Z"));
  sendRaw(guest, guestId, chunk(id, 1.5, 3.2, "BBBB"));
  const Message* got = find(host, hostId, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->image->data, "/9j/BBBBAP/Z");
}

// A completed photo is kept only when it is a JPEG; anything else is dropped
// whole, like a refused chunk: no message, no notice, no partial left.
TEST_F(Images, ACompletedPhotoThatIsNotAJpegIsDropped) {
  struct Case {
    const char* what;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"a PNG",
       {"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ",
        "AAAADUlEQVR4nGNgYGD4DwABBAEAcCBlsQAAAABJRU5ErkJggg=="}},
      {"an SVG", {"PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4="}},
      {"a JPEG without its end", {"/9j/4AAQ", "SkZJRgAB"}},
      {"the end without the start", {"AAAA", "AP/Z"}},
      {"not Base64", {"/9j/", "AP/Z", "!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = engine::newId();
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      sendRaw(guest, guestId, chunk(id, i, c.parts.size(), c.parts[i]));
    }
    EXPECT_EQ(find(host, hostId, id), nullptr);
    EXPECT_FALSE(host.contact(hostId).partials && host.contact(hostId).partials->contains(id));
    EXPECT_TRUE(host->takeNotices().empty());
  }
  // The same chunking of a JPEG is kept.
  const std::string id = engine::newId();
  sendRaw(guest, guestId, chunk(id, 0, 2, "/9j/"));
  sendRaw(guest, guestId, chunk(id, 1, 2, "AP/Z"));
  EXPECT_TRUE(find(host, hostId, id));
}

TEST_F(Images, AChunkForATombstonedIdIsNotKept) {
  const std::string id = engine::newId();
  sendRaw(guest, guestId, R"({"t":"del","id":")" + id + R"("})");
  sendRaw(guest, guestId, chunk(id, 0, 1, "AAAA"));
  EXPECT_EQ(find(host, hostId, id), nullptr);
  EXPECT_FALSE(host.contact(hostId).partials && host.contact(hostId).partials->contains(id));
}

TEST_F(Images, APartialPhotoIsDroppedAnHourAfterItsFirstChunk) {
  const std::string id = engine::newId();
  sendRaw(guest, guestId, chunk(id, 0, 2, "AAAA"));
  clock += engine::PARTIAL_TTL_MS;
  host->tick();
  EXPECT_TRUE(host.contact(hostId).partials->contains(id));
  // A later chunk does not extend its life.
  sendRaw(guest, guestId, chunk(id, 0, 2, "AAAA"));
  clock += 1;
  EXPECT_TRUE(host->tick());
  EXPECT_FALSE(host.contact(hostId).partials->contains(id));
  // The missing chunk alone starts a new partial, which cannot complete.
  sendRaw(guest, guestId, chunk(id, 1, 2, "BBBB"));
  EXPECT_EQ(find(host, hostId, id), nullptr);
  EXPECT_TRUE(host.contact(hostId).partials->contains(id));
}

TEST_F(Images, AContactHasAtMostFourPhotosInProgressTheFirstBegunGoesFirst) {
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < engine::MAX_PARTIAL_PHOTOS + 2; ++k) {
    ids.push_back(engine::newId());
    sendRaw(guest, guestId, chunk(ids.back(), 0, 2, "/9j/"));
  }
  auto& partials = *host.contact(hostId).partials;
  ASSERT_EQ(partials.size(), engine::MAX_PARTIAL_PHOTOS);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    EXPECT_EQ(partials.contains(ids[k]), k >= 2) << k;
  }
  // The ones kept complete; the rest of a dropped one begins again and waits.
  sendRaw(guest, guestId, chunk(ids.back(), 1, 2, "AP/Z"));
  ASSERT_NE(find(host, hostId, ids.back()), nullptr);
  EXPECT_EQ(find(host, hostId, ids.back())->image->data, "/9j/AP/Z");
  sendRaw(guest, guestId, chunk(ids[0], 1, 2, "AP/Z"));
  EXPECT_EQ(find(host, hostId, ids[0]), nullptr);
  EXPECT_TRUE(partials.contains(ids[0]));
  EXPECT_EQ(partials.size(), engine::MAX_PARTIAL_PHOTOS);
}

TEST_F(Images, AtMostEightReceivedPhotosWaitTheNextToShowGoesFirst) {
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < engine::MAX_QUEUED_PHOTOS + 3; ++k) {
    ids.push_back(engine::newId());
    rawPhoto(ids.back(), jpegOf("q"), T0 + 100 + static_cast<std::int64_t>(k));
  }
  // The first is on show; of the ten behind it the two sent first went.
  ASSERT_NE(find(host, hostId, ids[0]), nullptr);
  EXPECT_FALSE(find(host, hostId, ids[0])->queued.value_or(false));
  auto queued = host->queuedImages(hostId);
  ASSERT_EQ(queued.size(), engine::MAX_QUEUED_PHOTOS);
  EXPECT_EQ(queued.front().id, ids[3]);
  EXPECT_EQ(queued.back().id, ids.back());
  EXPECT_EQ(find(host, hostId, ids[1]), nullptr);
  EXPECT_EQ(find(host, hostId, ids[2]), nullptr);
}

// ---- The queue -------------------------------------------------------------------------

TEST_F(Images, ASecondPhotoWaitsAndShowNextDeletesTheFirstOnBothDevices) {
  auto first = async::blockOn(guest->sendImage(guestId, jpegOf("first"), 1, 1));
  ASSERT_TRUE(first);
  settle();
  // Two more photos, sent later and earlier than each other, while the first is on show.
  const std::string late = engine::newId();
  const std::string early = engine::newId();
  rawPhoto(late, jpegOf("late"), T0 + 2000);
  rawPhoto(early, jpegOf("early"), T0 + 1000);
  for (const auto& id : {late, early}) {
    const Message* m = find(host, hostId, id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->queued, true);
    EXPECT_EQ(m->order, 0);
  }
  EXPECT_EQ(host->takeNotices().size(), 3u);  // queued photos raise a notice too
  EXPECT_EQ(engine::stackOf(host.contact(hostId)).queuedImages, 2u);
  std::vector<std::string> queued;
  for (const auto& m : host->queuedImages(hostId)) queued.push_back(m.id);
  EXPECT_EQ(queued, (std::vector<std::string>{early, late}));
  EXPECT_TRUE(host->queuedImages("unknown").empty());

  // The sweep keeps them waiting while a received photo is on show.
  host->tick();
  EXPECT_EQ(find(host, hostId, early)->queued, true);

  const auto seq = host->state.seq;
  async::blockOn(host->showNextImage(hostId));
  settle();
  EXPECT_EQ(find(host, hostId, first->id), nullptr);
  EXPECT_EQ(find(guest, guestId, first->id), nullptr);  // deleted on both devices
  const Message* shown = find(host, hostId, early);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->queued, false);
  EXPECT_EQ(shown->order, seq + 1);
  EXPECT_EQ(find(host, hostId, late)->queued, true);
  EXPECT_EQ(engine::stackOf(host.contact(hostId)).top->id, early);

  // Reading and expiry of the one on show lets the sweep bring the last one.
  async::blockOn(host->markRead(hostId, early));
  clock += 30000;
  EXPECT_TRUE(host->tick());
  EXPECT_EQ(find(host, hostId, early), nullptr);
  EXPECT_EQ(find(host, hostId, late)->queued, false);

  // Without a queued photo, showNextImage does nothing.
  auto attempts = net.attempts().size();
  async::blockOn(host->showNextImage(hostId));
  EXPECT_TRUE(find(host, hostId, late));
  EXPECT_EQ(net.attempts().size(), attempts);
}

TEST_F(Images, WithOnlyMyOwnPhotoOnShowAnArrivingPhotoIsQueuedThenPromoted) {
  auto mine = async::blockOn(host->sendImage(hostId, jpegOf("mine"), 1, 1));
  ASSERT_TRUE(mine);
  settle();
  guest.contact(guestId).messages.clear();
  const std::string id = engine::newId();
  rawPhoto(id, jpegOf("theirs"), T0);
  // Receiving looks at photos of either side...
  ASSERT_TRUE(find(host, hostId, id));
  EXPECT_EQ(find(host, hostId, id)->queued, true);
  EXPECT_EQ(find(host, hostId, id)->order, 0);
  // ...promotion only at received ones.
  const auto seq = host->state.seq;
  EXPECT_TRUE(host->tick());
  EXPECT_EQ(find(host, hostId, id)->queued, false);
  EXPECT_EQ(find(host, hostId, id)->order, seq + 1);
  EXPECT_TRUE(find(host, hostId, mine->id));
}

// ---- Alerts -------------------------------------------------------------------------------

TEST_F(Images, AlertsOnTheWireAreCompactJsonWithTheirKeysInOrder) {
  clock = 1700000123456;
  struct Case {
    std::string level;
    std::optional<engine::Location> loc;
    bool shared;
    std::string expected;  // after the id
  };
  const std::vector<Case> cases = {
      {"sos", engine::Location{52.5, 13, 8.25, 1700000000000, nullptr}, true,
       R"(","level":"sos","loc":{"lat":52.5,"lon":13,"acc":8.25,"at":1700000000000},"shared":true,"text":"SOS: I need help now.","at":1700000123456})"},
      {"help", std::nullopt, false,
       R"(","level":"help","loc":null,"shared":false,"text":"I need some help. It's not an emergency.","at":1700000123456})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Contact before = host.contact(hostId);
    EXPECT_EQ(async::blockOn(guest->sendAlert({guestId}, c.level, c.loc, c.shared)), 1u);
    const auto& mine = guest.contact(guestId).messages.back();
    EXPECT_EQ(innerText(net.stored().back(), before),
              R"({"t":"alert","id":")" + mine.id + c.expected);
    EXPECT_EQ(mine.status, "sent");
    EXPECT_EQ(mine.ttl, 0);
    ASSERT_TRUE(mine.alert);
    EXPECT_EQ(mine.alert->loc, c.loc);
    settle();
    auto notices = host->takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], Notice::alert(hostId, mine.id, c.level));
  }
}

TEST_F(Images, ReceivedAlertsAreCoerced) {
  struct Case {
    std::string name;
    Json fields;  // merged over a well-formed "sos" alert
    std::string level;
    std::optional<engine::Location> loc;
    bool shared;
    std::string text;
  };
  const std::string sos = "SOS: I need help now.";
  const engine::Location where{10.5, -20, 5, 1700000000000, nullptr};
  const std::vector<Case> cases = {
      {"as sent", Json::object(), "sos", where, true, sos},
      {"unknown level", {{"level", "panic"}}, "help", where, true, sos},
      {"level not a text", {{"level", 1}}, "help", where, true, sos},
      {"latitude 91", {{"loc", {{"lat", 91}, {"lon", 0}}}}, "sos", std::nullopt, true, sos},
      {"longitude -181", {{"loc", {{"lat", 0}, {"lon", -181}}}}, "sos", std::nullopt, true, sos},
      {"latitude as text", {{"loc", {{"lat", "1"}, {"lon", 2}}}}, "sos", std::nullopt, true, sos},
      {"location a list", {{"loc", {1, 2}}}, "sos", std::nullopt, true, sos},
      {"edges, accuracy and time coerced",
       {{"loc", {{"lat", -90}, {"lon", 180}, {"acc", "far"}, {"at", "77"}}}},
       "sos",
       engine::Location{-90, 180, std::nullopt, 77, nullptr},
       true,
       sos},
      {"time missing",
       {{"loc", {{"lat", 1}, {"lon", 2}, {"acc", 3}}}},
       "sos",
       engine::Location{1, 2, 3, 0, nullptr},
       true,
       sos},
      {"shared false", {{"shared", false}}, "sos", where, false, sos},
      {"shared 0", {{"shared", 0}}, "sos", where, true, sos},
      {"long text", {{"text", std::string(400, 'x')}}, "sos", where, true, std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = Json::object();
    j["t"] = "alert";
    j["id"] = engine::newId();
    j["level"] = "sos";
    j["loc"] = engine::toJson(where);
    j["shared"] = true;
    j["text"] = sos;
    j["at"] = T0 + 9;
    for (auto& [k, v] : c.fields.items()) j[k] = v;
    sendRaw(guest, guestId, engine::compactJson(j));
    const Message* got = find(host, hostId, j["id"].get<std::string>());
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->alert);
    EXPECT_EQ(got->alert->level, c.level);
    EXPECT_EQ(got->alert->loc, c.loc);
    EXPECT_EQ(got->alert->shared, c.shared);
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->ttl, 0);
    EXPECT_EQ(got->sentAt, T0 + 9);
    EXPECT_EQ(host->takeNotices(), std::vector<Notice>{Notice::alert(hostId, got->id, c.level)});
  }
  // Shared is true also when missing.
  sendRaw(guest, guestId, R"({"t":"alert","id":"a1","level":"sos","loc":null,"text":"x","at":1})");
  ASSERT_TRUE(find(host, hostId, "a1"));
  EXPECT_TRUE(find(host, hostId, "a1")->alert->shared);
  // A repeat of a stored id changes nothing and raises nothing.
  host->takeNotices();
  sendRaw(guest, guestId, R"({"t":"alert","id":"a1","level":"help","text":"y","at":2})");
  EXPECT_EQ(find(host, hostId, "a1")->text, "x");
  EXPECT_TRUE(host->takeNotices().empty());
}

TEST_F(Images, AnAlertCountsEveryContactItWasMadeForEvenWhenPublishingFails) {
  net.setMode(MemoryNetwork::Mode::Reject);
  EXPECT_EQ(async::blockOn(
                guest->sendAlert({guestId, std::string(64, 'f'), guestId}, "help", std::nullopt)),
            2u);
  const auto& messages = guest.contact(guestId).messages;
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    EXPECT_EQ(m.status, "sending");
    EXPECT_EQ(m.text, "I need some help. It's not an emergency.");
    EXPECT_EQ(m.alert->level, "help");
  }
  EXPECT_EQ(guest->state.outbox.size(), 2u);
}

}  // namespace
}  // namespace orvanel::testing
