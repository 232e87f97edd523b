// The cryptographic building blocks that only the sealed store and the PIN
// lock use, over OpenSSL libcrypto: AES-256-GCM, PBKDF2 with SHA-256 and a
// constant-time comparison of texts. Random bytes, hexadecimal and HKDF are
// the envelope's (envelope/crypto.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "envelope/crypto.h"

namespace orvanel::storage::primitives {

using Bytes = envelope::Bytes;

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte tag.
Bytes aesGcmSeal(const Bytes& key, const Bytes& nonce, std::string_view aad,
                 const std::uint8_t* plain, std::size_t n);
// The plaintext, or nullopt when the tag does not verify or the sizes are wrong.
std::optional<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, std::string_view aad,
                                const std::uint8_t* sealed, std::size_t n);

// PBKDF2 with HMAC-SHA-256.
Bytes pbkdf2Sha256(std::string_view password, const Bytes& salt, unsigned iterations,
                   std::size_t length);

// Equal lengths and no differing character, in time that depends only on the length.
bool equalConstantTime(std::string_view a, std::string_view b);

// Overwrites key material (OPENSSL_cleanse, which the compiler may not drop)
// in a buffer about to be freed or reused.
void wipe(void* data, std::size_t n);
template <typename Buffer>
void wipe(Buffer& buffer) {
  if (!buffer.empty()) wipe(buffer.data(), buffer.size() * sizeof(*buffer.data()));
}

// Wipes a buffer when the scope that holds it ends, however it ends.
template <typename Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { wipe(buffer_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

}  // namespace orvanel::storage::primitives
