// Keys, hashes and NIP-44 version 2 against the published NIP-44 vectors and
// the RFC test cases of the primitives.
#include "envelope/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace orvanel::envelope {
namespace {

using nlohmann::json;

// The version 2 vectors are parsed once, on first use, into a function-local static. If the file
// is missing, the exception reaches the calling test. Because a throwing static initializer is
// retried, every later test that needs the vectors fails the same way.
const json& vectors() {
  static const json v = [] {
    std::ifstream in(ORVANEL_SOURCE_DIR "/tests/data/nip44.vectors.json");
    if (!in) throw std::runtime_error("missing nip44 vectors");
    return json::parse(in)["v2"];
  }();
  return v;
}

// Throws rather than returning an empty optional, so a malformed vector stops its test with a
// message naming the bad hex.
Key32 key(const std::string& hex) {
  auto k = key32FromHex(hex);
  if (!k) throw std::runtime_error("bad hex in vector: " + hex);
  return *k;
}

// Views decrypted or decoded bytes as a std::string so they compare directly with plain text.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(toHex(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(fromHex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(fromHex(""), Bytes{});
  // fromHex takes digits of either case but rejects odd lengths, non-hex characters and
  // surrounding spaces.
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "00 "}) {
    EXPECT_FALSE(fromHex(bad)) << bad;
  }
  // key32FromHex needs exactly 64 hex digits, so 62 digits, 66 digits, or 64 characters with one
  // non-hex character all fail, while uppercase passes.
  EXPECT_FALSE(key32FromHex(std::string(62, 'a')));
  EXPECT_FALSE(key32FromHex(std::string(66, 'a')));
  EXPECT_FALSE(key32FromHex(std::string(63, 'a') + "x"));
  EXPECT_TRUE(key32FromHex(std::string(64, 'A')));
}

TEST(Base64, EncodesAndStrictlyDecodes) {
  struct Case {
    std::string plain, encoded;
  };
  // Each pair is checked both ways and covers zero, one and two trailing '=' characters.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"}}) {
    Bytes b(c.plain.begin(), c.plain.end());
    EXPECT_EQ(encodeBase64(b.data(), b.size()), c.encoded);
    auto back = decodeBase64(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(str(*back), c.plain);
  }
  // Missing padding, stray characters, padding inside, non-zero padding bits.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", " Zm9v", "Zm=v", "Zg==Zm9v",
                          "Zh==", "Zm9=", "Zm-v", "Zm_v"}) {
    // Strict decoding also rejects the URL-safe characters '-' and '_', so only the standard
    // alphabet passes.
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

TEST(Sha256Family, KnownAnswers) {
  EXPECT_EQ(toHex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(toHex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  std::string k = "Jefe", d = "what do ya want for nothing?";
  // hmacSha256 takes raw byte pointers and lengths, hence the casts from the strings' char data.
  EXPECT_EQ(toHex(hmacSha256(reinterpret_cast<const std::uint8_t*>(k.data()), k.size(),
                             reinterpret_cast<const std::uint8_t*>(d.data()), d.size())),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869 test case 1, as a whole and in its two halves.
  Bytes ikm(22, 0x0b);
  Bytes salt = *fromHex("000102030405060708090a0b0c");
  Bytes info = *fromHex("f0f1f2f3f4f5f6f7f8f9");
  const std::string okm =
      "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
  // 42 is the output length in bytes of the RFC case. The one-shot hkdfSha256 and the
  // extract-then-expand pair must give the same output.
  EXPECT_EQ(toHex(hkdfSha256(ikm, salt, info, 42)), okm);
  Key32 prk = hkdfExtract(salt.data(), salt.size(), ikm.data(), ikm.size());
  EXPECT_EQ(toHex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(toHex(hkdfExpand(prk, info.data(), info.size(), 42)), okm);
  // RFC 5869 test case 3: empty salt and info.
  EXPECT_EQ(toHex(hkdfSha256(ikm, {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Keys, NewKeyPairIsFreshAndConsistent) {
  std::set<std::string> seen;
  // Each of the sixteen pairs must have 64 lowercase hex digits per key and a public key that
  // publicKeyOf derives again from the private key. Each private key must also be one not seen
  // earlier in the loop.
  for (int i = 0; i < 16; ++i) {
    KeyPair kp = newKeyPair();
    EXPECT_EQ(kp.priv.size(), 64u);
    EXPECT_EQ(kp.pub.size(), 64u);
    EXPECT_EQ(kp.priv.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(kp.pub.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(publicKeyOf(kp.priv), kp.pub);
    EXPECT_TRUE(seen.insert(kp.priv).second);
  }
}

TEST(Keys, PublicKeyOfKnownAndInvalid) {
  // BIP-340 test vector 0 and the generator point.
  EXPECT_EQ(publicKeyOf("0000000000000000000000000000000000000000000000000000000000000003"),
            "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
  EXPECT_EQ(publicKeyOf("0000000000000000000000000000000000000000000000000000000000000001"),
            "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // Wrong lengths, a non-hex digit, empty text and values not usable as a private key must all
  // give no public key.
  for (const std::string& bad :
       {std::string(64, '0'),
        std::string("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"),
        std::string(64, 'f'), std::string(63, '1'), std::string(63, '1') + "g", std::string()}) {
    EXPECT_FALSE(publicKeyOf(bad)) << bad;
  }
}

TEST(Keys, IsPublicKey) {
  KeyPair kp = newKeyPair();
  EXPECT_TRUE(isPublicKey(kp.pub));
  EXPECT_TRUE(isPublicKey("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
  std::string upper = kp.pub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& v : vectors()["invalid"]["get_conversation_key"]) {
    std::string note = v["note"];
    // Only the invalid conversation-key vectors whose note starts with "pub2" are taken as bad
    // public keys; rfind at position 0 is a prefix test.
    if (note.rfind("pub2", 0) == 0) {
      EXPECT_FALSE(isPublicKey(v["pub2"].get<std::string>())) << note;
    }
  }
  // Uppercase hex, a key one digit short or long, and non-hex digits are all rejected.
  for (const std::string& bad : {upper, kp.pub.substr(1), kp.pub + "0", std::string(64, 'f'),
                                 std::string(64, 'g'), std::string()}) {
    if (bad == kp.pub) continue;  // a key of digits only has no uppercase form
    EXPECT_FALSE(isPublicKey(bad)) << bad;
  }
  // About half of all x values lie on the curve; wrap needs one that does.
  int onCurve = 0;
  // Hashes of "0" through "63" serve as arbitrary x values, and each true result adds 1. The
  // bounds of 10 and 54 leave wide room on either side of the expected 32.
  for (int i = 0; i < 64; ++i) onCurve += isPublicKey(toHex(sha256(std::to_string(i))));
  EXPECT_GT(onCurve, 10);
  EXPECT_LT(onCurve, 54);
}

TEST(Schnorr, SignsVerifiesAndRejects) {
  KeyPair kp = newKeyPair();
  Key32 msg = sha256("message");
  std::string sig = schnorrSign(msg, kp.priv);
  // A signature is 128 hex digits, that is 64 bytes.
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_TRUE(schnorrVerify(msg, sig, kp.pub));
  // Aux randomness: two signatures of the same message differ, both verify.
  std::string sig2 = schnorrSign(msg, kp.priv);
  EXPECT_NE(sig, sig2);
  EXPECT_TRUE(schnorrVerify(msg, sig2, kp.pub));

  std::string flipped = sig;
  // Toggles one hex digit in the signature's first half, which must break verification.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  EXPECT_FALSE(schnorrVerify(msg, flipped, kp.pub));
  EXPECT_FALSE(schnorrVerify(sha256("other"), sig, kp.pub));
  EXPECT_FALSE(schnorrVerify(msg, sig, newKeyPair().pub));
  // A signature two digits short and one ending in non-hex digits must both fail rather than
  // throw.
  EXPECT_FALSE(schnorrVerify(msg, sig.substr(2), kp.pub));
  EXPECT_FALSE(schnorrVerify(msg, sig.substr(0, 126) + "zz", kp.pub));
  EXPECT_FALSE(schnorrVerify(msg, sig, "not a key"));
  EXPECT_FALSE(schnorrVerify(msg, sig, std::string(64, 'f')));  // not on the curve
  EXPECT_THROW(schnorrSign(msg, std::string(64, '0')), std::invalid_argument);
}

TEST(Schnorr, Bip340KnownSignatureVerifies) {
  // BIP-340 test vector 1 (public key, message, signature).
  Key32 msg = key("243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89");
  EXPECT_TRUE(schnorrVerify(msg,
                            "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de3341"
                            "8906d11ac976abccb20b091292bff4ea897efcb639ea871cfa95f6de339e4b0a",
                            "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659"));
  // The same vector with its last hex digit changed from a to b must no longer verify.
  EXPECT_FALSE(schnorrVerify(msg,
                             "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de3341"
                             "8906d11ac976abccb20b091292bff4ea897efcb639ea871cfa95f6de339e4b0b",
                             "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659"));
}

TEST(Schnorr, VerificationCounterCounts) {
  KeyPair kp = newKeyPair();
  Key32 msg = sha256("m");
  std::string sig = schnorrSign(msg, kp.priv);
  // The counter counts calls, not successes: the malformed "bad" signature still adds one, so the
  // difference is 2.
  auto before = schnorrVerifications();
  schnorrVerify(msg, sig, kp.pub);
  schnorrVerify(msg, "bad", kp.pub);
  EXPECT_EQ(schnorrVerifications() - before, 2u);
}

TEST(Schnorr, VerifiedConversationKeyNeedsTheSignature) {
  KeyPair signer = newKeyPair(), me = newKeyPair();
  Key32 msg = sha256("layer");
  std::string sig = schnorrSign(msg, signer.priv);
  // verifiedConversationKey spends exactly one verification and, on success, returns the key
  // conversationKey gives. A tampered signature, another message, the wrong signer, a bad private
  // key or an off-curve public key all give nothing.
  auto before = schnorrVerifications();
  EXPECT_EQ(verifiedConversationKey(msg, sig, signer.pub, me.priv),
            conversationKey(me.priv, signer.pub));
  EXPECT_EQ(schnorrVerifications() - before, 1u);
  std::string bad = sig;
  bad[3] = bad[3] == '0' ? '1' : '0';
  EXPECT_FALSE(verifiedConversationKey(msg, bad, signer.pub, me.priv));
  EXPECT_FALSE(verifiedConversationKey(sha256("other"), sig, signer.pub, me.priv));
  EXPECT_FALSE(verifiedConversationKey(msg, sig, me.pub, me.priv));
  EXPECT_FALSE(verifiedConversationKey(msg, sig, signer.pub, std::string(64, '0')));
  EXPECT_FALSE(verifiedConversationKey(msg, sig, std::string(64, 'f'), me.priv));
}

TEST(Nip44Vectors, ConversationKeys) {
  // Each valid vector's derived key must match its hex, and each invalid vector must yield no key.
  for (const auto& v : vectors()["valid"]["get_conversation_key"]) {
    auto ck = conversationKey(v["sec1"].get<std::string>(), v["pub2"].get<std::string>());
    ASSERT_TRUE(ck) << v.dump();
    EXPECT_EQ(toHex(*ck), v["conversation_key"].get<std::string>()) << v.dump();
  }
  for (const auto& v : vectors()["invalid"]["get_conversation_key"]) {
    EXPECT_FALSE(conversationKey(v["sec1"].get<std::string>(), v["pub2"].get<std::string>()))
        << v["note"];
  }
}

TEST(Nip44Vectors, ConversationKeyIsSymmetric) {
  for (const auto& v : vectors()["valid"]["encrypt_decrypt"]) {
    std::string sec1 = v["sec1"], sec2 = v["sec2"];
    // Deriving from either side with the other's public key gives one shared key, equal to the
    // vector's.
    auto ck1 = conversationKey(sec1, *publicKeyOf(sec2));
    auto ck2 = conversationKey(sec2, *publicKeyOf(sec1));
    ASSERT_TRUE(ck1 && ck2);
    EXPECT_EQ(*ck1, *ck2);
    EXPECT_EQ(toHex(*ck1), v["conversation_key"].get<std::string>());
  }
}

TEST(Nip44Vectors, MessageKeys) {
  const auto& mk = vectors()["valid"]["get_message_keys"];
  Key32 ck = key(mk["conversation_key"]);
  for (const auto& v : mk["keys"]) {
    // Only the first 12 bytes of chachaNonce are compared, matching the vectors' 12-byte nonces.
    Nip44MessageKeys keys = nip44MessageKeys(ck, key(v["nonce"]));
    EXPECT_EQ(toHex(keys.chachaKey), v["chacha_key"].get<std::string>());
    EXPECT_EQ(toHex(keys.chachaNonce.data(), 12), v["chacha_nonce"].get<std::string>());
    EXPECT_EQ(toHex(keys.hmacKey), v["hmac_key"].get<std::string>());
  }
}

TEST(Nip44Vectors, PaddedLength) {
  for (const auto& v : vectors()["valid"]["calc_padded_len"]) {
    // Each vector is a pair of unpadded length and padded length.
    EXPECT_EQ(nip44PaddedLength(v[0].get<std::size_t>()), v[1].get<std::size_t>()) << v[0];
  }
}

TEST(Nip44Vectors, EncryptDecrypt) {
  for (const auto& v : vectors()["valid"]["encrypt_decrypt"]) {
    Key32 ck = key(v["conversation_key"]);
    std::string plaintext = v["plaintext"], payload = v["payload"];
    // A fixed nonce makes encryption deterministic, so the payload must match the vector exactly
    // and decrypt back to the plaintext.
    EXPECT_EQ(nip44EncryptWithNonce(plaintext, ck, key(v["nonce"])), payload);
    EXPECT_EQ(nip44Decrypt(payload, ck), plaintext);
  }
}

TEST(Nip44Vectors, LongMessages) {
  for (const auto& v : vectors()["valid"]["encrypt_decrypt_long_msg"]) {
    std::string plaintext;
    // The plaintext is rebuilt by repeating the pattern. Both it and the payload are checked
    // through their SHA-256 digests, which is how these vectors record them.
    for (int i = 0; i < v["repeat"].get<int>(); ++i) plaintext += v["pattern"].get<std::string>();
    ASSERT_EQ(toHex(sha256(plaintext)), v["plaintext_sha256"].get<std::string>());
    Key32 ck = key(v["conversation_key"]);
    std::string payload = nip44EncryptWithNonce(plaintext, ck, key(v["nonce"]));
    EXPECT_EQ(toHex(sha256(payload)), v["payload_sha256"].get<std::string>());
    EXPECT_EQ(nip44Decrypt(payload, ck), plaintext);
  }
}

TEST(Nip44Vectors, InvalidDecrypt) {
  for (const auto& v : vectors()["invalid"]["decrypt"]) {
    EXPECT_FALSE(nip44Decrypt(v["payload"].get<std::string>(), key(v["conversation_key"])))
        << v["note"];
  }
}

TEST(Nip44Vectors, InvalidMessageLengths) {
  Key32 ck = *conversationKey(newKeyPair().priv, newKeyPair().pub);
  for (const auto& v : vectors()["invalid"]["encrypt_msg_lengths"]) {
    // Each entry is a plaintext length the format refuses, and encryption must throw
    // std::length_error instead of producing a payload.
    std::string plaintext(v.get<std::size_t>(), 'a');
    EXPECT_THROW(nip44Encrypt(plaintext, ck), std::length_error) << v;
  }
}

TEST(Nip44, FreshNonceEachTimeAndWrongKeyFails) {
  Key32 ck = *conversationKey(newKeyPair().priv, newKeyPair().pub);
  Key32 other = *conversationKey(newKeyPair().priv, newKeyPair().pub);
  // Without a given nonce each call draws a fresh one, so equal plaintexts give different payloads
  // that both decrypt.
  std::string a = nip44Encrypt("same", ck), b = nip44Encrypt("same", ck);
  EXPECT_NE(a, b);
  EXPECT_EQ(nip44Decrypt(a, ck), "same");
  EXPECT_EQ(nip44Decrypt(b, ck), "same");
  EXPECT_FALSE(nip44Decrypt(a, other));
  // Edge lengths of the format.
  for (std::size_t n : {1u, 32u, 33u, 65535u}) {
    std::string p(n, 'z');
    EXPECT_EQ(nip44Decrypt(nip44Encrypt(p, ck), ck), p) << n;
  }
}

TEST(Nip44, TamperedPayloadsFail) {
  Key32 ck = *conversationKey(newKeyPair().priv, newKeyPair().pub);
  std::string payload = nip44Encrypt("hello there", ck);
  Bytes raw = *decodeBase64(payload);
  // Flip one bit in the version, the nonce, the ciphertext and the MAC.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{40}, raw.size() - 1}) {
    Bytes t = raw;
    t[at] ^= 1;
    EXPECT_FALSE(nip44Decrypt(encodeBase64(t.data(), t.size()), ck)) << at;
  }
  // Empty text, a '#' in place of the first character, a payload cut by four base64 characters and
  // a long run of 'A' must all fail.
  EXPECT_FALSE(nip44Decrypt("", ck));
  EXPECT_FALSE(nip44Decrypt("#" + payload.substr(1), ck));
  EXPECT_FALSE(nip44Decrypt(payload.substr(0, payload.size() - 4), ck));
  EXPECT_FALSE(nip44Decrypt(std::string(87476, 'A'), ck));
}

TEST(ConstantTimeEqual, ComparesBytes) {
  std::uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 3}, c[] = {1, 2, 4};
  EXPECT_TRUE(constantTimeEqual(a, b, 3));
  EXPECT_FALSE(constantTimeEqual(a, c, 3));
  // Only the first n bytes are compared, so arrays differing in their third byte are equal over
  // two.
  EXPECT_TRUE(constantTimeEqual(a, c, 2));
}

}  // namespace
}  // namespace orvanel::envelope
