/*
 * Checks that plus adds a span to a time and saturate narrows a 128-bit value, with results that
 * pass either int64 end clamped to that end instead of wrapping.
 */
#include "engine/saturating_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvanel::engine {
namespace {

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

TEST(SaturatingTime, SumsStopAtTheEndsOfTheRange) {
  struct Case {
    std::int64_t t;
    std::int64_t span;
    std::int64_t sum;
  };
  // Sums inside the range stay exact: MAX + MIN gives -1 and MIN + 1 - 1 reaches MIN exactly. Only
  // MAX + 1 and MIN - 1 style sums clamp.
  for (auto c : {Case{1700000000000, 604800000, 1700604800000}, Case{1000, -5, 995},
                 Case{MAX - 1, 1, MAX}, Case{MAX, 1, MAX}, Case{MAX - 10, 604800000, MAX},
                 Case{MAX, MIN, -1}, Case{MIN + 1, -1, MIN}, Case{MIN, -1, MIN},
                 Case{MIN, 600000, MIN + 600000}, Case{-600000, -MAX, MIN}}) {
    EXPECT_EQ(plus(c.t, c.span), c.sum) << c.t << " + " << c.span;
  }
  // Widening to __int128 before multiplying lets the product pass the int64 range, so saturate
  // sees the true value and clamps it.
  EXPECT_EQ(saturate(static_cast<__int128>(MAX) * 1000), MAX);
  EXPECT_EQ(saturate(static_cast<__int128>(MIN) * 1000), MIN);
  EXPECT_EQ(saturate(static_cast<__int128>(-1700000000) * 1000), -1700000000000);
}

}  // namespace
}  // namespace orvanel::engine
