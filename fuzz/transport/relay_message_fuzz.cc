// Everything a relay can send: the raw scans, the message reader, the event
// reader, filter matching and verification must take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "envelope/event.h"
#include "transport/filter.h"
#include "transport/relay_message.h"

using namespace orvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sub = transport::rawSubId(text);
  auto id = transport::rawEventId(text);
  if (sub && sub->find('"') != std::string_view::npos) std::abort();
  if (id && id->size() != 64) std::abort();
  auto msg = transport::parseRelayMessage(text);
  if (msg.type == transport::RelayMessage::Type::Event) {
    if (auto event = envelope::eventFromJson(msg.event)) {
      static const nlohmann::ordered_json filter = {
          {"kinds", {1059}}, {"#p", {std::string(64, 'a')}}, {"since", 0}};
      transport::matchesFilter(filter, *event);
      envelope::verifyEvent(*event);
    }
  }
  return 0;
}
