/*
 * Parses and canonicalises the SOCKS5 proxy address, turns the route setting into JSON text and
 * back, and builds GIO's proxy resolver. routeFromText uses normalizeProxyAddress both to accept a
 * stored proxy and to store its canonical form, so stored text meets the same rule as typed input.
 */
#include "transport/route.h"

#include <nlohmann/json.hpp>

namespace orvanel::transport {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalizeProxyAddress(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The last colon separates the port, so an IPv6 literal keeps its inner colons: "[::1]:9050"
  // splits into "[::1]" and "9050".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (!allDigits(port) || port.size() > 5) return std::nullopt;
  // At most five digits keeps stoul from overflowing; the range check then refuses "0" and
  // "70000", and "09050" comes out as 9050.
  unsigned number = std::stoul(std::string(port));
  if (number == 0 || number > 65535) return std::nullopt;
  std::string out;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    GInetAddress* address = g_inet_address_new_from_string(inner.c_str());
    if (!address) return std::nullopt;
    bool v6 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
    gchar* canonical = g_inet_address_to_string(address);
    out = std::string("[") + canonical + "]";
    g_free(canonical);
    g_object_unref(address);
    if (!v6) return std::nullopt;
  } else if (g_ascii_strcasecmp(std::string(host).c_str(), "localhost") == 0) {
    out = "localhost";
  } else {
    std::string literal(host);
    // Unbracketed IPv6 literals are refused, since their colons would make "host:port" ambiguous.
    if (!g_hostname_is_ip_address(literal.c_str()) || literal.find(':') != std::string::npos) {
      return std::nullopt;
    }
    out = literal;
  }
  return out + ":" + std::to_string(number);
}

std::string routeToText(const Route& route) {
  nlohmann::ordered_json j;
  j["tor"] = route.tor;
  j["proxy"] = route.proxy;
  return j.dump();
}

Route routeFromText(const std::optional<std::string>& text) {
  Route route;
  if (!text) return route;
  // Bad JSON yields a discarded value rather than an exception; it is not an object, so it counts
  // as unreadable.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  const bool readable = j.is_object() && j.contains("tor") && j["tor"].is_boolean() &&
                        j.contains("proxy") && j["proxy"].is_string() &&
                        normalizeProxyAddress(j["proxy"].get<std::string>());
  if (!readable) {
    route.tor = true;
    return route;
  }
  route.tor = j["tor"].get<bool>();
  route.proxy = *normalizeProxyAddress(j["proxy"].get<std::string>());
  return route;
}

GProxyResolver* newSocksResolver(const std::string& address) {
  std::string uri = "socks5://" + address;
  // No hosts are exempt: without ignore-hosts the resolver never answers
  // "direct://", so there is no path around the proxy. GIO's SOCKS5 client
  // sends the destination's host name to the proxy and resolves nothing.
  return g_simple_proxy_resolver_new(uri.c_str(), nullptr);
}

}  // namespace orvanel::transport
