// NIP-01 events: the id serialisation (JSON.stringify escaping), the JSON
// form and its type checks, signing and verification.
#include "envelope/event.h"

#include <gtest/gtest.h>

#include "envelope/crypto.h"

namespace orvanel::envelope {
namespace {

const std::string kPub = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// kPriv is used only in the round-trip test; signing replaces the event's pubkey with the key
// derived from it and fills id and sig.
const std::string kPriv = "0000000000000000000000000000000000000000000000000000000000000001";

// Builds an event where only the content varies. The tag value x"y makes every serialisation also
// escape a quote inside tags, and id and sig stay empty for the caller to fill.
Event sample(std::string content) {
  Event e;
  e.kind = 1;
  e.tags = {{"p", kPub}, {"t", "x\"y"}};
  e.content = std::move(content);
  e.created_at = 1700000000;
  e.pubkey = kPub;
  return e;
}

// The id hashes the serialisation that JSON.stringify would write for the
// same strings; each expected text here is that output, written by hand.
TEST(EventId, EscapesExactlyLikeJsonStringify) {
  struct Case {
    std::string content;
    std::string json;  // as JSON.stringify writes the string
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"quote \" backslash \\ slash /", "\"quote \\\" backslash \\\\ slash /\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"del \x7f stays", "\"del \x7f stays\""},
      {"sep \xe2\x80\xa8 \xe2\x80\xa9 stay", "\"sep \xe2\x80\xa8 \xe2\x80\xa9 stay\""},
      {"\xc3\xa9 \xf0\x9f\xa6\x84 <>&'", "\"\xc3\xa9 \xf0\x9f\xa6\x84 <>&'\""},
      // Ill-formed UTF-8 reads as U+FFFD per maximal ill-formed subsequence.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf0\x9f\xa6", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    Event e = sample(c.content);
    // The expected text is the compact array [0, pubkey, created_at, kind, tags, content] with no
    // spaces, so the id must be the hex of the SHA-256 of exactly these bytes.
    std::string text = "[0,\"" + kPub + "\",1700000000,1,[[\"p\",\"" + kPub +
                       "\"],[\"t\",\"x\\\"y\"]]," + c.json + "]";
    // Streaming c.json names the escaping case that produced a different id.
    EXPECT_EQ(eventId(e), toHex(sha256(text))) << c.json;
  }
}

TEST(EventId, AgreesWithAnotherImplementation) {
  // Ids computed by nostr-tools' getEventHash for the same events.
  Event e;
  e.kind = 1;
  e.content = "hello";
  e.created_at = 1700000000;
  e.pubkey = kPub;
  EXPECT_EQ(eventId(e), "bde202ea7642ff9910600c7edc948a1f4220f0cbf5e4fb2b7efafa681bbb5285");
  e.kind = 1059;
  e.tags = {{"p", kPub}, {"expiration", "1700000900"}};
  // The explicit length of 17 keeps the leading NUL from ending the string: 3 control bytes, 3 for
  // the separator, quote, backslash and slash, 2 for newline and tab, then 2 and 4 bytes for the
  // two multi-byte characters.
  e.content = std::string("\x00\x1f\x7f\xe2\x80\xa8\"\\/\n\t\xc3\xa9\xf0\x9f\xa6\x84", 17);
  EXPECT_EQ(eventId(e), "4819b0678fb4e61f275237f5e4ce6dc52b1de2652325de5081eb521303e36342");
}

TEST(EventJson, RoundTripKeepsMemberOrderAndOmitsEmptySig) {
  Event e = sample("line\nbreak \xf0\x9f\x98\x80");
  e.id = eventId(e);
  std::string text = eventToText(e);
  // rfind at position 0 is a prefix test, so members come out as kind then tags, not
  // alphabetically, which would put content first.
  EXPECT_EQ(text.rfind("{\"kind\":1,\"tags\":", 0), 0u) << text;
  // An empty sig is left out entirely, not written as an empty string.
  EXPECT_EQ(text.find("\"sig\""), std::string::npos);
  // Both output forms must give identical text, so they cannot drift apart.
  EXPECT_EQ(eventToJson(e).dump(), text);
  auto back = eventFromText(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  // After signing, id and sig appear as the last two members, id before sig.
  signEvent(e, kPriv);
  text = eventToText(e);
  EXPECT_NE(text.find(",\"id\":\"" + e.id + "\",\"sig\":\"" + e.sig + "\"}"), std::string::npos);
  EXPECT_EQ(eventToJson(e).dump(), text);
  // Comparing the returned optional directly with e checks both that parsing succeeded and that
  // the signed fields survived.
  EXPECT_EQ(eventFromText(text), e);
}

TEST(EventJson, TypeChecks) {
  // The valid text includes an empty tag [], which must be accepted; each bad case below edits one
  // member of it.
  const std::string good =
      R"({"kind":1059,"tags":[["p","x"],[]],"content":"c","created_at":17,"pubkey":"k","id":"i","sig":"s"})";
  ASSERT_TRUE(eventFromText(good));
  auto swap = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Every entry must be refused: kind as a string, fraction, exponent form or oversized number;
  // created_at with a fraction (even .0), as a string or null, or too large; string members given
  // other types; tags not an array of arrays of strings; missing kind or tags; and text that is
  // not exactly one JSON object.
  const std::vector<std::string> bad = {
      swap("\"kind\":1059", "\"kind\":\"1059\""),
      swap("\"kind\":1059", "\"kind\":1059.5"),
      swap("\"kind\":1059", "\"kind\":1e3"),
      swap("\"kind\":1059", "\"kind\":99999999999"),
      swap("\"kind\":1059,", ""),
      swap("\"created_at\":17", "\"created_at\":17.5"),
      swap("\"created_at\":17", "\"created_at\":17.0"),
      swap("\"created_at\":17", "\"created_at\":\"17\""),
      swap("\"created_at\":17", "\"created_at\":null"),
      swap("\"created_at\":17", "\"created_at\":18446744073709551615"),
      swap("\"content\":\"c\"", "\"content\":1"),
      swap("\"content\":\"c\"", "\"content\":null"),
      swap("\"pubkey\":\"k\"", "\"pubkey\":[]"),
      swap("\"id\":\"i\"", "\"id\":7"),
      swap("\"sig\":\"s\"", "\"sig\":false"),
      swap("[[\"p\",\"x\"],[]]", "{}"),
      swap("[[\"p\",\"x\"],[]]", "[\"p\"]"),
      swap("[[\"p\",\"x\"],[]]", "[[\"p\",1]]"),
      swap("[[\"p\",\"x\"],[]]", "[[\"p\",null]]"),
      swap("[[\"p\",\"x\"],[]]", "[[[\"p\"]]]"),
      swap(",\"tags\":[[\"p\",\"x\"],[]]", ""),
      "[]",
      "\"text\"",
      "",
      "{",
      good + "x",
      // Invalid UTF-8 and a lone surrogate are refused by the parser.
      swap("\"content\":\"c\"", "\"content\":\"\xff\""),
      swap("\"content\":\"c\"", "\"content\":\"\\ud800\""),
  };
  // Streaming t shows the text that was wrongly accepted.
  for (const std::string& t : bad) EXPECT_FALSE(eventFromText(t)) << t;

  // Missing sig is allowed (the rumor), extra members are ignored, and a
  // negative time is still an integer.
  EXPECT_TRUE(eventFromText(swap(",\"sig\":\"s\"", "")));
  EXPECT_TRUE(eventFromText(swap("\"id\":\"i\"", "\"id\":\"i\",\"extra\":{\"a\":[1]}")));
  // -17 is kept as -17, so created_at holds a signed integer.
  auto negative = eventFromText(swap("\"created_at\":17", "\"created_at\":-17"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->created_at, -17);
}

TEST(EventSignature, SignAndVerify) {
  // Signing must set pubkey from the fresh private key and id from eventId, and the result must
  // verify.
  KeyPair kp = newKeyPair();
  Event e = sample("signed");
  signEvent(e, kp.priv);
  EXPECT_EQ(e.pubkey, kp.pub);
  EXPECT_EQ(e.id, eventId(e));
  EXPECT_TRUE(verifyEvent(e));

  // upper capitalises hex letters; verification must reject an uppercase pubkey or id, so only
  // lowercase hex passes.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* what;
    std::function<void(Event&)> change;
  };
  // Each change alters one field and must make verifyEvent return false. The id and sig edits flip
  // a character to b when it is a, and to a otherwise, so the character really changes. A pubkey
  // of 64 f digits is well-formed hex but must give false rather than throw.
  const std::vector<Case> cases = {
      {"content", [](Event& x) { x.content += "!"; }},
      {"kind", [](Event& x) { x.kind = 2; }},
      {"time", [](Event& x) { x.created_at += 1; }},
      {"tags", [](Event& x) { x.tags.push_back({"e"}); }},
      {"id", [](Event& x) { x.id[0] = x.id[0] == 'a' ? 'b' : 'a'; }},
      {"sig", [](Event& x) { x.sig[5] = x.sig[5] == 'a' ? 'b' : 'a'; }},
      {"uppercase pubkey", [&](Event& x) { x.pubkey = upper(x.pubkey); }},
      {"uppercase id", [&](Event& x) { x.id = upper(x.id); }},
      {"other pubkey", [](Event& x) { x.pubkey = newKeyPair().pub; }},
      {"short sig", [](Event& x) { x.sig.pop_back(); }},
      {"no sig", [](Event& x) { x.sig.clear(); }},
      {"pubkey not on curve", [](Event& x) { x.pubkey = std::string(64, 'f'); }},
  };
  for (const Case& c : cases) {
    // Copies e so each case starts from the intact signed event.
    Event x = e;
    c.change(x);
    EXPECT_FALSE(verifyEvent(x)) << c.what;
  }
  // A private key that is not hex makes signEvent throw instead of signing.
  EXPECT_THROW(signEvent(e, "nope"), std::invalid_argument);
}

TEST(EventTags, FirstTagValue) {
  Event e;
  // Only the first tag with a given name counts. The one-element expiration tag gives an empty
  // result even though a later expiration tag holds 9. The empty tag is passed over, and a name
  // with no tag also gives empty.
  e.tags = {{}, {"expiration"}, {"p", "first"}, {"p", "second"}, {"expiration", "9"}};
  EXPECT_EQ(firstTagValue(e, "p"), "first");
  EXPECT_EQ(firstTagValue(e, "expiration"), "");
  EXPECT_EQ(firstTagValue(e, "e"), "");
}

}  // namespace
}  // namespace orvanel::envelope
