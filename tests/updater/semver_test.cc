/*
 * Tests parseSemVer, which splits a version text into numeric major, minor and patch parts,
 * dot-separated prerelease identifiers and the build text, and compareSemVer, which orders two
 * parsed versions. Parsing must reject any text that breaks the format rules instead of trimming
 * or guessing. Ordering is checked over every pair of an ascending ladder of versions.
 */
#include "host/update/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanel::update {
namespace {

TEST(SemVer, ParsesValidAndRefusesMalformedTexts) {
  auto v = parseSemVer("1.22.333-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.5");

  // Refused: missing or extra core parts, a 'v' prefix, leading zeros in a core part or in a
  // numeric prerelease identifier, empty identifiers, characters other than letters, digits and
  // '-', surrounding spaces, a sign, and a part too large to hold.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                          "1.2.3-", "1.2.3-rc..1", "1.2.3-01", "1.2.3+", "1.2.3+a..b", "1.2.3-rc_1",
                          " 1.2.3", "1.2.3 ", "1.-2.3", "a.b.c", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parseSemVer(bad)) << bad;
  }
  EXPECT_TRUE(parseSemVer("0.0.0"));
  // Hyphens may appear inside prerelease identifiers, and '0' on its own is not a leading zero.
  EXPECT_TRUE(parseSemVer("1.2.3-0.alpha-x"));
  EXPECT_TRUE(parseSemVer("1.2.3+001"));  // build identifiers may have leading zeros
}

TEST(SemVer, OrdersByPrecedence) {
  // Each version is lower than the next (the ladder of the semantic
  // versioning rules, plus numeric parts that text order would get wrong).
  const std::vector<std::string> ladder = {"0.1.0",
                                           "0.1.1",
                                           "0.2.0",
                                           "0.10.0",
                                           "1.0.0-alpha",
                                           "1.0.0-alpha.1",
                                           "1.0.0-alpha.beta",
                                           "1.0.0-beta",
                                           "1.0.0-beta.2",
                                           "1.0.0-beta.11",
                                           "1.0.0-rc.1",
                                           "1.0.0",
                                           "1.0.1",
                                           "2.0.0",
                                           "10.0.0"};
  // Every ordered pair is compared, each version with itself included, and only the sign of the
  // result is checked. For example, beta.2 < beta.11 because numeric identifiers compare as
  // numbers, and 1.0.0-rc.1 < 1.0.0 because a prerelease ranks below its release.
  for (size_t i = 0; i < ladder.size(); ++i) {
    for (size_t j = 0; j < ladder.size(); ++j) {
      auto a = parseSemVer(ladder[i]);
      auto b = parseSemVer(ladder[j]);
      ASSERT_TRUE(a && b) << ladder[i] << " " << ladder[j];
      int c = compareSemVer(*a, *b);
      // Ladder position gives the expected sign: a lower index means a lower version.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), expected) << ladder[i] << " vs " << ladder[j];
    }
  }
  // Build metadata does not count.
  EXPECT_EQ(compareSemVer(*parseSemVer("1.0.0+a"), *parseSemVer("1.0.0+b")), 0);
}

}  // namespace
}  // namespace orvanel::update
