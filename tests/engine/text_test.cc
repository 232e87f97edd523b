/*
 * Checks that the engine's text helpers follow JavaScript's rules on nlohmann ordered JSON values.
 * The helpers cover trimming, Number() and String() coercion, a millisecond reader, a fallback
 * reader and member lookup. A null pointer stands for undefined, so it gives NaN and "undefined"
 * where a JSON null gives 0 and "null". Each test walks a table of inputs and expected outputs in
 * one loop.
 */
#include "engine/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvanel::engine {
namespace {

using Json = nlohmann::ordered_json;

// Leading and trailing white space goes and inner runs stay, so "\t\r\n\v\f x y \t" keeps "x y".
// An all-space or empty input becomes empty.
TEST(Trim, UsesJavaScriptWhiteSpace) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"  hi \n", "hi"},
      {"\t\r\n\v\f x y \t", "x y"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x"},  // NBSP, ideographic space, line separator
      {"\xEF\xBB\xBF"
       "a b\xEF\xBB\xBF",
       "a b"},  // byte order mark
      {"\xE2\x80\x8A"
       "a",
       "a"},  // hair space (U+200A)
      {"   ", ""},
      {"", ""},
      // The zero-width space is not white space in JavaScript.
      {"\xE2\x80\x8B"
       " x",
       "\xE2\x80\x8B x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.text), c.expected) << c.text;
}

TEST(Coercion, NumberFollowsJavaScriptNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Strings are trimmed and then read with JavaScript's numeric grammar. Prefixed hex, binary and
  // octal are read only unsigned, so "-0x1F" is NaN while "+5" is 5. Arrays go through their
  // joined text: [null] reads "" and gives 0, while [1,2] reads "1,2" and gives NaN.
  struct Case {
    const char* json;
    double expected;
  } cases[] = {
      {"5", 5},
      {"-1.5", -1.5},
      {"\"12\"", 12},
      {"\" 12 \\n\"", 12},
      {"\"\"", 0},
      {"\"   \"", 0},
      {"\"0x1F\"", 31},
      {"\"-0x1F\"", nan},
      {"\"0b101\"", 5},
      {"\"0o17\"", 15},
      {"\"0x\"", nan},
      {"\"1e3\"", 1000},
      {"\".5\"", 0.5},
      {"\"5.\"", 5},
      {"\"+5\"", 5},
      {"\".\"", nan},
      {"\"1e\"", nan},
      {"\"abc\"", nan},
      {"\"12px\"", nan},
      {"\"1_000\"", nan},
      {"\"Infinity\"", inf},
      {"\"-Infinity\"", -inf},
      {"\"infinity\"", nan},
      {"\"1e400\"", inf},
      {"\"1e-400\"", 0},
      {"true", 1},
      {"false", 0},
      {"null", 0},
      {"[]", 0},
      {"[7]", 7},
      {"[\"8\"]", 8},
      {"[[3]]", 3},
      {"[null]", 0},
      {"[1,2]", nan},
      {"{}", nan},
      {"{\"a\":1}", nan},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    double got = jsNumber(&v);
    // NaN never equals itself, so NaN cases are checked with std::isnan instead of EXPECT_EQ.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.json << " gave " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.json;
    }
  }
  EXPECT_TRUE(std::isnan(jsNumber(nullptr)));  // undefined
}

TEST(Coercion, StringFollowsJavaScriptString) {
  // Numbers print in JavaScript's shortest form. -0 prints "0", and magnitudes from 1e21 up use
  // exponent form, as do those below 1e-6, so 0.000001 stays decimal while 1e-7 does not. Arrays
  // join with commas, with null elements as empty text.
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {"\"x\"", "x"},
      {"5", "5"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"-0.0", "0"},
      {"100", "100"},
      {"1e21", "1e+21"},
      {"123456789012345680000", "123456789012345680000"},
      {"12345678901234567890", "12345678901234567000"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"1.5e-10", "1.5e-10"},
      {"2.5e+25", "2.5e+25"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"[]", ""},
      {"[1,\"a\",null,[2,3],true]", "1,a,,2,3,true"},
      {"{}", "[object Object]"},
      {"[{}]", "[object Object]"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(jsString(&v), c.expected) << c.json;
  }
  EXPECT_EQ(jsString(nullptr), "undefined");
}

TEST(Coercion, MillisecondsAreWholeAndBounded) {
  // Values are coerced as in jsNumber, then rounded toward positive infinity (-1.5 to -1) and
  // clamped to plus or minus MAX_SAFE_INTEGER, infinities included. Only NaN takes the fallback,
  // so null, which is 0, gives 0.
  struct Case {
    const char* json;
    std::int64_t expected;
  } cases[] = {
      {"300000", 300000},
      {"\"30000\"", 30000},
      {"1.2", 2},    // fractions rounded up
      {"-1.5", -1},  //
      {"1e300", MAX_SAFE_INTEGER},
      {"-1e300", -MAX_SAFE_INTEGER},
      {"\"Infinity\"", MAX_SAFE_INTEGER},
      {"\"soon\"", 42},  // not a number: the fallback
      {"{}", 42},
      {"null", 0},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(numberAsMs(&v, 42), c.expected) << c.json;
  }
  EXPECT_EQ(numberAsMs(nullptr, 7), 7);
  // numberOr returns the fallback for infinities instead of clamping them, and keeps fractions
  // such as 0.5 unrounded.
  Json inf = Json::parse("\"-Infinity\"");
  EXPECT_EQ(numberOr(&inf, 3), 3);  // not writable as JSON: the fallback
  Json half = Json::parse("\"0.5\"");
  EXPECT_EQ(numberOr(&half, 3), 0.5);
}

TEST(Coercion, MemberLooksIntoObjectsOnly) {
  // member yields a pointer only for a key present in an object. Arrays and strings give null for
  // any key.
  Json obj = Json::parse(R"({"a":1,"b":null})");
  ASSERT_NE(member(obj, "a"), nullptr);
  EXPECT_EQ(*member(obj, "a"), 1);
  ASSERT_NE(member(obj, "b"), nullptr);  // null is a value, not undefined
  EXPECT_EQ(member(obj, "c"), nullptr);
  Json arr = Json::parse("[1]");
  EXPECT_EQ(member(arr, "0"), nullptr);
  EXPECT_EQ(member(Json("a"), "a"), nullptr);
}

}  // namespace
}  // namespace orvanel::engine
