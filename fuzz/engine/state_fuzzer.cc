// Arbitrary bytes as a stored state document: the reader never crashes or
// throws, and a document it accepts writes out to one that reads back to the
// same text and the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/state_json.h"

using orvanel::engine::EngineState;
using orvanel::engine::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  auto state = orvanel::engine::fromJson<EngineState>(doc);
  if (!state) return 0;
  std::string written = orvanel::engine::stateToText(*state);
  auto again = orvanel::engine::stateFromText(written);
  if (!again) std::abort();  // what we write we must be able to read
  if (orvanel::engine::stateToText(*again) != written) std::abort();
  if (!(*again == *state)) std::abort();
  return 0;
}
