/*
 * Turns a relay connection's kind into its display name, and sorts a failed WebSocket connection
 * attempt into one short reason from its GError, the last network step reached, the proxy flag and
 * the deadline flag.
 */
#include "transport/relay_state.h"

#include <libsoup/soup.h>

namespace orvanel::transport {

const char* kindName(RelayState::Kind kind) {
  switch (kind) {
    case RelayState::Kind::Idle:
      return "idle";
    case RelayState::Kind::Connecting:
      return "connecting";
    case RelayState::Kind::Connected:
      return "connected";
    case RelayState::Kind::Failed:
      return "failed";
  }
  return "idle";
}

std::string connectFailureReason(const GError* error, int lastEvent, bool proxied, bool timedOut) {
  if (timedOut) return "timed out";
  auto is = [error](int code) { return error && g_error_matches(error, G_IO_ERROR, code); };
  if (is(G_IO_ERROR_TIMED_OUT)) return "timed out";
  // Before the proxy's handshake began, the only peer was the proxy itself.
  if (proxied && lastEvent < G_SOCKET_CLIENT_PROXY_NEGOTIATING) return "proxy unreachable";
  if (lastEvent >= G_SOCKET_CLIENT_TLS_HANDSHAKING && lastEvent < G_SOCKET_CLIENT_TLS_HANDSHAKED) {
    return "TLS";
  }
  if (error && error->domain == G_TLS_ERROR) return "TLS";
  // Reaching COMPLETE means the TCP, proxy and TLS steps all succeeded, so a failure after it came
  // from the WebSocket upgrade.
  if (lastEvent >= G_SOCKET_CLIENT_COMPLETE || (error && error->domain == SOUP_WEBSOCKET_ERROR)) {
    return "not a relay";
  }
  if (is(G_IO_ERROR_CONNECTION_REFUSED)) return "refused";
  if (error && error->domain == G_RESOLVER_ERROR) return "not found";
  // Through a proxy, the proxy resolves names, so a missing RESOLVED step says nothing there about
  // the relay's host.
  if (!proxied && lastEvent < G_SOCKET_CLIENT_RESOLVED) return "not found";
  return "unreachable";
}

}  // namespace orvanel::transport
