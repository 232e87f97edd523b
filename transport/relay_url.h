// Relay URLs in the one canonical form that keys the pool's connections.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanel::transport {

// The canonical form of a relay URL: "wss://" put in front when there is no
// "://", http(s) turned into ws(s), runs of "/" in the path joined and one
// trailing "/" dropped, the scheme's default port dropped, query parameters
// sorted by name, the fragment removed. Nothing when the text does not parse
// as a ws:, wss:, http: or https: URL with a host.
std::optional<std::string> normalizeRelayUrl(std::string_view text);

}  // namespace orvanel::transport
