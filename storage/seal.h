// The sealed file format of state.enc: "orvanel-store:1:", the 12-byte nonce
// in hex, then the AES-256-GCM ciphertext and tag in hex, sealed under the
// database key with a fixed associated-data label.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::storage {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view STORE_PREFIX = "orvanel-store:1:";

// Seals a store object: prefix, hex of the 12-byte nonce, hex of the AES-GCM
// ciphertext and tag. Throws std::invalid_argument "nonce must be 12 bytes" or
// "key must be 32 bytes".
std::string sealStore(std::string_view keyHex, const Json& object,
                      const std::vector<std::uint8_t>& nonce);
// The store object inside a sealed text, or nullopt for anything that is not
// a store sealed under this key (bad prefix or hex, changed byte, wrong key,
// JSON that is not an object). White space around the hex is allowed.
std::optional<Json> openStore(std::string_view keyHex, std::string_view sealed);

// The same seal of JSON text already written out.
std::string sealText(std::string_view keyHex, std::string_view plaintext,
                     const std::vector<std::uint8_t>& nonce);
// JSON text of a store object. Invalid UTF-8 inside a text is written as
// U+FFFD instead of failing the whole save: one broken character must never
// keep the state from the disk.
std::string storeJsonText(const Json& value);
// 64 hex digits (32 bytes).
bool validDatabaseKey(std::string_view keyHex);

}  // namespace orvanel::storage
