// JSON that crosses the wire between engines: parsing what peers send, and
// writing what this engine sends so that every edition reads the same text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/state.h"

namespace orvanel::engine {

// The JSON value of a text that came from outside (a wrap's content, a
// decrypted ratchet plaintext), or nullopt when it is not one JSON text. A
// text holding a NUL byte is refused as a whole: the parser would stop at the
// NUL and accept only the part before it.
std::optional<Json> parsePeerJson(std::string_view text);
// The same into an unordered tree, for readers that take one (the ratchet).
std::optional<nlohmann::json> parsePeerJsonTree(std::string_view text);

// Compact JSON text as JavaScript's JSON.stringify writes it: members in
// their order, no spaces, non-ASCII characters as they are. Bytes that are not
// UTF-8 become U+FFFD instead of failing.
std::string compactJson(const Json& value);

}  // namespace orvanel::engine
