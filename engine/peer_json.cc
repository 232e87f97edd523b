/*
 * Parses peer-sent JSON into either ordered or plain nlohmann values through one template, and
 * writes compact JSON for sending.
 */
#include "engine/peer_json.h"

namespace orvanel::engine {

namespace {

template <typename J>
std::optional<J> parseText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value instead of a throw, and that
  // becomes nullopt.
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Json> parsePeerJson(std::string_view text) { return parseText<Json>(text); }

std::optional<nlohmann::json> parsePeerJsonTree(std::string_view text) {
  return parseText<nlohmann::json>(text);
}

std::string compactJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvanel::engine
