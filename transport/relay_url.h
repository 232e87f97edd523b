// Relay URLs in the one canonical form that keys the pool's connections.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::transport {

// The canonical form of a relay URL: "wss://" put in front when there is no
// "://", http(s) turned into ws(s), runs of "/" in the path joined and one
// trailing "/" dropped, the scheme's default port dropped, query parameters
// sorted by name, the fragment removed. Nothing when the text does not parse
// as a ws:, wss:, http: or https: URL with a host.
std::optional<std::string> normalizeRelayUrl(std::string_view text);

// True when the normalised URL's host is an onion service (ends in ".onion").
bool isOnionRelay(std::string_view normalisedUrl);

// Why an address typed into the relay list is refused.
enum class RelayRefusal {
  Malformed,  // not a relay URL, or not wss: (nor ws: to this computer)
  NotLocal,   // ws: to another computer
  NeedsTor,   // an onion service while connections do not go through Tor
  Duplicate,  // the list already holds the same relay
};

struct RelayCheck {
  std::optional<std::string> url;  // the form to keep in the list, when accepted
  RelayRefusal refusal = RelayRefusal::Malformed;
};

// Checks an address for the relay list: normalised, then held to the rule of
// invites (any wss: address; ws: only to localhost or 127.0.0.1, with a port
// or none), onion services only while `tor` is on, and no relay twice. The
// kept form is the normalised one without the lone "/" of an empty path, as
// invites carry relays.
RelayCheck checkNewRelay(std::string_view text, const std::vector<std::string>& list, bool tor);

}  // namespace orvanel::transport
