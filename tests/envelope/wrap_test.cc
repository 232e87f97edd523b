// The three-layer envelope: what wrap builds, and what unwrap opens or refuses.
#include "envelope/wrap.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "envelope/crypto.h"

namespace orvanel::envelope {
namespace {

using nlohmann::json;

// Each instance generates two fresh key pairs, so no test depends on another test's keys.
struct Parties {
  KeyPair sender = newKeyPair();
  KeyPair recipient = newKeyPair();
};

// Opens one encrypted layer by hand, as the recipient.
std::string openLayer(const Event& layer, const std::string& recipientPriv) {
  // layer.pubkey is the layer's signer, so for a wrap this pairs the recipient with the one-time
  // key and for a seal with the sender. EXPECT is used instead of ASSERT because the helper
  // returns a value. A failure yields an empty string, which the caller's parse then rejects.
  auto ck = conversationKey(recipientPriv, layer.pubkey);
  EXPECT_TRUE(ck);
  auto text = nip44Decrypt(layer.content, *ck);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// Builds an event from the given fields and signs it with priv. Tests below assert verifyEvent on
// the result, so signEvent is relied on to fill in whatever verification checks.
Event signedEvent(int kind, std::string content, std::int64_t t, const std::string& priv,
                  std::vector<std::vector<std::string>> tags = {}) {
  Event e;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.created_at = t;
  signEvent(e, priv);
  return e;
}

// A correctly signed wrap around any text, for building bad inner layers.
Event wrapAroundText(const std::string& text, const std::string& recipientPub,
                     int kind = WRAP_KIND) {
  // Uses a fresh signing key per wrap, as wrap's own output does, so the outer signer is neither
  // party. The p and expiration tags match what wrap writes for a created time of 1700000000 and
  // an expiry 900 seconds later.
  KeyPair oneTime = newKeyPair();
  return signedEvent(kind, nip44Encrypt(text, *conversationKey(oneTime.priv, recipientPub)),
                     1700000000, oneTime.priv, {{"p", recipientPub}, {"expiration", "1700000900"}});
}

// A signed seal (of the given kind) around any rumor text.
std::string sealAroundText(const std::string& rumorText, const std::string& senderPriv,
                           const std::string& recipientPub, int kind = SEAL_KIND) {
  // Encrypts the rumor text from sender to recipient and returns the signed seal as JSON text, the
  // form a wrap carries. The kind can be overridden to build seals that unwrap must refuse.
  return eventToText(
      signedEvent(kind, nip44Encrypt(rumorText, *conversationKey(senderPriv, recipientPub)),
                  1700000000, senderPriv));
}

// Upper-cases hex keys so tests can check how keys in another case are written and compared.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds a rumor as JSON text with a placeholder id of 64 zeros; the cases below show that unwrap
// opens rumors whose id is wrong. Passing a discarded json value leaves the "content" member out
// entirely, which passing null would not.
std::string rumorText(const std::string& pubkey, const json& content, int kind = RUMOR_KIND) {
  json r = {{"kind", kind},
            {"tags", json::array()},
            {"created_at", 1700000000},
            {"pubkey", pubkey},
            {"id", std::string(64, '0')}};
  if (!content.is_discarded()) r["content"] = content;
  return r.dump();
}

TEST(Wrap, LayersCarryOneTimeAndExpiry) {
  Parties p;
  // Times are given in milliseconds, so 1700000000999 becomes created_at 1700000000 and
  // 1700000900500 becomes the expiration "1700000900".
  Event w = wrap(p.sender.priv, p.recipient.pub, "{\"t\":\"msg\"}", 1700000000999, 1700000900500);

  EXPECT_EQ(w.kind, WRAP_KIND);
  EXPECT_EQ(w.created_at, 1700000000);
  EXPECT_EQ(w.tags, (std::vector<std::vector<std::string>>{{"p", p.recipient.pub},
                                                           {"expiration", "1700000900"}}));
  // The outer signer is a one-time key, so the wrap's pubkey names neither party.
  EXPECT_NE(w.pubkey, p.sender.pub);
  EXPECT_NE(w.pubkey, p.recipient.pub);
  EXPECT_TRUE(verifyEvent(w));

  std::string sealJson = openLayer(w, p.recipient.priv);
  auto seal = eventFromText(sealJson);
  ASSERT_TRUE(seal);
  EXPECT_EQ(sealJson, eventToText(*seal));  // compact, members in the builders' order
  // The seal text must begin with kind 13, an empty tag list and then content, checked as a prefix
  // at position 0.
  EXPECT_EQ(sealJson.rfind("{\"kind\":13,\"tags\":[],\"content\":\"", 0), 0u);
  EXPECT_EQ(seal->kind, SEAL_KIND);
  EXPECT_TRUE(seal->tags.empty());
  EXPECT_EQ(seal->created_at, 1700000000);
  EXPECT_EQ(seal->pubkey, p.sender.pub);
  EXPECT_TRUE(verifyEvent(*seal));

  std::string rumorJson = openLayer(*seal, p.recipient.priv);
  auto rumor = eventFromText(rumorJson);
  ASSERT_TRUE(rumor);
  EXPECT_EQ(rumorJson, eventToText(*rumor));
  // The rumor is unsigned, so its text holds no "sig" member at all.
  EXPECT_EQ(rumorJson.find("\"sig\""), std::string::npos);
  EXPECT_EQ(rumor->kind, RUMOR_KIND);
  EXPECT_TRUE(rumor->tags.empty());
  EXPECT_EQ(rumor->content, "{\"t\":\"msg\"}");
  EXPECT_EQ(rumor->created_at, 1700000000);
  EXPECT_EQ(rumor->pubkey, p.sender.pub);
  // The id the rumor carries must equal the one computed from its fields.
  EXPECT_EQ(rumor->id, eventId(*rumor));
}

// Milliseconds are floored toward negative infinity: -1 gives -1, -1000 gives -1 and -1001 gives
// -2, where truncation would give 0, -1 and -1.
TEST(Wrap, TimesAreFlooredSeconds) {
  Parties p;
  struct Case {
    std::int64_t ms, seconds;
  };
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {999, 0},
                                         {1000, 1},
                                         {1700000000999, 1700000000},
                                         {-1, -1},
                                         {-1000, -1},
                                         {-1001, -2}}) {
    Event w = wrap(p.sender.priv, p.recipient.pub, "x", c.ms, c.ms);
    EXPECT_EQ(w.created_at, c.seconds) << c.ms;
    EXPECT_EQ(firstTagValue(w, "expiration"), std::to_string(c.seconds)) << c.ms;
    // The time returned as createdAt comes from the rumor; here the rumor and the wrap carry the
    // same second.
    auto u = unwrap(w, p.recipient.priv);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->createdAt, c.seconds);
  }
}

// Two wraps of identical input must share nothing visible: a new one-time key, new ciphertext and
// a new id, and even the inner seal text differs.
TEST(Wrap, EveryWrapIsFresh) {
  Parties p;
  Event a = wrap(p.sender.priv, p.recipient.pub, "same", 1700000000000, 1700000900000);
  Event b = wrap(p.sender.priv, p.recipient.pub, "same", 1700000000000, 1700000900000);
  EXPECT_NE(a.pubkey, b.pubkey);
  EXPECT_NE(a.content, b.content);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(openLayer(a, p.recipient.priv), openLayer(b, p.recipient.priv));
}

TEST(Wrap, RecipientKeyIsWrittenLowercase) {
  Parties p;
  // The recipient key is accepted in upper case, yet the p tag holds the lowercase form and the
  // recipient can still open the wrap.
  Event w = wrap(p.sender.priv, upper(p.recipient.pub), "x", 0, 0);
  EXPECT_EQ(firstTagValue(w, "p"), p.recipient.pub);
  EXPECT_TRUE(unwrap(w, p.recipient.priv));
}

TEST(Wrap, RefusesKeysOfOtherFormats) {
  Parties p;
  // Each malformed key makes wrap throw invalid_argument instead of returning an event: non-hex
  // text, an all-zero private key, a public key of 64 'f' characters and a key one character
  // short.
  EXPECT_THROW(wrap("nope", p.recipient.pub, "x", 0, 0), std::invalid_argument);
  EXPECT_THROW(wrap(std::string(64, '0'), p.recipient.pub, "x", 0, 0), std::invalid_argument);
  EXPECT_THROW(wrap(p.sender.priv, std::string(64, 'f'), "x", 0, 0), std::invalid_argument);
  EXPECT_THROW(wrap(p.sender.priv, p.recipient.pub.substr(1), "x", 0, 0), std::invalid_argument);
}

TEST(Unwrap, OpensWithRecipientKeyOnly) {
  Parties p;
  // The payloads exercise escaping and size: JSON with quotes and multibyte characters, an empty
  // string, tab, newline and other control bytes, and 20000 bytes.
  for (const std::string& content :
       {std::string("{\"t\":\"msg\",\"body\":\"h\xc3\xa9llo \\\"\xf0\x9f\xa6\x84\\\"\"}"),
        std::string(""), std::string("line\nbreak\ttab\x01\x7f \xe2\x80\xa8"),
        std::string(20000, 'x')}) {
    Event w = wrap(p.sender.priv, p.recipient.pub, content, 1700000000999, 1700000900500);
    auto u = unwrap(w, p.recipient.priv);
    ASSERT_TRUE(u) << content.substr(0, 40);
    EXPECT_EQ(u->sender, p.sender.pub);
    // The sender comes from the seal, so it differs from the wrap's one-time signer.
    EXPECT_NE(u->sender, w.pubkey);
    EXPECT_EQ(u->content, content);
    EXPECT_EQ(u->createdAt, 1700000000);

    // Through the JSON text, as it arrives from a relay.
    auto parsed = eventFromText(eventToText(w));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(unwrap(*parsed, p.recipient.priv));

    // Neither the sender's own private key nor an unrelated one opens the wrap. Only the
    // recipient's key pairs with the one-time key to decrypt it.
    for (const std::string& other : {p.sender.priv, newKeyPair().priv}) {
      EXPECT_FALSE(unwrap(w, other));
    }
  }
}

// A payload that is not UTF-8 cannot travel as a JSON string: its ill-formed
// bytes arrive as U+FFFD, the way a JavaScript sender's text would, and the
// wrap still opens.
TEST(Unwrap, IllFormedUtf8PayloadArrivesWithReplacementCharacters) {
  Parties p;
  // An expiry time of 0 is accepted. The byte 0xFF and the cut-off pair 0xE2 0x82 each arrive as
  // one U+FFFD.
  Event w = wrap(p.sender.priv, p.recipient.pub,
                 "a\xff"
                 "b\xe2\x82",
                 1700000000000, 0);
  auto u = unwrap(w, p.recipient.priv);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->content,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

// Both layers grow the payload (Base64 and padding twice), so the largest
// payload whose wrap stays within MAX_CONTENT is 28466 plain ASCII bytes (at
// times of thirteen digits).
TEST(Unwrap, LargestPayloadThatFitsTheContentLimit) {
  Parties p;
  Event fits =
      wrap(p.sender.priv, p.recipient.pub, std::string(28466, 'a'), 1700000000000, 1700604800000);
  EXPECT_LE(fits.content.size(), MAX_CONTENT);
  EXPECT_TRUE(unwrap(fits, p.recipient.priv));
  // One byte more pushes the encrypted content past MAX_CONTENT. Wrap still builds it, but unwrap
  // then refuses it.
  Event over =
      wrap(p.sender.priv, p.recipient.pub, std::string(28467, 'a'), 1700000000000, 1700604800000);
  EXPECT_GT(over.content.size(), MAX_CONTENT);
  EXPECT_FALSE(unwrap(over, p.recipient.priv));
}

// Wrap throws on a bad key, but unwrap answers an empty, short, all-zero, all-'f' or overlong
// recipient key with an empty result and does not throw.
TEST(Unwrap, InvalidRecipientKeyGivesNothing) {
  Parties p;
  Event w = wrap(p.sender.priv, p.recipient.pub, "x", 0, 0);
  for (const std::string& bad : {std::string(""), std::string("zz"), std::string(64, '0'),
                                 std::string(64, 'f'), p.recipient.pub + "00"}) {
    EXPECT_FALSE(unwrap(w, bad)) << bad;
  }
}

TEST(Unwrap, OnlyTheWrapKind) {
  Parties p;
  std::string seal = sealAroundText(rumorText(p.sender.pub, "hi"), p.sender.priv, p.recipient.pub);
  // As a baseline, the same seal inside a wrap of the right kind opens. Each wrap below is
  // asserted validly signed, so its refusal rests on the kind alone.
  ASSERT_TRUE(unwrap(wrapAroundText(seal, p.recipient.pub), p.recipient.priv));
  for (int kind : {SEAL_KIND, RUMOR_KIND, 1, 0, 1058, 1060, 4}) {
    Event w = wrapAroundText(seal, p.recipient.pub, kind);
    ASSERT_TRUE(verifyEvent(w));
    EXPECT_FALSE(unwrap(w, p.recipient.priv)) << kind;
  }
}

// The length test runs before any signature work: an oversize wrap costs no
// verification, a wrap at the limit is still examined.
TEST(Unwrap, ContentLimitComesBeforeSignatures) {
  KeyPair signer = newKeyPair();
  std::string recipient = newKeyPair().priv;
  struct Case {
    const char* what;
    std::string content;
    bool examined;
  };
  std::string accent, emoji;
  // 65536 two-byte characters are 131072 bytes but 65536 UTF-16 units, and 32768 four-byte
  // characters are also 65536 units. The cutoff tested here counts units, not bytes.
  for (int i = 0; i < 65536; ++i) accent += "\xc3\xa9";         // one UTF-16 unit each
  for (int i = 0; i < 32768; ++i) emoji += "\xf0\x9f\xa6\x84";  // two units each
  // A wrap at 65536 units is examined and costs one verification before it fails, because its
  // content does not decrypt for this recipient. One unit more, or one more pair, is refused
  // without verification.
  const std::vector<Case> cases = {
      {"65536 ascii", std::string(65536, 'A'), true},
      {"65537 ascii", std::string(65537, 'A'), false},
      {"65536 units in 131072 bytes", accent, true},
      {"65537 units", accent + "\xc3\xa9", false},
      {"65536 units of pairs", emoji, true},
      {"65538 units of pairs", emoji + "\xf0\x9f\xa6\x84", false},
      {"far too long", std::string(1 << 20, 'A'), false},
  };
  for (const Case& c : cases) {
    Event w = signedEvent(WRAP_KIND, c.content, 1700000000, signer.priv);
    ASSERT_TRUE(verifyEvent(w));
    // schnorrVerifications is a running counter, so its difference across one unwrap call counts
    // the signatures that call checked.
    auto before = schnorrVerifications();
    EXPECT_FALSE(unwrap(w, recipient)) << c.what;
    EXPECT_EQ(schnorrVerifications() - before, c.examined ? 1u : 0u) << c.what;
  }
  // A wrong kind costs no verification either.
  Event seal = signedEvent(SEAL_KIND, "x", 0, signer.priv);
  // A seal-kind event is refused before its signature is looked at.
  auto before = schnorrVerifications();
  EXPECT_FALSE(unwrap(seal, recipient));
  EXPECT_EQ(schnorrVerifications(), before);
}

TEST(Unwrap, AlteredOuterEventGivesNothing) {
  Parties p;
  const Event w = wrap(p.sender.priv, p.recipient.pub, "hello", 1700000000000, 1700000900000);
  struct Case {
    const char* what;
    std::function<void(Event&)> change;
  };
  // Toggles one hex character between '0' and '1', so the text always changes and stays hex.
  auto flip = [](std::string& s, std::size_t at) { s[at] = s[at] == '0' ? '1' : '0'; };
  // Every change touches data covered by the id or the signature. A valid id and signature taken
  // from another wrap still fail because they do not match this event's fields. The tag case
  // alters the expiration.
  const std::vector<Case> cases = {
      {"sig", [&](Event& e) { flip(e.sig, 0); }},
      {"sig end", [&](Event& e) { flip(e.sig, 127); }},
      {"id", [&](Event& e) { flip(e.id, 63); }},
      {"id and sig of another",
       [&](Event& e) {
         Event other = wrap(p.sender.priv, p.recipient.pub, "hello", 1700000000000, 1700000900000);
         e.id = other.id;
         e.sig = other.sig;
       }},
      {"content", [](Event& e) { e.content[10] = e.content[10] == 'A' ? 'B' : 'A'; }},
      {"created_at", [](Event& e) { e.created_at += 1; }},
      {"tag", [](Event& e) { e.tags[1][1] = "1800000000"; }},
      {"pubkey", [](Event& e) { e.pubkey = newKeyPair().pub; }},
      {"sig missing", [](Event& e) { e.sig.clear(); }},
  };
  for (const Case& c : cases) {
    Event x = w;
    c.change(x);
    EXPECT_FALSE(unwrap(x, p.recipient.priv)) << c.what;
  }
}

// A VerifiedEvent is made only by verification, so the altered wraps above
// never reach the path of unwrap that skips the wrap's own checks; a verified
// wrap is opened with the seal's signature checked alone.
TEST(Unwrap, AVerifiedWrapIsOpenedWithoutCheckingItsSignatureAgain) {
  // A VerifiedEvent cannot be constructed from or converted from a plain Event; the test obtains
  // one only through VerifiedEvent::verify.
  static_assert(!std::is_constructible_v<VerifiedEvent, Event>);
  static_assert(!std::is_convertible_v<Event, VerifiedEvent>);
  Parties p;
  const Event w = wrap(p.sender.priv, p.recipient.pub, "hello", 1700000000000, 1700000900000);
  auto flip = [](std::string& s, std::size_t at) { s[at] = s[at] == '0' ? '1' : '0'; };
  const std::vector<std::function<void(Event&)>> alterations = {
      [&](Event& e) { flip(e.sig, 5); },
      [&](Event& e) { flip(e.id, 63); },
      [](Event& e) { e.content[10] = e.content[10] == 'A' ? 'B' : 'A'; },
      [](Event& e) { e.pubkey = newKeyPair().pub; },
  };
  for (const auto& alter : alterations) {
    Event x = w;
    alter(x);
    EXPECT_FALSE(VerifiedEvent::verify(x));
  }

  auto verified = VerifiedEvent::verify(w);
  ASSERT_TRUE(verified);
  // The verified wrapper holds the event unchanged.
  EXPECT_EQ(verified->event(), w);
  auto before = schnorrVerifications();
  // Opening a VerifiedEvent skips the wrap's own signature check, so it costs one verification,
  // where a plain Event costs two.
  auto opened = unwrap(*verified, p.recipient.priv);
  ASSERT_TRUE(opened);
  EXPECT_EQ(schnorrVerifications() - before, 1u);  // the seal's
  EXPECT_EQ(opened->content, "hello");
  EXPECT_EQ(opened->sender, p.sender.pub);
  before = schnorrVerifications();
  EXPECT_EQ(unwrap(w, p.recipient.priv)->content, "hello");
  EXPECT_EQ(schnorrVerifications() - before, 2u);  // the wrap's and the seal's
  // What the skip leaves to the seal: a bad seal inside a verified wrap.
  KeyPair mallory = newKeyPair();
  // A seal signed by mallory is relabeled with the sender's pubkey, so its signature no longer
  // matches its pubkey. Inside a correctly signed wrap it passes VerifiedEvent::verify, and only
  // the seal check within unwrap refuses it.
  Event forged = signedEvent(SEAL_KIND, "x", 1700000000, mallory.priv);
  forged.pubkey = p.sender.pub;
  auto badSeal = VerifiedEvent::verify(wrapAroundText(eventToText(forged), p.recipient.pub));
  ASSERT_TRUE(badSeal);
  EXPECT_FALSE(unwrap(*badSeal, p.recipient.priv));
  // The wrong recipient key opens nothing either way.
  EXPECT_FALSE(unwrap(*verified, newKeyPair().priv));
}

// Inner layers built by hand inside correctly signed wraps.
TEST(Unwrap, InnerLayers) {
  Parties p;
  KeyPair mallory = newKeyPair();
  const std::string& rp = p.recipient.pub;
  const std::string& sp = p.sender.pub;
  std::string goodSeal = sealAroundText(rumorText(sp, "ok"), p.sender.priv, rp);
  // Variants built by hand: a seal with one signature character flipped, a seal signed with a tag,
  // a rumor whose kind is the string "14", and a rumor with non-array tags, another time and no
  // id.
  json sealWithBadSig = json::parse(goodSeal);
  std::string sig = sealWithBadSig["sig"];
  sig[0] = sig[0] == '0' ? '1' : '0';
  sealWithBadSig["sig"] = sig;
  json sealWithTags = json::parse(eventToText(signedEvent(
      SEAL_KIND, nip44Encrypt(rumorText(sp, "tagged"), *conversationKey(p.sender.priv, rp)), 5,
      p.sender.priv, {{"x", "y"}})));
  json kindAsText = json::parse(rumorText(sp, "x"));
  kindAsText["kind"] = "14";
  json oddRumor = json::parse(rumorText(sp, "odd"));
  oddRumor["tags"] = "not tags";
  oddRumor["created_at"] = 123;
  oddRumor.erase("id");

  struct Case {
    const char* what;
    std::string sealText;
    std::optional<std::string> content;  // nothing when the wrap must not open
  };
  const std::vector<Case> cases = {
      {"well formed", goodSeal, "ok"},
      {"seal of kind 14", sealAroundText(rumorText(sp, "x"), p.sender.priv, rp, RUMOR_KIND), {}},
      {"seal of kind 1059", sealAroundText(rumorText(sp, "x"), p.sender.priv, rp, WRAP_KIND), {}},
      {"seal signature invalid", sealWithBadSig.dump(), {}},
      {"seal with tags is not examined", sealWithTags.dump(), "tagged"},
      {"rumor signer differs from seal signer",
       sealAroundText(rumorText(mallory.pub, "x"), p.sender.priv, rp),
       {}},
      {"rumor re-sealed under another key",
       sealAroundText(rumorText(sp, "x"), mallory.priv, rp),
       {}},
      {"rumor pubkey uppercase", sealAroundText(rumorText(upper(sp), "x"), p.sender.priv, rp), {}},
      {"rumor content a number", sealAroundText(rumorText(sp, 42), p.sender.priv, rp), {}},
      {"rumor content missing",
       sealAroundText(rumorText(sp, json(json::value_t::discarded)), p.sender.priv, rp),
       {}},
      {"rumor content null", sealAroundText(rumorText(sp, nullptr), p.sender.priv, rp), {}},
      {"rumor content empty", sealAroundText(rumorText(sp, ""), p.sender.priv, rp), ""},
      {"rumor id wrong", sealAroundText(rumorText(sp, "wrong id"), p.sender.priv, rp), "wrong id"},
      {"rumor tags, time and id not examined", sealAroundText(oddRumor.dump(), p.sender.priv, rp),
       "odd"},
      {"rumor kind 13", sealAroundText(rumorText(sp, "x", SEAL_KIND), p.sender.priv, rp), {}},
      {"rumor kind as text", sealAroundText(kindAsText.dump(), p.sender.priv, rp), {}},
      {"rumor not an object", sealAroundText("[\"" + sp + "\"]", p.sender.priv, rp), {}},
      {"rumor not JSON", sealAroundText("{\"kind\":14,", p.sender.priv, rp), {}},
      {"rumor encrypted to someone else",
       sealAroundText(rumorText(sp, "x"), p.sender.priv, mallory.pub),
       {}},
      {"seal not JSON", "not json at all", {}},
      {"seal JSON of wrong shape", "{\"kind\":13}", {}},
      {"seal truncated", goodSeal.substr(0, goodSeal.size() - 1), {}},
  };
  // Each case opens the same with the sender's seal key made beforehand: the
  // seal's signature is still checked, and another signer's seal is opened
  // the usual way.
  const KnownSealer sealer{sp, *conversationKey(p.recipient.priv, sp)};
  // Every case must give the same result through both unwrap paths: the plain one and the one with
  // the sender's precomputed key.
  for (const Case& c : cases) {
    // Each case goes inside a correctly signed wrap, so only the inner layers decide the outcome,
    // and verify must succeed every time.
    const Event w = wrapAroundText(c.sealText, rp);
    auto verified = VerifiedEvent::verify(w);
    ASSERT_TRUE(verified) << c.what;
    for (const auto& u :
         {unwrap(w, p.recipient.priv), unwrap(*verified, p.recipient.priv, sealer)}) {
      // Both paths must agree on whether the wrap opens, and on the content and sender when it
      // does.
      ASSERT_EQ(u.has_value(), c.content.has_value()) << c.what;
      if (u) {
        EXPECT_EQ(u->content, *c.content) << c.what;
        EXPECT_EQ(u->sender, sp) << c.what;
      }
    }
  }
  // The known key is what opens that signer's seal: a wrong one opens nothing.
  const KnownSealer wrongKey{sp, *conversationKey(mallory.priv, sp)};
  // The key derived from mallory's private key and the sender's pubkey is not the one the seal was
  // encrypted under. The seal fails to decrypt even though the signer matches.
  auto good = VerifiedEvent::verify(wrapAroundText(goodSeal, rp));
  ASSERT_TRUE(good);
  EXPECT_FALSE(unwrap(*good, p.recipient.priv, wrongKey));
  auto before = schnorrVerifications();
  EXPECT_EQ(unwrap(*good, p.recipient.priv, sealer)->content, "ok");
  // With the known key, the wrap's signature is skipped and the seal's is checked, one
  // verification in all.
  EXPECT_EQ(schnorrVerifications() - before, 1u);  // the seal's
}

TEST(Unwrap, RumorTimeIsReturnedAsCarried) {
  Parties p;
  json rumor = json::parse(rumorText(p.sender.pub, "t"));
  // The rumor says 42 while the seal and wrap say 1700000000. Unwrap returns 42 without comparing
  // the two.
  rumor["created_at"] = 42;
  auto u = unwrap(
      wrapAroundText(sealAroundText(rumor.dump(), p.sender.priv, p.recipient.pub), p.recipient.pub),
      p.recipient.priv);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->createdAt, 42);
}

TEST(Unwrap, OuterPayloadThatIsNotNip44GivesNothing) {
  Parties p;
  // Each wrap is validly signed and addressed to the recipient, but its content is text that does
  // not decrypt as a NIP-44 payload. Unwrap must return nothing and must not throw.
  KeyPair oneTime = newKeyPair();
  for (const std::string& content : {std::string(""), std::string("#abc"), std::string("AAAA"),
                                     std::string(200, '!'), std::string(132, 'A')}) {
    Event w = signedEvent(WRAP_KIND, content, 0, oneTime.priv, {{"p", p.recipient.pub}});
    EXPECT_FALSE(unwrap(w, p.recipient.priv)) << content;
  }
}

}  // namespace
}  // namespace orvanel::envelope
