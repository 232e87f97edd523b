// Invite codes: creation, the "orvanel:1:" text form, validation of codes from
// other devices, and finding a code inside pasted or scanned text.
#include "envelope/invite.h"

#include <orvanel/product.h>

#include <openssl/crypto.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "envelope/crypto.h"
#include "envelope/utf8.h"

namespace orvanel::envelope {
namespace {

// Base64url (RFC 4648 section 5) without padding.
std::string base64UrlUnpadded(std::string_view bytes) {
  std::string out = encodeBase64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Swaps the two standard-alphabet symbols for the URL-safe ones, so every character after the
  // prefix is one that isCodeChar accepts; decodeInvite undoes this swap and restores the padding
  // before decoding.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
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
  // Needs all three characters "%XY" inside the text, so a trailing "%4" or "%" yields -1 and
  // percentDecode then refuses the whole text.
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
    // An escaped ASCII byte stands alone, for example "%3A" becomes ':'.
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    // The lead byte fixes how many continuation escapes follow and narrows the range of the first
    // one: E0 needs A0..BF (no overlong forms), ED stops at 9F (no surrogates), F0 starts at 90
    // and F4 stops at 8F (nothing above U+10FFFF). C0, C1, F5..FF and bare continuation bytes are
    // refused. For example, "%E2%82%AC" is lead E2, two continuations, both within 80..BF.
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
    // A continuation must itself be an escape: a raw character gives -1, which is below any lower
    // bound, so it is refused. Only the first continuation uses the narrowed range.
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
  // Takes the prefix plus the longest run of code characters after it. A prefix with no code
  // characters after it is passed over, and the search resumes one byte later, so "orvanel:1:
  // orvanel:1:ab" yields the second one.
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

}  // namespace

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

namespace {

bool isTrimmedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Only the reason is filled in; the success path of decodeInvite is the one place that sets ok.
InviteDecodeResult failure(std::string_view reason) {
  InviteDecodeResult r;
  r.reason = std::string(reason);
  return r;
}

}  // namespace

Invite createInvite(const std::vector<std::string>& relays, std::int64_t now,
                    const PrivateKeySource& keySource) {
  // Uses the caller's source when one is given, else a fresh key pair. The first draw must be a
  // usable private key. The second must be 64 lowercase hex characters, and its first 32 become
  // the secret. Either failure throws invalid_argument.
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

std::string encodeInvite(const Invite& invite, AnswerProof proof) {
  // The ordered object keeps the members as k, s, r, e and then a, so the same invite always gives
  // the same text. "a" appears only for an announced proof. The replace handler substitutes
  // invalid UTF-8 in strings instead of throwing.
  nlohmann::ordered_json payload;
  payload["k"] = invite.pub;
  payload["s"] = invite.secret;
  payload["r"] = invite.relays;
  payload["e"] = invite.expiresAt;
  if (proof == AnswerProof::Announced) payload["a"] = 1;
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
    // Bits under the missing padding are ignored, as standard decoders do.
    std::optional<Bytes> decoded = decodeBase64(b64, Base64Bits::Ignored);
    if (!decoded) return failure(INVITE_DAMAGED);
    const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    // The JSON reader would stop at a NUL byte and ignore what follows; a raw
    // NUL is never valid JSON.
    if (bytes.find('\0') != std::string_view::npos) return failure(INVITE_DAMAGED);
    auto json = nlohmann::ordered_json::parse(utf8WithReplacement(bytes), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return failure(INVITE_DAMAGED);

    InvitePayload p;
    auto k = json.find("k");
    auto s = json.find("s");
    auto r = json.find("r");
    auto e = json.find("e");
    // Each required member is checked for type and shape before it is read. One relay that is not
    // a string or not allowed rejects the whole code rather than being dropped.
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
    // An expiry at or before now reads as expired. One further ahead than the allowed window reads
    // as damaged, not as valid.
    if (p.e <= nowMs) return failure(INVITE_EXPIRED);
    if (p.e > nowMs + static_cast<double>(INVITE_MAX_AHEAD_MS)) return failure(INVITE_DAMAGED);
    // Rounds up, so an expiry of 1700.2 becomes 1701. Values at or beyond the int64 limits are
    // clamped before the cast.
    const double up = std::ceil(p.e);
    p.expiresAt = up >= 9223372036854775807.0    ? INT64_MAX
                  : up <= -9223372036854775807.0 ? INT64_MIN
                                                 : static_cast<std::int64_t>(up);
    auto a = json.find("a");
    // Only a number equal to 1 counts, so 1 or 1.0 proves answers, while "1" or true does not.
    p.provesAnswers = a != json.end() && a->is_number() && a->get<double>() == 1.0;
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

std::optional<std::string> answerProof(std::string_view secret, std::string_view signerPub,
                                       std::string_view requesterPub) {
  // The 32-hex secret becomes a 16-byte HMAC key. The message is the 32 signer bytes followed by
  // the 32 requester bytes, and the result is 64 lowercase hex characters. The key and MAC bytes
  // are wiped once the hex form exists.
  if (secret.size() != 32 || signerPub.size() != 64 || requesterPub.size() != 64)
    return std::nullopt;
  auto key = fromHex(secret);
  auto signer = fromHex(signerPub);
  auto requester = fromHex(requesterPub);
  if (!key || !signer || !requester) return std::nullopt;
  Bytes message = *signer;
  message.insert(message.end(), requester->begin(), requester->end());
  Key32 mac = hmacSha256(key->data(), key->size(), message.data(), message.size());
  std::string hex = toHex(mac);
  OPENSSL_cleanse(key->data(), key->size());
  OPENSSL_cleanse(mac.data(), mac.size());
  return hex;
}

bool isAnswerProof(std::string_view proof, std::string_view secret, std::string_view signerPub,
                   std::string_view requesterPub) {
  std::optional<std::string> expected = answerProof(secret, signerPub, requesterPub);
  // Sizes must match first, because constantTimeEqual reads expected->size() bytes of both. The
  // comparison is on hex text, so an uppercase proof never matches.
  if (!expected || proof.size() != expected->size()) return false;
  return constantTimeEqual(reinterpret_cast<const std::uint8_t*>(proof.data()),
                           reinterpret_cast<const std::uint8_t*>(expected->data()),
                           expected->size());
}

std::optional<std::string> extractInviteCode(std::string_view text) {
  try {
    // Trims ASCII white space and looks for a plain code first. Only when there is none is the
    // whole trimmed text percent-decoded and searched again, so a code inside an escaped link is
    // found. A malformed escape then gives nothing.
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
  // Plain concatenation; the code is neither checked nor escaped here.
  return std::string(product::INVITE_LINK_BASE) + std::string(code);
}

}  // namespace orvanel::envelope
