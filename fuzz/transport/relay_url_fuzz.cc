// Relay URLs come from invites and the stored relay list: any text must
// either be left out or give a canonical form that normalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/relay_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto once = orvanel::transport::normalizeRelayUrl(text);
  if (!once) return 0;
  if (once->rfind("ws://", 0) != 0 && once->rfind("wss://", 0) != 0) std::abort();
  auto twice = orvanel::transport::normalizeRelayUrl(*once);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
