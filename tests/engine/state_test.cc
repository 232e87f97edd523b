/*
 * Tests the engine's state records and their JSON text form, along with small helpers that work on
 * messages, keys, ids and time-to-live settings. Documents are built from raw-string templates by
 * fill, which expands key placeholders and splices in a freshly made ratchet state and signed
 * event, so real envelope output sits inside each document. stateFromText parses text into an
 * EngineState, and stateToText and toJson write it back. Written text is compared either with
 * compact(input) or with a literal, so whitespace is ignored but member order and the written form
 * of each number matter.
 */
#include "engine/state.h"

#include <gtest/gtest.h>

#include <orvanel/product.h>
#include <regex>
#include <set>
#include <string>

#include "engine/state_json.h"
#include "envelope/crypto.h"
#include "envelope/event.h"
#include "envelope/ratchet.h"

namespace orvanel::engine {
namespace {

// "@x@" stands for a 64-digit key of the hex digit x; "@RATCHET@" and "@EVENT@"
// for a real ratchet state and a real signed event.
std::string fill(std::string text) {
  // Matches only a single lowercase hex digit between at signs, so "@RATCHET@" and "@EVENT@" pass
  // through this loop untouched and are replaced further down.
  static const std::regex key("@([0-9a-f])@");
  std::string out;
  // Each match copies the text between the previous match and this one, then 64 copies of the
  // captured digit, and moves last past the match. For example "a@3@b" becomes "a", then 64 '3'
  // characters, then "b".
  std::sregex_iterator it(text.begin(), text.end(), key), end;
  std::size_t last = 0;
  for (; it != end; ++it) {
    out.append(text, last, static_cast<std::size_t>(it->position()) - last);
    out.append(64, it->str(1)[0]);
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  // Copies whatever follows the last match. With no match at all this copies the whole text.
  out.append(text, last);
  // Fresh key pairs on every call mean the ratchet and event differ between calls. Tests that
  // compare texts therefore fill a document once and use that one string on both sides.
  auto me = envelope::newKeyPair();
  auto them = envelope::newKeyPair();
  auto ratchet = envelope::ratchetToJson(envelope::initRatchet(me.priv, me.pub, them.pub));
  envelope::Event event;
  event.kind = envelope::WRAP_KIND;
  // The event is addressed to the other side's public key and signed with my private key, so
  // verifyEvent can accept it after a round trip through the state.
  event.tags = {{"p", them.pub}, {"expiration", "1700604800"}};
  event.content = "AgBase64Payload==";
  event.created_at = 1700000000;
  envelope::signEvent(event, me.priv);
  for (auto [mark, value] : {std::pair<std::string, std::string>{"@RATCHET@", ratchet.dump()},
                             {"@EVENT@", envelope::eventToJson(event).dump()}}) {
    // Only the first occurrence of each mark is replaced, and a template without the mark is left
    // as it is.
    auto pos = out.find(mark);
    if (pos != std::string::npos) out.replace(pos, mark.size(), value);
  }
  return out;
}

// A document as the engine's operations write it: invites in several states,
// a pairing on each side, a contact with text, image, queued image and alert
// messages, a tombstone and a partial image, an outbox entry, and a group on
// the creator's side and an ended one on an invitee's side.
const char* FULL_DOCUMENT = R"({
  "v": 1,
  "relays": ["wss://relay.one.example", "wss://relay.two.example"],
  "invites": {
    "@1@": {"pub": "@1@", "priv": "@2@", "secret": "0123456789abcdef0123456789abcdef",
            "relays": ["wss://relay.one.example"], "expiresAt": 1700000600000,
            "createdAt": 1700000000000, "status": "pending"},
    "@3@": {"pub": "@3@", "priv": null, "secret": "fedcba9876543210fedcba9876543210",
            "relays": [], "expiresAt": 1699990000000, "createdAt": 1699989400000,
            "status": "used"}
  },
  "outgoing": {
    "@4@": {"invitePub": "@5@", "myPriv": "@6@", "myPub": "@4@",
            "safety": ["🦊", "🌲", "⭐", "🍋"], "createdAt": 1700000000000,
            "expiresAt": 1700000600000}
  },
  "requests": {
    "@3@": {"invitePub": "@3@", "requesterPub": "@7@", "safety": ["🐙", "🎈", "🌙", "🍄"],
            "at": 1699989500000, "expiresAt": 1699990000000}
  },
  "contacts": {
    "@8@": {
      "id": "@8@", "myPriv": "@9@", "myPub": "@8@", "theirPub": "@a@",
      "ratchet": @RATCHET@,
      "ttl": 300000,
      "messages": [
        {"id": "000000000000000000000001", "side": "mine", "text": "hello", "ttl": 300000,
         "sentAt": 1700000001000, "order": 1, "status": "read", "readAt": 1700000002000,
         "eff": 30000, "expiresAt": 1700000032000},
        {"id": "000000000000000000000002", "side": "theirs", "text": "h\u00e9llo \ud83d\ude00 \"quoted\"\n",
         "ttl": 30000, "sentAt": 1700000003000, "order": 2, "status": "received",
         "readAt": null, "eff": null, "expiresAt": null},
        {"id": "000000000000000000000003", "side": "mine", "text": "", "ttl": 300000,
         "sentAt": 1700000004000, "order": 3, "status": "sending", "readAt": null, "eff": null,
         "expiresAt": null, "image": {"data": "/9j/4AAQSkZJRg==", "w": 640, "h": 480.5},
         "progress": 0.25},
        {"id": "000000000000000000000004", "side": "theirs", "text": "", "ttl": 0,
         "sentAt": 1700000005000, "status": "received", "readAt": null, "eff": null,
         "expiresAt": null, "image": {"data": "/9j/", "w": 1, "h": 2}, "queued": true,
         "order": 0},
        {"id": "000000000000000000000005", "side": "theirs", "text": "SOS: I need help now.",
         "ttl": 0, "sentAt": 1700000006000, "order": 4, "status": "received", "readAt": null,
         "eff": null, "expiresAt": null,
         "alert": {"level": "sos", "loc": {"lat": 52.52, "lon": -13.405, "acc": null, "at": 0},
                   "shared": true}},
        {"id": "000000000000000000000006", "side": "mine",
         "text": "I need some help. It's not an emergency.", "ttl": 0, "sentAt": 1700000007000,
         "order": 5, "status": "sent", "readAt": 1700000008000, "eff": 0, "expiresAt": null,
         "alert": {"level": "help", "loc": {"lat": 1.5, "lon": 2, "acc": 12.5, "at": 1700000006500},
                   "shared": false}}
      ],
      "tombstones": {"0000000000000000000000ff": 1700000000500},
      "pairedAt": 1699000000000,
      "partials": {
        "0000000000000000000000aa": {"n": 3, "parts": ["AAAA", null, "CCCC"], "w": 640,
                                     "h": 480, "ttl": 30000, "at": 1700000009000,
                                     "first": 1700000009500}
      }
    }
  },
  "outbox": [{"event": @EVENT@, "until": 1700604800000}],
  "seen": ["@b@", "@c@"],
  "lastSync": 1700000009000,
  "seq": 6,
  "groups": {
    "000000000000000000000000000000000000000000000001": {
      "id": "000000000000000000000000000000000000000000000001", "gpriv": "@d@", "gpub": "@e@",
      "me": {"priv": "@f@", "pub": "@0@"}, "creator": "@0@", "members": ["@0@", "@7@"],
      "invited": {"@8@": "@7@", "@a@": ""}, "ttl": 300000,
      "messages": [
        {"id": "000000000000000000000007", "from": "@0@", "side": "mine", "text": "hi all",
         "ttl": 300000, "sentAt": 1700000010000, "order": 6, "status": "sent",
         "readAt": 1700000010000, "eff": 300000, "expiresAt": 1700000310000}
      ],
      "tombstones": {}, "createdAt": 1700000000000
    },
    "000000000000000000000000000000000000000000000002": {
      "id": "000000000000000000000000000000000000000000000002", "gpriv": "@1@", "gpub": "@2@",
      "me": {"priv": "@3@", "pub": "@4@"}, "creator": "@5@", "members": ["@5@", "@4@"],
      "ttl": 30000, "messages": [], "tombstones": {"000000000000000000000009": 1700000000000},
      "createdAt": 1699000000000, "via": "@8@", "ended": true
    }
  }
})";

// Parsing and dumping strips a template's whitespace and gives the exact bytes stateToText is
// expected to write. This relies on Json keeping members in the order they were read, as the
// round-trip tests show.
std::string compact(const std::string& text) { return Json::parse(text).dump(); }

// Walks every member and returns the key of the last one, or an empty string for an empty object.
// Used to see where a writer placed a member.
std::string lastKey(const Json& obj) {
  std::string key;
  for (auto it = obj.begin(); it != obj.end(); ++it) key = it.key();
  return key;
}

// With no argument emptyState takes the product's default relays. groups is an unset optional
// rather than an empty map, so it is left out of the text entirely.
TEST(EmptyState, HasTheFreshShapeAndRoundTrips) {
  EngineState s = emptyState();
  ASSERT_EQ(s.relays.size(), product::DEFAULT_RELAYS.size());
  for (std::size_t i = 0; i < s.relays.size(); ++i) {
    EXPECT_EQ(s.relays[i], product::DEFAULT_RELAYS[i]);
  }
  // Builds the expected relays list from the state itself, so the test does not depend on which
  // defaults the product ships. Only the first entry has no leading comma.
  std::string expected = R"({"v":1,"relays":[)";
  for (std::size_t i = 0; i < s.relays.size(); ++i) {
    expected += (i ? ",\"" : "\"") + s.relays[i] + "\"";
  }
  expected += R"(],"invites":{},"outgoing":{},"requests":{},"contacts":{},"outbox":[],)"
              R"("seen":[],"lastSync":0,"seq":0})";
  EXPECT_EQ(stateToText(s), expected);
  EXPECT_FALSE(s.groups.has_value());

  // Reading the written text back must give a state equal to the original under the records'
  // operator==.
  auto back = stateFromText(stateToText(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

// Growing the caller's vector after the call leaves the state with one relay, so emptyState keeps
// its own copy of the list.
TEST(EmptyState, CopiesTheGivenRelays) {
  std::vector<std::string> relays = {"ws://127.0.0.1:7777"};
  EngineState s = emptyState(relays);
  relays.push_back("ws://127.0.0.1:8888");
  EXPECT_EQ(s.relays, std::vector<std::string>{"ws://127.0.0.1:7777"});
  EXPECT_EQ(s.v, 1);
  EXPECT_TRUE(s.contacts.empty());
}

// Every member, its order and each number's written form must survive reading and writing, so the
// output equals the compact form of the filled input.
TEST(StateJson, FullDocumentRoundTripsByteForByte) {
  const std::string doc = fill(FULL_DOCUMENT);
  auto state = stateFromText(doc);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(stateToText(*state), compact(doc));

  // The typed records hold what the document says.
  ASSERT_EQ(state->invites.size(), 2u);
  // The first invite in the document is also the first record in the map.
  EXPECT_EQ(state->invites.begin()->first, std::string(64, '1'));  // map order kept
  EXPECT_FALSE(state->invites.at(std::string(64, '3')).priv.has_value());
  const Contact& c = state->contacts.at(std::string(64, '8'));
  ASSERT_EQ(c.messages.size(), 6u);
  // The JSON escapes for the accented letter and the surrogate pair are decoded into UTF-8 bytes
  // in the record, and the quotes and newline come through as plain characters.
  EXPECT_EQ(c.messages[1].text, "h\xC3\xA9llo \xF0\x9F\x98\x80 \"quoted\"\n");
  EXPECT_FALSE(c.messages[1].readAt.has_value());
  // A fractional image height is kept as a fraction, so image sizes are held as floating-point
  // values.
  EXPECT_EQ(c.messages[2].image->h, 480.5);
  EXPECT_EQ(c.messages[2].progress, 0.25);
  EXPECT_EQ(c.messages[3].queued, true);
  EXPECT_EQ(c.messages[4].alert->loc->lon, -13.405);
  EXPECT_FALSE(c.messages[4].alert->loc->acc.has_value());
  EXPECT_FALSE(c.messages[5].alert->shared);
  ASSERT_TRUE(c.partials.has_value());
  // A null entry in parts becomes an empty optional, which marks a piece that has not arrived yet.
  EXPECT_FALSE(c.partials->begin()->second.parts[1].has_value());
  ASSERT_EQ(state->outbox.size(), 1u);
  // The signature still verifies after the round trip, so the event's fields come through
  // unchanged.
  EXPECT_TRUE(envelope::verifyEvent(state->outbox[0].event));
  ASSERT_TRUE(state->groups.has_value());
  const Group& creatorSide = state->groups->begin()->second;
  EXPECT_EQ(creatorSide.invited->begin()->second, std::string(64, '7'));
  EXPECT_FALSE(creatorSide.via.has_value());
  // The second group in document order is the invitee's ended group, which carries via and ended.
  const Group& ended = (state->groups->begin() + 1)->second;
  EXPECT_EQ(ended.via, std::string(64, '8'));
  EXPECT_EQ(ended.ended, true);

  // Typed records survive the JSON form unchanged as well.
  auto again = fromJson<EngineState>(toJson(*state));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *state);
}

TEST(StateJson, MembersAddedLaterGoLastAndRemovedOnesDisappear) {
  auto state = stateFromText(fill(FULL_DOCUMENT));
  ASSERT_TRUE(state.has_value());
  Contact& c = state->contacts.begin()->second;
  // Resetting an optional member makes the writer drop it instead of writing null.
  c.messages[2].progress.reset();  // the last chunk went out
  // A message that has a queued member is written with queued and then order at its end. So after
  // promotion queued is still written, as false, and order stays last.
  c.messages[3].queued = false;    // promoted
  c.messages[3].order = 7;
  Group& g = state->groups->begin()->second;
  // ended was absent on the creator's group. Once set, it is written after every other member of
  // the group.
  g.ended = true;
  Json j = toJson(*state);
  const Json& mine = j["contacts"].begin().value()["messages"][2];
  EXPECT_FALSE(mine.contains("progress"));
  const Json& promoted = j["contacts"].begin().value()["messages"][3];
  EXPECT_EQ(lastKey(promoted), "order");
  EXPECT_EQ(promoted["queued"], false);
  const Json& group = j["groups"].begin().value();
  EXPECT_EQ(lastKey(group), "ended");
}

// Documents that lack groups, an invite's createdAt or a pairing's expiresAt must still load.
TEST(StateJson, OlderDocumentsWithoutOptionalFieldsLoad) {
  // No groups, an invite without createdAt, an outgoing pairing without expiresAt.
  const std::string doc = fill(R"({"v":1,"relays":[],
    "invites":{"@1@":{"pub":"@1@","priv":"@2@","secret":"00112233445566778899aabbccddeeff",
                      "relays":[],"expiresAt":1700000600000,"status":"pending"}},
    "outgoing":{"@4@":{"invitePub":"@5@","myPriv":"@6@","myPub":"@4@",
                       "safety":["a","b","c","d"],"createdAt":1700000000000}},
    "requests":{},"contacts":{},"outbox":[],"seen":[],"lastSync":0,"seq":0})");
  auto state = stateFromText(doc);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->groups.has_value());
  EXPECT_FALSE(state->invites.begin()->second.createdAt.has_value());
  EXPECT_FALSE(state->outgoing.begin()->second.expiresAt.has_value());
  // Absent optional members stay absent on write, so the output matches the input byte for byte.
  EXPECT_EQ(stateToText(*state), compact(doc));
}

// Unknown top-level members keep their relative order: "future" came first in the input, so it is
// written before "note".
TEST(StateJson, UnknownMembersAreKeptAfterTheKnownOnes) {
  const std::string doc = R"({"future":{"x":[1,2]},"v":1,"relays":[],"invites":{},"outgoing":{},
    "requests":{},"contacts":{},"outbox":[],"seen":[],"lastSync":0,"seq":0,"note":"n"})";
  auto state = stateFromText(doc);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(stateToText(*state),
            R"({"v":1,"relays":[],"invites":{},"outgoing":{},"requests":{},"contacts":{},)"
            R"("outbox":[],"seen":[],"lastSync":0,"seq":0,"future":{"x":[1,2]},"note":"n"})");

  // The same rule holds inside a single record: reactions is unknown to Message and moves after
  // expiresAt.
  auto message = fromJson<Message>(Json::parse(
      R"({"id":"1","side":"mine","reactions":["👍"],"text":"t","ttl":0,"sentAt":1,"order":1,)"
      R"("status":"sent","readAt":null,"eff":null,"expiresAt":null})"));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(toJson(*message).dump(),
            R"({"id":"1","side":"mine","text":"t","ttl":0,"sentAt":1,"order":1,"status":"sent",)"
            R"("readAt":null,"eff":null,"expiresAt":null,"reactions":["👍"]})");
}

// Every record kind read from a document as another version may write it:
// members in another order, an unknown member in each record, optional
// members given as null, integers written as fractions. The written document
// is pinned byte for byte: known members in their own order, then the unknown
// ones (dropped only inside an invite and a key pair), optional members that
// were null left out, numbers rounded up to whole integers.
TEST(StateJson, EveryRecordWritesItsOwnOrderAndKeepsUnknownMembers) {
  // Worked examples for this document: v 1.5 is written as 2, a group's createdAt -1.5 as -1, and
  // the tombstone 1.2 as 2. Whole doubles such as 30000.0, 2.0 and 1.0e12 lose their fraction. A
  // partial's w of 1.5 stays fractional, and lastSync at the int64 maximum survives exactly.
  const std::string doc = fill(R"({"x0":0,"seq":6,"v":1.5,"relays":["wss://r"],
    "invites":{"@1@":{"status":"pending","x1":1,"pub":"@1@","priv":"@2@","secret":"00",
                      "relays":[],"expiresAt":1700000600000,"createdAt":null}},
    "outgoing":{"@4@":{"x2":2,"addedRelays":null,"secret":null,"expiresAt":null,
                       "invitePub":"@5@","myPriv":"@6@","myPub":"@4@","safety":["a"],
                       "createdAt":1.0e12}},
    "requests":{"@3@":{"expiresAt":2,"at":1,"safety":[],"requesterPub":"@7@",
                       "invitePub":"@3@","x3":3}},
    "contacts":{"@8@":{"partials":{"p":{"x4":4,"first":3,"at":2,"ttl":1,"h":2.0,"w":1.5,
                                        "parts":[null],"n":1}},
      "x5":5,"id":"@8@","myPriv":"@9@","myPub":"@8@","theirPub":"@a@","ratchet":@RATCHET@,
      "ttl":30000.0,
      "messages":[
        {"progress":null,"alert":{"x6":6,"shared":false,"loc":{"x7":7,"at":0,"acc":null,
         "lon":2.0,"lat":1},"level":"sos"},"queued":null,"image":{"x8":8,"h":2,"w":1,
         "data":"d"},"expiresAt":null,"eff":null,"readAt":null,"status":"sent","order":1,
         "sentAt":1,"ttl":0,"text":"t","side":"mine","from":null,"id":"m","x9":9},
        {"order":2,"queued":false,"id":"q","side":"theirs","text":"","ttl":0,"sentAt":2,
         "status":"received","readAt":null,"eff":null,"expiresAt":null,
         "alert":null,"image":null}],
      "tombstones":{},"pairedAt":1}},
    "outbox":[{"x10":10,"until":5,"event":@EVENT@}],
    "seen":[],"lastSync":9223372036854775807,
    "groups":{"g":{"ended":null,"via":null,"invited":null,"x11":11,
                   "me":{"x12":12,"pub":"@0@","priv":"@f@"},"id":"g","gpriv":"@d@","gpub":"@e@",
                   "creator":"@0@","members":[],"ttl":0,"messages":[],"tombstones":{"t":1.2},
                   "createdAt":-1.5}}})");
  auto state = stateFromText(doc);
  ASSERT_TRUE(state.has_value());
  // The ratchet and the event are written as they were read (their own
  // mapping); everything around them is literal.
  const Json in = Json::parse(doc);
  // The ratchet and the event keep their own member order, so the expected text uses their dumped
  // form from the parsed input instead of a literal.
  const std::string ratchet = in["contacts"].begin().value()["ratchet"].dump();
  const std::string event = in["outbox"][0]["event"].dump();
  const std::string expected =
      R"({"v":2,"relays":["wss://r"],)"
      R"("invites":{"@1@":{"pub":"@1@","priv":"@2@","secret":"00","relays":[],)"
      R"("expiresAt":1700000600000,"status":"pending"}},)"
      R"("outgoing":{"@4@":{"invitePub":"@5@","myPriv":"@6@","myPub":"@4@","safety":["a"],)"
      R"("createdAt":1000000000000,"x2":2}},)"
      R"("requests":{"@3@":{"invitePub":"@3@","requesterPub":"@7@","safety":[],"at":1,)"
      R"("expiresAt":2,"x3":3}},)"
      R"("contacts":{"@8@":{"id":"@8@","myPriv":"@9@","myPub":"@8@","theirPub":"@a@",)"
      R"("ratchet":)" +
      ratchet +
      R"(,"ttl":30000,"messages":[)"
      R"({"id":"m","side":"mine","text":"t","ttl":0,"sentAt":1,"order":1,"status":"sent",)"
      R"("readAt":null,"eff":null,"expiresAt":null,"image":{"data":"d","w":1,"h":2,"x8":8},)"
      R"("alert":{"level":"sos","loc":{"lat":1,"lon":2,"acc":null,"at":0,"x7":7},)"
      R"("shared":false,"x6":6},"x9":9},)"
      R"({"id":"q","side":"theirs","text":"","ttl":0,"sentAt":2,"status":"received",)"
      R"("readAt":null,"eff":null,"expiresAt":null,"queued":false,"order":2}],)"
      R"("tombstones":{},"pairedAt":1,"partials":{"p":{"n":1,"parts":[null],"w":1.5,"h":2,)"
      R"("ttl":1,"at":2,"first":3,"x4":4}},"x5":5}},)"
      R"("outbox":[{"event":)" +
      event +
      R"(,"until":5,"x10":10}],"seen":[],"lastSync":9223372036854775807,"seq":6,)"
      R"("groups":{"g":{"id":"g","gpriv":"@d@","gpub":"@e@","me":{"priv":"@f@","pub":"@0@"},)"
      R"("creator":"@0@","members":[],"ttl":0,"messages":[],"tombstones":{"t":2},)"
      R"("createdAt":-1,"x11":11}},"x0":0})";
  // The expected template's key placeholders are expanded the same way as the input's, so the keys
  // line up. Nullable members such as readAt stay as null, while optional ones given as null
  // (from, progress, queued, alert, image, addedRelays) are gone.
  EXPECT_EQ(stateToText(*state), fill(expected));
  // Written once, the document reads back to the same records and text.
  auto again = stateFromText(stateToText(*state));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *state);
}

TEST(StateJson, DocumentsOfTheWrongShapeAreRefused) {
  const std::string valid = fill(FULL_DOCUMENT);
  ASSERT_TRUE(stateFromText(valid).has_value());
  // Each case replaces one piece of the valid document.
  struct Case {
    const char* what;
    // from must appear verbatim in the valid document, and to replaces its first occurrence.
    // Several replacements add a spare member such as "r2", "i2" or "x" after a changed opening
    // bracket so the text still parses. The shape check, not the JSON parser, must then refuse it.
    std::string from;
    std::string to;
  } cases[] = {
      {"v of the wrong type", R"("v": 1)", R"("v": "1")"},
      {"relays not a list", R"("relays": [)", R"("relays": "wss://a", "r2": [)"},
      {"a relay not a string", R"("relays": ["wss://relay.one.example")", R"("relays": [7)"},
      {"invites a list", R"("invites": {)", R"("invites": [], "i2": {)"},
      {"invite without secret", R"("secret": "0123456789abcdef0123456789abcdef",)", ""},
      {"status missing", R"(, "status": "pending")", ""},
      {"seq missing", R"("seq": 6,)", ""},
      {"lastSync too large", R"("lastSync": 1700000009000)", R"("lastSync": 1e300)"},
      {"lastSync beyond int64", R"("lastSync": 1700000009000)",
       R"("lastSync": 18446744073709551615)"},
      {"readAt a string", R"("readAt": 1700000002000)", R"("readAt": "soon")"},
      {"text null", R"("text": "hello")", R"("text": null)"},
      {"image not an object", R"("image": {"data": "/9j/", "w": 1, "h": 2})", R"("image": 5)"},
      {"alert loc a list", R"("loc": {"lat": 52.52, "lon": -13.405, "acc": null, "at": 0})",
       R"("loc": [52.52])"},
      {"partial part a number", R"(["AAAA", null, "CCCC"])", R"(["AAAA", 7, "CCCC"])"},
      {"tombstone not a number", R"({"0000000000000000000000ff": 1700000000500})",
       R"({"0000000000000000000000ff": "x"})"},
      {"ratchet not a ratchet", R"("ratchet": {)", R"("ratchet": {"bogus": 1}, "x": {)"},
      {"outbox event without id", R"("outbox": [{"event": {)",
       R"("outbox": [{"event": {"id": 5, "x": {)"},
      {"group me without pub", R"("me": {"priv": "@f@", "pub": "@0@"})",
       R"("me": {"priv": "@f@"})"},
      {"ended not a boolean", R"("ended": true)", R"("ended": "yes")"},
      {"invited entry not a string", R"("@a@": "")", R"("@a@": 0)"},
      // Members written as null when empty must still be there.
      {"invite priv missing", R"("priv": null, )", ""},
      {"readAt missing", R"("readAt": 1700000002000,)", ""},
      {"acc missing", R"("acc": null, )", ""},
      {"loc missing", R"("loc": {"lat": 52.52, "lon": -13.405, "acc": null, "at": 0},)", ""},
      // Members left out when empty have their type when present.
      {"from not a string", R"("from": "@0@")", R"("from": 5)"},
      {"queued not a boolean", R"("queued": true)", R"("queued": 1)"},
      {"progress a string", R"("progress": 0.25)", R"("progress": "1/4")"},
      {"createdAt of an invite a string", R"("createdAt": 1700000000000, "status")",
       R"("createdAt": "now", "status")"},
      {"outbox event a list", R"("outbox": [{"event": {)", R"("outbox": [{"event": [], "x": {)"},
      {"tombstones a list", R"("tombstones": {"0000000000000000000000ff": 1700000000500})",
       R"("tombstones": [1700000000500])"},
      {"a partial's w missing", R"("w": 640,
                                     "h": 480,)",
       R"("h": 480,)"},
  };
  for (const auto& c : cases) {
    // Both pieces go through fill so their key placeholders expand to the same 64-digit keys as in
    // the valid document.
    std::string doc = fill(c.from);
    std::string to = fill(c.to);
    std::string broken = valid;
    auto pos = broken.find(doc);
    // Stops the case if its piece is not found. Otherwise the unchanged, valid document would be
    // checked and the case would report nothing.
    ASSERT_NE(pos, std::string::npos) << c.what;
    broken.replace(pos, doc.size(), to);
    EXPECT_FALSE(stateFromText(broken).has_value()) << c.what;
  }
  // Covers empty input, JSON that is not an object, an object with no members, text that is not
  // JSON, a truncated object and a bare string.
  for (const char* text : {"", "null", "[]", "{}", "not json", "{\"v\":1", "\"state\""}) {
    EXPECT_FALSE(stateFromText(text).has_value()) << text;
  }
}

// Whole numbers are written without a fraction, and other doubles in their shortest form with an
// exponent for large values, e.g. 480.5, 0.1 and 1e+300.
TEST(JsonNumber, WritesNumbersAsJavaScriptDoes) {
  EXPECT_EQ(jsonNumber(640).dump(), "640");
  EXPECT_EQ(jsonNumber(-3).dump(), "-3");
  EXPECT_EQ(jsonNumber(480.5).dump(), "480.5");
  EXPECT_EQ(jsonNumber(0.1).dump(), "0.1");
  EXPECT_EQ(jsonNumber(1e300).dump(), "1e+300");
}

// Builds a message with a fresh id and the given order. read sets status "read" with readAt 1,
// otherwise the status is "received"; queued marks it as a waiting image.
Message msg(std::int64_t order, const char* side = "theirs", bool read = false,
            bool queued = false) {
  Message m;
  m.id = newId();
  m.side = side;
  m.order = order;
  m.status = read ? "read" : "received";
  if (read) m.readAt = 1;
  if (queued) m.queued = true;
  return m;
}

TEST(StackOf, TopIsTheHighestOrderAndQueuedImagesWait) {
  {
    // When all messages are queued there is no top and nothing under it; both count only as queued
    // images.
    auto s =
        stackOf(std::vector<Message>{msg(0, "theirs", false, true), msg(0, "theirs", false, true)});
    EXPECT_FALSE(s.top.has_value());
    EXPECT_EQ(s.under, 0u);
    EXPECT_EQ(s.unreadUnder, 0u);
    EXPECT_EQ(s.queuedImages, 2u);
  }
  {
    // The top is the order-9 message even though it sits in the middle of the vector. under counts
    // the other two non-queued messages.
    std::vector<Message> ms = {msg(4), msg(9, "mine", true), msg(7, "theirs", true)};
    auto s = stackOf(ms);
    ASSERT_TRUE(s.top.has_value());
    EXPECT_EQ(s.top->id, ms[1].id);
    EXPECT_EQ(s.under, 2u);
    EXPECT_EQ(s.unreadUnder, 1u);  // order 4: theirs and unread; order 7 was read
    EXPECT_EQ(s.queuedImages, 0u);
  }
  {
    // My own messages below never count as unread; an unread top is not "under".
    std::vector<Message> ms = {msg(1, "mine"), msg(3, "theirs", false, true), msg(2)};
    auto s = stackOf(ms);
    EXPECT_EQ(s.top->id, ms[2].id);
    EXPECT_EQ(s.under, 1u);
    EXPECT_EQ(s.unreadUnder, 0u);
    EXPECT_EQ(s.queuedImages, 1u);
  }
  // An empty list gives no top.
  auto empty = stackOf(std::vector<Message>{});
  EXPECT_FALSE(empty.top.has_value());
}

// A zero on either side gives way to the other setting and both zero stays zero. When both are
// non-zero the smaller wins, e.g. 3600000 and 300000 give 300000.
TEST(EffectiveTtl, ShorterNonZeroSettingWins) {
  struct Case {
    std::int64_t message, own, expected;
  } cases[] = {
      {0, 0, 0},
      {0, 300000, 300000},
      {30000, 0, 30000},
      {3600000, 300000, 300000},
      {30000, 300000, 30000},
      {86400000, 86400000, 86400000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effectiveTtl(c.message, c.own), c.expected) << c.message << ", " << c.own;
  }
}

// Exactly 64 characters, all from 0-9 and a-f. Uppercase, a wrong length, a non-hex letter,
// trailing space and empty text are all refused.
TEST(IsHexKey, OnlySixtyFourLowercaseHexDigits) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {std::string(64, 'a'), true},        {std::string(32, '0') + std::string(32, 'f'), true},
      {std::string(64, 'A'), false},       {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},       {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHexKey(c.text), c.expected) << c.text;
    // The Json overload must agree with the string overload for every string value.
    EXPECT_EQ(isHexKey(Json(c.text)), c.expected) << c.text;
  }
  // Any Json that is not a string is refused, even an array holding a valid key.
  EXPECT_FALSE(isHexKey(Json(5)));
  EXPECT_FALSE(isHexKey(Json(nullptr)));
  EXPECT_FALSE(isHexKey(Json::array({std::string(64, 'a')})));
}

TEST(NewId, TwentyFourLowercaseHexDigitsAndFresh) {
  std::set<std::string> ids;
  // Each of 100 ids must be 24 characters long, all lowercase hex digits.
  for (int i = 0; i < 100; ++i) {
    auto id = newId();
    EXPECT_EQ(id.size(), 24u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << id;
    ids.insert(id);
  }
  // A set of 100 means no id repeated among the draws.
  EXPECT_EQ(ids.size(), 100u);
}

TEST(TtlChoices, AreTheFiveSettings) {
  // Exactly these five values are accepted. A near value such as 1 or 60000 and a negated valid
  // setting are refused.
  for (auto t : {0, 30000, 300000, 3600000, 86400000}) EXPECT_TRUE(isTtlChoice(t)) << t;
  for (auto t : {1, 60000, -300000}) EXPECT_FALSE(isTtlChoice(t)) << t;
}

}  // namespace
}  // namespace orvanel::engine
