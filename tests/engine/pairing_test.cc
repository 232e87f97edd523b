// Pairing between two engines over the in-memory relay network: invites,
// scans, requests, acceptance and rejection, and the edge cases around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <variant>

#include "engine/state_json.h"
#include "envelope/crypto.h"
#include "envelope/invite.h"
#include "envelope/safety.h"
#include "tests/engine/two_engines.h"

namespace orvanel::testing {
namespace {

using engine::CONTACTS_FULL;
using engine::PAIR_TIMEOUT_MS;

// Exact reason text that scan must return when an engine scans an invite it created itself; it is
// compared byte for byte, so any change to the engine's wording has to be mirrored here.
constexpr std::string_view OWN_CODE = "That's your own code. Scan it from the other phone.";
// One minute in milliseconds, the unit of the test clock and of every expiresAt compared below;
// for example, T0 + 10 * MINUTE is 600000 ms after T0.
constexpr std::int64_t MINUTE = 60000;

// Reads the key list of the peer's most recent watch call, so it reflects only the current
// subscription; a key left out of the engine's next watch makes this false.
bool watches(Peer& p, const std::string& key) {
  const auto& keys = p.transport.keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Fills an engine with MAX_CONTACTS contacts.
void fill(Peer& p) {
  // Loops on isFull rather than counting to MAX_CONTACTS, so it also works when the engine already
  // holds contacts; each round keys the contact by a fresh own public key, so entries never
  // collide.
  while (!p->isFull()) {
    auto mine = envelope::newKeyPair();
    auto theirs = envelope::newKeyPair();
    // The contact is built with T0 as its pairing time and put straight into state, so nothing is
    // published and the network's attempts stay untouched.
    p->state.contacts.emplace(mine.pub, p->newContact(mine.priv, mine.pub, theirs.pub, T0));
  }
}

// The content of a wrap, opened with the recipient's private key.
std::string contentOf(const envelope::Event& e, const std::string& priv) {
  // A placeholder text is returned instead of failing, so an EXPECT_EQ on content reports a wrap
  // the key cannot open as a plain mismatch.
  auto opened = envelope::unwrap(e, priv);
  return opened ? opened->content : "<does not open>";
}

// Uses the host, guest, net, clock, settle and pair members of TwoEngines under the Pairing suite
// name.
class Pairing : public TwoEngines {};

// Walks one full pairing, from the host's invite through the guest's scan and request to the
// host's acceptance, and checks that both sides end with one contact pointing at the other's key.
TEST_F(Pairing, HostAndGuestEndWithContactsOfTheSameSafetyCode) {
  auto created = host->createInvite();
  EXPECT_EQ(created.invite.status, "pending");
  EXPECT_EQ(created.invite.expiresAt, T0 + envelope::INVITE_LIFETIME_MS);
  EXPECT_EQ(created.code, envelope::encodeInvite(created.invite));
  // The host subscribes to the invite's own public key, because the guest's pairing request is
  // wrapped to that key.
  EXPECT_TRUE(watches(host, created.invite.pub));
  EXPECT_EQ(host->state.invites.at(created.invite.pub), created.invite);

  // Publication in Accept mode stores the request on the network, but the host's side is checked
  // only after settle() below.
  auto scanned = async::blockOn(guest->scan(created.code));
  ASSERT_TRUE(scanned.ok);
  EXPECT_EQ(scanned.expiresAt, created.invite.expiresAt);
  ASSERT_EQ(guest->state.outgoing.size(), 1u);
  const auto outgoing = guest->state.outgoing.begin()->second;
  EXPECT_EQ(outgoing.invitePub, created.invite.pub);
  EXPECT_EQ(outgoing.expiresAt, created.invite.expiresAt);
  EXPECT_EQ(outgoing.createdAt, T0);
  EXPECT_EQ(outgoing.safety, scanned.safety);
  EXPECT_TRUE(watches(guest, outgoing.myPub));
  auto guestNotices = guest->takeNotices();
  ASSERT_EQ(guestNotices.size(), 1u);
  // The guest gets exactly one notice while waiting, and it carries the same safety symbols and
  // invite expiry that the host is shown later.
  EXPECT_EQ(guestNotices[0], Notice::waitingAccept(scanned.safety, created.invite.expiresAt));

  // Moving the clock one minute before delivery makes request.at (T0 + MINUTE) distinguishable
  // from the invite's creation time T0.
  clock += MINUTE;
  settle();
  // The host sees the request with the same four symbols.
  auto hostNotices = host->takeNotices();
  ASSERT_EQ(hostNotices.size(), 1u);
  EXPECT_EQ(hostNotices[0],
            Notice::pairRequest(created.invite.pub, scanned.safety, created.invite.expiresAt));
  // Once a request arrives, the invite turns used, its private key is dropped and its key is no
  // longer watched, so no later request to it can be opened.
  const auto& invite = host->state.invites.at(created.invite.pub);
  EXPECT_EQ(invite.status, "used");
  EXPECT_FALSE(invite.priv);
  EXPECT_FALSE(watches(host, created.invite.pub));
  const auto request = host->state.requests.at(created.invite.pub);
  EXPECT_EQ(request.requesterPub, outgoing.myPub);
  EXPECT_EQ(request.at, T0 + MINUTE);
  EXPECT_EQ(request.expiresAt, created.invite.expiresAt);
  // The safety symbols are recomputed independently from the invite key and the guest's pairing
  // key, in that order, and compared as a vector of strings.
  auto code = envelope::safetyCode(created.invite.pub, outgoing.myPub);
  EXPECT_EQ(request.safety, std::vector<std::string>(code.begin(), code.end()));

  async::blockOn(host->acceptRequest(created.invite.pub));
  settle();
  EXPECT_TRUE(host->state.requests.empty());
  ASSERT_EQ(host->state.contacts.size(), 1u);
  const auto& hc = host->state.contacts.begin()->second;
  EXPECT_EQ(hc.id, hc.myPub);
  EXPECT_EQ(hc.theirPub, outgoing.myPub);
  EXPECT_EQ(hc.ttl, engine::DEFAULT_TTL);
  // pairedAt is the acceptance time, T0 + MINUTE, because the clock did not move after the
  // request.
  EXPECT_EQ(hc.pairedAt, T0 + MINUTE);
  EXPECT_NE(hc.id, created.invite.pub);  // the invite key is never a contact key
  EXPECT_TRUE(watches(host, hc.id));
  // takeNotices drains the queue, so each later check on notices sees only what came after this
  // point.
  EXPECT_EQ(host->takeNotices(), std::vector<Notice>{Notice::paired(hc.id)});

  ASSERT_EQ(guest->state.contacts.size(), 1u);
  EXPECT_TRUE(guest->state.outgoing.empty());
  const auto& gc = guest->state.contacts.begin()->second;
  // The guest's contact reuses the key pair it made for the pairing: its id and private key come
  // from the outgoing record, and its peer key is the host's new contact key.
  EXPECT_EQ(gc.id, outgoing.myPub);
  EXPECT_EQ(gc.myPriv, outgoing.myPriv);
  EXPECT_EQ(gc.theirPub, hc.myPub);
  EXPECT_TRUE(watches(guest, gc.id));
  EXPECT_EQ(guest->takeNotices(), std::vector<Notice>{Notice::paired(gc.id)});
}

TEST_F(Pairing, FirstMessagesOpenBothWaysAndTheRatchetMovesToVersionTwo) {
  // p.hostId and p.guestId name each side's contact for the other.
  auto p = pair();
  // Role "a" (the smaller contact key) starts the double ratchet once it has
  // heard from "b"; until then both send version 1 with the capability mark.
  bool hostIsA = std::get<envelope::RatchetV2>(host.contact(p.hostId).ratchet).role == "a";
  // Roles are resolved at run time because the contact keys are random, so the step table below is
  // written in terms of a and b rather than host and guest.
  Peer& a = hostIsA ? host : guest;
  Peer& b = hostIsA ? guest : host;
  const std::string aId = hostIsA ? p.hostId : p.guestId;
  const std::string bId = hostIsA ? p.guestId : p.hostId;
  EXPECT_EQ(std::get<envelope::RatchetV2>(b.contact(bId).ratchet).role, "b");

  struct Step {
    Peer& from;
    std::string fromId;
    Peer& to;
    std::string toId;
    std::string text;
    bool version2;
  };
  // Only a's first message and b's reply are version 1. From a's second message on, every message
  // in both directions is version 2, including two b messages in a row (four, five).
  std::vector<Step> steps = {
      {a, aId, b, bId, "one", false},  {b, bId, a, aId, "two", false},
      {a, aId, b, bId, "three", true}, {b, bId, a, aId, "four", true},
      {b, bId, a, aId, "five", true},  {a, aId, b, bId, "six", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    // Copied before sending and settling, so sealedOf opens this step's event with the receiver's
    // contact as it was before it received the message.
    Contact receiverBefore = s.to.contact(s.toId);
    auto sent = async::blockOn(s.from->send(s.fromId, s.text));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, "sent");
    settle();
    // back() is this step's message, because each Accept-mode publication appends to the stored
    // list unless its id is already there.
    Json sealed = sealedOf(net.stored().back(), receiverBefore);
    if (s.version2) {
      EXPECT_EQ(sealed.value("v", 0), 2);
      EXPECT_TRUE(engine::isHexKey(sealed["dh"]));
    } else {
      EXPECT_FALSE(sealed.contains("dh"));
      // Version-1 messages carry no dh member but announce cap 2.
      EXPECT_EQ(sealed.value("cap", 0), 2);
    }
    const auto& got = s.to.contact(s.toId).messages;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().text, s.text);
    EXPECT_EQ(got.back().id, sent->id);
    // Each received message yields exactly one notice, a message notice for the receiving contact.
    EXPECT_EQ(s.to->takeNotices(), std::vector<Notice>{Notice::message(s.toId)});
  }
}

// Checks the exact plaintext and tags of the pair request and of the accept answer as they sit in
// the network's store.
TEST_F(Pairing, PairingMessagesOnTheWire) {
  auto created = host->createInvite();
  auto scanned = async::blockOn(guest->scan(created.code));
  ASSERT_TRUE(scanned.ok);
  const auto outgoing = guest->state.outgoing.begin()->second;
  // A single stored event shows the scan published only the pair request and nothing has answered
  // yet.
  ASSERT_EQ(net.stored().size(), 1u);
  const auto& pairEvent = net.stored()[0];
  EXPECT_EQ(contentOf(pairEvent, *created.invite.priv),
            R"({"t":"pair","s":")" + created.invite.secret + R"("})");
  EXPECT_EQ(envelope::firstTagValue(pairEvent, "p"), created.invite.pub);
  // The expiration tag is in seconds: the millisecond expiry divided by 1000 and truncated, so
  // 90061999 becomes 90061.
  EXPECT_EQ(envelope::firstTagValue(pairEvent, "expiration"),
            std::to_string(created.invite.expiresAt / 1000));
  // The wrap's sender is the guest's fresh pairing key, the key the guest's contact later keeps.
  EXPECT_EQ(envelope::unwrap(pairEvent, *created.invite.priv)->sender, outgoing.myPub);
  settle();

  clock += MINUTE;
  // Accepting a minute after the scan shows that the accept's expiration comes from the clock at
  // acceptance plus PAIR_TIMEOUT_MS, not from the invite expiry.
  async::blockOn(host->acceptRequest(created.invite.pub));
  ASSERT_EQ(net.stored().size(), 2u);
  const auto& acceptEvent = net.stored()[1];
  // The host's only contact is created by the acceptance, and its key is the signer bound into the
  // proof.
  const std::string hostKey = host->state.contacts.begin()->first;
  // The proof is derived from the invite secret, the host's new contact key and the guest's
  // pairing key; the guest can recompute it only from the secret its code carried.
  EXPECT_EQ(contentOf(acceptEvent, outgoing.myPriv),
            R"({"t":"accept","p":")" +
                *envelope::answerProof(created.invite.secret, hostKey, outgoing.myPub) + R"("})");
  EXPECT_EQ(envelope::firstTagValue(acceptEvent, "p"), outgoing.myPub);
  EXPECT_EQ(envelope::firstTagValue(acceptEvent, "expiration"),
            std::to_string((clock + PAIR_TIMEOUT_MS) / 1000));
  EXPECT_EQ(envelope::unwrap(acceptEvent, outgoing.myPriv)->sender,
            host->state.contacts.begin()->first);
}

TEST_F(Pairing, RejectionEndsTheGuestsPairingWithoutShowingAHostKey) {
  auto created = host->createInvite();
  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  settle();
  const auto outgoing = guest->state.outgoing.begin()->second;
  guest->takeNotices();
  // The change counter is recorded so the rejection can be shown to raise it even though no
  // contact is added.
  int changesBefore = host.changes;

  async::blockOn(host->rejectRequest(created.invite.pub));
  EXPECT_TRUE(host->state.requests.empty());
  EXPECT_TRUE(host->state.contacts.empty());
  EXPECT_GT(host.changes, changesBefore);
  // The reject's sender is read from the wrap itself because no contact exists to supply it; it
  // must differ from the invite key published in the code.
  const auto& rejectEvent = net.stored().back();
  auto sender = envelope::unwrap(rejectEvent, outgoing.myPriv)->sender;
  EXPECT_EQ(contentOf(rejectEvent, outgoing.myPriv),
            R"({"t":"reject","p":")" +
                *envelope::answerProof(created.invite.secret, sender, outgoing.myPub) + R"("})");
  EXPECT_NE(sender, created.invite.pub);
  settle();

  EXPECT_TRUE(guest->state.outgoing.empty());
  EXPECT_TRUE(guest->state.contacts.empty());
  // After a rejection, the guest stops watching its pairing key because nothing more is awaited on
  // it.
  EXPECT_FALSE(watches(guest, outgoing.myPub));
  EXPECT_EQ(guest->takeNotices(), std::vector<Notice>{Notice::rejected()});
  // The request is gone: a second answer does nothing.
  auto published = net.attempts().size();
  async::blockOn(host->rejectRequest(created.invite.pub));
  async::blockOn(host->acceptRequest(created.invite.pub));
  EXPECT_EQ(net.attempts().size(), published);
}

TEST_F(Pairing, ScanningOnesOwnCodeIsRefusedInEveryStatus) {
  // The status is set directly in state, which shows the own-code refusal holds in every status;
  // nothing is published and no outgoing record appears.
  for (std::string status : {"pending", "cancelled", "used", "expired"}) {
    SCOPED_TRACE(status);
    auto created = host->createInvite();
    host->state.invites.at(created.invite.pub).status = status;
    auto published = net.attempts().size();
    auto result = async::blockOn(host->scan(created.code));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, OWN_CODE);
    EXPECT_TRUE(host->state.outgoing.empty());
    EXPECT_EQ(net.attempts().size(), published);
  }
  // None of the four refused scans raised a notice.
  EXPECT_TRUE(host->takeNotices().empty());
}

TEST_F(Pairing, CodesThatDoNotDecodeGiveTheirReasonUnchanged) {
  auto created = host->createInvite();
  struct Case {
    std::string code;
    std::int64_t at;
    std::string_view reason;
  };
  // A well-formed code whose key is not a point of the curve.
  envelope::Invite offCurve = created.invite;
  // Tries small numbers written as 64 hex digits until isPublicKey rejects one, so the code
  // encodes cleanly but carries an unusable key; x = 1 gives 63 zeros followed by 1.
  for (int x = 1; envelope::isPublicKey(offCurve.pub); ++x) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", x);
    offCurve.pub = hex;
  }
  // hello is not a code at all; the two damaged cases have a code's shape but do not yield a
  // usable invite. The real code scanned at exactly its expiresAt counts as expired.
  std::vector<Case> cases = {
      {"hello", T0, envelope::INVITE_NOT_A_CODE},
      {envelope::encodeInvite(offCurve), T0, envelope::INVITE_DAMAGED},
      {"orvanel:1:e30", T0, envelope::INVITE_DAMAGED},
      {created.code, created.invite.expiresAt, envelope::INVITE_EXPIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case sets the clock, so the expiry case scans with clock equal to expiresAt while the
    // others scan at T0.
    clock = c.at;
    auto result = async::blockOn(guest->scan(c.code));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, c.reason);
  }
  EXPECT_TRUE(guest->state.outgoing.empty());
  EXPECT_TRUE(guest->takeNotices().empty());
}

TEST_F(Pairing, FullContactsRefuseInvitesScansAndAcceptance) {
  // The host's request arrives while it has room; it fills up before answering.
  auto created = host->createInvite();
  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  settle();
  host->takeNotices();
  // Filling happens after the request was received, so the host holds a request it can no longer
  // honour with a contact.
  fill(host);
  // A full list is reported by throwing runtime_error with CONTACTS_FULL as its text; ADD_FAILURE
  // marks the test failed if nothing is thrown.
  try {
    host->createInvite();
    ADD_FAILURE() << "createInvite did not raise";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), std::string(CONTACTS_FULL));
  }
  // The count stays at one, so the refused call left no invite behind.
  EXPECT_EQ(host->state.invites.size(), 1u);

  const auto outgoing = guest->state.outgoing.begin()->second;
  async::blockOn(host->acceptRequest(created.invite.pub));
  settle();
  // Rejected on the wire, no contact, no notice now nor at the expiry.
  EXPECT_TRUE(host->state.requests.empty());
  EXPECT_EQ(host->state.contacts.size(), engine::MAX_CONTACTS);
  EXPECT_TRUE(
      contentOf(net.stored().back(), outgoing.myPriv).starts_with(R"({"t":"reject","p":")"));
  // One ms past the expiry, tick raises no notice because the request was already removed when the
  // reject went out.
  clock = created.invite.expiresAt + 1;
  host->tick();
  EXPECT_TRUE(host->takeNotices().empty());
  EXPECT_TRUE(guest->state.outgoing.empty());

  // A full guest cannot scan.
  fill(guest);
  // The clock goes back to T0 so the third engine's new invite is not expired, and the guest must
  // refuse it only because its own list is full.
  clock = T0;
  Peer third(net, clock);
  auto code = third->createInvite().code;
  auto result = async::blockOn(guest->scan(code));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.reason, CONTACTS_FULL);
  EXPECT_TRUE(guest->state.outgoing.empty());
}

// Pairing requests that must leave the invite pending: each is wrapped to the
// invite key from a fresh key, with the given content.
TEST_F(Pairing, BadRequestsLeaveTheInvitePending) {
  auto created = host->createInvite();
  const auto& inv = created.invite;
  // Thirty-two copies of a letter chosen to differ from the real secret's first character, so it
  // can never equal the real secret.
  const std::string wrongSecret(32, inv.secret[0] == 'a' ? 'b' : 'a');
  struct Case {
    std::string name;
    std::string content;
    std::int64_t at;
  };
  // Each case changes one thing: the secret's value or kind, the message type, the JSON shape,
  // bytes after a valid object, or arrival one ms after the expiry.
  std::vector<Case> cases = {
      {"wrong secret", R"({"t":"pair","s":")" + wrongSecret + R"("})", T0},
      {"no secret", R"({"t":"pair"})", T0},
      {"secret not a text", R"({"t":"pair","s":1})", T0},
      {"other type", R"({"t":"accept","s":")" + inv.secret + R"("})", T0},
      {"no type", R"({"s":")" + inv.secret + R"("})", T0},
      {"not JSON", "pair " + inv.secret, T0},
      {"not an object", R"(["pair"])", T0},
      {"NUL after the object",
       std::string(R"({"t":"pair","s":")") + inv.secret + "\"}" + std::string(1, '\0') + "x", T0},
      {"after the expiry", R"({"t":"pair","s":")" + inv.secret + R"("})", inv.expiresAt + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock = c.at;
    // A fresh sender key per case keeps the requests independent; each wrap expires with the
    // invite.
    auto from = envelope::newKeyPair();
    auto event = envelope::wrap(from.priv, inv.pub, c.content, clock, inv.expiresAt);
    int changes = host.changes;
    // handle is called directly, so these events never enter net.stored().
    host->handle(event);
    EXPECT_EQ(host->state.invites.at(inv.pub).status, "pending");
    EXPECT_TRUE(host->state.invites.at(inv.pub).priv);
    EXPECT_TRUE(host->state.requests.empty());
    // The change counter stays the same, yet each refused event's id still lands last in seen.
    EXPECT_EQ(host.changes, changes);
    EXPECT_EQ(host->state.seen.back(), event.id);
  }
  EXPECT_TRUE(host->takeNotices().empty());

  // A correct request afterwards is accepted, exactly at the expiry too.
  clock = inv.expiresAt;
  auto from = envelope::newKeyPair();
  host->handle(envelope::wrap(from.priv, inv.pub, R"({"t":"pair","s":")" + inv.secret + R"("})",
                              clock, inv.expiresAt));
  EXPECT_EQ(host->state.invites.at(inv.pub).status, "used");
  ASSERT_TRUE(host->state.requests.contains(inv.pub));
  EXPECT_EQ(host->state.requests.at(inv.pub).requesterPub, from.pub);
}

TEST_F(Pairing, ScanningTwiceSendsTwoRequestsAndTheSecondPairingExpires) {
  auto created = host->createInvite();
  // The same code scanned twice gives two independent pairings, each with its own key, and two
  // published requests.
  auto first = async::blockOn(guest->scan(created.code));
  auto second = async::blockOn(guest->scan(created.code));
  ASSERT_TRUE(first.ok && second.ok);
  ASSERT_EQ(guest->state.outgoing.size(), 2u);
  ASSERT_EQ(net.stored().size(), 2u);
  const auto secondRequest = net.stored()[1];
  // Equal relay lists show that the second scan added no repeats.
  EXPECT_EQ(guest->state.relays, host->state.relays);  // merged once only
  settle();

  // Only the first request is taken, because it turns the invite used and drops its private key.
  ASSERT_EQ(host->state.requests.size(), 1u);
  const auto firstPairing = guest->state.outgoing.begin()->second;
  EXPECT_EQ(host->state.requests.begin()->second.requesterPub, firstPairing.myPub);
  // The second request reaches the used invite and is ignored.
  int changes = host.changes;
  // Handing the second request over again shows it is ignored, not merely undelivered: no state
  // change and no second pair-request notice.
  host->handle(secondRequest);
  EXPECT_EQ(host->state.requests.begin()->second.requesterPub, firstPairing.myPub);
  EXPECT_EQ(host.changes, changes);
  EXPECT_EQ(types(host->takeNotices()), std::vector<std::string>{"pair-request"});

  async::blockOn(host->acceptRequest(created.invite.pub));
  settle();
  ASSERT_EQ(guest->state.contacts.size(), 1u);
  EXPECT_EQ(guest->state.contacts.begin()->first, firstPairing.myPub);
  ASSERT_EQ(guest->state.outgoing.size(), 1u);
  const auto left = guest->state.outgoing.begin()->second;
  guest->takeNotices();

  // tick reports whether it changed anything: false one ms before the invite expiry, and true at
  // the expiry, when the leftover pairing ends.
  clock = created.invite.expiresAt - 1;
  EXPECT_FALSE(guest->tick());
  clock = created.invite.expiresAt;
  EXPECT_TRUE(guest->tick());
  EXPECT_TRUE(guest->state.outgoing.empty());
  EXPECT_EQ(guest->takeNotices(), std::vector<Notice>{Notice::pairExpired(left.safety)});
  // Only the expired pairing's key leaves the subscription; the key of the contact from the first
  // pairing stays watched.
  EXPECT_FALSE(watches(guest, left.myPub));
  EXPECT_TRUE(watches(guest, firstPairing.myPub));
}

TEST_F(Pairing, AcceptingTooLateRaisesPairExpiredAndSendsNothing) {
  auto created = host->createInvite();
  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  settle();
  host->takeNotices();
  const auto safety = host->state.requests.at(created.invite.pub).safety;
  auto published = net.attempts().size();
  clock = created.invite.expiresAt;
  // At exactly expiresAt the request counts as expired. Accepting removes it, creates no contact,
  // publishes nothing and raises pairExpired with the request's safety symbols.
  async::blockOn(host->acceptRequest(created.invite.pub));
  EXPECT_TRUE(host->state.requests.empty());
  EXPECT_TRUE(host->state.contacts.empty());
  EXPECT_EQ(net.attempts().size(), published);
  EXPECT_EQ(host->takeNotices(), std::vector<Notice>{Notice::pairExpired(safety)});
}

TEST_F(Pairing, AnAcceptArrivingAfterTheCodesExpiryIsIgnored) {
  auto created = host->createInvite();
  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  settle();
  const auto outgoing = guest->state.outgoing.begin()->second;
  guest->takeNotices();

  // Hold keeps the accept unanswered and unstored, so the clock can pass the expiry before the
  // guest can receive it.
  net.setMode(MemoryNetwork::Mode::Hold);
  clock = created.invite.expiresAt - 1;
  // Kept as a task instead of blocked on, because its publication cannot complete while held.
  auto accepting = host->acceptRequest(created.invite.pub);
  settle();
  ASSERT_EQ(net.held(), 1u);
  EXPECT_EQ(host->state.contacts.size(), 1u);  // the host's contact exists already

  clock = created.invite.expiresAt;
  // release(true) stores the held event, queues it for matching transports and resolves the
  // publication, so the accept arrives with the clock already at the expiry.
  net.release(true);
  settle();
  EXPECT_TRUE(accepting.done());
  // The late accept is dropped silently: no contact and no notice, and the pairing record stays
  // until the next tick ends it.
  EXPECT_TRUE(guest->state.contacts.empty());
  ASSERT_TRUE(guest->state.outgoing.contains(outgoing.myPub));
  EXPECT_TRUE(guest->takeNotices().empty());
  EXPECT_TRUE(guest->tick());
  EXPECT_TRUE(guest->state.outgoing.empty());
  EXPECT_EQ(guest->takeNotices(), std::vector<Notice>{Notice::pairExpired(outgoing.safety)});
  // The host keeps the contact it made before publishing; only the guest's side ends.
  EXPECT_EQ(host->state.contacts.size(), 1u);
}

TEST_F(Pairing, InviteLifetimeCountsFromCreation) {
  auto created = host->createInvite();
  const std::string pub = created.invite.pub;
  // Ten minutes into the invite's life. Lifetimes count from creation, so the new code has the
  // lifetime minus ten minutes left.
  clock = T0 + 10 * MINUTE;

  // Refused: not one of the lifetimes, or an unknown invite.
  for (std::int64_t lifetime : std::vector<std::int64_t>{0, 60000, 1800000, 86400001}) {
    EXPECT_FALSE(host->setInviteLifetime(pub, lifetime)) << lifetime;
  }
  // Sixty-four 'a' characters name no invite, so the call is refused.
  EXPECT_FALSE(host->setInviteLifetime(std::string(64, 'a'), 3600000));
  EXPECT_EQ(host->state.invites.at(pub).expiresAt, T0 + envelope::INVITE_LIFETIME_MS);

  int changes = host.changes;
  auto code = host->setInviteLifetime(pub, 3600000);
  ASSERT_TRUE(code);
  EXPECT_GT(host.changes, changes);
  EXPECT_EQ(host->state.invites.at(pub).expiresAt, T0 + 3600000);
  // Decoding at T0 + 10 minutes gives the new expiry T0 + 3600000, which is clock + 50 minutes.
  auto decoded = envelope::decodeInvite(*code, clock);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.invite->expiresAt, clock + 50 * MINUTE);
  EXPECT_EQ(decoded.invite->k, pub);

  // A guest scanning the new code gets the new expiry.
  auto scanned = async::blockOn(guest->scan(*code));
  ASSERT_TRUE(scanned.ok);
  EXPECT_EQ(scanned.expiresAt, T0 + 3600000);

  // Shortened again 20 minutes in: the expiry lies in the past, the sweep ends it.
  clock = T0 + 20 * MINUTE;
  ASSERT_TRUE(host->setInviteLifetime(pub, 600000));
  EXPECT_EQ(host->state.invites.at(pub).expiresAt, T0 + 600000);
  host->takeNotices();
  EXPECT_TRUE(host->tick());
  EXPECT_EQ(host->state.invites.at(pub).status, "expired");
  EXPECT_EQ(types(host->takeNotices()), std::vector<std::string>{"invite-expired"});

  // No longer pending: refused.
  EXPECT_FALSE(host->setInviteLifetime(pub, 86400000));

  // An invite of an older document without createdAt counts from its expiry.
  auto old = host->createInvite();
  // Without createdAt, creation is taken as expiresAt minus the default lifetime, so the new
  // expiry is that point plus one day.
  host->state.invites.at(old.invite.pub).createdAt.reset();
  ASSERT_TRUE(host->setInviteLifetime(old.invite.pub, 86400000));
  EXPECT_EQ(host->state.invites.at(old.invite.pub).expiresAt,
            old.invite.expiresAt - envelope::INVITE_LIFETIME_MS + 86400000);
}

TEST_F(Pairing, CancelledInviteIsNoLongerWatchedOrAnswered) {
  auto created = host->createInvite();
  const std::string pub = created.invite.pub;
  ASSERT_TRUE(watches(host, pub));
  // Cancelling sets the status, drops the private key and stops watching the key.
  host->cancelInvite(pub);
  EXPECT_EQ(host->state.invites.at(pub).status, "cancelled");
  EXPECT_FALSE(host->state.invites.at(pub).priv);
  EXPECT_FALSE(watches(host, pub));
  host->cancelInvite(pub);  // no longer pending: nothing
  EXPECT_EQ(host->state.invites.at(pub).status, "cancelled");

  // The scan still succeeds: the code holds all the guest needs, and the network stores the
  // request although nobody watches that key.
  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  settle();
  EXPECT_TRUE(host->state.requests.empty());
  // Even handed over directly, the request finds no private key.
  host->handle(net.stored().back());
  EXPECT_TRUE(host->state.requests.empty());
  EXPECT_TRUE(host->takeNotices().empty());
}

TEST_F(Pairing, ScannedRelaysAreAppendedInTheCodesOrderWithoutRepeats) {
  const auto defaults = guest->state.relays;
  guest->state.relays.push_back("ws://localhost:7000");  // a test setup: plain ws:// is taken
  host->state.relays = {"wss://b.example", defaults[0], "wss://a.example", "ws://127.0.0.1:7777"};
  auto created = host->createInvite();
  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  // The second scan of the same code adds nothing.
  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  auto expected = defaults;
  expected.insert(expected.end(), {"ws://localhost:7000", "wss://b.example", "wss://a.example",
                                   "ws://127.0.0.1:7777"});
  EXPECT_EQ(guest->state.relays, expected);
}

// A code whose host knows nothing of the answer proof, as a peer of the
// written protocol makes it.
std::string writtenProtocolCode(const engine::Invite& invite) {
  // Omitted produces a code without the "a":1 member that announces the answer proof.
  return envelope::encodeInvite(invite, envelope::AnswerProof::Omitted);
}

TEST_F(Pairing, CodesAnnounceTheAnswerProofAndTheGuestKeepsTheSecretOnlyThen) {
  auto created = host->createInvite();
  auto decoded = envelope::decodeInvite(created.code, clock);
  ASSERT_TRUE(decoded.ok);
  // The decoded JSON must match member for member and in order: k, s, r, e, then a set to 1.
  EXPECT_EQ(decoded.invite->json.dump(),
            R"({"k":")" + created.invite.pub + R"(","s":")" + created.invite.secret + R"(","r":)" +
                Json(created.invite.relays).dump() + R"(,"e":)" +
                std::to_string(created.invite.expiresAt) + R"(,"a":1})");
  // The code re-issued by setInviteLifetime is the plain encoding of the updated invite and still
  // announces the proof.
  auto longer = host->setInviteLifetime(created.invite.pub, 3600000);
  EXPECT_EQ(longer, envelope::encodeInvite(host->state.invites.at(created.invite.pub)));
  EXPECT_TRUE(envelope::decodeInvite(*longer, clock).invite->provesAnswers);

  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  ASSERT_TRUE(async::blockOn(guest->scan(writtenProtocolCode(created.invite))).ok);
  ASSERT_EQ(guest->state.outgoing.size(), 2u);
  // Only the pairing from the announcing code keeps the secret needed to check a proof; the
  // written-protocol pairing has none.
  EXPECT_EQ(guest->state.outgoing.begin()->second.secret, created.invite.secret);
  EXPECT_FALSE(guest->state.outgoing.back().second.secret.has_value());
}

// The guest's answer handling for every kind of answer: with the proof
// announced only the host's own proof counts; without it (the written
// protocol) any answer ends the pairing.
TEST_F(Pairing, AnswersAreTakenOnlyWithTheProofTheCodeAnnounced) {
  // Right is the proof for the real signer. The others leave it out, use a wrong secret, bind a
  // key other than the signer, are not a string, or are uppercased, which shows the comparison is
  // case-sensitive.
  enum class Proof { Right, Missing, WrongSecret, OtherSigner, NotText, Upper };
  struct Case {
    bool announced;
    std::string type;
    Proof proof;
    bool taken;
  };
  std::vector<Case> cases;
  for (bool announced : {true, false}) {
    for (std::string type : {"accept", "reject"}) {
      for (Proof proof : {Proof::Right, Proof::Missing, Proof::WrongSecret, Proof::OtherSigner,
                          Proof::NotText, Proof::Upper}) {
        // An answer is taken when the code did not announce the proof or the proof is Right: of
        // the 2 × 2 × 6 = 24 cases, 14 are taken.
        cases.push_back({announced, type, proof, !announced || proof == Proof::Right});
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE((c.announced ? "announced " : "written ") + c.type + " proof " +
                 std::to_string(static_cast<int>(c.proof)));
    // Each case starts with no pairings, contacts or notices, so begin() is this case's pairing.
    guest->state.outgoing.clear();
    guest->state.contacts.clear();
    guest->takeNotices();
    auto created = host->createInvite();
    std::string code = c.announced ? created.code : writtenProtocolCode(created.invite);
    ASSERT_TRUE(async::blockOn(guest->scan(code)).ok);
    const auto outgoing = guest->state.outgoing.begin()->second;
    guest->takeNotices();

    auto signer = envelope::newKeyPair();
    Json answer = Json::object({{"t", c.type}});
    const std::string other = envelope::newKeyPair().pub;
    switch (c.proof) {
      case Proof::Right:
        answer["p"] = *envelope::answerProof(created.invite.secret, signer.pub, outgoing.myPub);
        break;
      case Proof::Missing:
        break;
      case Proof::WrongSecret:
        answer["p"] = *envelope::answerProof(std::string(32, '0'), signer.pub, outgoing.myPub);
        break;
      case Proof::OtherSigner:  // a proof seen elsewhere, sent from another key
        answer["p"] = *envelope::answerProof(created.invite.secret, other, outgoing.myPub);
        break;
      case Proof::NotText:
        answer["p"] = 1;
        break;
      case Proof::Upper: {
        std::string upper =
            *envelope::answerProof(created.invite.secret, signer.pub, outgoing.myPub);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        answer["p"] = upper;
        break;
      }
    }
    // The answer is wrapped from signer to the guest's pairing key, so signer's public key is the
    // sender the proof must bind.
    auto event = envelope::wrap(signer.priv, outgoing.myPub, engine::compactJson(answer), clock,
                                clock + PAIR_TIMEOUT_MS);
    auto opened = envelope::unwrap(event, outgoing.myPriv);
    ASSERT_TRUE(opened);
    // The opened wrap goes to onOutgoingEvent directly, whose result says whether the answer ended
    // the pairing.
    EXPECT_EQ(guest->onOutgoingEvent(guest->state.outgoing.begin()->second, *opened), c.taken);
    if (!c.taken) {
      EXPECT_TRUE(guest->state.outgoing.contains(outgoing.myPub));
      EXPECT_TRUE(guest->state.contacts.empty());
      EXPECT_TRUE(guest->takeNotices().empty());
    } else if (c.type == "accept") {
      EXPECT_TRUE(guest->state.outgoing.empty());
      EXPECT_EQ(guest.contact(outgoing.myPub).theirPub, signer.pub);
      EXPECT_EQ(guest->takeNotices(), std::vector<Notice>{Notice::paired(outgoing.myPub)});
    } else {
      EXPECT_TRUE(guest->state.outgoing.empty());
      EXPECT_TRUE(guest->state.contacts.empty());
      EXPECT_EQ(guest->takeNotices(), std::vector<Notice>{Notice::rejected()});
    }
  }
}

// A relay that sees the pairing key in a subscription answers first: the
// guest keeps waiting and pairs with the host that holds the secret.
TEST_F(Pairing, ForgedAnswersBeforeTheHostsLeaveThePairingToTheHost) {
  auto created = host->createInvite();
  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  const auto outgoing = guest->state.outgoing.begin()->second;
  auto relay = envelope::newKeyPair();
  for (std::string type : {"accept", "reject"}) {
    // inject stores each answer and hands it to every transport whose subscription matches;
    // neither answer carries a proof.
    net.inject(envelope::wrap(relay.priv, outgoing.myPub, R"({"t":")" + type + R"("})", clock,
                              clock + PAIR_TIMEOUT_MS));
  }
  settle();
  // The code announced the proof, so both proofless answers are refused and the pairing stays
  // open.
  EXPECT_TRUE(guest->state.outgoing.contains(outgoing.myPub));
  EXPECT_TRUE(guest->state.contacts.empty());
  ASSERT_TRUE(host->state.requests.contains(created.invite.pub));
  async::blockOn(host->acceptRequest(created.invite.pub));
  settle();
  const auto& hostContact = host->state.contacts.begin()->second;
  // The guest's contact points at the host's key, not at the earlier sender.
  EXPECT_EQ(guest.contact(outgoing.myPub).theirPub, hostContact.myPub);
  EXPECT_EQ(hostContact.theirPub, outgoing.myPub);
}

TEST_F(Pairing, StoredPairingsWithoutTheNewMembersLoadAndAnswerAsBefore) {
  auto created = host->createInvite();
  ASSERT_TRUE(async::blockOn(guest->scan(created.code)).ok);
  // The state is serialised, the secret member is removed to mimic a document from before it
  // existed, and the result is loaded again.
  Json doc = engine::toJson(guest->state);
  Json& record = doc["outgoing"].begin().value();
  ASSERT_TRUE(record.contains("secret"));
  record.erase("secret");
  auto loaded = engine::fromJson<engine::EngineState>(doc);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->outgoing.begin()->second.secret.has_value());
  // Serialising again gives the same document, so loading adds no secret member back.
  EXPECT_EQ(engine::toJson(*loaded), doc);
  guest->state = *loaded;
  auto& pairing = guest->state.outgoing.begin()->second;
  auto anyone = envelope::newKeyPair();
  // Without a secret the pairing follows the written protocol, so an accept with no proof from any
  // key is taken.
  auto opened = envelope::unwrap(
      envelope::wrap(anyone.priv, pairing.myPub, R"({"t":"accept"})", clock, clock + 1000),
      pairing.myPriv);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(guest->onOutgoingEvent(pairing, *opened));
}

TEST_F(Pairing, ACodeAddsAtMostEightRelaysAndTheListAtMostSixteen) {
  guest->state.relays = {"wss://own.example"};
  std::vector<std::string> many;
  // Twelve new relays, with the guest's own relay put first by the host.
  for (int i = 0; i < 12; ++i) many.push_back("wss://r" + std::to_string(i) + ".example");
  host->state.relays = many;
  host->state.relays.insert(host->state.relays.begin(), "wss://own.example");
  // Only the first eight new relays are added, in the code's order; own.example is skipped as
  // already present, and addedRelays records exactly those eight.
  ASSERT_TRUE(async::blockOn(guest->scan(host->createInvite().code)).ok);
  auto expected = std::vector<std::string>{"wss://own.example"};
  expected.insert(expected.end(), many.begin(), many.begin() + 8);
  EXPECT_EQ(guest->state.relays, expected);
  EXPECT_EQ(guest->state.outgoing.back().second.addedRelays,
            std::vector<std::string>(many.begin(), many.begin() + 8));

  // A second code: the list stops at sixteen.
  std::vector<std::string> more;
  // The guest holds nine relays, so only seven of these ten fit under RELAYS_MAX, and the last one
  // added is more[6].
  for (int i = 0; i < 10; ++i) more.push_back("wss://s" + std::to_string(i) + ".example");
  host->state.relays = more;
  ASSERT_TRUE(async::blockOn(guest->scan(host->createInvite().code)).ok);
  ASSERT_EQ(guest->state.relays.size(), engine::RELAYS_MAX);
  EXPECT_EQ(guest->state.relays.back(), more[6]);
}

TEST_F(Pairing, PlainWebSocketRelaysComeFromACodeOnlyBesideALocalOne) {
  host->state.relays = {"ws://127.0.0.1:4000", "wss://a.example", "ws://localhost"};
  const auto defaults = guest->state.relays;
  ASSERT_TRUE(async::blockOn(guest->scan(host->createInvite().code)).ok);
  auto expected = defaults;
  expected.push_back("wss://a.example");
  EXPECT_EQ(guest->state.relays, expected);
}

TEST_F(Pairing, RelaysOfAPairingThatEndsWithoutAContactLeaveAgain) {
  const auto defaults = guest->state.relays;
  // Sets the host's relays, creates an invite, scans it and delivers the request; returns the
  // invite key used to answer that request.
  auto withRelays = [&](std::vector<std::string> relays) {
    host->state.relays = std::move(relays);
    auto created = host->createInvite();
    EXPECT_TRUE(async::blockOn(guest->scan(created.code)).ok);
    settle();
    return created.invite.pub;
  };
  auto listed = [&](std::vector<std::string> extra) {
    auto expected = defaults;
    expected.insert(expected.end(), extra.begin(), extra.end());
    return expected;
  };
  // Rejected: its relays go, except the one a pending pairing brought too.
  auto first = withRelays({"wss://a.example", "wss://shared.example"});
  auto second = withRelays({"wss://shared.example", "wss://b.example"});
  EXPECT_EQ(guest->state.relays,
            listed({"wss://a.example", "wss://shared.example", "wss://b.example"}));
  // Rejecting the first pairing removes a.example, which only it brought, but keeps shared.example
  // because the still-pending second pairing brought it too.
  async::blockOn(host->rejectRequest(first));
  settle();
  EXPECT_EQ(guest->state.relays, listed({"wss://shared.example", "wss://b.example"}));

  // Accepted: its relays stay for good, also after a later pairing that
  // brought one of them expires.
  auto third = withRelays({"wss://b.example", "wss://c.example"});
  async::blockOn(host->acceptRequest(second));
  settle();
  ASSERT_EQ(guest->state.contacts.size(), 1u);
  // Jumping a full invite lifetime expires the third pairing: c.example leaves, while b.example
  // stays because the accepted second pairing brought it.
  clock += envelope::INVITE_LIFETIME_MS;
  guest->tick();
  EXPECT_TRUE(guest->state.outgoing.empty());
  EXPECT_EQ(guest->state.relays, listed({"wss://shared.example", "wss://b.example"}));
  (void)third;
}

TEST_F(Pairing, FailedPublicationKeepsTheRequestInTheOutboxAndTheScanStands) {
  auto created = host->createInvite();
  // In Reject mode the network answers false, yet the scan reports ok and keeps the request in the
  // outbox.
  net.setMode(MemoryNetwork::Mode::Reject);
  auto scanned = async::blockOn(guest->scan(created.code));
  EXPECT_TRUE(scanned.ok);
  ASSERT_EQ(guest->state.outbox.size(), 1u);
  settle();
  // Nothing was stored, so the host has nothing to receive.
  EXPECT_TRUE(host->state.requests.empty());

  net.setMode(MemoryNetwork::Mode::Accept);
  // Flushing in Accept mode publishes again, which stores the request, empties the outbox and lets
  // the host receive it.
  async::blockOn(guest->flushOutbox());
  settle();
  EXPECT_TRUE(guest->state.outbox.empty());
  EXPECT_TRUE(host->state.requests.contains(created.invite.pub));
}

}  // namespace
}  // namespace orvanel::testing
