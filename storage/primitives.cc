/*
 * Wraps OpenSSL libcrypto for AES-256-GCM sealing and opening, PBKDF2-HMAC-SHA-256, constant-time
 * comparison and wiping. Seal and open follow one path: a cipher context owned by a unique_ptr, a
 * chained ok flag that skips every later step once one call fails, associated data fed first, then
 * the text in chunks. Sealing reports failure by throwing, opening by nullopt, so a bad tag and a
 * bad size look alike to callers.
 */
#include "storage/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace orvanel::storage::primitives {

namespace {

// Lets the unique_ptr free the cipher context on every path, including the throw at the end of
// sealing.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Sealed output is always the input size plus this many bytes.
constexpr std::size_t kTagSize = 16;

// Workers that seal and write may still be finishing when the process exits.
// OpenSSL's own exit handler would free its locks under them and crash them
// (possibly in the middle of a write), so it is not registered; the system
// reclaims everything at exit anyway.
const bool kNoOpenSslExitHandler = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return true;
}();

}  // namespace

Bytes aesGcmSeal(const Bytes& key, const Bytes& nonce, std::string_view aad,
                 const std::uint8_t* plain, std::size_t n) {
  if (key.size() != 32 || nonce.size() != 12) throw std::invalid_argument("bad key or nonce size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as the plaintext, with the tag after it: 100 bytes of text give 116
  // bytes.
  Bytes out(n + kTagSize);
  int len = 0;
  // The cipher is chosen first without key or nonce so the nonce length can be set to 12 before
  // both are loaded.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  if (ok && !aad.empty()) {
    // A null output buffer makes this update take associated data only.
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  }
  // Large inputs go in chunks: EVP lengths are int.
  std::size_t done = 0;
  while (ok && done < n) {
    // At most 1 << 30 bytes per call keeps the cast to int in range; done advances by what OpenSSL
    // reports.
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, 1 << 30));
    ok = EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, plain + done, chunk) == 1;
    done += static_cast<std::size_t>(len);
  }
  // GCM writes no bytes at finalisation, so the tag goes right after the n ciphertext bytes.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + n) == 1;
  if (!ok) throw std::runtime_error("encryption failed");
  return out;
}

std::optional<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, std::string_view aad,
                                const std::uint8_t* sealed, std::size_t n) {
  if (key.size() != 32 || nonce.size() != 12 || n < kTagSize) return std::nullopt;
  std::size_t clen = n - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(clen);
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  }
  std::size_t done = 0;
  while (ok && done < clen) {
    int chunk = static_cast<int>(std::min<std::size_t>(clen - done, 1 << 30));
    ok = EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, sealed + done, chunk) == 1;
    done += static_cast<std::size_t>(len);
  }
  // The tag must be set before finalisation, which is where it is checked; a changed byte, key,
  // nonce or associated data fails there.
  Bytes tag(sealed + clen, sealed + n);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &len) == 1;
  if (!ok) return std::nullopt;
  return out;
}

Bytes pbkdf2Sha256(std::string_view password, const Bytes& salt, unsigned iterations,
                   std::size_t length) {
  Bytes out(length);
  // Zero iterations are refused before OpenSSL is called; any other failure also throws.
  if (iterations == 0 ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    throw std::runtime_error("key derivation failed");
  }
  return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Only the length is compared openly; the empty case skips the call.
  if (a.size() != b.size()) return false;
  // OpenSSL's comparison ORs the XOR of every byte pair and never stops early.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* data, std::size_t n) { OPENSSL_cleanse(data, n); }

}  // namespace orvanel::storage::primitives
