/*
 * Decodes minisign keys and signatures and checks a downloaded package against them. A key or
 * signature arrives as one Base64 string wrapping the file's text; decodeBase64 unwraps it, lines
 * splits the text, and the Base64 line inside is decoded again and cut at fixed offsets.
 * verifyRelease checks in a fixed order: parse, algorithm and key id, the global signature over
 * signature plus trusted comment, the version named there, and only then the package's BLAKE2b-512
 * hash against the file signature. OpenSSL's EVP interface supplies Ed25519 and BLAKE2b, and
 * unique_ptr deleters free its objects.
 */
#include "host/update/minisign.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "host/update/error.h"

namespace orvanel::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet; '=', white space and anything else answer -1, and decodeBase64 handles '='
// itself before calling this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Only space, tab, CR and LF are stripped, so a key or signature pasted with surrounding newlines
// still decodes.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits text into lines on "\n", dropping one "\r" before it and a final
// empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Inner empty lines are kept: "a\r\n\nb" gives "a", "" and "b", and an empty text gives no lines
  // at all.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL treats Ed25519 as one-shot, so the digest is null and the whole message goes to a single
// EVP_DigestVerify; sig is always read as 64 bytes. A failure to build the key or context answers
// false, just like a bad signature.
bool ed25519Verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, const uint8_t* msg,
                   size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

}  // namespace

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  // Lengths that are not a multiple of four are refused, so unpadded input or input with embedded
  // white space fails here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group's last one or two places.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        // A data character after '=' in the same group, as in "AB=C", is refused.
        if (pad) return std::nullopt;
        v[k] = base64Value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // For example, "QQ==" gives v = 16, 16, 0, 0, so n is 0x410000 and only the byte 0x41 is kept;
    // "QR==" decodes the same byte but fails the next check, since 17 & 0xF leaves a set bit.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    // Bits beyond the data must be zero (one encoding per byte string).
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
  }
  return out;
}

std::string encodeBase64(const uint8_t* data, size_t size) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give 8 characters, the last
  // two of them '='.
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    uint32_t n = data[i] << 16;
    if (i + 1 < size) n |= data[i + 1] << 8;
    if (i + 2 < size) n |= data[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// The decoded file must be exactly two lines, and its key line must decode to 42 bytes: "Ed", an
// 8-byte key id at offset 2 and the 32-byte key at offset 10.
std::optional<PublicKey> parsePublicKey(std::string_view oneLine) {
  auto file = decodeBase64(trimmed(oneLine));
  if (!file) return std::nullopt;
  // The lines are views into file's bytes, which stays alive until the key has been copied out.
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto ls = lines(text);
  if (ls.size() != 2 || !ls[0].starts_with(kUntrusted)) return std::nullopt;
  auto raw = decodeBase64(ls[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::memcpy(key.keyId.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::optional<Signature> parseSignatureText(std::string_view text) {
  auto ls = lines(text);
  // An extra blank line, even at the end, makes five lines and fails, since lines drops only one
  // final empty line.
  if (ls.size() != 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted)) {
    return std::nullopt;
  }
  auto sig = decodeBase64(ls[1]);
  auto global = decodeBase64(ls[3]);
  // The signature line must decode to 74 bytes: 2 algorithm bytes, the 8-byte key id and the
  // 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::nullopt;
  Signature s;
  std::memcpy(s.algorithm.data(), sig->data(), 2);
  std::memcpy(s.keyId.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // Everything after the prefix is kept verbatim, spaces included, because the global signature
  // covers exactly these bytes.
  s.trustedComment = std::string(ls[2].substr(kTrusted.size()));
  std::memcpy(s.globalSignature.data(), global->data(), 64);
  return s;
}

std::optional<Signature> parseSignatureBase64(std::string_view base64) {
  auto text = decodeBase64(trimmed(base64));
  if (!text) return std::nullopt;
  return parseSignatureText(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

// Items are split on each single space or tab, so repeated separators give empty items, which
// never match. "timestamp:1 version:1.2.0" answers "1.2.0"; "version:1 version:1" answers nothing
// even though both agree, and so does a bare "version:".
std::optional<std::string> signedVersion(std::string_view comment) {
  std::optional<std::string> found;
  size_t i = 0;
  while (i < comment.size()) {
    size_t end = comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view item = comment.substr(i, end - i);
    if (item.starts_with("version:")) {
      if (found) return std::nullopt;
      found = std::string(item.substr(8));
    }
    i = end + 1;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

// Memory use does not grow with the package, which is read in 64 KiB pieces; an open or read
// failure throws.
std::array<uint8_t, 64> hashFile(const std::filesystem::path& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!f) throw UpdateError("couldn't read the downloaded package");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    throw UpdateError("BLAKE2b-512 is not available");
  }
  std::vector<uint8_t> buf(1 << 16);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
  }
  if (std::ferror(f.get())) throw UpdateError("couldn't read the downloaded package");
  std::array<uint8_t, 64> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

void verifyRelease(const std::filesystem::path& file, const PublicKey& key,
                   std::string_view signatureBase64, std::string_view version) {
  auto sig = parseSignatureBase64(signatureBase64);
  if (!sig) throw UpdateError("the package's signature is malformed");
  // Only the prehashed "ED" form passes, because the final check verifies the signature over the
  // file's hash rather than its bytes.
  if (sig->algorithm[0] != 'E' || sig->algorithm[1] != 'D') {
    throw UpdateError("the package's signature is not over the package's BLAKE2b-512 hash");
  }
  // The key id is compared before any cryptography, so a package signed with another key gets its
  // own message.
  if (sig->keyId != key.keyId) throw UpdateError("the package was signed with another key");

  // The global signature covers the file signature and the trusted comment,
  // so the version it names can be trusted once it verifies.
  std::vector<uint8_t> global(sig->signature.begin(), sig->signature.end());
  // The signed message is the 64 signature bytes immediately followed by the comment bytes, with
  // no separator.
  global.insert(global.end(), sig->trustedComment.begin(), sig->trustedComment.end());
  if (!ed25519Verify(key.key, sig->globalSignature.data(), global.data(), global.size())) {
    throw UpdateError("the package's signature is not valid");
  }
  auto named = signedVersion(sig->trustedComment);
  if (!named) throw UpdateError("the package's signature names no version");
  // The comparison is exact text: "1.2.0" and "1.2.0+build" differ here even though they have
  // equal precedence.
  if (*named != version) {
    throw UpdateError("the package was signed for version " + *named + ", not " +
                      std::string(version));
  }

  // The whole package is read only after every cheaper check has passed.
  auto digest = hashFile(file);
  if (!ed25519Verify(key.key, sig->signature.data(), digest.data(), digest.size())) {
    throw UpdateError("the package's signature does not match the package");
  }
}

}  // namespace orvanel::update
