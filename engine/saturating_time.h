// Sums of times and durations in ms that stop at the ends of the 64-bit range
// instead of overflowing: stored times and durations that peers sent may be
// anything a 64-bit integer holds.
#pragma once

#include <cstdint>
#include <limits>

namespace orvanel::engine {

// v held within the 64-bit range.
constexpr std::int64_t saturate(__int128 v) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  if (v > max) return max;
  if (v < min) return min;
  return static_cast<std::int64_t>(v);
}

// t + span held within the 64-bit range; span may be negative.
constexpr std::int64_t plus(std::int64_t t, std::int64_t span) {
  return saturate(static_cast<__int128>(t) + span);
}

}  // namespace orvanel::engine
