// Invite codes: creation, the "orvanel:1:" text form, validation of codes from
// other devices, and finding a code inside pasted or scanned text.
#include "envelope/invite.h"

#include <orvanel/product.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "envelope/crypto.h"

namespace orvanel::envelope {
namespace {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64UrlUnpadded(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
    out += kBase64Url[(v >> 6) & 63];
    out += kBase64Url[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
    out += kBase64Url[(v >> 6) & 63];
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; the length must be a multiple of 4 and "="
// may only close the text. Unused low bits of the last symbol are ignored.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-8 decoding as web text decoders do it: each maximal ill-formed
// subsequence becomes one U+FFFD. The result is valid UTF-8.
std::string utf8WithReplacement(std::string_view bytes) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t cp = 0;
  int needed = 0, seen = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<std::uint8_t>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        appendUtf8(out, kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not consumed: it starts the next sequence.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      appendUtf8(out, kReplacement);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      appendUtf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) appendUtf8(out, kReplacement);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "%XY" at text[i]; -1 when it is not a complete escape.
int escapedByte(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || text[i] != '%') return -1;
  int hi = hexValue(text[i + 1]);
  int lo = hexValue(text[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// URL component decoding: every "%XY" becomes its byte, and escaped bytes
// must form whole, well-formed UTF-8 sequences. Nothing on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    int b = escapedByte(text, i);
    if (b < 0) return std::nullopt;
    i += 3;
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    int needed;
    int lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      return std::nullopt;
    }
    out += static_cast<char>(b);
    for (int k = 0; k < needed; ++k) {
      int c = escapedByte(text, i);
      if (c < lower || c > upper) return std::nullopt;
      lower = 0x80;
      upper = 0xBF;
      out += static_cast<char>(c);
      i += 3;
    }
  }
  return out;
}

bool isCodeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// First match of orvanel:1:[A-Za-z0-9_-]+ in the text.
std::optional<std::string> findCode(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(INVITE_PREFIX, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at + INVITE_PREFIX.size();
    while (end < text.size() && isCodeChar(text[end])) ++end;
    if (end > at + INVITE_PREFIX.size()) return std::string(text.substr(at, end - at));
    from = at + 1;
  }
}

bool isLowerHex(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "wss://…" of any form, or a plain WebSocket URL to this machine only:
// ^ws://(localhost|127\.0\.0\.1)(:\d+)?$
bool isAllowedRelay(std::string_view url) {
  if (url.starts_with("wss://")) return true;
  constexpr std::string_view kPlain = "ws://";
  if (!url.starts_with(kPlain)) return false;
  std::string_view rest = url.substr(kPlain.size());
  for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (!rest.starts_with(host)) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    if (port[0] != ':' || port.size() < 2) return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

bool isTrimmedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

InviteDecodeResult failure(std::string_view reason) {
  InviteDecodeResult r;
  r.reason = std::string(reason);
  return r;
}

}  // namespace

Invite createInvite(const std::vector<std::string>& relays, std::int64_t now,
                    const PrivateKeySource& keySource) {
  auto draw = [&]() { return keySource ? keySource() : newKeyPair().priv; };
  std::string priv = draw();
  std::optional<std::string> pub = publicKeyOf(priv);
  if (!pub) throw std::invalid_argument("invite key source gave an invalid key");
  std::string second = draw();
  if (!isLowerHex(second, 64)) throw std::invalid_argument("invite key source gave an invalid key");
  Invite invite;
  invite.pub = *pub;
  invite.priv = priv;
  invite.secret = second.substr(0, 32);
  invite.relays = relays;
  invite.expiresAt = now + INVITE_LIFETIME_MS;
  invite.createdAt = now;
  invite.status = "pending";
  return invite;
}

std::string encodeInvite(const Invite& invite) {
  nlohmann::ordered_json payload;
  payload["k"] = invite.pub;
  payload["s"] = invite.secret;
  payload["r"] = invite.relays;
  payload["e"] = invite.expiresAt;
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(INVITE_PREFIX) + base64UrlUnpadded(text);
}

InviteDecodeResult decodeInvite(std::string_view text, std::int64_t now) {
  try {
    if (!text.starts_with(INVITE_PREFIX)) return failure(INVITE_NOT_A_CODE);
    std::string b64(text.substr(INVITE_PREFIX.size()));
    for (char& c : b64) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (b64.size() % 4 != 0) b64 += '=';
    std::optional<std::string> bytes = base64Decode(b64);
    if (!bytes) return failure(INVITE_DAMAGED);
    // The JSON reader would stop at a NUL byte and ignore what follows; a raw
    // NUL is never valid JSON.
    if (bytes->find('\0') != std::string::npos) return failure(INVITE_DAMAGED);
    auto json = nlohmann::ordered_json::parse(utf8WithReplacement(*bytes), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return failure(INVITE_DAMAGED);

    InvitePayload p;
    auto k = json.find("k");
    auto s = json.find("s");
    auto r = json.find("r");
    auto e = json.find("e");
    if (k == json.end() || !k->is_string() || !isLowerHex(k->get_ref<const std::string&>(), 64))
      return failure(INVITE_DAMAGED);
    if (s == json.end() || !s->is_string() || !isLowerHex(s->get_ref<const std::string&>(), 32))
      return failure(INVITE_DAMAGED);
    if (r == json.end() || !r->is_array()) return failure(INVITE_DAMAGED);
    for (const auto& url : *r) {
      if (!url.is_string() || !isAllowedRelay(url.get_ref<const std::string&>()))
        return failure(INVITE_DAMAGED);
      p.r.push_back(url.get<std::string>());
    }
    if (e == json.end() || !e->is_number()) return failure(INVITE_DAMAGED);
    p.k = k->get<std::string>();
    p.s = s->get<std::string>();
    p.e = e->get<double>();
    // Compared as JSON numbers are everywhere else: as doubles, which hold
    // every millisecond time exactly.
    const double nowMs = static_cast<double>(now);
    if (p.e <= nowMs) return failure(INVITE_EXPIRED);
    if (p.e > nowMs + static_cast<double>(INVITE_MAX_AHEAD_MS)) return failure(INVITE_DAMAGED);
    const double up = std::ceil(p.e);
    p.expiresAt = up >= 9223372036854775807.0    ? INT64_MAX
                  : up <= -9223372036854775807.0 ? INT64_MIN
                                                 : static_cast<std::int64_t>(up);
    p.json = std::move(json);
    InviteDecodeResult ok;
    ok.ok = true;
    ok.invite = std::move(p);
    return ok;
  } catch (const std::exception&) {
    // Not expected (every access above is type-checked); a code is then
    // simply unreadable.
    return failure(INVITE_DAMAGED);
  }
}

std::optional<std::string> extractInviteCode(std::string_view text) {
  try {
    std::size_t b = 0, e = text.size();
    while (b < e && isTrimmedSpace(text[b])) ++b;
    while (e > b && isTrimmedSpace(text[e - 1])) --e;
    std::string_view trimmed = text.substr(b, e - b);
    if (auto code = findCode(trimmed)) return code;
    std::optional<std::string> decoded = percentDecode(trimmed);
    if (!decoded) return std::nullopt;
    return findCode(*decoded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string inviteLink(std::string_view code) {
  return std::string(product::INVITE_LINK_BASE) + std::string(code);
}

}  // namespace orvanel::envelope
