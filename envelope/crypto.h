// Cryptographic primitives of the envelope and the ratchet: keys in their
// 64-hex text form, the NIP-44 version 2 conversation key and payloads, and the
// SHA-256 family. libsecp256k1 and OpenSSL libcrypto do the work.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::envelope {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

struct KeyPair {
  std::string priv;  // 64 lowercase hex
  std::string pub;   // 64 lowercase hex, x-only (BIP-340)
  bool operator==(const KeyPair&) const = default;
};

// Fresh key pair from the system's cryptographic random source.
KeyPair newKeyPair();
// Public key of a private key in text form; nullopt when it is not a valid key.
std::optional<std::string> publicKeyOf(std::string_view privHex);

// True for 64 lowercase hex characters that are the x coordinate of a point
// of secp256k1, i.e. a public key that wrap and conversationKey accept. About
// half of all 64-hex texts are not; keys from outside need this check.
bool isPublicKey(std::string_view pubHex);

// Cryptographically strong random bytes.
void randomBytes(std::uint8_t* out, std::size_t n);
Bytes randomBytes(std::size_t n);

std::string toHex(const std::uint8_t* data, std::size_t n);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
inline std::string toHex(const Key32& b) { return toHex(b.data(), b.size()); }
// Lowercase or uppercase hex of even length; nullopt otherwise.
std::optional<Bytes> fromHex(std::string_view hex);
std::optional<Key32> key32FromHex(std::string_view hex);

Key32 sha256(std::string_view data);
Key32 sha256(const std::uint8_t* data, std::size_t n);
Key32 hmacSha256(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* data,
                 std::size_t n);
Bytes hkdfSha256(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length);
// The two halves of HKDF-SHA256 (RFC 5869): extract gives the pseudorandom key,
// expand stretches it to length bytes (at most 255 * 32).
Key32 hkdfExtract(const std::uint8_t* salt, std::size_t saltLen, const std::uint8_t* ikm,
                  std::size_t ikmLen);
Bytes hkdfExpand(const Key32& prk, const std::uint8_t* info, std::size_t infoLen,
                 std::size_t length);

// Standard Base64 with padding; decoding is strict (no white space, padding
// only at the end) and answers nullopt for anything else. The bits under the
// padding must be zero (one text per byte string) unless told to ignore them.
enum class Base64Bits { MustBeZero, Ignored };
std::string encodeBase64(const std::uint8_t* data, std::size_t n);
std::optional<Bytes> decodeBase64(std::string_view text, Base64Bits bits = Base64Bits::MustBeZero);

// NIP-44 version 2 conversation key ck(priv, pub); nullopt for invalid keys.
std::optional<Key32> conversationKey(std::string_view privHex, std::string_view pubHex);

// Per-message keys of a NIP-44 version 2 payload: HKDF-expand of the key with
// the nonce as info, split 32 / 12 / 32.
struct Nip44MessageKeys {
  Key32 chachaKey;
  std::array<std::uint8_t, 12> chachaNonce;
  Key32 hmacKey;
};
Nip44MessageKeys nip44MessageKeys(const Key32& key, const Key32& nonce);
// Padded length of a plaintext of len bytes (without the 2-byte length prefix).
std::size_t nip44PaddedLength(std::size_t len);

// NIP-44 version 2 payload (standard Base64) of a 1..65535-byte plaintext under
// a 32-byte key (a conversation key or a ratchet message key), fresh nonce.
// Throws std::length_error for an empty or longer plaintext, which the format
// cannot carry.
std::string nip44Encrypt(std::string_view plaintext, const Key32& key);
// The same with a given nonce, for test vectors.
std::string nip44EncryptWithNonce(std::string_view plaintext, const Key32& key, const Key32& nonce);
// The plaintext, or nullopt for any malformed payload or failed HMAC.
std::optional<std::string> nip44Decrypt(std::string_view payload, const Key32& key);

// BIP-340 signature (128 hex) of a 32-byte message; verification never throws.
std::string schnorrSign(const Key32& msg, std::string_view privHex);
bool schnorrVerify(const Key32& msg, std::string_view sigHex, std::string_view pubHex);
// Verifies the signature as schnorrVerify does and, only when it holds,
// answers ck(privHex, pubHex); the public key is parsed once for both.
std::optional<Key32> verifiedConversationKey(const Key32& msg, std::string_view sigHex,
                                             std::string_view pubHex, std::string_view privHex);
// How many times schnorrVerify or verifiedConversationKey has run in this process (diagnostics and
// tests: shows which checks ran before any signature work).
std::uint64_t schnorrVerifications();

// Constant-time comparison of equal-length byte strings.
bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace orvanel::envelope
