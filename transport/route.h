// How relay connections and update requests leave this computer: directly, or
// all of them through a SOCKS5 proxy such as Tor's, which also resolves the
// host names, so that the program makes no DNS look-up of its own for them
// and never falls back to a direct connection.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvanel::transport {

inline constexpr std::string_view DEFAULT_PROXY = "127.0.0.1:9050";

struct Route {
  bool tor = false;                                // through the proxy
  std::string proxy = std::string(DEFAULT_PROXY);  // "host:port"
  bool operator==(const Route&) const = default;
  // The proxy's address when connections go through it, else "".
  std::string socksProxy() const { return tor ? proxy : std::string(); }
};

// "host:port" with an IPv4 literal, "localhost" or a bracketed IPv6 literal
// and a port from 1 to 65535, in one canonical form; nothing for any other
// text (a proxy's own name would need a DNS look-up of its own).
std::optional<std::string> normalizeProxyAddress(std::string_view text);

// The sealed setting's text and back. Absent means direct; a text that does
// not read back means through the default proxy, so that damage never turns
// the proxy off.
std::string routeToText(const Route& route);
Route routeFromText(const std::optional<std::string>& text);

// A resolver that sends every connection, to any host, to the SOCKS5 proxy
// at `address` ("host:port"), which is handed the host name to resolve. Owned
// by the caller.
GProxyResolver* newSocksResolver(const std::string& address);

}  // namespace orvanel::transport
