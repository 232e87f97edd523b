// Arbitrary bytes as a relay would deliver them: read as an event, opened with
// a fixed key. Also checks that the one-pass reader agrees with the JSON tree
// parser and that a read event writes back to the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "envelope/event.h"
#include "envelope/wrap.h"
#include "fuzz/envelope/fuzz_keys.h"

using namespace orvanel::envelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = eventFromText(text);

  nlohmann::json tree = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto viaTree = tree.is_discarded() ? std::nullopt : eventFromJson(tree);
  if (event.has_value() != viaTree.has_value()) std::abort();
  if (event && !(*event == *viaTree)) std::abort();

  if (!event) return 0;
  auto again = eventFromText(eventToText(*event));
  if (!again || !(*again == *event)) std::abort();
  if (eventToJson(*event).dump() != eventToText(*event)) std::abort();

  auto opened = unwrap(*event, fuzzkeys::kRecipientPriv);
  if (opened && opened->sender.size() != 64) std::abort();
  return 0;
}
