// The cryptographic building blocks of the sealed store and the PIN lock,
// over OpenSSL libcrypto: random bytes, hexadecimal, AES-256-GCM, PBKDF2 and
// HKDF with SHA-256, and a constant-time comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::storage::primitives {

using Bytes = std::vector<std::uint8_t>;

// Cryptographically strong random bytes; throws when the source fails.
Bytes randomBytes(std::size_t n);

std::string toHex(const std::uint8_t* data, std::size_t n);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
// Hex digits of either case, even length; nullopt for anything else.
std::optional<Bytes> fromHex(std::string_view hex);

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte tag.
Bytes aesGcmSeal(const Bytes& key, const Bytes& nonce, std::string_view aad,
                 const std::uint8_t* plain, std::size_t n);
// The plaintext, or nullopt when the tag does not verify or the sizes are wrong.
std::optional<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, std::string_view aad,
                                const std::uint8_t* sealed, std::size_t n);

// PBKDF2 with HMAC-SHA-256.
Bytes pbkdf2Sha256(std::string_view password, const Bytes& salt, unsigned iterations,
                   std::size_t length);
// HKDF with SHA-256 (RFC 5869) without a salt (32 zero bytes).
Bytes hkdfSha256(const Bytes& ikm, std::string_view info, std::size_t length);

// Equal lengths and no differing character, in time that depends only on the length.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace orvanel::storage::primitives
