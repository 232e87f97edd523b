/*
 * Reads one text message from a relay into a RelayMessage, and picks the subscription id and event
 * id out of the raw text without parsing it. parseRelayMessage parses the JSON without exceptions
 * and treats the first element as the kind. It then checks the shape that kind needs; a wrong
 * shape keeps the default type Malformed, and an unrecognised kind gives Unknown. rawSubId and
 * rawEventId return views into the input, so they are valid only while that text lives.
 */
#include "transport/relay_message.h"

namespace orvanel::transport {

namespace {

// These four characters are exactly JSON's insignificant whitespace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives an empty string when element i is absent or not a string, so ["NOTICE"] yields text "".
std::string optionalText(const nlohmann::json& msg, std::size_t i) {
  return msg.size() > i && msg[i].is_string() ? msg[i].get<std::string>() : std::string();
}

}  // namespace

RelayMessage parseRelayMessage(std::string_view text) {
  RelayMessage out;
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_array() || msg.empty() || !msg[0].is_string()) return out;
  const std::string& kind = msg[0].get_ref<const std::string&>();
  using T = RelayMessage::Type;
  if (kind == "EVENT") {
    if (msg.size() < 3 || !msg[1].is_string() || !msg[2].is_object()) return out;
    out.type = T::Event;
    out.subId = msg[1].get<std::string>();
    // The event object is moved out; msg is not read after this.
    out.event = std::move(msg[2]);
  } else if (kind == "EOSE") {
    if (msg.size() < 2 || !msg[1].is_string()) return out;
    out.type = T::Eose;
    out.subId = msg[1].get<std::string>();
  } else if (kind == "OK") {
    if (msg.size() < 3 || !msg[1].is_string() || !msg[2].is_boolean()) return out;
    out.type = T::Ok;
    out.eventId = msg[1].get<std::string>();
    out.accepted = msg[2].get<bool>();
    out.text = optionalText(msg, 3);
  } else if (kind == "CLOSED") {
    if (msg.size() < 2 || !msg[1].is_string()) return out;
    out.type = T::Closed;
    out.subId = msg[1].get<std::string>();
    out.text = optionalText(msg, 2);
  } else if (kind == "NOTICE") {
    // NOTICE is accepted even with no text element.
    out.type = T::Notice;
    out.text = optionalText(msg, 1);
  } else if (kind == "AUTH") {
    if (msg.size() < 2 || !msg[1].is_string()) return out;
    out.type = T::Auth;
    out.text = msg[1].get<std::string>();
  } else {
    out.type = T::Unknown;
  }
  return out;
}

std::optional<std::string_view> rawSubId(std::string_view s) {
  constexpr std::string_view kHead = "[\"EVENT\",";
  // Needs the exact prefix, so a message starting with [ "EVENT" (a space after the bracket)
  // returns nothing and the full parse decides.
  if (s.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::size_t i = kHead.size();
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::size_t end = s.find('"', i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view id = s.substr(i + 1, end - i - 1);
  // An escaped id would differ from its decoded value, so it is refused.
  if (id.find('\\') != std::string_view::npos) return std::nullopt;
  return id;
}

// The string value of the key "id" in the object at depth 2 (the event of
// ["EVENT", sub, {...}]); strings are skipped with their escapes, so text
// inside content or tags never matches.
std::optional<std::string_view> rawEventId(std::string_view s) {
  bool inString = false;
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        // The outer array is depth 1 and the event object depth 2; start points just past the
        // opening quote, so a length of 2 means the key is exactly "id".
        if (depth == 2 && i - start == 2 && s.substr(start, 2) == "id") {
          std::size_t j = i + 1;
          while (j < s.size() && isSpace(s[j])) ++j;
          // Not followed by a colon, so it was a value; scanning goes on.
          if (j >= s.size() || s[j] != ':') continue;
          ++j;
          while (j < s.size() && isSpace(s[j])) ++j;
          // Only a 64-character id is taken: opening quote at j, closing at j+65.
          if (j + 65 < s.size() && s[j] == '"' && s[j + 65] == '"') {
            std::string_view id = s.substr(j + 1, 64);
            if (id.find('\\') != std::string_view::npos) return std::nullopt;
            return id;
          }
          return std::nullopt;
        }
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      start = i + 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace orvanel::transport
