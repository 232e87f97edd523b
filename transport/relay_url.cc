/*
 * Turns relay addresses, as typed or read from lists, into one normal ws or wss URL string so that
 * equal relays compare equal. It also tells whether a URL's host is an onion address and checks a
 * newly entered relay against the scheme, Tor and duplicate rules. normalizeRelayUrl parses
 * through GLib's GUri, and checkNewRelay builds on it and on isOnionRelay.
 */
#include "transport/relay_url.h"

#include "envelope/invite.h"

#include <glib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvanel::transport {

namespace {

bool isTrimmed(unsigned char c) { return c <= 0x20; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// Characters a host may not contain (besides the brackets of an IPv6 literal).
bool forbiddenInHost(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c < 0x21 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Collapses runs of slashes and drops a trailing one: "/a//b/" becomes "/a/b", and an empty path
// or "/" both become "/".
std::string joinSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out.empty() ? "/" : out;
}

// Splits on '&', drops empty pairs and orders pairs by the name before '='; the stable sort keeps
// repeated names in their given order, so "b=1&&a=2&a=1" becomes "a=2&a=1&b=1".
std::string sortedQuery(std::string_view query) {
  std::vector<std::string> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    if (end > start) pairs.emplace_back(query.substr(start, end - start));
    start = end + 1;
  }
  auto name = [](const std::string& p) { return std::string_view(p).substr(0, p.find('=')); };
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const std::string& a, const std::string& b) { return name(a) < name(b); });
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out.push_back('&');
    out += p;
  }
  return out;
}

}  // namespace

std::optional<std::string> normalizeRelayUrl(std::string_view text) {
  // Leading and trailing spaces and controls go; tabs and line breaks inside
  // are ignored, as a browser's URL parser does.
  while (!text.empty() && isTrimmed(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && isTrimmed(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size() + 6);
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    input.push_back(c == '\\' ? '/' : c);
  }
  if (input.empty() || input.find('\0') != std::string::npos) return std::nullopt;
  if (input.find("://") == std::string::npos) input.insert(0, "wss://");

  // G_URI_FLAGS_ENCODED keeps percent-escapes in the path and query as written, so they are
  // compared as written.
  GUri* uri = g_uri_parse(input.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  std::string scheme = lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string userinfo = g_uri_get_userinfo(uri) ? g_uri_get_userinfo(uri) : "";
  int port = g_uri_get_port(uri);
  std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  std::string query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
  g_uri_unref(uri);

  if (scheme == "http") scheme = "ws";
  if (scheme == "https") scheme = "wss";
  if (scheme != "ws" && scheme != "wss") return std::nullopt;
  if (host.empty()) return std::nullopt;

  // GUri returns an IPv6 literal without its brackets, so a colon in the host marks one; it may
  // hold only hex digits, colons and dots, and the brackets are put back on output.
  bool ipv6 = host.find(':') != std::string::npos;
  if (ipv6) {
    for (unsigned char c : host) {
      if (!g_ascii_isxdigit(c) && c != ':' && c != '.') return std::nullopt;
    }
    host = lower(host);
  } else {
    // Non-ASCII names are converted to their IDNA ASCII form before the lowercase and character
    // checks.
    if (!g_str_is_ascii(host.c_str())) {
      gchar* ascii = g_hostname_to_ascii(host.c_str());
      if (!ascii) return std::nullopt;
      host = ascii;
      g_free(ascii);
    }
    host = lower(host);
    if (host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
          return forbiddenInHost(static_cast<unsigned char>(c));
        })) {
      return std::nullopt;
    }
  }
  if (port > 65535) return std::nullopt;
  if ((scheme == "ws" && port == 80) || (scheme == "wss" && port == 443)) port = -1;

  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += ipv6 ? "[" + host + "]" : host;
  if (port >= 0) out += ":" + std::to_string(port);
  out += joinSlashes(path);
  std::string q = sortedQuery(query);
  if (!q.empty()) out += "?" + q;
  return out;
}

bool isOnionRelay(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return false;
  std::string host = g_uri_get_host(uri) ? lower(g_uri_get_host(uri)) : "";
  g_uri_unref(uri);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "onion" || host.ends_with(".onion");
}

RelayCheck checkNewRelay(std::string_view text, const std::vector<std::string>& list, bool tor) {
  RelayCheck check;
  auto norm = normalizeRelayUrl(text);
  if (!norm) return check;
  std::string kept = *norm;
  std::size_t hostStart = kept.find("://") + 3;
  if (kept.size() > hostStart && kept.back() == '/' &&
      kept.find('/', hostStart) == kept.size() - 1) {
    kept.pop_back();
  }
  // Plain ws addresses that envelope::isAllowedRelay refuses get NotLocal; any other failure
  // returns the check without setting url or refusal here.
  if (kept.starts_with("ws://")) {
    if (!envelope::isAllowedRelay(kept)) {
      check.refusal = RelayRefusal::NotLocal;
      return check;
    }
  } else if (!kept.starts_with("wss://") || !envelope::isAllowedRelay(kept)) {
    return check;
  }
  if (isOnionRelay(*norm) && !tor) {
    check.refusal = RelayRefusal::NeedsTor;
    return check;
  }
  // Each entry is normalised the same way, so one differing only in case, default port or slashes
  // counts as a duplicate; an entry that fails to normalise is nullopt and never matches.
  for (const auto& entry : list) {
    if (normalizeRelayUrl(entry) == norm) {
      check.refusal = RelayRefusal::Duplicate;
      return check;
    }
  }
  // The URL handed back lacks the lone trailing slash, while the comparisons above used the full
  // normal form.
  check.url = std::move(kept);
  return check;
}

}  // namespace orvanel::transport
