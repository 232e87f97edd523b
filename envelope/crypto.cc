// Keys, hashes and NIP-44 version 2 on top of libsecp256k1 and OpenSSL 3.
#include "envelope/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace orvanel::envelope {
namespace {

// One context for the whole process, randomised once against side channels.
// After creation it is only read, so it may be shared by every thread.
const secp256k1_context* ctx() {
  // The lambda runs only at the first call, and C++ static initialisation makes that first call
  // safe across threads. Its seed comes from randomBytes and is wiped once the context holds it.
  static const secp256k1_context* context = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::uint8_t seed[32];
    randomBytes(seed, sizeof seed);
    if (!secp256k1_context_randomize(c, seed)) throw std::runtime_error("secp256k1 randomize");
    OPENSSL_cleanse(seed, sizeof seed);
    return c;
  }();
  return context;
}

// Read only by schnorrVerifications. Relaxed ordering is enough because the value is a bare count
// and no other data is handed over through it.
std::atomic<std::uint64_t> verifications{0};

// Algorithm objects are fetched once; fetching is the costly part of EVP.
EVP_MAC* hmacAlgorithm() {
  // The fetch runs once. If it gave null, the static stays null and every later call throws again;
  // the fetch is not repeated.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw std::runtime_error("HMAC unavailable");
  return mac;
}

EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  return kdf;
}

const EVP_CIPHER* chachaAlgorithm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  if (!cipher) throw std::runtime_error("ChaCha20 unavailable");
  return cipher;
}

const EVP_MD* sha256Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw std::runtime_error("SHA256 unavailable");
  return md;
}

// These deleters let unique_ptr free OpenSSL contexts on every way out, including the throws
// below.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs HKDF in the given mode; salt is ignored by expand, info by extract.
void hkdf(int mode, const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* salt,
          std::size_t saltLen, const std::uint8_t* info, std::size_t infoLen, std::uint8_t* out,
          std::size_t outLen) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> c(EVP_KDF_CTX_new(hkdfAlgorithm()));
  if (!c) throw std::runtime_error("HKDF context");
  // Six slots: digest, mode, key, salt, info and the end marker, which is the most any mode fills.
  OSSL_PARAM params[6];
  std::size_t i = 0;
  // OSSL_PARAM_construct_utf8_string takes a non-const char*, hence the local array. A size of 0
  // lets OpenSSL take the length from the string itself.
  char digest[] = "SHA256";
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // OpenSSL rejects a null pointer even for an empty string.
  static std::uint8_t empty = 0;
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(keyLen ? key : &empty), keyLen);
  // Expand-only mode treats the key as the pseudorandom key and takes no salt.
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(saltLen ? salt : &empty), saltLen);
  }
  // Empty info is left out entirely, so no null pointer is handed to OpenSSL for it; the derived
  // bytes are the same as with empty info.
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY && infoLen) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<std::uint8_t*>(info), infoLen);
  }
  params[i] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(c.get(), out, outLen, params) != 1) throw std::runtime_error("HKDF failed");
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 digit values; 0x100 marks every byte outside the alphabet.
constexpr std::array<std::uint16_t, 256> kB64Values = [] {
  // For example, 'A' maps to 0, '/' maps to 63, and '=' or any other byte maps to 0x100. One OR
  // over a quad therefore shows any bad byte in bit 8.
  std::array<std::uint16_t, 256> t{};
  for (auto& v : t) v = 0x100;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kB64[i])] = static_cast<std::uint16_t>(i);
  return t;
}();

// Accepts both letter cases. Every caller checks for the -1 it returns for other characters.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// x coordinate of the shared point, as NIP-44 wants it (no hashing).
int copyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

// The decoded secret is wiped once the keypair exists. The returned keypair still holds it, so
// publicKeyOf and schnorrSign cleanse it after use.
std::optional<secp256k1_keypair> keypairOf(std::string_view privHex) {
  auto sk = key32FromHex(privHex);
  if (!sk) return std::nullopt;
  secp256k1_keypair kp;
  bool ok = secp256k1_keypair_create(ctx(), &kp, sk->data()) == 1;
  OPENSSL_cleanse(sk->data(), sk->size());
  if (!ok) return std::nullopt;
  return kp;
}

std::string xonlyHex(const secp256k1_keypair& kp) {
  secp256k1_xonly_pubkey xpk;
  if (secp256k1_keypair_xonly_pub(ctx(), &xpk, nullptr, &kp) != 1) {
    throw std::runtime_error("x-only key failed");
  }
  std::uint8_t x[32];
  secp256k1_xonly_pubkey_serialize(ctx(), x, &xpk);
  return toHex(x, 32);
}

constexpr std::size_t kMinPlaintext = 1;
// 65535 is the most that the 2-byte big-endian length prefix can hold.
constexpr std::size_t kMaxPlaintext = 65535;
constexpr std::uint8_t kVersion = 2;

// ChaCha20 with a zero block counter: OpenSSL takes a 16-byte IV of the
// 4-byte little-endian counter followed by the 12-byte nonce.
void chacha20(const Nip44MessageKeys& keys, const std::uint8_t* in, std::size_t n,
              std::uint8_t* out) {
  // Bytes 0..3 hold the zero counter and bytes 4..15 the 12-byte nonce.
  std::uint8_t iv[16] = {0, 0, 0, 0};
  std::memcpy(iv + 4, keys.chachaNonce.data(), 12);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  // ChaCha20 is a stream cipher, so one update must produce exactly n bytes; any other count is
  // treated as failure. The same call decrypts, and in and out may be the same buffer.
  if (!c ||
      EVP_EncryptInit_ex2(c.get(), chachaAlgorithm(), keys.chachaKey.data(), iv, nullptr) != 1 ||
      EVP_EncryptUpdate(c.get(), out, &len, in, static_cast<int>(n)) != 1 ||
      static_cast<std::size_t>(len) != n) {
    throw std::runtime_error("ChaCha20 failed");
  }
}

// HMAC-SHA256 of nonce || ciphertext under the message's HMAC key.
Key32 payloadMac(const Key32& hmacKey, const std::uint8_t* nonce, const std::uint8_t* ct,
                 std::size_t n) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(EVP_MAC_CTX_new(hmacAlgorithm()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Key32 out;
  std::size_t outLen = 0;
  // The nonce is always 32 bytes, and the MAC must come back exactly 32 bytes long.
  if (!c || EVP_MAC_init(c.get(), hmacKey.data(), hmacKey.size(), params) != 1 ||
      EVP_MAC_update(c.get(), nonce, 32) != 1 || EVP_MAC_update(c.get(), ct, n) != 1 ||
      EVP_MAC_final(c.get(), out.data(), &outLen, out.size()) != 1 || outLen != 32) {
    throw std::runtime_error("HMAC failed");
  }
  return out;
}

// The point of an x-only public key (the one with even y), parsed once for
// both signature checks and ECDH.
bool liftXOnly(std::string_view pubHex, secp256k1_pubkey* pk) {
  // The x-only key gets prefix 0x02 (even y) to form a compressed key. Parsing then fails when x
  // is not the x coordinate of any curve point.
  auto x = key32FromHex(pubHex);
  if (!x) return false;
  std::uint8_t compressed[33];
  compressed[0] = 0x02;
  std::memcpy(compressed + 1, x->data(), 32);
  return secp256k1_ec_pubkey_parse(ctx(), pk, compressed, sizeof compressed) == 1;
}

bool verifyWith(const Key32& msg, std::string_view sigHex, const secp256k1_pubkey& pk) {
  // The signature must be exactly 128 hex characters, in either case.
  if (sigHex.size() != 128) return false;
  std::uint8_t sig[64];
  for (std::size_t i = 0; i < 64; ++i) {
    int hi = hexValue(sigHex[2 * i]), lo = hexValue(sigHex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    sig[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  secp256k1_xonly_pubkey xpk;
  // The parity that comes out of the conversion back to x-only is not needed and is discarded.
  return secp256k1_xonly_pubkey_from_pubkey(ctx(), &xpk, nullptr, &pk) == 1 &&
         secp256k1_schnorrsig_verify(ctx(), sig, msg.data(), msg.size(), &xpk) == 1;
}

// ck(priv, point): HKDF-extract of the shared point's x coordinate.
std::optional<Key32> conversationKeyWith(std::string_view privHex, const secp256k1_pubkey& pk) {
  auto sk = key32FromHex(privHex);
  if (!sk) return std::nullopt;
  std::uint8_t shared[32];
  // Because of copyX, shared holds the raw x coordinate of priv times point.
  bool ok = secp256k1_ecdh(ctx(), shared, &pk, sk->data(), copyX, nullptr) == 1;
  OPENSSL_cleanse(sk->data(), sk->size());
  if (!ok) return std::nullopt;
  // The ASCII bytes "nip44-v2" are the salt, and the shared x coordinate is the input key
  // material.
  static constexpr std::uint8_t salt[] = {'n', 'i', 'p', '4', '4', '-', 'v', '2'};
  Key32 ck = hkdfExtract(salt, sizeof salt, shared, sizeof shared);
  OPENSSL_cleanse(shared, sizeof shared);
  return ck;
}

}  // namespace

void randomBytes(std::uint8_t* out, std::size_t n) {
  // Zero bytes returns without calling RAND_bytes at all.
  if (n == 0) return;
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  randomBytes(b.data(), n);
  return b;
}

KeyPair newKeyPair() {
  Key32 sk;
  secp256k1_keypair kp;
  // keypair_create rejects zero and values at or above the group order. The loop draws again in
  // that case, which almost never happens.
  do {
    randomBytes(sk.data(), sk.size());
  } while (secp256k1_keypair_create(ctx(), &kp, sk.data()) != 1);
  // The private hex comes from sk and the public hex from the keypair. Both temporaries are wiped
  // before returning.
  KeyPair out{toHex(sk), xonlyHex(kp)};
  OPENSSL_cleanse(sk.data(), sk.size());
  OPENSSL_cleanse(&kp, sizeof kp);
  return out;
}

std::optional<std::string> publicKeyOf(std::string_view privHex) {
  auto kp = keypairOf(privHex);
  if (!kp) return std::nullopt;
  std::string pub = xonlyHex(*kp);
  OPENSSL_cleanse(&*kp, sizeof *kp);
  return pub;
}

bool isPublicKey(std::string_view pubHex) {
  // Only lowercase is accepted here, although key32FromHex also takes uppercase. liftXOnly then
  // supplies the on-curve check.
  if (pubHex.size() != 64) return false;
  for (char c : pubHex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  secp256k1_pubkey pk;
  return liftXOnly(pubHex, &pk);
}

std::string toHex(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  // For example, bytes {0x0f, 0xa0} become "0fa0".
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[data[i] >> 4];
    s[2 * i + 1] = digits[data[i] & 15];
  }
  return s;
}

std::optional<Bytes> fromHex(std::string_view hex) {
  // Odd length is refused. Empty text gives empty bytes, and the first non-hex pair ends the
  // decoding with nullopt.
  if (hex.size() % 2) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<Key32> key32FromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key32 out;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Key32 sha256(std::string_view data) {
  return sha256(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

Key32 sha256(const std::uint8_t* data, std::size_t n) {
  Key32 out;
  unsigned int len = 0;
  if (EVP_Digest(data, n, out.data(), &len, sha256Algorithm(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

Key32 hmacSha256(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* data,
                 std::size_t n) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(EVP_MAC_CTX_new(hmacAlgorithm()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A zero-length key or message still gets a non-null pointer, because OpenSSL is never passed
  // null here.
  static const std::uint8_t empty = 0;
  Key32 out;
  std::size_t outLen = 0;
  if (!c || EVP_MAC_init(c.get(), keyLen ? key : &empty, keyLen, params) != 1 ||
      EVP_MAC_update(c.get(), n ? data : &empty, n) != 1 ||
      EVP_MAC_final(c.get(), out.data(), &outLen, out.size()) != 1 || outLen != 32) {
    throw std::runtime_error("HMAC failed");
  }
  return out;
}

Bytes hkdfSha256(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
  Bytes out(length);
  // A zero length returns at once without touching OpenSSL. Empty ikm or salt reach hkdf, which
  // substitutes its own placeholder pointer.
  if (length == 0) return out;
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm.data(), ikm.size(), salt.data(), salt.size(),
       info.data(), info.size(), out.data(), length);
  return out;
}

Key32 hkdfExtract(const std::uint8_t* salt, std::size_t saltLen, const std::uint8_t* ikm,
                  std::size_t ikmLen) {
  Key32 out;
  // The output is 32 bytes, the SHA-256 size that extract produces.
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, ikmLen, salt, saltLen, nullptr, 0, out.data(),
       out.size());
  return out;
}

Bytes hkdfExpand(const Key32& prk, const std::uint8_t* info, std::size_t infoLen,
                 std::size_t length) {
  // 255 * 32 = 8160 bytes is the HKDF-SHA256 output limit. It is checked before anything is
  // allocated.
  if (length > 255 * 32) throw std::length_error("HKDF output too long");
  Bytes out(length);
  if (length == 0) return out;
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.data(), prk.size(), nullptr, 0, info, infoLen, out.data(),
       length);
  return out;
}

std::string encodeBase64(const std::uint8_t* data, std::size_t n) {
  std::string out;
  // Four characters per started group of three bytes; for example, n = 4 gives 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form a 24-bit word, which is split into four 6-bit digits.
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two digits plus "==", and two leftover bytes give three digits plus
  // "=". For example, "M" (0x4d) becomes "TQ==".
  if (n - i == 1) {
    std::uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> decodeBase64(std::string_view text, Base64Bits bits) {
  // The length must be a multiple of 4. Empty text decodes to empty bytes.
  if (text.size() % 4) return std::nullopt;
  if (text.empty()) return Bytes{};
  // The pad count is read from the last two characters only. A '=' anywhere else maps to 0x100 and
  // fails as a bad byte; "A=B=", for example, fails at its third character.
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // full counts the quads without padding. The padded last quad is handled separately after the
  // loop.
  const std::size_t full = text.size() / 4 - (pad ? 1 : 0);
  std::uint8_t* o = out.data();
  // Values of 0..63 for the alphabet; any other byte sets bit 8 of the OR.
  std::uint32_t bad = 0;
  // Bad bytes are gathered in one OR and checked once after the loop. The bytes written before
  // that check are discarded on failure.
  for (std::size_t q = 0; q < full; ++q, in += 4, o += 3) {
    std::uint32_t a = kB64Values[in[0]], b = kB64Values[in[1]], c = kB64Values[in[2]],
                  d = kB64Values[in[3]];
    bad |= a | b | c | d;
    std::uint32_t w = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<std::uint8_t>(w >> 16);
    o[1] = static_cast<std::uint8_t>(w >> 8);
    o[2] = static_cast<std::uint8_t>(w);
  }
  if (bad & 0x100) return std::nullopt;
  if (pad) {
    // The padded last quad. Only a and b (pad 2) or a, b and c (pad 1) carry data.
    std::uint32_t a = kB64Values[in[0]], b = kB64Values[in[1]];
    std::uint32_t c = pad == 2 ? 0 : kB64Values[in[2]];
    if ((a | b | c) & 0x100) return std::nullopt;
    std::uint32_t w = a << 18 | b << 12 | c << 6;
    // With MustBeZero the unused low bits must be zero. "TQ==" gives b = 16, so w & 0xffff is 0
    // and the text is accepted. "TR==" gives b = 17 and w & 0xffff = 0x1000, so it is refused.
    if (bits == Base64Bits::MustBeZero && (w & (pad == 2 ? 0xffff : 0xff))) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(w >> 16);
    if (pad == 1) o[1] = static_cast<std::uint8_t>(w >> 8);
  }
  return out;
}

std::optional<Key32> conversationKey(std::string_view privHex, std::string_view pubHex) {
  secp256k1_pubkey pk;
  // The public key is parsed first, and an invalid one returns nullopt before the private key is
  // decoded.
  if (!liftXOnly(pubHex, &pk)) return std::nullopt;
  return conversationKeyWith(privHex, pk);
}

Nip44MessageKeys nip44MessageKeys(const Key32& key, const Key32& nonce) {
  // 76 = 32 (ChaCha key) + 12 (ChaCha nonce) + 32 (HMAC key).
  std::uint8_t okm[76];
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, key.data(), key.size(), nullptr, 0, nonce.data(),
       nonce.size(), okm, sizeof okm);
  Nip44MessageKeys keys;
  std::memcpy(keys.chachaKey.data(), okm, 32);
  std::memcpy(keys.chachaNonce.data(), okm + 32, 12);
  std::memcpy(keys.hmacKey.data(), okm + 44, 32);
  OPENSSL_cleanse(okm, sizeof okm);
  return keys;
}

std::size_t nip44PaddedLength(std::size_t len) {
  // Traces: len 1..32 gives 32; len 33 gives a next power of 64, chunk 32, result 64; len 300
  // gives a next power of 512, chunk 64, result 64 * 5 = 320.
  if (len <= 32) return 32;
  std::size_t nextPower = 1;
  while (nextPower < len) nextPower <<= 1;  // smallest power of two >= len
  std::size_t chunk = nextPower <= 256 ? 32 : nextPower / 8;
  return chunk * ((len - 1) / chunk + 1);
}

std::string nip44Encrypt(std::string_view plaintext, const Key32& key) {
  Key32 nonce;
  // A fresh random nonce is drawn for every call.
  randomBytes(nonce.data(), nonce.size());
  return nip44EncryptWithNonce(plaintext, key, nonce);
}

std::string nip44EncryptWithNonce(std::string_view plaintext, const Key32& key,
                                  const Key32& nonce) {
  const std::size_t len = plaintext.size();
  if (len < kMinPlaintext || len > kMaxPlaintext) {
    throw std::length_error("NIP-44 plaintext must be 1 to 65535 bytes");
  }
  // padded includes the 2-byte prefix. For example, "hi" gives 2 + 32 = 34, a buffer of 1 + 32 +
  // 34 + 32 = 99 bytes, and 132 Base64 characters.
  const std::size_t padded = 2 + nip44PaddedLength(len);
  // version || nonce || ciphertext || mac, built in one buffer.
  Bytes out(1 + 32 + padded + 32, 0);
  out[0] = kVersion;
  std::memcpy(out.data() + 1, nonce.data(), 32);
  std::uint8_t* body = out.data() + 33;
  body[0] = static_cast<std::uint8_t>(len >> 8);
  body[1] = static_cast<std::uint8_t>(len & 0xff);
  std::memcpy(body + 2, plaintext.data(), len);
  Nip44MessageKeys keys = nip44MessageKeys(key, nonce);
  // The prefix, plaintext and padding are encrypted in place as one run of padded bytes.
  chacha20(keys, body, padded, body);
  // The MAC covers the nonce and the ciphertext and is written right after the ciphertext.
  Key32 mac = payloadMac(keys.hmacKey, nonce.data(), body, padded);
  std::memcpy(body + padded, mac.data(), 32);
  OPENSSL_cleanse(&keys, sizeof keys);
  return encodeBase64(out.data(), out.size());
}

std::optional<std::string> nip44Decrypt(std::string_view payload, const Key32& key) {
  // Size limits of the encoded and decoded forms, then version, MAC, padding.
  if (payload.empty() || payload[0] == '#') return std::nullopt;
  // 132 characters decode to 99 bytes, the smallest payload (a 1-byte plaintext). 87472 is the
  // Base64 length of 65603 bytes, the largest: 1 + 32 + (2 + 65536) + 32.
  if (payload.size() < 132 || payload.size() > 87472) return std::nullopt;
  auto data = decodeBase64(payload);
  if (!data || data->size() < 99 || data->size() > 65603) return std::nullopt;
  if ((*data)[0] != kVersion) return std::nullopt;
  Key32 nonce;
  std::memcpy(nonce.data(), data->data() + 1, 32);
  // Version, nonce and MAC are taken off. With at least 99 bytes, ctLen is at least 34.
  const std::size_t ctLen = data->size() - 1 - 32 - 32;
  std::uint8_t* ct = data->data() + 33;
  const std::uint8_t* mac = ct + ctLen;
  Nip44MessageKeys keys = nip44MessageKeys(key, nonce);
  // The MAC is checked in constant time before anything is decrypted, so a forged payload never
  // reaches ChaCha20.
  Key32 expected = payloadMac(keys.hmacKey, nonce.data(), ct, ctLen);
  if (!constantTimeEqual(expected.data(), mac, 32)) {
    OPENSSL_cleanse(&keys, sizeof keys);
    return std::nullopt;
  }
  chacha20(keys, ct, ctLen, ct);
  OPENSSL_cleanse(&keys, sizeof keys);
  const std::size_t len = static_cast<std::size_t>(ct[0]) << 8 | ct[1];
  // The prefix must be nonzero and the ciphertext exactly its padded size. For example, ctLen 34
  // with prefix 2 passes, but prefix 40 fails because 2 + 64 is not 34.
  if (len < kMinPlaintext || ctLen < 2 + len || ctLen != 2 + nip44PaddedLength(len)) {
    return std::nullopt;
  }
  std::string plaintext(reinterpret_cast<const char*>(ct + 2), len);
  // The decrypted bytes left in the buffer are wiped after the copy.
  OPENSSL_cleanse(ct, ctLen);
  return plaintext;
}

std::string schnorrSign(const Key32& msg, std::string_view privHex) {
  auto kp = keypairOf(privHex);
  if (!kp) throw std::invalid_argument("not a private key");
  std::uint8_t aux[32];
  // Fresh auxiliary randomness is drawn for every signature, and the keypair is wiped whether or
  // not signing succeeds.
  randomBytes(aux, sizeof aux);
  std::uint8_t sig[64];
  bool ok = secp256k1_schnorrsig_sign32(ctx(), sig, msg.data(), &*kp, aux) == 1;
  OPENSSL_cleanse(&*kp, sizeof *kp);
  if (!ok) throw std::runtime_error("signing failed");
  return toHex(sig, sizeof sig);
}

bool schnorrVerify(const Key32& msg, std::string_view sigHex, std::string_view pubHex) {
  // The count goes up before any parsing, so calls with malformed keys or signatures are counted
  // too.
  verifications.fetch_add(1, std::memory_order_relaxed);
  secp256k1_pubkey pk;
  return liftXOnly(pubHex, &pk) && verifyWith(msg, sigHex, pk);
}

std::optional<Key32> verifiedConversationKey(const Key32& msg, std::string_view sigHex,
                                             std::string_view pubHex, std::string_view privHex) {
  verifications.fetch_add(1, std::memory_order_relaxed);
  secp256k1_pubkey pk;
  // The signature is checked before ECDH, so no conversation key is derived for an event whose
  // signature fails.
  if (!liftXOnly(pubHex, &pk) || !verifyWith(msg, sigHex, pk)) return std::nullopt;
  return conversationKeyWith(privHex, pk);
}

std::uint64_t schnorrVerifications() { return verifications.load(std::memory_order_relaxed); }

bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  // CRYPTO_memcmp returns 0 for equal bytes, and its running time depends only on n.
  return CRYPTO_memcmp(a, b, n) == 0;
}

}  // namespace orvanel::envelope
