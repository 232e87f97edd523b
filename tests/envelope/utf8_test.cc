// The core's one UTF-8 codec: what it accepts as strict UTF-8, and what a
// broken sequence becomes when replaced (one U+FFFD per maximal ill-formed
// subsequence, as web text decoders read it).
#include "envelope/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvanel::envelope::utf8WithReplacement;
using orvanel::envelope::validUtf8;

const std::string R = "\xEF\xBF\xBD";

struct Case {
  const char* what;
  std::string bytes;
  std::string replaced;  // equal to bytes when valid
};

TEST(Utf8, StrictCheckAndReplacementAgree) {
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91"},
      {"the last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+FFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a lone continuation", "a\x80z", "a" + R + "z"},
      {"an overlong slash", "\xC0\xAF", R + R},
      {"an overlong three-byte form", "\xE0\x80\xAF", R + R + R},
      {"a surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"a cut four-byte sequence at the end", "ok\xF0\x9F\x94", "ok" + R},
      {"a cut sequence before text", "\xE2\x82x", R + "x"},
      {"a byte that never starts one", "\xFF\xFE", R + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validUtf8(c.bytes), c.bytes == c.replaced);
    EXPECT_EQ(utf8WithReplacement(c.bytes), c.replaced);
    EXPECT_TRUE(validUtf8(utf8WithReplacement(c.bytes)));
  }
}

}  // namespace
