// The direct conversation between two paired engines: the inner messages on
// the wire, sending and its statuses, receipts and disappearing times, the
// sweep, deletion and tombstones, and what is done with bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/text.h"
#include "envelope/crypto.h"
#include "tests/engine/two_engines.h"

namespace orvanel::testing {
namespace {

using engine::Message;
using engine::SendOptions;

// The injected clock counts milliseconds, so SECOND and DAY are steps of it: 1000 and 86400 ×
// 1000.
constexpr std::int64_t SECOND = 1000;
constexpr std::int64_t DAY = 86400000;

// Each test starts from a host and a guest already paired. The tests below show that a contact id
// is also the key its own side receives on: the guest's wraps carry hostId in their "p" tag and
// open with sender guestId.
class Direct : public TwoEngines {
 protected:
  void SetUp() override {
    auto p = pair();
    hostId = p.hostId;
    guestId = p.guestId;
  }

  // Sends a text from the guest and lets the host receive it.
  Message guestSends(const std::string& text) {
    // blockOn waits until the publication has its outcome. settle then lets the host receive the
    // text. takeNotices empties the host's notices so that later checks start from none. A refused
    // send fails the expectation and answers an empty Message.
    auto sent = async::blockOn(guest->send(guestId, text));
    EXPECT_TRUE(sent);
    settle();
    host->takeNotices();
    return sent.value_or(Message{});
  }

  // Answers a pointer into the contact's message vector. Any later change to that vector can
  // invalidate it, so the tests look a message up again after each step.
  const Message* find(Peer& p, const std::string& contactId, const std::string& id) {
    for (const auto& m : p.contact(contactId).messages) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  std::string hostId;
  std::string guestId;
};

// ---- The wire -----------------------------------------------------------------

// The texts the phone edition parses: compact JSON, keys in this order.
TEST_F(Direct, InnerMessagesAreCompactJsonWithTheirKeysInOrder) {
  // act performs one engine call and expected builds the exact inner JSON it must produce.
  // expected is a function because sentId and theirId are only known after the earlier steps have
  // run.
  struct Case {
    std::string name;
    std::function<void()> act;
    std::function<std::string()> expected;
  };
  std::string sentId;
  std::string theirId;
  // A fixed clock makes the "at" value in the expected text known: 1700000123456.
  clock = 1700000123456;
  std::vector<Case> cases = {
      {"msg",
       [&] {
         sentId = async::blockOn(guest->send(guestId, "  Hi \"you\"\n\u00e9\U0001F600\x01 "))->id;
       },
       [&] {
         return R"({"t":"msg","id":")" + sentId +
                R"(","text":"Hi \"you\"\n)"
                "\u00e9\U0001F600"
                R"(\u0001","ttl":300000,"at":1700000123456})";
       }},
      {"ttl", [&] { async::blockOn(guest->setTtl(guestId, 30000)); },
       [] { return std::string(R"({"t":"ttl","ttl":30000})"); }},
      {"shot", [&] { async::blockOn(guest->reportScreenshot(guestId)); },
       [] { return std::string(R"({"t":"shot"})"); }},
      {"read", [&] { async::blockOn(guest->markRead(guestId, theirId)); },
       [&] { return R"({"t":"read","id":")" + theirId + R"(","eff":30000})"; }},
      {"del", [&] { async::blockOn(guest->deleteNow(guestId, theirId)); },
       [&] { return R"({"t":"del","id":")" + theirId + R"("})"; }},
  };
  // A message from the host for the guest to read and delete.
  auto hostMsg = async::blockOn(host->send(hostId, "to read"));
  ASSERT_TRUE(hostMsg);
  // The "read" case runs after the "ttl" case has set the guest to 30000, so its eff is the
  // shorter of that and the time the host's message carries: 30000.
  theirId = hostMsg->id;
  settle();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the host's record taken before the action and handed to innerText. The settle at
    // the end of each case advances the live record.
    Contact before = host.contact(hostId);
    auto count = net.stored().size();
    c.act();
    // Every action publishes exactly one event.
    ASSERT_EQ(net.stored().size(), count + 1);
    EXPECT_EQ(innerText(net.stored().back(), before), c.expected());
    // The host takes the event in, so the next case builds on a host that has handled this one.
    settle();
  }
}

TEST_F(Direct, ConversationEventsAreWrappedToThePeerForSevenDays) {
  // The extra 1234 ms leave the clock off a whole second, so the expiration tag shows that (clock
  // + RELAY_EXPIRY_MS) is divided down to whole seconds.
  clock += 1234;
  Contact before = host.contact(hostId);
  async::blockOn(guest->send(guestId, "x"));
  const auto& e = net.stored().back();
  EXPECT_EQ(e.kind, envelope::WRAP_KIND);
  EXPECT_EQ(envelope::firstTagValue(e, "p"), hostId);
  EXPECT_EQ(envelope::firstTagValue(e, "expiration"),
            std::to_string((clock + engine::RELAY_EXPIRY_MS) / 1000));
  // The wrap opens with the host's private key for this contact and names the guest's key as its
  // sender.
  auto opened = envelope::unwrap(e, before.myPriv);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sender, guestId);
  // Version 1 with the capability mark until the ratchet has started.
  auto sealed = engine::parsePeerJson(opened->content);
  ASSERT_TRUE(sealed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sealed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "c", "cap"}));
}

// ---- Sending and statuses -------------------------------------------------------

TEST_F(Direct, SendTrimsCutsAndRefusesEmptyTexts) {
  // Nothing below may publish. Text made only of spaces, a newline, a tab and a no-break space is
  // empty once trimmed. An unknown 64-character contact id is refused as well.
  auto published = net.attempts().size();
  EXPECT_FALSE(async::blockOn(guest->send(guestId, " \n\t\u00a0 ")));
  EXPECT_FALSE(async::blockOn(guest->send(std::string(64, 'a'), "hello")));
  EXPECT_EQ(net.attempts().size(), published);
  EXPECT_TRUE(guest.contact(guestId).messages.empty());

  // The clock moves on so that sentAt can be checked against a value that differs from the pairing
  // time.
  clock += 5 * SECOND;
  std::string longText(2500, 'x');
  // 2500 x with two spaces on each side: the spaces are trimmed first, then the text is cut to
  // 2000 characters.
  auto sent = async::blockOn(guest->send(guestId, "  " + longText + "  "));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->text, std::string(2000, 'x'));
  EXPECT_EQ(sent->side, "mine");
  EXPECT_EQ(sent->ttl, engine::DEFAULT_TTL);
  EXPECT_EQ(sent->sentAt, clock);
  // The message takes the sending engine's sequence number after it was counted. The host's copy
  // takes the host's own counter.
  EXPECT_EQ(sent->order, guest->state.seq);
  EXPECT_EQ(sent->status, "sent");
  EXPECT_EQ(sent->id.size(), 24u);
  EXPECT_FALSE(sent->readAt || sent->eff || sent->expiresAt);
  ASSERT_EQ(guest.contact(guestId).messages.size(), 1u);
  EXPECT_EQ(guest.contact(guestId).messages[0], *sent);

  settle();
  ASSERT_EQ(host.contact(hostId).messages.size(), 1u);
  const auto& got = host.contact(hostId).messages[0];
  EXPECT_EQ(got.id, sent->id);
  EXPECT_EQ(got.side, "theirs");
  EXPECT_EQ(got.text, sent->text);
  EXPECT_EQ(got.ttl, engine::DEFAULT_TTL);
  EXPECT_EQ(got.sentAt, clock);
  EXPECT_EQ(got.order, host->state.seq);
  EXPECT_EQ(got.status, "received");
  EXPECT_FALSE(got.readAt || got.eff || got.expiresAt);
  // Exactly one notice, a "message" for this contact.
  EXPECT_EQ(host->takeNotices(), std::vector<Notice>{Notice::message(hostId)});
}

TEST_F(Direct, WithoutKeepCopyTheMessageIsSentButNotStored) {
  // With the copy not kept, nothing is stored on the guest and the returned message says
  // "sending". The host still receives the text.
  auto sent = async::blockOn(guest->send(guestId, "gone after sending", SendOptions{false}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, "sending");
  EXPECT_TRUE(guest.contact(guestId).messages.empty());
  settle();
  ASSERT_EQ(host.contact(hostId).messages.size(), 1u);
  EXPECT_EQ(host.contact(hostId).messages[0].text, "gone after sending");
  // Its receipt finds nothing and leaves nothing.
  async::blockOn(host->markRead(hostId, sent->id));
  settle();
  EXPECT_TRUE(guest.contact(guestId).messages.empty());
  EXPECT_TRUE(guest.contact(guestId).tombstones.empty());
}

TEST_F(Direct, AFailedPublicationStaysSendingUntilItLeavesTheOutbox) {
  // A relay that refuses and a publication that throws must both lead to the same outbox path.
  for (auto mode : {MemoryNetwork::Mode::Reject, MemoryNetwork::Mode::Throw}) {
    SCOPED_TRACE(static_cast<int>(mode));
    net.setMode(mode);
    auto sent = async::blockOn(guest->send(guestId, "later"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, "sending");
    ASSERT_EQ(guest->state.outbox.size(), 1u);
    // The outbox keeps the entry for as long as the relay would keep the event: clock +
    // RELAY_EXPIRY_MS.
    EXPECT_EQ(guest->state.outbox[0].until, clock + engine::RELAY_EXPIRY_MS);
    settle();
    // Settling alone does not retry the outbox, so the status stays "sending".
    EXPECT_EQ(find(guest, guestId, sent->id)->status, "sending");

    // A retry that fails again changes nothing; the one that delivers it
    // makes it "sent".
    async::blockOn(guest->flushOutbox());
    EXPECT_EQ(find(guest, guestId, sent->id)->status, "sending");
    net.setMode(MemoryNetwork::Mode::Accept);
    async::blockOn(guest->flushOutbox());
    settle();
    EXPECT_TRUE(guest->state.outbox.empty());
    EXPECT_EQ(find(guest, guestId, sent->id)->status, "sent");
    ASSERT_TRUE(find(host, hostId, sent->id));
    async::blockOn(host->markRead(hostId, sent->id));
    settle();
    // The host's receipt moves the delivered message from "sent" to "read". The next mode starts
    // on this same contact.
    EXPECT_EQ(find(guest, guestId, sent->id)->status, "read");
  }
}

TEST_F(Direct, TheOutcomeOfASendIsWrittenOnlyToAMessageThatIsStillThere) {
  // In Hold mode publications stay pending, so both sends are still in flight after settle and
  // both messages are stored as "sending".
  net.setMode(MemoryNetwork::Mode::Hold);
  auto first = guest->send(guestId, "deleted meanwhile");
  auto second = guest->send(guestId, "read meanwhile");
  settle();
  ASSERT_EQ(net.held(), 2u);
  const auto messages = guest.contact(guestId).messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].status, "sending");

  // The first is deleted here, the second's receipt arrives first (sent by
  // hand as the host would send it).
  net.setMode(MemoryNetwork::Mode::Accept);
  // While both publications are held, the first message is deleted. sendRaw delivers the host's
  // receipt for the second at once, before the publication has its outcome.
  async::blockOn(guest->deleteNow(guestId, messages[0].id));
  sendRaw(host, hostId, R"({"t":"read","id":")" + messages[1].id + R"(","eff":0})");
  EXPECT_EQ(find(guest, guestId, messages[1].id)->status, "read");

  // Releasing as accepted completes both sends. The first finds no message, so it stays gone. The
  // second's "sent" does not replace "read", and its task answers the stored status, "read".
  net.release(true);
  ASSERT_TRUE(async::runUntil([&] { return first.done() && second.done(); }, 10000));
  EXPECT_FALSE(find(guest, guestId, messages[0].id));
  EXPECT_EQ(find(guest, guestId, messages[1].id)->status, "read");
  EXPECT_EQ(second.result()->status, "read");
}

TEST_F(Direct, AnEngineTornDownDuringASendDropsTheResult) {
  net.setMode(MemoryNetwork::Mode::Hold);
  auto sending = guest->send(guestId, "in flight");
  // A receipt for an unknown id completes without publishing, so only the guest's send is held.
  auto reading = host->markRead(hostId, "nothing");
  settle();
  ASSERT_EQ(net.held(), 1u);
  // The guest's engine is gone before its publication fails. The task still completes and answers
  // the message as it stood, "sending".
  guest.engine.reset();
  net.release(false);
  ASSERT_TRUE(async::runUntil([&] { return sending.done(); }, 10000));
  auto result = sending.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "sending");
  EXPECT_TRUE(reading.done());
}

// ---- Receipts and disappearing ------------------------------------------------

TEST_F(Direct, ReadingFixesTheShorterNonZeroTimeOnBothSides) {
  // eff is the expected effective time. Traced from the cases: the shorter of two non-zero times
  // wins (30000 against 300000 gives 30000), a zero yields to the other value (0 against 3600000
  // gives 3600000), and only two zeros give 0, which means no expiry.
  struct Case {
    std::int64_t senderTtl;
    std::int64_t readerTtl;
    std::int64_t eff;
  };
  const std::vector<Case> cases = {
      {30000, 300000, 30000},  {0, 0, 0}, {300000, 30000, 30000}, {0, 3600000, 3600000},
      {86400000, 0, 86400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.senderTtl) + " / " + std::to_string(c.readerTtl));
    // Both times are set and exchanged. The guest's notices are then emptied, so the check that
    // reading raises no notice for the guest starts from none.
    async::blockOn(guest->setTtl(guestId, c.senderTtl));
    async::blockOn(host->setTtl(hostId, c.readerTtl));
    settle();
    guest->takeNotices();
    auto sent = guestSends("read me");
    // The host's copy carries the sender's time, not the host's own setting.
    ASSERT_EQ(find(host, hostId, sent.id)->ttl, c.senderTtl);

    clock += 10 * SECOND;
    const std::int64_t readAt = clock;
    async::blockOn(host->markRead(hostId, sent.id));
    const Message* theirs = find(host, hostId, sent.id);
    // Reading does not change a received message's status. It fixes readAt, and expiresAt is
    // readAt + eff, with none when eff is 0.
    EXPECT_EQ(theirs->status, "received");
    EXPECT_EQ(theirs->readAt, readAt);
    EXPECT_EQ(theirs->eff, c.eff);
    EXPECT_EQ(theirs->expiresAt, c.eff ? std::optional(readAt + c.eff) : std::nullopt);

    // The sender counts from the moment it learns of the reading.
    clock += 2 * SECOND;
    settle();
    const Message* mine = find(guest, guestId, sent.id);
    EXPECT_EQ(mine->status, "read");
    // The guest learns of the reading two seconds later, so its copy expires two seconds after the
    // host's.
    EXPECT_EQ(mine->readAt, clock);
    EXPECT_EQ(mine->eff, c.eff);
    EXPECT_EQ(mine->expiresAt, c.eff ? std::optional(clock + c.eff) : std::nullopt);
    EXPECT_TRUE(guest->takeNotices().empty());

    // The sweep removes each copy at its own expiry; kept messages stay.
    clock = readAt + c.eff - 1;
    host->tick();
    EXPECT_TRUE(find(host, hostId, sent.id));
    clock = readAt + c.eff;
    host->tick();
    guest->tick();
    EXPECT_EQ(find(host, hostId, sent.id) == nullptr, c.eff != 0);
    EXPECT_TRUE(find(guest, guestId, sent.id));
    // The guest's copy goes at its own expiry, readAt + 2 s + eff.
    clock = readAt + 2 * SECOND + c.eff;
    guest->tick();
    EXPECT_EQ(find(guest, guestId, sent.id) == nullptr, c.eff != 0);
    // The clock jumps far past every expiry, and both message lists are cleared, so the next case
    // starts with no messages and a later clock.
    clock += 30 * DAY;
    host->tick();
    guest->tick();
    host.contact(hostId).messages.clear();
    guest.contact(guestId).messages.clear();
  }
}

// A peer may send any number as its time; a negative one is the shorter
// setting and, as the sum of the reading time and it, is already past.
TEST_F(Direct, ANegativeTimeFromAPeerExpiresTheMessageWhenRead) {
  // sendRaw wraps this inner text with the guest's ratchet and delivers it, so the host holds it
  // without a settle.
  sendRaw(guest, guestId, R"({"t":"msg","id":"neg","text":"x","ttl":-5,"at":1})");
  ASSERT_TRUE(find(host, hostId, "neg"));
  clock += SECOND;
  async::blockOn(host->markRead(hostId, "neg"));
  // -5 is the shorter of -5 and the host's setting. expiresAt is readAt - 5, already past, so the
  // next tick removes the message.
  EXPECT_EQ(find(host, hostId, "neg")->eff, -5);
  EXPECT_EQ(find(host, hostId, "neg")->expiresAt, clock - 5);
  host->tick();
  EXPECT_FALSE(find(host, hostId, "neg"));
}

TEST_F(Direct, MarkReadOnlyOnceAndOnlyOnReceivedMessages) {
  auto sent = guestSends("once");
  auto mine = async::blockOn(host->send(hostId, "mine"));
  settle();
  auto published = net.attempts().size();
  // Three calls that may not publish: a receipt for the host's own message, for an unknown id and
  // for an unknown contact. The host's own message gets no readAt.
  async::blockOn(host->markRead(hostId, mine->id));  // my own message
  async::blockOn(host->markRead(hostId, "unknown"));
  async::blockOn(host->markRead(std::string(64, 'a'), sent.id));
  EXPECT_EQ(net.attempts().size(), published);
  EXPECT_FALSE(find(host, hostId, mine->id)->readAt);

  // The first real read publishes one receipt. A second read a second later publishes nothing and
  // keeps the first readAt.
  async::blockOn(host->markRead(hostId, sent.id));
  EXPECT_EQ(net.attempts().size(), published + 1);
  const auto readAt = find(host, hostId, sent.id)->readAt;
  clock += SECOND;
  async::blockOn(host->markRead(hostId, sent.id));
  EXPECT_EQ(net.attempts().size(), published + 1);
  EXPECT_EQ(find(host, hostId, sent.id)->readAt, readAt);
}

TEST_F(Direct, ReadingAnAlertKeepsIt) {
  auto sent = guestSends("help");
  auto& m = host.contact(hostId).messages.back();
  // An alert is set on the host's stored copy by hand. Reading it then gives eff 0 and no expiry,
  // whatever ttl the text carried.
  m.alert = engine::AlertInfo{"help", std::nullopt, false, nullptr};
  async::blockOn(host->markRead(hostId, sent.id));
  EXPECT_EQ(find(host, hostId, sent.id)->eff, 0);
  EXPECT_FALSE(find(host, hostId, sent.id)->expiresAt);
}

TEST_F(Direct, UnreadMessagesGoSevenDaysAfterSendingOnBothSides) {
  auto sent = guestSends("never read");
  // At exactly sentAt + MAX_UNREAD_MS both unread copies stay. One millisecond later each tick
  // removes them and answers true.
  clock = sent.sentAt + engine::MAX_UNREAD_MS;
  host->tick();
  guest->tick();
  EXPECT_EQ(host.contact(hostId).messages.size(), 1u);
  EXPECT_EQ(guest.contact(guestId).messages.size(), 1u);
  clock += 1;
  EXPECT_TRUE(host->tick());
  EXPECT_TRUE(guest->tick());
  EXPECT_TRUE(host.contact(hostId).messages.empty());
  EXPECT_TRUE(guest.contact(guestId).messages.empty());
}

TEST_F(Direct, AReceiptForAnUnknownOrAlreadyReadMessageChangesNothing) {
  auto sent = guestSends("x");
  // A receipt for the guest's own message sets eff 30000. A second receipt, a second later with
  // eff 0, leaves the message exactly as the first left it.
  sendRaw(host, hostId, R"({"t":"read","id":")" + sent.id + R"(","eff":30000})");
  const Message first = *find(guest, guestId, sent.id);
  EXPECT_EQ(first.eff, 30000);
  clock += SECOND;
  sendRaw(host, hostId, R"({"t":"read","id":")" + sent.id + R"(","eff":0})");
  EXPECT_EQ(*find(guest, guestId, sent.id), first);

  const auto before = guest.contact(guestId).messages;
  // An id the guest never had: the messages stay as they were and no tombstone is made.
  sendRaw(host, hostId, R"({"t":"read","id":"0123456789abcdef01234567","eff":0})");
  EXPECT_EQ(guest.contact(guestId).messages, before);
  EXPECT_TRUE(guest.contact(guestId).tombstones.empty());
  // Their message is not mine: a receipt naming it changes nothing either.
  auto theirs = async::blockOn(host->send(hostId, "theirs"));
  settle();
  sendRaw(host, hostId, R"({"t":"read","id":")" + theirs->id + R"(","eff":0})");
  EXPECT_FALSE(find(guest, guestId, theirs->id)->readAt);
}

// ---- Deletion and tombstones ---------------------------------------------------

TEST_F(Direct, DeletionWorksInBothDirections) {
  // Two messages: one the guest sent and one it received, with the guest's notices emptied.
  auto fromGuest = guestSends("from guest");
  auto fromHost = async::blockOn(host->send(hostId, "from host"));
  settle();
  guest->takeNotices();

  // Each side deletes once its own message, once the other's.
  struct Case {
    Peer& by;
    std::string byId;
    Peer& other;
    std::string otherId;
    std::string msgId;
  };
  // Both cases delete from the guest, once its own message and once the host's. The other side
  // removes its copy, counts a change and keeps no tombstone, because it held the message.
  std::vector<Case> cases = {{guest, guestId, host, hostId, fromGuest.id},
                             {guest, guestId, host, hostId, fromHost->id}};
  for (const auto& c : cases) {
    int changes = c.other.changes;
    async::blockOn(c.by->deleteNow(c.byId, c.msgId));
    EXPECT_FALSE(find(c.by, c.byId, c.msgId));
    settle();
    EXPECT_FALSE(find(c.other, c.otherId, c.msgId));
    EXPECT_GT(c.other.changes, changes);
    EXPECT_TRUE(c.other.contact(c.otherId).tombstones.empty());
  }
  // Deletions raise no notice on the host.
  EXPECT_TRUE(host->takeNotices().empty());

  // Unknown message or contact: nothing is sent.
  auto published = net.attempts().size();
  // The first id was already deleted and the second contact is unknown, so neither call publishes.
  async::blockOn(guest->deleteNow(guestId, fromGuest.id));
  async::blockOn(guest->deleteNow(std::string(64, 'a'), fromGuest.id));
  EXPECT_EQ(net.attempts().size(), published);
}

TEST_F(Direct, ADeletionBeforeItsMessageLeavesATombstoneThatBlocksIt) {
  const std::string id = "00112233445566778899aabb";
  // The guest's "msg" is made first but reaches the host after the "del".
  auto msg = sendRaw(guest, guestId,
                     R"({"t":"msg","id":")" + id + R"(","text":"late","ttl":0,"at":1})", false);
  clock += SECOND;
  const std::int64_t deletedAt = clock;
  sendRaw(guest, guestId, R"({"t":"del","id":")" + id + R"("})");
  // A deletion of an id the host does not hold stores a tombstone with the time of the deletion.
  ASSERT_TRUE(host.contact(hostId).tombstones.contains(id));
  EXPECT_EQ(host.contact(hostId).tombstones.at(id), deletedAt);

  int changes = host.changes;
  net.inject(msg);
  settle();
  // The late text is blocked by the tombstone: no message and no notice, but its event is recorded
  // as seen.
  EXPECT_TRUE(host.contact(hostId).messages.empty());
  EXPECT_TRUE(host->takeNotices().empty());
  EXPECT_EQ(host->state.seen.back(), msg.id);
  EXPECT_GT(host.changes, changes);  // accepted as a repeat

  // Tombstones go after eight days.
  clock = deletedAt + engine::TOMBSTONE_TTL_MS;
  host->tick();
  EXPECT_TRUE(host.contact(hostId).tombstones.contains(id));
  clock += 1;
  EXPECT_TRUE(host->tick());
  EXPECT_TRUE(host.contact(hostId).tombstones.empty());
}

TEST_F(Direct, AContactCanMakeThisDeviceHoldOnlySoManyUnreadTextsTheOldestGoFirst) {
  // One text read beforehand stays whatever follows.
  sendRaw(guest, guestId, R"({"t":"msg","id":"read","text":"kept","ttl":0,"at":1})");
  async::blockOn(host->markRead(hostId, "read"));
  settle();
  sendRaw(guest, guestId, R"({"t":"alert","id":"alert0","level":"sos","at":2})");
  // One alert and MAX_UNREAD_HELD + 2 texts make MAX_UNREAD_HELD + 3 unread items. The cap keeps
  // MAX_UNREAD_HELD of them, so the three oldest go: alert0, m0 and m1. Only the read text sits
  // beside them.
  const std::size_t flood = engine::MAX_UNREAD_HELD + 2;
  for (std::size_t k = 0; k < flood; ++k) {
    sendRaw(guest, guestId,
            R"({"t":"msg","id":"m)" + std::to_string(k) + R"(","text":"x","ttl":0,"at":3})");
  }
  const auto& messages = host.contact(hostId).messages;
  ASSERT_EQ(messages.size(), engine::MAX_UNREAD_HELD + 1);
  EXPECT_EQ(messages.front().id, "read");
  // The alert came first and went first, then the first two texts.
  EXPECT_EQ(find(host, hostId, "alert0"), nullptr);
  EXPECT_EQ(find(host, hostId, "m1"), nullptr);
  EXPECT_EQ(messages[1].id, "m2");
  EXPECT_EQ(messages.back().id, "m" + std::to_string(flood - 1));
}

TEST_F(Direct, DeletionsOfUnknownIdsKeepAtMostAThousandTombstones) {
  // MAX_TOMBSTONES + 2 deletions of unknown ids: the two oldest, d0 and d1, are dropped, and d2
  // onward are kept.
  for (std::size_t k = 0; k < engine::MAX_TOMBSTONES + 2; ++k) {
    sendRaw(guest, guestId, R"({"t":"del","id":"d)" + std::to_string(k) + R"("})");
  }
  const auto& tombstones = host.contact(hostId).tombstones;
  ASSERT_EQ(tombstones.size(), engine::MAX_TOMBSTONES);
  EXPECT_FALSE(tombstones.contains("d0"));
  EXPECT_FALSE(tombstones.contains("d1"));
  EXPECT_TRUE(tombstones.contains("d2"));
}

// A contact stored by an older edition holds its ratchet in the first form;
// sending and receiving upgrade it and the conversation goes on both ways.
TEST_F(Direct, ARatchetStoredInTheFirstFormIsUpgradedWhenItSendsAndReceives) {
  for (Contact* c : {&host.contact(hostId), &guest.contact(guestId)}) {
    // Each side's ratchet is put back into the first form, which is held in the legacy field of
    // the current one.
    c->ratchet = envelope::RatchetState(std::get<envelope::RatchetV2>(c->ratchet).legacy);
    ASSERT_FALSE(envelope::isV2(c->ratchet));
  }
  Message first = guestSends("from the guest");
  // One text in one direction leaves both records in the second form, because the sender upgrades
  // on sending and the receiver on receiving.
  EXPECT_TRUE(envelope::isV2(guest.contact(guestId).ratchet));
  EXPECT_TRUE(envelope::isV2(host.contact(hostId).ratchet));
  ASSERT_TRUE(find(host, hostId, first.id));
  EXPECT_EQ(find(host, hostId, first.id)->text, "from the guest");

  auto reply = async::blockOn(host->send(hostId, "from the host"));
  ASSERT_TRUE(reply);
  settle();
  ASSERT_TRUE(find(guest, guestId, reply->id));
  EXPECT_EQ(find(guest, guestId, reply->id)->text, "from the host");
}

TEST_F(Direct, ARepeatedMessageIdIsStoredOnce) {
  const std::string msg = R"({"t":"msg","id":"abc","text":"one","ttl":0,"at":5})";
  sendRaw(guest, guestId, msg);
  ASSERT_EQ(host.contact(hostId).messages.size(), 1u);
  EXPECT_EQ(host->takeNotices().size(), 1u);
  // Same id, other text: the first stored text stays and no second notice is raised.
  sendRaw(guest, guestId, R"({"t":"msg","id":"abc","text":"two","ttl":0,"at":6})");
  ASSERT_EQ(host.contact(hostId).messages.size(), 1u);
  EXPECT_EQ(host.contact(hostId).messages[0].text, "one");
  EXPECT_TRUE(host->takeNotices().empty());
}

// ---- Disappearing time and screenshots -----------------------------------------

TEST_F(Direct, ChangingTheDisappearingTimeTellsThePeer) {
  auto published = net.attempts().size();
  // The current value and 60000, -1 and 1 all leave the setting at DEFAULT_TTL and publish
  // nothing. An unknown contact also publishes nothing.
  for (std::int64_t same : std::vector<std::int64_t>{engine::DEFAULT_TTL, 60000, -1, 1}) {
    async::blockOn(guest->setTtl(guestId, same));
  }
  async::blockOn(guest->setTtl(std::string(64, 'a'), 30000));
  EXPECT_EQ(net.attempts().size(), published);
  EXPECT_EQ(guest.contact(guestId).ttl, engine::DEFAULT_TTL);

  const Contact hostBefore = host.contact(hostId);
  async::blockOn(guest->setTtl(guestId, 30000));
  EXPECT_EQ(guest.contact(guestId).ttl, 30000);
  settle();
  EXPECT_EQ(host->takeNotices(), std::vector<Notice>{Notice::ttlChanged(hostId, 30000)});
  Contact hostAfter = host.contact(hostId);
  // The peer's notice changes only the host's ratchet. The host's own ttl stays as it was.
  hostAfter.ratchet = hostBefore.ratchet;
  EXPECT_EQ(hostAfter, hostBefore);  // nothing stored but the ratchet

  // Messages carry the time they were sent with.
  auto sent = guestSends("short");
  EXPECT_EQ(find(host, hostId, sent.id)->ttl, 30000);
}

TEST_F(Direct, AScreenshotReportRaisesANotice) {
  async::blockOn(host->reportScreenshot(hostId));
  settle();
  EXPECT_EQ(guest->takeNotices(), std::vector<Notice>{Notice::screenshot(guestId)});
  auto published = net.attempts().size();
  // A report for an unknown contact publishes nothing.
  async::blockOn(host->reportScreenshot(std::string(64, 'a')));
  EXPECT_EQ(net.attempts().size(), published);
}

// ---- Received values -------------------------------------------------------------

TEST_F(Direct, ReceivedFieldsAreCoerced) {
  struct Case {
    std::string inner;
    std::string text;
    std::int64_t ttl;
    // The expected sentAt; -1 stands for the clock at receipt.
    std::int64_t sentAt;  // -1: the time of receipt
  };
  const std::string long2500(2500, 'y');
  // Traced: number text 123 becomes "123", and string ttl "30000" becomes 30000. A non-numeric
  // string or null becomes ttl 0. Null or missing text becomes "". The array [300000] gives
  // 300000. at 1.5 becomes 2. An object for at falls back to the time of receipt. [1,"b"] becomes
  // "1,b", and 2500 y are cut to 2000.
  const std::vector<Case> cases = {
      {R"({"t":"msg","id":"a1","text":"plain","ttl":30000,"at":17})", "plain", 30000, 17},
      {R"({"t":"msg","id":"a2","text":123,"ttl":"30000","at":"18"})", "123", 30000, 18},
      {R"({"t":"msg","id":"a3","text":true,"ttl":"soon","at":19})", "true", 0, 19},
      {R"({"t":"msg","id":"a4","text":null,"ttl":null,"at":20})", "", 0, 20},
      {R"({"t":"msg","id":"a5","ttl":[300000],"at":1.5})", "", 300000, 2},
      {R"({"t":"msg","id":"a6","text":")" + long2500 + R"(","ttl":{},"at":{}})",
       std::string(2000, 'y'), 0, -1},
      {R"({"t":"msg","id":"a7","text":[1,"b"]})", "1,b", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner.substr(0, 60));
    // The clock moves on each case, so a receipt-time sentAt is a distinct value.
    clock += SECOND;
    sendRaw(guest, guestId, c.inner);
    const auto& m = host.contact(hostId).messages.back();
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.ttl, c.ttl);
    EXPECT_EQ(m.sentAt, c.sentAt < 0 ? clock : c.sentAt);
    EXPECT_EQ(m.status, "received");
  }
  EXPECT_EQ(host.contact(hostId).messages.size(), cases.size());

  // A receipt's eff and a ttl notice's value as numbers, 0 when not numbers.
  auto mine = async::blockOn(host->send(hostId, "a"));
  auto mine2 = async::blockOn(host->send(hostId, "b"));
  settle();
  // A string eff is read as a number. A non-numeric one gives 0 and no expiresAt. A ttl notice of
  // "x" is reported as 0, and "3600000" as 3600000.
  sendRaw(guest, guestId, R"({"t":"read","id":")" + mine->id + R"(","eff":"30000"})");
  EXPECT_EQ(find(host, hostId, mine->id)->eff, 30000);
  sendRaw(guest, guestId, R"({"t":"read","id":")" + mine2->id + R"(","eff":"x"})");
  EXPECT_EQ(find(host, hostId, mine2->id)->eff, 0);
  EXPECT_FALSE(find(host, hostId, mine2->id)->expiresAt);
  host->takeNotices();
  sendRaw(guest, guestId, R"({"t":"ttl","ttl":"x"})");
  sendRaw(guest, guestId, R"({"t":"ttl","ttl":"3600000"})");
  EXPECT_EQ(host->takeNotices(), (std::vector<Notice>{Notice::ttlChanged(hostId, 0),
                                                      Notice::ttlChanged(hostId, 3600000)}));
}

// Inner messages that open but are refused: nothing changes but the ratchet,
// and the conversation goes on.
TEST_F(Direct, RefusedInnerMessagesChangeNothingButTheRatchet) {
  // Unknown type, no type, numeric type, array, bare string, not JSON, valid JSON followed by a
  // NUL and more bytes, numeric id, and a "del" without id.
  const std::vector<std::string> cases = {
      R"({"t":"zap","id":"x"})",
      R"({"id":"x","text":"no type"})",
      R"({"t":7})",
      R"(["msg"])",
      R"("msg")",
      "not json",
      std::string(R"({"t":"shot"})") + std::string(1, '\0') + "tail",
      R"({"t":"msg","id":5,"text":"number id"})",
      R"({"t":"del"})",
  };
  for (const auto& inner : cases) {
    SCOPED_TRACE(inner);
    const auto messages = host.contact(hostId).messages;
    int changes = host.changes;
    auto event = sendRaw(guest, guestId, inner);
    // The change counter stays, yet the event is last in the seen list, so a repeat of it is not
    // handled again.
    EXPECT_EQ(host.changes, changes);
    EXPECT_EQ(host->state.seen.back(), event.id);
    EXPECT_EQ(host.contact(hostId).messages, messages);
    EXPECT_TRUE(host.contact(hostId).tombstones.empty());
    EXPECT_TRUE(host->takeNotices().empty());
  }
  // The ratchet stayed in step through the refused texts, so the next real text still opens.
  auto sent = guestSends("still talking");
  EXPECT_TRUE(find(host, hostId, sent.id));
}

// Events that do not reach the conversation at all.
TEST_F(Direct, EventsFromStrangersReplaysAndBrokenEnvelopesAreDropped) {
  auto sent = guestSends("original");
  const Contact hostContact = host.contact(hostId);
  const Contact guestContact = guest.contact(guestId);
  // original is the guest's published event for the text just sent. Its content is the ratchet
  // message the host already consumed.
  const auto& original = net.stored().back();
  auto content = envelope::unwrap(original, hostContact.myPriv)->content;
  // A ratchet message the host has not seen yet, which it would accept from the guest.
  auto fresh = sendRaw(guest, guestId, R"({"t":"shot"})", false);
  auto freshContent = envelope::unwrap(fresh, hostContact.myPriv)->content;
  auto stranger = envelope::newKeyPair();

  struct Case {
    std::string name;
    envelope::Event event;
  };
  const std::vector<Case> cases = {
      // The same ratchet message again, in a new wrap from the right key.
      {"replay", envelope::wrap(guestContact.myPriv, hostId, content, clock, clock + DAY)},
      {"stranger", envelope::wrap(stranger.priv, hostId, freshContent, clock, clock + DAY)},
      {"not JSON", envelope::wrap(guestContact.myPriv, hostId, "{", clock, clock + DAY)},
      {"NUL in the content", envelope::wrap(guestContact.myPriv, hostId,
                                            content + std::string(1, '\0'), clock, clock + DAY)},
      {"bad header", envelope::wrap(guestContact.myPriv, hostId,
                                    R"({"v":2,"dh":"zz","n":0,"c":"x"})", clock, clock + DAY)},
      {"wrapped to another key",
       envelope::wrap(guestContact.myPriv, stranger.pub, content, clock, clock + DAY)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that the tag can be changed without touching the const case.
    envelope::Event e = c.event;
    if (c.name == "wrapped to another key") {
      // Claims the contact in its "p" tag, but was sealed for someone else.
      e.tags[0][1] = hostId;
    }
    int changes = host.changes;
    // handle is called directly, without the network. Every case must be recorded as seen and
    // leave the contact, ratchet included, exactly as it was.
    host->handle(e);
    EXPECT_EQ(host.changes, changes);
    EXPECT_EQ(host->state.seen.back(), e.id);
    EXPECT_EQ(host.contact(hostId), hostContact);
  }
  EXPECT_TRUE(host->takeNotices().empty());
  // From the guest itself the same ratchet message is taken.
  host->handle(fresh);
  // The same fresh content that failed from the stranger is taken from the guest's key, so the
  // stranger case was dropped for its sender alone.
  EXPECT_EQ(host->takeNotices(), std::vector<Notice>{Notice::screenshot(hostId)});
}

// ---- Intake on the workers -----------------------------------------------------------

class Intake : public Direct {
 protected:
  // The events of n texts the guest sends, none delivered yet.
  std::vector<envelope::Event> waitingTexts(int n) {
    // In Reject mode each send fails into the outbox, but its publication attempt is recorded. The
    // answer is those attempted events in send order, with the guest's ratchet advanced for each.
    const auto before = static_cast<std::ptrdiff_t>(net.attempts().size());
    net.setMode(MemoryNetwork::Mode::Reject);
    for (int i = 0; i < n; ++i) async::blockOn(guest->send(guestId, "text " + std::to_string(i)));
    net.setMode(MemoryNetwork::Mode::Accept);
    return {net.attempts().begin() + before, net.attempts().end()};
  }

  // Only the texts received from the guest, in stored order.
  std::vector<std::string> hostTexts() {
    std::vector<std::string> out;
    for (const auto& m : host.contact(hostId).messages) {
      if (m.side == "theirs") out.push_back(m.text);
    }
    return out;
  }
};

// Events that come together are opened on the workers and handled in the
// order they came (the ratchet would refuse texts far out of order); wraps
// that do not open, or open to a stranger, are recorded as seen and change
// nothing; the run saves once at its end and tells the listeners then.
TEST_F(Intake, EventsThatComeTogetherAreHandledInTheirOrderAndBadWrapsAmongThemChangeNothing) {
  auto events = waitingTexts(40);
  auto stranger = envelope::newKeyPair();
  // A wrap-kind event tagged to the host, whose content is no payload and which is signed by a
  // throwaway key.
  envelope::Event unopenable;
  unopenable.kind = envelope::WRAP_KIND;
  unopenable.tags = {{"p", hostId}};
  unopenable.content = "not a payload";
  unopenable.created_at = clock / 1000;
  envelope::signEvent(unopenable, envelope::newKeyPair().priv);
  // A wrap that opens, but whose sender is no contact.
  auto fromStranger = envelope::wrap(stranger.priv, hostId, R"({"t":"msg"})", clock, clock + DAY);
  events.insert(events.begin() + 10, unopenable);
  // The second insertion counts the first, so the stranger's wrap sits at position 25 of the list
  // that already holds the first bad wrap.
  events.insert(events.begin() + 25, fromStranger);

  const auto seenBefore = host->state.seen.size();
  const int savesBefore = host.saves, changesBefore = host.changes;
  // All 42 events arrive before a single settle, which checks that texts open in their order and
  // that seen records all 42 in arrival order.
  for (const auto& e : events) net.inject(e);
  settle();
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back("text " + std::to_string(i));
  EXPECT_EQ(hostTexts(), expected);
  ASSERT_EQ(host->state.seen.size(), seenBefore + events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(host->state.seen[seenBefore + i], events[i].id);
  }
  EXPECT_EQ(host.saves - savesBefore, 1);
  EXPECT_GE(host.changes - changesBefore, 1);
  // No event is still being opened once the run has ended.
  EXPECT_EQ(host->opening(), 0u);

  // Again, as relays repeat them: nothing changes.
  const auto state = host->state;
  // Every event is now a repeat, and the whole state must compare equal.
  for (const auto& e : events) net.inject(e);
  settle();
  EXPECT_EQ(host->state, state);
}

// The same event received twice before the first copy is handled is handled once.
TEST_F(Intake, ARepeatWhileTheFirstCopyIsBeingOpenedIsDropped) {
  auto events = waitingTexts(3);
  for (const auto& e : events) {
    net.inject(e);
    // Each event arrives twice in a row, so the second copy comes while the first may still be
    // opening.
    net.inject(e);
  }
  settle();
  EXPECT_EQ(hostTexts(), (std::vector<std::string>{"text 0", "text 1", "text 2"}));
  EXPECT_EQ(std::count(host->state.seen.begin(), host->state.seen.end(), events[1].id), 1);
}

// A relock destroys the engine while events are being opened: their results
// are dropped and nothing is saved for them.
TEST_F(Intake, ATearDownDropsTheEventsStillBeingOpened) {
  auto events = waitingTexts(60);
  for (const auto& e : events) net.inject(e);
  // Waits until all 60 events have been handed over, while some openings are still running on the
  // workers.
  ASSERT_TRUE(async::runUntil([&] { return host.transport.delivered() >= events.size(); }, 10000));
  EXPECT_GT(async::resultsUnderWay(), 0u);
  // The engine goes while results are under way. Settling drains them without any save.
  host.engine.reset();
  const int saves = host.saves;
  settle();
  EXPECT_EQ(async::resultsUnderWay(), 0u);
  EXPECT_EQ(host.saves, saves);
}

// ---- Removing a contact ------------------------------------------------------------

TEST_F(Direct, RemovingAContactForgetsItAndSendsNothing) {
  guestSends("before");
  auto published = net.attempts().size();
  auto watches = host.transport.watchCount();
  // Removal forgets the contact, changes what the transport watches and leaves it no keys, all
  // without publishing.
  host->removeContact(hostId);
  EXPECT_TRUE(host->state.contacts.empty());
  EXPECT_GT(host.transport.watchCount(), watches);
  EXPECT_TRUE(host.transport.keys().empty());
  EXPECT_EQ(net.attempts().size(), published);

  // The other side keeps its contact; what it sends is no longer fetched.
  ASSERT_TRUE(guest->state.contacts.contains(guestId));
  // The guest still sends to its contact, but the host no longer watches the key, so nothing
  // arrives.
  async::blockOn(guest->send(guestId, "after"));
  settle();
  EXPECT_TRUE(host->state.contacts.empty());
  EXPECT_TRUE(host->takeNotices().empty());

  host->removeContact(hostId);  // unknown now: nothing
  // Removing an unknown contact changes the watch list no further: the count stays one above where
  // it began.
  EXPECT_EQ(host.transport.watchCount(), watches + 1);
}

}  // namespace
}  // namespace orvanel::testing
