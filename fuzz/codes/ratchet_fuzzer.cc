// Arbitrary ratchet messages against a fixed running state: the receiver of a
// version 2 conversation with skipped keys. Decryption either succeeds or
// raises RatchetError; any other exception or a crash is a finding. A message
// that decrypts must leave a state that stores and reloads exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "envelope/ratchet.h"

using namespace orvanel::envelope;

namespace {

const RatchetState& fixedState() {
  static const RatchetState state = [] {
    auto s = ratchetFromJson(nlohmann::ordered_json::parse(
#include "fuzz/codes/ratchet_state.inc"
        ));
    if (!s) std::abort();
    return *s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return 0;
  try {
    Decrypted d = ratchetDecrypt(fixedState(), message);
    const auto stored = ratchetToJson(d.state);
    const auto reloaded = ratchetFromJson(nlohmann::ordered_json::parse(stored.dump()));
    if (!reloaded || !(*reloaded == d.state)) std::abort();
    // The skipped map stays within its bound plus one message's worth.
    const auto& v2 = std::get<RatchetV2>(d.state);
    if (v2.skipped.size() > 2 * static_cast<std::size_t>(MAX_SKIP)) std::abort();
    if (v2.legacy.skipped.size() > static_cast<std::size_t>(MAX_SKIP)) std::abort();
  } catch (const RatchetError&) {
  }
  return 0;
}
