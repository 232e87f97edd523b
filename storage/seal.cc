/*
 * Turns store JSON into the sealed text of state.enc and back. The hex key is decoded into a
 * buffer wiped when the call ends, the text is sealed with AES-256-GCM under a fixed label, and
 * the nonce and sealed bytes follow the prefix as hex. Opening runs these steps backwards and
 * answers nullopt instead of throwing.
 */
#include "storage/seal.h"

#include <stdexcept>

#include "envelope/crypto.h"
#include "envelope/utf8.h"
#include "storage/primitives.h"

namespace orvanel::storage {

namespace {

namespace pr = primitives;

// Associated data of every seal of state.enc: the product, the platform and
// the store version. Exactly 24 bytes, and unlike any other label of the program.
constexpr std::string_view kStoreLabel = "orvanel-desktop-store-v1";
// The label is the associated data, so changing it makes every existing state.enc fail to open.
static_assert(kStoreLabel.size() == 24);

pr::Bytes decodeKey(std::string_view keyHex) {
  auto key = envelope::fromHex(keyHex);
  if (!key || key->size() != 32) throw std::invalid_argument("key must be 32 bytes");
  return *key;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string storeJsonText(const Json& value) {
  // Compact output with non-ASCII kept as UTF-8; the replace handler writes U+FFFD for invalid
  // UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool validDatabaseKey(std::string_view keyHex) {
  auto key = envelope::fromHex(keyHex);
  return key && key->size() == 32;
}

std::string sealText(std::string_view keyHex, std::string_view plaintext,
                     const std::vector<std::uint8_t>& nonce) {
  if (nonce.size() != 12) throw std::invalid_argument("nonce must be 12 bytes");
  pr::Bytes key = decodeKey(keyHex);
  pr::WipeOnExit wipeKey(key);
  pr::Bytes sealed =
      pr::aesGcmSeal(key, nonce, kStoreLabel,
                     reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  std::string out;
  // Two hex digits per byte: a 12-byte nonce and 100 bytes of text give 16 + 24 + 232 characters.
  out.reserve(STORE_PREFIX.size() + 2 * (nonce.size() + sealed.size()));
  out.append(STORE_PREFIX);
  out.append(envelope::toHex(nonce));
  out.append(envelope::toHex(sealed));
  return out;
}

std::string sealStore(std::string_view keyHex, const Json& object,
                      const std::vector<std::uint8_t>& nonce) {
  if (nonce.size() != 12) throw std::invalid_argument("nonce must be 12 bytes");
  // Checks the key before the JSON text is built, so a bad key throws without serialising the
  // store.
  decodeKey(keyHex);
  return sealText(keyHex, storeJsonText(object), nonce);
}

std::optional<Json> openStore(std::string_view keyHex, std::string_view sealed) {
  if (!sealed.starts_with(STORE_PREFIX)) return std::nullopt;
  std::string_view rest = sealed.substr(STORE_PREFIX.size());
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  auto bytes = envelope::fromHex(rest);
  // An unreadable key becomes an empty buffer so the wipe guard always has one; the size check
  // below rejects it.
  pr::Bytes key = envelope::fromHex(keyHex).value_or(pr::Bytes{});
  pr::WipeOnExit wipeKey(key);
  // 28 bytes is the least a seal can be: the 12-byte nonce plus the tag of an empty plaintext.
  if (!bytes || bytes->size() < 12 + 16 || key.size() != 32) return std::nullopt;
  pr::Bytes nonce(bytes->begin(), bytes->begin() + 12);
  auto plain = pr::aesGcmOpen(key, nonce, kStoreLabel, bytes->data() + 12, bytes->size() - 12);
  if (!plain) return std::nullopt;
  std::string text = envelope::utf8WithReplacement(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // Parsing without exceptions marks bad JSON as discarded, so it ends in nullopt like a wrong
  // key.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace orvanel::storage
