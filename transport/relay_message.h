// Reading the messages a relay sends (NIP-01): EVENT, EOSE, OK, CLOSED,
// NOTICE and AUTH. Anything else, or anything of the wrong shape, is reported
// as malformed or unknown and never raises.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvanel::transport {

struct RelayMessage {
  enum class Type { Event, Eose, Ok, Closed, Notice, Auth, Unknown, Malformed };
  Type type = Type::Malformed;
  std::string subId;      // EVENT, EOSE, CLOSED
  nlohmann::json event;   // EVENT: the event object, not yet checked
  std::string eventId;    // OK
  bool accepted = false;  // OK
  std::string text;       // OK, CLOSED, NOTICE message; AUTH challenge
};

RelayMessage parseRelayMessage(std::string_view text);

// Without parsing: the subscription id of a message that starts with
// ["EVENT"," and the value of the "id" key of its event object. Nothing when
// the message does not have that plain shape; the full parse then decides.
std::optional<std::string_view> rawSubId(std::string_view message);
std::optional<std::string_view> rawEventId(std::string_view message);

}  // namespace orvanel::transport
