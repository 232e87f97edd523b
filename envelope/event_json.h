// Single-pass reader of the JSON text of an event-like object, used instead of
// building a JSON tree for every layer of every wrap. It accepts exactly the
// JSON texts that nlohmann::json::parse accepts (RFC 8259, strict UTF-8, an
// optional leading byte-order mark, non-finite numbers refused) and reads the
// members that events have; the last of duplicate members wins, as there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::envelope::detail {

// ASCII characters that stand for themselves inside a JSON string.
inline constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// One member's value, kept only when it is of a type an event member can have.
struct ScannedValue {
  enum class Type { Absent, String, Integer, Float, StringTable, Other };
  Type type = Type::Absent;
  std::string text;                             // String
  std::int64_t integer = 0;                     // Integer within int64
  bool integerFits = false;                     // Integer: fits int64
  double number = 0;                            // Integer or Float
  std::vector<std::vector<std::string>> table;  // StringTable: array of arrays of strings
};

struct ScannedEvent {
  ScannedValue kind, tags, content, created_at, pubkey, id, sig;
};

// Nothing when the text is not a JSON object (including any invalid JSON).
std::optional<ScannedEvent> scanEventText(std::string_view text);

}  // namespace orvanel::envelope::detail
