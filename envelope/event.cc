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
#include "envelope/utf8.h"

namespace orvanel::envelope {
namespace {

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of characters written as they are go out in one piece.
    std::size_t run = i;
    while (run < s.size() && detail::kPlainAscii[static_cast<unsigned char>(s[run])]) ++run;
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

// A member of a JSON tree in the form the text scanner gives it, so that both
// readers answer to the one set of rules in eventOf.
detail::ScannedValue scannedMember(const nlohmann::json& j, const char* name) {
  using Type = detail::ScannedValue::Type;
  detail::ScannedValue v;
  auto it = j.find(name);
  if (it == j.end()) return v;
  v.type = Type::Other;
  switch (it->type()) {
    case nlohmann::json::value_t::string:
      v.type = Type::String;
      v.text = it->get<std::string>();
      break;
    case nlohmann::json::value_t::number_integer:
      v.type = Type::Integer;
      v.integer = it->get<std::int64_t>();
      v.integerFits = true;
      break;
    case nlohmann::json::value_t::number_unsigned: {
      auto u = it->get<std::uint64_t>();
      v.type = Type::Integer;
      v.integerFits = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (v.integerFits) v.integer = static_cast<std::int64_t>(u);
      break;
    }
    case nlohmann::json::value_t::number_float:
      v.type = Type::Float;
      break;
    case nlohmann::json::value_t::array:
      for (const auto& row : *it) {
        if (!row.is_array()) return v;
        std::vector<std::string> values;
        values.reserve(row.size());
        for (const auto& value : row) {
          if (!value.is_string()) return v;
          values.push_back(value.get<std::string>());
        }
        v.table.push_back(std::move(values));
      }
      v.type = Type::StringTable;
      break;
    default:
      break;
  }
  return v;
}

// The event of the members a reader found: each of the right type (sig may
// be absent), kind within int and created_at within 64 bits.
std::optional<Event> eventOf(detail::ScannedEvent&& scanned) {
  using Type = detail::ScannedValue::Type;
  auto isString = [](const detail::ScannedValue& v) { return v.type == Type::String; };
  auto isInt64 = [](const detail::ScannedValue& v) {
    return v.type == Type::Integer && v.integerFits;
  };
  if (!isInt64(scanned.kind) || scanned.kind.integer < std::numeric_limits<int>::min() ||
      scanned.kind.integer > std::numeric_limits<int>::max() || !isInt64(scanned.created_at) ||
      !isString(scanned.content) || !isString(scanned.pubkey) || !isString(scanned.id) ||
      scanned.tags.type != Type::StringTable ||
      (scanned.sig.type != Type::Absent && !isString(scanned.sig))) {
    return std::nullopt;
  }
  Event e;
  e.kind = static_cast<int>(scanned.kind.integer);
  e.tags = std::move(scanned.tags.table);
  e.content = std::move(scanned.content.text);
  e.created_at = scanned.created_at.integer;
  e.pubkey = std::move(scanned.pubkey.text);
  e.id = std::move(scanned.id.text);
  e.sig = std::move(scanned.sig.text);
  return e;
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
  detail::ScannedEvent members;
  members.kind = scannedMember(j, "kind");
  members.tags = scannedMember(j, "tags");
  members.content = scannedMember(j, "content");
  members.created_at = scannedMember(j, "created_at");
  members.pubkey = scannedMember(j, "pubkey");
  members.id = scannedMember(j, "id");
  members.sig = scannedMember(j, "sig");
  return eventOf(std::move(members));
}

std::optional<Event> eventFromText(std::string_view text) {
  // One pass over the text, no JSON tree; it accepts the same texts as the
  // tree parser (invalid UTF-8 and lone surrogates are refused), so every
  // string of a read event is well-formed.
  auto scanned = detail::scanEventText(text);
  if (!scanned) return std::nullopt;
  return eventOf(std::move(*scanned));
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

std::optional<VerifiedEvent> VerifiedEvent::verify(Event event) {
  if (!verifyEvent(event)) return std::nullopt;
  return VerifiedEvent(std::move(event));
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
