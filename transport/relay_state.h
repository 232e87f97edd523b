// The live state of one relay connection as the settings screen lists it,
// and the short reason a connection attempt failed.
#pragma once

#include <gio/gio.h>

#include <string>

namespace orvanel::transport {

struct RelayState {
  enum class Kind {
    Idle,        // nothing needs it now (no subscription, no publication)
    Connecting,  // an attempt runs
    Connected,   // the socket is open
    Failed,      // the last attempt failed, or the open socket went down
  };
  std::string url;  // normalised
  Kind kind = Kind::Idle;
  // For Failed: "refused", "TLS", "timed out", "proxy unreachable",
  // "not found", "unreachable", "not a relay", "needs Tor",
  // "connection lost" or "bad address".
  std::string reason;
  bool operator==(const RelayState&) const = default;
};

// "idle", "connecting", "connected" or "failed".
const char* kindName(RelayState::Kind kind);

// The reason of a failed WebSocket connection attempt, from its error, the
// last network step it reached (as SoupMessage's "network-event" reports it;
// -1 when none was reached), whether it went through a proxy, and whether the
// attempt's own deadline cancelled it.
std::string connectFailureReason(const GError* error, int lastEvent, bool proxied, bool timedOut);

}  // namespace orvanel::transport
