// Texts measured and cut in UTF-16 code units, as every limit on a text is given.
#include "envelope/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanel::envelope {
namespace {

const std::string SMILE = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf16, LengthCountsCodeUnits) {
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},         // é, two bytes
      {"\xE2\x82\xAC", 1},     // €, three bytes
      {SMILE, 2},              // four bytes, a surrogate pair
      {"a" + SMILE + "b", 4},  //
      {"\xFF", 1},             // not UTF-8: one unit (U+FFFD)
      {"\xE2\x82", 2},         // cut-off sequence: each byte one unit
      {"\xED\xA0\x80", 3},     // an encoded surrogate is not UTF-8
      {"\xC0\xAF", 2},         // over-long form
      {"a\x80"
       "b",
       3},  // a lone continuation byte: one unit
  };
  for (const auto& c : cases) EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
}

TEST(Utf16, CutKeepsWholeCharactersAndValidUtf8) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 10, "abc"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"a" + SMILE + "b", 3, "a" + SMILE},
      // The limit falls between the halves of the pair: the character is left out.
      {"a" + SMILE + "b", 2, "a"},
      {SMILE + SMILE, 3, SMILE},
      {SMILE, 1, ""},
      {"abc", 0, ""},
      // Ill-formed bytes never reach the stored text.
      {"\xFF"
       "A",
       2, FFFD + "A"},
      {"A\xE2\x82", 5, "A" + FFFD + FFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Cut(c.text, c.max), c.expected) << c.text << " / " << c.max;
  }
  EXPECT_EQ(utf16Cut(std::string(2500, 'x'), 2000), std::string(2000, 'x'));
  // A text of 2000 smileys (4000 units) cut to MAX_TEXT keeps 1000 of them.
  std::string smileys;
  for (int i = 0; i < 2000; ++i) smileys += SMILE;
  EXPECT_EQ(utf16Length(utf16Cut(smileys, 2000)), 2000u);
}

}  // namespace
}  // namespace orvanel::envelope
