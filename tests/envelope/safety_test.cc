// Safety codes, aliases and avatars. Expected values were computed
// independently (Python's hashlib over the same tables).
#include "envelope/safety.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "envelope/crypto.h"

namespace orvanel::envelope {
namespace {

// The x coordinates of G, 2G and 3G: valid public keys with fixed texts.
const std::string kA = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kB = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string kC = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

// Builds the expected SafetyCode from indices into SAFETY_SYMBOLS, filling positions 0, 1, 2 and
// so on in the order given, so {12, 16, 2, 6} puts symbol 12 first and symbol 6 last. Each table
// entry is copied into a std::string before it is stored.
SafetyCode symbols(std::initializer_list<int> indices) {
  SafetyCode code;
  std::size_t i = 0;
  for (int index : indices) code[i++] = std::string(SAFETY_SYMBOLS[index]);
  return code;
}

TEST(SafetyTables, HoldTheListedEntries) {
  // Entry 26 is SNOW CAPPED MOUNTAIN plus VARIATION SELECTOR-16; the others
  // are one code point each.
  EXPECT_EQ(SAFETY_SYMBOLS[26], "\xF0\x9F\x8F\x94\xEF\xB8\x8F");
  EXPECT_EQ(SAFETY_SYMBOLS[0], "\xF0\x9F\xA6\x8A");   // U+1F98A
  EXPECT_EQ(SAFETY_SYMBOLS[10], "\xE2\x9A\x93");      // U+2693
  EXPECT_EQ(SAFETY_SYMBOLS[19], "\xF0\x9F\xAA\x81");  // U+1FA81
  EXPECT_EQ(SAFETY_SYMBOLS[29], "\xE2\xAD\x90");      // U+2B50
  EXPECT_EQ(SAFETY_SYMBOLS[31], "\xF0\x9F\x8E\xAF");  // U+1F3AF
  // Entries 10 and 29 are three bytes each and entry 26 is seven bytes (a four-byte code point
  // plus a three-byte selector). Every other symbol must be a single four-byte UTF-8 sequence.
  for (std::size_t i = 0; i < SAFETY_SYMBOLS.size(); ++i) {
    if (i == 10 || i == 29 || i == 26) continue;
    EXPECT_EQ(SAFETY_SYMBOLS[i].size(), 4u) << i;
  }
  // Putting the table into a set drops duplicates, so a size of 32 means 32 distinct symbols. A
  // repeated symbol would make two different codes read alike.
  EXPECT_EQ(std::set<std::string_view>(SAFETY_SYMBOLS.begin(), SAFETY_SYMBOLS.end()).size(), 32u);

  // Alphabetical but for "brisk" before "bright"; the index order is what counts.
  EXPECT_EQ(ADJECTIVES[5], "brisk");
  EXPECT_EQ(ADJECTIVES[6], "bright");
  // Sorting is checked only from index 6 on, past the "brisk", "bright" pair that breaks
  // alphabetical order.
  EXPECT_TRUE(std::is_sorted(ADJECTIVES.begin() + 6, ADJECTIVES.end()));
  // The last noun is left out of the sort check and is pinned by value on the next line instead.
  EXPECT_TRUE(std::is_sorted(NOUNS.begin(), NOUNS.end() - 1));
  EXPECT_EQ(NOUNS.back(), "ibex");
  EXPECT_EQ(ADJECTIVES.front(), "amber");
  EXPECT_EQ(ADJECTIVES[30], "maple");
  EXPECT_EQ(NOUNS[29], "maple");
  EXPECT_EQ(NOUNS[62], "zephyr");
  // Collects each adjective that also appears among the nouns, in adjective-index order. Exactly
  // these four words are shared.
  std::vector<std::string_view> both;
  std::set<std::string_view> nouns(NOUNS.begin(), NOUNS.end());
  for (auto adjective : ADJECTIVES) {
    if (nouns.count(adjective)) both.push_back(adjective);
  }
  EXPECT_EQ(both, (std::vector<std::string_view>{"cedar", "fern", "maple", "meadow"}));
}

// Both argument orders must give the same code, so the two parties see matching symbols even
// though each passes its own key in a different position.
TEST(SafetyCode, MatchesIndependentComputationInEitherOrder) {
  struct Case {
    std::string x, y;
    SafetyCode expected;
  };
  const Case cases[] = {
      {kA, kB, symbols({12, 16, 2, 6})},
      {kA, kC, symbols({30, 24, 26, 13})},  // holds the two-code-point symbol
      {kB, kC, symbols({11, 11, 9, 28})},   // a symbol may repeat
  };
  // Each case is also run with its keys swapped.
  for (const auto& c : cases) {
    EXPECT_EQ(safetyCode(c.x, c.y), c.expected);
    EXPECT_EQ(safetyCode(c.y, c.x), c.expected);
  }
}

TEST(SafetyCode, DiffersForDifferentRequestKeys) {
  // One invite key is paired with twenty freshly generated request keys, and the set keeps only
  // distinct codes. Allowing one coincidence keeps a rare collision from failing the test.
  const std::string invite = newKeyPair().pub;
  std::set<SafetyCode> seen;
  for (int i = 0; i < 20; ++i) seen.insert(safetyCode(invite, newKeyPair().pub));
  // 20 bits each; twenty codes coincide only with negligible likelihood.
  EXPECT_GE(seen.size(), 19u);
}

TEST(Alias, MatchesIndependentComputation) {
  // These pin the alias derivation for known inputs, so any change to the word tables or their
  // index order shows up here.
  EXPECT_EQ(aliasFor(kA), "Gentle Spruce 67");
  EXPECT_EQ(aliasFor(kB), "Arctic Tiger 48");
  EXPECT_EQ(aliasFor(kC), "Willow Willet 73");
}

TEST(Alias, AlwaysHasTheFormWithATwoDigitNumber) {
  // Two capitalized words and a number from 10 to 99. The first digit may not be 0, so a
  // single-digit number never matches.
  const std::regex form("[A-Z][a-z]+ [A-Z][a-z]+ [1-9][0-9]");
  for (int i = 0; i < 300; ++i) {
    const std::string key = newKeyPair().pub;
    const std::string alias = aliasFor(key);
    EXPECT_TRUE(std::regex_match(alias, form)) << alias;
    // A second call on the same key must give the same alias, so the alias depends on the key
    // alone.
    EXPECT_EQ(aliasFor(key), alias);
  }
}

TEST(Avatar, MatchesIndependentComputation) {
  // Renders each row of cells as '#' for filled and '.' for empty, so a failure prints a readable
  // picture.
  auto rows = [](const Avatar& a) {
    std::vector<std::string> out;
    for (const auto& row : a.cells) {
      std::string r;
      for (bool filled : row) r += filled ? '#' : '.';
      out.push_back(r);
    }
    return out;
  };
  Avatar a = avatarFor(kA);
  EXPECT_EQ(a.hue, 238);
  EXPECT_EQ(rows(a), (std::vector<std::string>{"..#..", "#...#", ".#.#.", "#.#.#", "##.##"}));
  Avatar b = avatarFor(kB);
  EXPECT_EQ(b.hue, 66);
  EXPECT_EQ(rows(b), (std::vector<std::string>{".#.#.", "#####", "##.##", ".###.", "....."}));
  // The alias and the avatar hash the key bytes, not the text.
  Bytes bytes = *fromHex(kC);
  // kC is decoded from hex before hashing. avatarFromDigest on its SHA-256 digest must reproduce
  // avatarFor(kC) exactly, hue and cells alike.
  EXPECT_EQ(avatarFor(kC), avatarFromDigest(sha256(bytes.data(), bytes.size())));
}

TEST(Avatar, HueRoundsHalvesUp) {
  // Only digest byte 3 varies here. The expected hues fit byte × 360 / 256 with halves rounded up:
  // 16 gives 22.5, hence 23; 2 gives 2.8125, hence 3; 255 gives about 358.6, hence 359.
  const std::pair<int, int> cases[] = {{0, 0},   {1, 1},     {2, 3},     {16, 23},
                                       {64, 90}, {128, 180}, {192, 270}, {255, 359}};
  for (auto [byte, hue] : cases) {
    std::array<std::uint8_t, 32> digest{};
    digest[3] = static_cast<std::uint8_t>(byte);
    EXPECT_EQ(avatarFromDigest(digest).hue, hue) << byte;
  }
}

// Digest byte 4 + r drives row r. Bit 0 fills columns 0 and 4, bit 1 fills columns 1 and 3, and
// bit 2 fills the center column 2, so each row is left-right symmetric; 0b101 gives "#.#.#".
TEST(Avatar, RowsMirrorTheLowThreeBits) {
  using Row = std::array<bool, 5>;
  const std::pair<std::uint8_t, Row> cases[] = {
      {0b101, {true, false, true, false, true}},
      {0b010, {false, true, false, true, false}},
      {0b100, {false, false, true, false, false}},
      {0b001, {true, false, false, false, true}},
      {0b111, {true, true, true, true, true}},
      {0b11111000, {false, false, false, false, false}},  // higher bits do nothing
      {0b10101101, {true, false, true, false, true}},
  };
  for (int r = 0; r < 5; ++r) {
    // All other digest bytes are zero, so every other row must stay empty, which ties each byte to
    // exactly one row.
    for (const auto& [byte, row] : cases) {
      std::array<std::uint8_t, 32> digest{};
      digest[4 + r] = byte;
      Avatar a = avatarFromDigest(digest);
      EXPECT_EQ(a.cells[r], row) << "row " << r << " byte " << int(byte);
      for (int other = 0; other < 5; ++other) {
        if (other == r) continue;
        EXPECT_EQ(a.cells[other], Row{}) << other;
      }
    }
  }
}

}  // namespace
}  // namespace orvanel::envelope
