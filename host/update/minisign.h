// Release signatures in the minisign format: Ed25519 over the BLAKE2b-512
// hash of the package, with a trusted comment that carries the release's
// version and a global signature over the signature and that comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::update {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId keyId{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  std::array<uint8_t, 2> algorithm{};  // "ED": signed over the BLAKE2b-512 prehash
  KeyId keyId{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> globalSignature{};
};

// Strict standard Base64 (RFC 4648 section 4, with padding); nothing on any
// stray character.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);
std::string encodeBase64(const uint8_t* data, size_t size);

// The public key as the build keeps it: the two-line key file ("untrusted
// comment: ..." and the key line) as one line of Base64. Surrounding white
// space is ignored. Nothing when it is not such a key.
std::optional<PublicKey> parsePublicKey(std::string_view oneLine);

// The four-line signature file text.
std::optional<Signature> parseSignatureText(std::string_view text);
// The signature as a release manifest carries it: the file text as Base64.
std::optional<Signature> parseSignatureBase64(std::string_view base64);

// The version that the trusted comment names ("version:X" among its tab- or
// space-separated items); nothing when it names none or more than one.
std::optional<std::string> signedVersion(std::string_view trustedComment);

// BLAKE2b-512 of a whole file, read in pieces. Throws UpdateError.
std::array<uint8_t, 64> hashFile(const std::filesystem::path& file);

// Checks that the file was signed with key for exactly the given version.
// Throws UpdateError with the reason otherwise: a malformed signature, another
// key, a bad global or file signature, a missing or different version.
void verifyRelease(const std::filesystem::path& file, const PublicKey& key,
                   std::string_view signatureBase64, std::string_view version);

}  // namespace orvanel::update
