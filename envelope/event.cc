// NIP-01 events: typed record, JSON form, id and signature.
//
// The id and every JSON text this module writes use the escaping of
// JavaScript's JSON.stringify, so that ids agree with every other
// implementation byte for byte: only '"', '\\' and the control characters
// below 0x20 are escaped (\b \f \n \r \t, otherwise \u00xx in lowercase hex);
// everything else, U+007F and U+2028 included, is written as UTF-8 unchanged.
// Invalid UTF-8 (which never comes out of the JSON parser, only from local
// callers) is written as U+FFFD per maximal ill-formed subsequence, as a
// JavaScript string built from those bytes by TextDecoder would read.
#include "envelope/event.h"

#include <array>
#include <limits>

#include "envelope/crypto.h"
#include "envelope/event_json.h"

namespace orvanel::envelope {
namespace {

// ASCII characters that stand for themselves inside a JSON string.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed;
// *bad receives the length of the maximal ill-formed prefix to replace.
std::size_t utf8Sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char d = b(i + k);
    if (d < lo || d > hi) break;
    lo = 0x80;
    hi = 0xbf;
  }
  if (k > need) return need + 1;
  *bad = k;
  return 0;
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of characters written as they are go out in one piece.
    std::size_t run = i;
    while (run < s.size() && kPlainAscii[static_cast<unsigned char>(s[run])]) ++run;
    if (run != i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8Sequence(s, i, &bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      i += bad;
    }
  }
  out += '"';
}

void appendTags(std::string& out, const std::vector<std::vector<std::string>>& tags) {
  out += '[';
  for (std::size_t t = 0; t < tags.size(); ++t) {
    if (t) out += ',';
    out += '[';
    for (std::size_t k = 0; k < tags[t].size(); ++k) {
      if (k) out += ',';
      appendJsonString(out, tags[t][k]);
    }
    out += ']';
  }
  out += ']';
}

std::string serialisationForId(const Event& e) {
  std::string out;
  out.reserve(e.content.size() + 256);
  out += "[0,";
  appendJsonString(out, e.pubkey);
  out += ',';
  out += std::to_string(e.created_at);
  out += ',';
  out += std::to_string(e.kind);
  out += ',';
  appendTags(out, e.tags);
  out += ',';
  appendJsonString(out, e.content);
  out += ']';
  return out;
}

bool isLowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

template <typename T>
bool integerMember(const nlohmann::json& j, const char* name, T* out) {
  auto it = j.find(name);
  if (it == j.end()) return false;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    *out = static_cast<T>(v);
    return true;
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(v);
    return true;
  }
  return false;
}

bool stringMember(const nlohmann::json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

std::string eventId(const Event& e) { return toHex(sha256(serialisationForId(e))); }

nlohmann::ordered_json eventToJson(const Event& e) {
  nlohmann::ordered_json j;
  j["kind"] = e.kind;
  j["tags"] = e.tags;
  j["content"] = e.content;
  j["created_at"] = e.created_at;
  j["pubkey"] = e.pubkey;
  j["id"] = e.id;
  if (!e.sig.empty()) j["sig"] = e.sig;
  return j;
}

std::string eventToText(const Event& e) {
  std::string out;
  out.reserve(e.content.size() + 400);
  out += "{\"kind\":";
  out += std::to_string(e.kind);
  out += ",\"tags\":";
  appendTags(out, e.tags);
  out += ",\"content\":";
  appendJsonString(out, e.content);
  out += ",\"created_at\":";
  out += std::to_string(e.created_at);
  out += ",\"pubkey\":";
  appendJsonString(out, e.pubkey);
  out += ",\"id\":";
  appendJsonString(out, e.id);
  if (!e.sig.empty()) {
    out += ",\"sig\":";
    appendJsonString(out, e.sig);
  }
  out += '}';
  return out;
}

std::optional<Event> eventFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Event e;
  if (!integerMember(j, "kind", &e.kind) || !integerMember(j, "created_at", &e.created_at) ||
      !stringMember(j, "content", &e.content) || !stringMember(j, "pubkey", &e.pubkey) ||
      !stringMember(j, "id", &e.id)) {
    return std::nullopt;
  }
  auto sig = j.find("sig");
  if (sig != j.end()) {
    if (!sig->is_string()) return std::nullopt;
    e.sig = sig->get<std::string>();
  }
  auto tags = j.find("tags");
  if (tags == j.end() || !tags->is_array()) return std::nullopt;
  e.tags.reserve(tags->size());
  for (const auto& tag : *tags) {
    if (!tag.is_array()) return std::nullopt;
    std::vector<std::string> values;
    values.reserve(tag.size());
    for (const auto& v : tag) {
      if (!v.is_string()) return std::nullopt;
      values.push_back(v.get<std::string>());
    }
    e.tags.push_back(std::move(values));
  }
  return e;
}

std::optional<Event> eventFromText(std::string_view text) {
  // One pass over the text, no JSON tree; it accepts the same texts as the
  // tree parser (invalid UTF-8 and lone surrogates are refused), so every
  // string of a read event is well-formed.
  auto scanned = detail::scanEventText(text);
  if (!scanned) return std::nullopt;
  using Type = detail::ScannedValue::Type;
  auto isString = [](const detail::ScannedValue& v) { return v.type == Type::String; };
  auto isInt64 = [](const detail::ScannedValue& v) {
    return v.type == Type::Integer && v.integerFits;
  };
  if (!isInt64(scanned->kind) || scanned->kind.integer < std::numeric_limits<int>::min() ||
      scanned->kind.integer > std::numeric_limits<int>::max() || !isInt64(scanned->created_at) ||
      !isString(scanned->content) || !isString(scanned->pubkey) || !isString(scanned->id) ||
      scanned->tags.type != Type::StringTable ||
      (scanned->sig.type != Type::Absent && !isString(scanned->sig))) {
    return std::nullopt;
  }
  Event e;
  e.kind = static_cast<int>(scanned->kind.integer);
  e.tags = std::move(scanned->tags.table);
  e.content = std::move(scanned->content.text);
  e.created_at = scanned->created_at.integer;
  e.pubkey = std::move(scanned->pubkey.text);
  e.id = std::move(scanned->id.text);
  e.sig = std::move(scanned->sig.text);
  return e;
}

bool eventIdValid(const Event& e) {
  return isLowerHex(e.pubkey, 64) && isLowerHex(e.id, 64) && e.sig.size() == 128 &&
         eventId(e) == e.id;
}

bool verifyEvent(const Event& e) {
  if (!eventIdValid(e)) return false;
  auto id = key32FromHex(e.id);
  return id && schnorrVerify(*id, e.sig, e.pubkey);
}

void signEvent(Event& e, std::string_view privHex) {
  auto pub = publicKeyOf(privHex);
  if (!pub) throw std::invalid_argument("not a private key");
  e.pubkey = *pub;
  e.id = eventId(e);
  e.sig = schnorrSign(*key32FromHex(e.id), privHex);
}

std::string firstTagValue(const Event& e, std::string_view name) {
  for (const auto& tag : e.tags) {
    if (!tag.empty() && tag[0] == name) return tag.size() > 1 ? tag[1] : "";
  }
  return "";
}

}  // namespace orvanel::envelope
