// Invite codes: creation, encoding, validation of received codes and finding
// codes in pasted text.
#include "envelope/invite.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <cctype>

#include <orvanel/product.h>

#include "envelope/crypto.h"

namespace orvanel::envelope {
namespace {

// kNow is in milliseconds, like expiresAt, e and the lifetimes; a default invite made at kNow
// expires 600000 ms (ten minutes) later.
constexpr std::int64_t kNow = 1700000000000;
const std::string kKey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// kSecret is 32 hex digits, the length decodeInvite accepts for s; 31 and 33 are damaged.
const std::string kSecret = "00112233445566778899aabbccddeeff";
// Public key of the private key 3.
const std::string kC3 = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

// Base64url without padding, written independently of the code under test.
std::string base64Url(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL, hence the +1. For
  // example, 10 bytes need 4*4+1 = 17 chars.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // n excludes the NUL; the '=' padding is then stripped and + and / are mapped to the base64url
  // symbols.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A code is the exact prefix followed by base64url of the raw payload text, so tests can write
// payloads as literal JSON, including malformed ones.
std::string codeOf(std::string_view payloadText) { return "orvanel:1:" + base64Url(payloadText); }

// The code of a payload whose last symbol carries bits under the missing
// padding: the payload is padded with spaces to leave one byte in the last
// group, whose second symbol then has four unused bits.
std::string unusedBitsSet(std::string text) {
  while (text.size() % 3 != 1) text += ' ';
  std::string code = codeOf(text);
  // Adding 1 sets only the lowest of the four unused bits and leaves the two data bits alone, so
  // the decoded bytes stay the same; the decode table expects such a code to be accepted.
  code.back() = static_cast<char>(code.back() + 1);  // A, Q, g, w become B, R, h, x
  return code;
}

// A payload text with the given members substituted into a valid one.
std::string payload(const std::string& k = "\"" + kKey + "\"",
                    const std::string& s = "\"" + kSecret + "\"",
                    const std::string& r = "[\"wss://relay.example\"]",
                    const std::string& e = std::to_string(kNow + 600000)) {
  // Each argument is raw JSON text placed in the order k, s, r, e, so a test can put a wrong type
  // in any slot. The default expiry, kNow plus ten minutes, is valid at kNow.
  return "{\"k\":" + k + ",\"s\":" + s + ",\"r\":" + r + ",\"e\":" + e + "}";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(InviteConstants, HaveTheirValues) {
  // INVITE_LIFETIME_MS equals the first of the three lifetimes: 10 minutes, 1 hour and 24 hours in
  // milliseconds.
  EXPECT_EQ(INVITE_PREFIX, "orvanel:1:");
  EXPECT_EQ(INVITE_LIFETIME_MS, 600000);
  EXPECT_EQ(INVITE_LIFETIMES_MS, (std::array<std::int64_t, 3>{600000, 3600000, 86400000}));
}

TEST(CreateInvite, DrawsInviteKeyThenSecret) {
  const std::vector<std::string> keys = {
      "0000000000000000000000000000000000000000000000000000000000000003",
      "fedcba9876543210fedcba9876543210aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  std::size_t calls = 0;
  // keys.at throws on a third call, and calls counts the draws: the first is the invite key, the
  // second feeds the secret.
  Invite invite =
      createInvite({"wss://a.example", "wss://b.example"}, kNow, [&] { return keys.at(calls++); });
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(invite.priv, keys[0]);
  EXPECT_EQ(invite.pub, kC3);
  // The secret is the first 32 hex digits of the second draw.
  EXPECT_EQ(invite.secret, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(invite.relays, (std::vector<std::string>{"wss://a.example", "wss://b.example"}));
  EXPECT_EQ(invite.expiresAt, kNow + 600000);
  EXPECT_EQ(invite.createdAt, kNow);
  EXPECT_EQ(invite.status, "pending");
}

TEST(CreateInvite, DefaultSourceGivesFreshKeys) {
  // Two invites at the same instant must differ, so the default draws are not derived from the
  // time. The kept private key must match the public key.
  Invite a = createInvite({}, kNow);
  Invite b = createInvite({}, kNow);
  EXPECT_NE(a.pub, b.pub);
  EXPECT_NE(a.secret, b.secret);
  EXPECT_EQ(publicKeyOf(*a.priv), a.pub);
  EXPECT_EQ(a.secret.size(), 32u);
  EXPECT_EQ(a.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CreateInvite, RefusesASourceThatGivesNoKey) {
  // Each draw is checked as a key; a non-hex value throws invalid_argument instead of producing an
  // invite.
  EXPECT_THROW(createInvite({}, kNow, [] { return std::string("nothex"); }), std::invalid_argument);
}

TEST(EncodeInvite, IsBase64UrlOfTheCompactPayload) {
  Invite invite;
  invite.pub = kKey;
  // priv holds text that is not a key, to show the private key, createdAt and status never enter
  // the code.
  invite.priv = "should not appear";
  invite.secret = kSecret;
  invite.relays = {"wss://relay.example", "ws://localhost:7777"};
  invite.expiresAt = 1700000600000;
  invite.createdAt = kNow;
  invite.status = "pending";
  const std::string expectedPayload = "{\"k\":\"" + kKey + "\",\"s\":\"" + kSecret +
                                      "\",\"r\":[\"wss://relay.example\",\"ws://localhost:7777\"]"
                                      ",\"e\":1700000600000";
  // Codes of this program announce the answer proof; the written protocol's have no "a".
  const std::string code = encodeInvite(invite);
  // The payload is compact JSON with members k, s, r, e in that order; by default "a":1 comes
  // last.
  EXPECT_EQ(code, codeOf(expectedPayload + ",\"a\":1}"));
  EXPECT_EQ(encodeInvite(invite, AnswerProof::Omitted), codeOf(expectedPayload + "}"));
  // After the prefix only base64url symbols appear, so there is no + or / and no '=' padding.
  EXPECT_EQ(
      code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                             INVITE_PREFIX.size()),
      std::string::npos);
}

TEST(DecodeInvite, ReadsBackAFreshInvite) {
  for (const auto& relays :
       {std::vector<std::string>{},
        std::vector<std::string>{"wss://x.example/path?q=1", "ws://127.0.0.1"}}) {
    // Both an empty relay list and relays with path, query or a loopback address survive a round
    // trip. e comes back as a JSON number (double) and expiresAt as the integer.
    Invite invite = createInvite(relays, kNow);
    InviteDecodeResult r = decodeInvite(encodeInvite(invite), kNow);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.invite->k, invite.pub);
    EXPECT_EQ(r.invite->s, invite.secret);
    EXPECT_EQ(r.invite->r, relays);
    EXPECT_EQ(r.invite->e, static_cast<double>(invite.expiresAt));
    EXPECT_EQ(r.invite->expiresAt, invite.expiresAt);
  }
}

TEST(DecodeInvite, AnswersTheRightReason) {
  const std::string ok = "";
  // A text not starting with the exact lowercase prefix is not a code. Bad base64 or a bad payload
  // shape is damaged. An expiry not after now is expired.
  const std::string notCode(INVITE_NOT_A_CODE), damaged(INVITE_DAMAGED), expired(INVITE_EXPIRED);
  const std::string valid = codeOf(payload());
  struct Case {
    std::string name, text, reason;
  };
  const Case cases[] = {
      {"valid", valid, ok},
      {"capital prefix", "O" + valid.substr(1), notCode},
      {"leading space", " " + valid, notCode},
      {"empty", "", notCode},
      {"other version", "orvanel:2:" + valid.substr(10), notCode},
      {"prefix only", "orvanel:1:", damaged},
      {"not base64", "orvanel:1:abc$", damaged},
      {"bits set under the missing padding", unusedBitsSet(payload()), ok},
      {"one symbol too many", valid + "A", damaged},
      {"cut short", valid.substr(0, valid.size() - 7), damaged},
      {"trailing space", valid + " ", damaged},
      {"not json", codeOf("{\"k\":"), damaged},
      {"NUL after the object", codeOf(payload() + std::string(1, '\0') + "x"), damaged},
      {"array", codeOf("[1,2]"), damaged},
      {"string", codeOf("\"orvanel\""), damaged},
      {"k uppercase", codeOf(payload(quoted("A" + kKey.substr(1)))), damaged},
      {"k short", codeOf(payload(quoted(kKey.substr(1)))), damaged},
      {"k number", codeOf(payload("5")), damaged},
      {"k missing",
       codeOf("{\"s\":\"" + kSecret + "\",\"r\":[],\"e\":" + std::to_string(kNow + 1) + "}"),
       damaged},
      {"s 31", codeOf(payload(quoted(kKey), quoted(kSecret.substr(1)))), damaged},
      {"s 33", codeOf(payload(quoted(kKey), quoted(kSecret + "0"))), damaged},
      {"r empty", codeOf(payload(quoted(kKey), quoted(kSecret), "[]")), ok},
      {"r object", codeOf(payload(quoted(kKey), quoted(kSecret), "{}")), damaged},
      {"r number element", codeOf(payload(quoted(kKey), quoted(kSecret), "[1]")), damaged},
      {"r plain ws remote",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[\"ws://relay.example\"]")), damaged},
      {"r localhost port",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[\"ws://localhost:7777\"]")), ok},
      {"r loopback bare", codeOf(payload(quoted(kKey), quoted(kSecret), "[\"ws://127.0.0.1\"]")),
       ok},
      {"r local with path",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[\"ws://localhost:7777/relay\"]")), damaged},
      {"r local colon only",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[\"ws://localhost:\"]")), damaged},
      {"r local non-digit port",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[\"ws://127.0.0.1:80a\"]")), damaged},
      {"r local lookalike host",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[\"ws://localhost.example\"]")), damaged},
      {"r uppercase scheme", codeOf(payload(quoted(kKey), quoted(kSecret), "[\"WSS://x\"]")),
       damaged},
      {"r one bad among good",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[\"wss://a\",\"http://b\"]")), damaged},
      {"e string", codeOf(payload(quoted(kKey), quoted(kSecret), "[]", "\"1700000600000\"")),
       damaged},
      {"e missing", codeOf("{\"k\":\"" + kKey + "\",\"s\":\"" + kSecret + "\",\"r\":[]}"), damaged},
      {"e equal to now", codeOf(payload(quoted(kKey), quoted(kSecret), "[]", std::to_string(kNow))),
       expired},
      {"e one later",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[]", std::to_string(kNow + 1))), ok},
      {"e in the past", codeOf(payload(quoted(kKey), quoted(kSecret), "[]", "0")), expired},
      {"e at the far limit",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[]", std::to_string(kNow + 86700000))), ok},
      {"e beyond the far limit",
       codeOf(payload(quoted(kKey), quoted(kSecret), "[]", std::to_string(kNow + 86700001))),
       damaged},
      {"e fraction", codeOf(payload(quoted(kKey), quoted(kSecret), "[]", "1.7000000000005e12")),
       ok},
      {"e exponent huge", codeOf(payload(quoted(kKey), quoted(kSecret), "[]", "1e300")), damaged},
      // Shape rules come before the expiry rules.
      {"expired and bad k", codeOf(payload("\"x\"", quoted(kSecret), "[]", "0")), damaged},
  };
  for (const auto& c : cases) {
    InviteDecodeResult r = decodeInvite(c.text, kNow);
    // An empty expected reason means success with an invite; otherwise there must be no invite and
    // exactly that reason.
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.reason;
      EXPECT_TRUE(r.invite.has_value()) << c.name;
    } else {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_FALSE(r.invite.has_value()) << c.name;
      EXPECT_EQ(r.reason, c.reason) << c.name;
    }
  }
}

TEST(DecodeInvite, FractionalExpiryRoundsUp) {
  // 1700000000000.25 is a quarter millisecond after kNow.
  InviteDecodeResult r =
      decodeInvite(codeOf(payload(quoted(kKey), quoted(kSecret), "[]", "1700000000000.25")), kNow);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.invite->e, 1700000000000.25);
  // Rounding up gives kNow+1, which is still valid; truncating would give kNow, which the table
  // treats as expired.
  EXPECT_EQ(r.invite->expiresAt, kNow + 1);
}

TEST(DecodeInvite, KeepsUnknownMembersInPlace) {
  // Unknown members, nested ones included, must stay at their original positions, so dumping json
  // reproduces the payload text byte for byte.
  const std::string text = "{\"x\":[1,{\"y\":null}],\"k\":\"" + kKey + "\",\"s\":\"" + kSecret +
                           "\",\"r\":[],\"e\":1700000600000,\"note\":\"hi\"}";
  InviteDecodeResult r = decodeInvite(codeOf(text), kNow);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.invite->json.dump(), text);
}

TEST(DecodeInvite, TheAnswerProofIsAnnouncedOnlyByTheNumberOne) {
  const std::string head = payload();
  // base is the payload without its closing brace, so a member can be appended before re-closing
  // it.
  const std::string base = head.substr(0, head.size() - 1);
  // Only a value numerically equal to 1 announces the proof. 1.0 counts; 0, 2, true, "1" and null
  // do not. None of them makes the code invalid.
  for (const auto& [member, announced] : std::vector<std::pair<std::string, bool>>{
           {"", false},
           {",\"a\":1", true},
           {",\"a\":1.0", true},
           {",\"a\":0", false},
           {",\"a\":2", false},
           {",\"a\":true", false},
           {",\"a\":\"1\"", false},
           {",\"a\":null", false},
       }) {
    SCOPED_TRACE(member);
    InviteDecodeResult r = decodeInvite(codeOf(base + member + "}"), kNow);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.invite->provesAnswers, announced);
  }
}

TEST(AnswerProof, IsHmacOfTheSignerAndRequesterKeysUnderTheSecret) {
  const std::string secret = "009e604a6e419cd6a010ed980eea3d8a";
  const std::string signer(64, '1');
  const std::string requester(64, '2');
  // A fixed 64-hex-digit result. Swapping signer and requester in the next check gives a different
  // HMAC, so argument order matters.
  const std::string expected = "cecca55a66139df4e575a5257cb20d7363041d2a31e52f701af19b7ac1561924";
  EXPECT_EQ(answerProof(secret, signer, requester), expected);
  EXPECT_TRUE(isAnswerProof(expected, secret, signer, requester));
  // Any other key, secret or form of the proof fails.
  EXPECT_FALSE(isAnswerProof(expected, secret, requester, signer));
  EXPECT_FALSE(isAnswerProof(expected, "100102030405060708090a0b0c0d0e0f", signer, requester));
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is exact on text, so uppercase, a 63-digit prefix or an empty proof are all
  // rejected.
  EXPECT_FALSE(isAnswerProof(upper, secret, signer, requester));
  EXPECT_FALSE(isAnswerProof(expected.substr(0, 63), secret, signer, requester));
  EXPECT_FALSE(isAnswerProof("", secret, signer, requester));
  // A secret or key that is not valid hex makes answerProof return nullopt instead of a proof.
  EXPECT_EQ(answerProof("00", signer, requester), std::nullopt);
  EXPECT_EQ(answerProof(secret, "zz" + signer.substr(2), requester), std::nullopt);
  // A requester key that is not hex makes the check false rather than throwing.
  EXPECT_FALSE(isAnswerProof(expected, secret, signer, "x"));
}

TEST(DecodeInvite, ReplacesBadUtf8) {
  // A stray continuation byte and a cut three-byte sequence inside an unknown
  // member become U+FFFD and the code stays valid.
  const std::string text = "{\"k\":\"" + kKey + "\",\"s\":\"" + kSecret +
                           "\",\"r\":[],\"e\":1700000600000,\"z\":\"a\x80"
                           "b\xE2\x82\"}";
  // Invalid UTF-8 in an unknown member does not spoil the code; the bytes are replaced in json.
  InviteDecodeResult r = decodeInvite(codeOf(text), kNow);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.invite->json["z"],
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // In a checked member the replacement makes the code damaged.
  const std::string badKey = payload(quoted(kKey.substr(0, 63) + "\xC3"));
  EXPECT_EQ(decodeInvite(codeOf(badKey), kNow).reason, INVITE_DAMAGED);
}

TEST(ExtractInviteCode, FindsTheFirstCode) {
  // Extraction looks only at the text's form; none of these cases decodes the code.
  const std::string code = "orvanel:1:eyJrIjoiYWJj-_9";
  struct Case {
    std::string name, text;
    std::optional<std::string> expected;
  };
  // A code runs from the lowercase prefix to the first character outside base64url, such as a
  // space or period; a bare prefix is skipped and the search goes on. Percent escapes decode in
  // either case, but a stray percent, a cut escape or escapes giving ill-formed UTF-8 yield no
  // code unless a plain code is present.
  const Case cases[] = {
      {"plain", code, code},
      {"leading space", "  " + code + "\n", code},
      {"capital prefix", "Orvanel:1:eyJrIjoiYWJj", std::nullopt},
      {"in a sentence", "Join me: " + std::string(product::INVITE_LINK_BASE) + code + ". See you",
       code},
      {"space ends it", code + " and more", code},
      {"first of two", code + " orvanel:1:second", code},
      {"empty prefix skipped", "orvanel:1: then " + code, code},
      {"prefix only", "orvanel:1:", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \t\n", std::nullopt},
      {"percent-encoded", "https://x.example/i%23orvanel%3A1%3AeyJrIjoiYWJj-_9", code},
      {"lowercase escapes", "orvanel%3a1%3aeyJrIjoiYWJj-_9", code},
      {"escaped code characters", "orvanel%3A1%3AeyJrIjoiYWJj%2D_9", code},
      {"escaped multibyte text", "%E2%82%AC orvanel%3A1%3AeyJrIjoiYWJj-_9", code},
      {"stray percent", "100% sure orvanel%3A1%3AeyJrIjoiYWJj-_9", std::nullopt},
      {"stray percent, no code", "100%", std::nullopt},
      {"cut escape", "orvanel%3A1%3AeyJrIjoiYWJj-_9%2", std::nullopt},
      {"escape of a lone byte", "%FF orvanel%3A1%3AeyJrIjoiYWJj-_9", std::nullopt},
      {"escape of half a character", "%E2%82 orvanel%3A1%3AeyJrIjoiYWJj-_9", std::nullopt},
      {"escape of a surrogate", "%ED%A0%80 orvanel%3A1%3AeyJrIjoiYWJj-_9", std::nullopt},
      {"overlong escape", "%C0%AF orvanel%3A1%3AeyJrIjoiYWJj-_9", std::nullopt},
      {"plain code wins over a bad escape", "100% " + code, code},
  };
  for (const auto& c : cases) EXPECT_EQ(extractInviteCode(c.text), c.expected) << c.name;
}

TEST(InviteLink, CarriesTheCodeInItsFragment) {
  const std::string base(product::INVITE_LINK_BASE);
  EXPECT_TRUE(base.starts_with("https://"));
  EXPECT_TRUE(base.ends_with("/orvanel/i#"));
  Invite invite = createInvite({"wss://relay.example"}, kNow);
  const std::string code = encodeInvite(invite);
  // The link is the fixed base with the code appended after '#', so the code sits in the fragment.
  const std::string link = inviteLink(code);
  EXPECT_EQ(link, base + code);
  // What the deep-link handler does with it.
  ASSERT_EQ(extractInviteCode(link.substr(link.find('#') + 1)), code);
  // The whole link also yields the code, and that code decodes as valid.
  EXPECT_TRUE(decodeInvite(*extractInviteCode(link), kNow).ok);
}

}  // namespace
}  // namespace orvanel::envelope
