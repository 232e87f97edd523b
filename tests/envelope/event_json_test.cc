// The one-pass event reader must accept and read exactly what the JSON tree
// parser followed by eventFromJson accepts and reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "envelope/event.h"

namespace orvanel::envelope {
namespace {

// The reference path: nlohmann parses without exceptions and returns a discarded value on any
// syntax error, which becomes no event. Otherwise eventFromJson decides.
std::optional<Event> viaTree(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return eventFromJson(j);
}

// A complete event object lacking only its closing brace, so tests can append members or close it
// directly.
const std::string kHead =
    R"({"kind":1,"tags":[["p","a"]],"content":"c","created_at":5,"pubkey":"k","id":"i")";

// The added member comes after all of the head's members, so a name repeated in it is the last
// occurrence.
std::string withExtra(const std::string& member) { return kHead + "," + member + "}"; }

TEST(EventReader, AgreesWithTheTreeParser) {
  // The table mixes texts either reader may accept or reject, and only agreement is checked. The
  // entry built with an explicit length of 67 keeps its embedded NUL, which a C string would end
  // at. The 100000-bracket entries reach deep nesting, once balanced and once short by one.
  const std::vector<std::string> texts = {
      kHead + "}",
      " \t\r\n" + kHead + "} \n",
      "\xef\xbb\xbf" + kHead + "}",  // byte-order mark
      "\xef\xbb" + kHead + "}",
      kHead + ",\"sig\":\"s\"}",
      kHead + ",\"sig\":null}",
      // Escaped member names and values.
      R"({"\u006bind":7,"tags":[],"content":"\u00e9\ud83e\udd84\n\/\"\\\b\f\r\t\u0000","created_at":1,"pubkey":"k","id":"i"})",
      R"({"kind":7,"tags":[],"content":"\ud800","created_at":1,"pubkey":"k","id":"i"})",
      R"({"kind":7,"tags":[],"content":"\udc00","created_at":1,"pubkey":"k","id":"i"})",
      R"({"kind":7,"tags":[],"content":"\ud800\u0041","created_at":1,"pubkey":"k","id":"i"})",
      R"({"kind":7,"tags":[],"content":"\ud800\\","created_at":1,"pubkey":"k","id":"i"})",
      R"({"kind":7,"tags":[],"content":"\u12","created_at":1,"pubkey":"k","id":"i"})",
      R"({"kind":7,"tags":[],"content":"\UABCD","created_at":1,"pubkey":"k","id":"i"})",
      R"({"kind":7,"tags":[],"content":"\x41","created_at":1,"pubkey":"k","id":"i"})",
      "{\"kind\":7,\"tags\":[],\"content\":\"tab\there\",\"created_at\":1,\"pubkey\":\"k\",\"id\":"
      "\"i\"}",
      "{\"kind\":7,\"tags\":[],\"content\":\"\x7f\xc3\xa9\xe2\x80\xa8\xf4\x8f\xbf\xbf\",\"created_"
      "at\":1,\"pubkey\":\"k\",\"id\":\"i\"}",
      "{\"kind\":7,\"tags\":[],\"content\":\"\xc0\x80\",\"created_at\":1,\"pubkey\":\"k\",\"id\":"
      "\"i\"}",
      "{\"kind\":7,\"tags\":[],\"content\":\"\xed\xa0\x80\",\"created_at\":1,\"pubkey\":\"k\","
      "\"id\":\"i\"}",
      "{\"kind\":7,\"tags\":[],\"content\":\"\xf4\x90\x80\x80\",\"created_at\":1,\"pubkey\":\"k\","
      "\"id\":\"i\"}",
      "{\"kind\":7,\"tags\":[],\"content\":\"\xe2\x82\",\"created_at\":1,\"pubkey\":\"k\",\"id\":"
      "\"i\"}",
      std::string("{\"kind\":7,\"tags\":[],\"content\":\"a\0b\",\"created_at\":1,\"pubkey\":\"k\","
                  "\"id\":\"i\"}",
                  67),
      kHead + "}\0",
      // Duplicates: the last one counts, whatever the earlier ones were.
      withExtra(R"("kind":"x","kind":9)"),
      withExtra(R"("kind":9,"kind":"x")"),
      withExtra(R"("tags":5,"tags":[["e"]])"),
      withExtra(R"("tags":[["e"]],"tags":[[1]])"),
      withExtra(R"("content":1,"content":"later")"),
      // Numbers.
      withExtra(R"("created_at":-0)"),
      withExtra(R"("created_at":9223372036854775807)"),
      withExtra(R"("created_at":9223372036854775808)"),
      withExtra(R"("created_at":-9223372036854775808)"),
      withExtra(R"("created_at":-9223372036854775809)"),
      withExtra(R"("created_at":18446744073709551616)"),
      withExtra(R"("kind":2147483647)"),
      withExtra(R"("kind":2147483648)"),
      withExtra(R"("kind":-2147483648)"),
      withExtra(R"("kind":1.0)"),
      withExtra(R"("kind":1E2)"),
      withExtra(R"("kind":01)"),
      withExtra(R"("kind":+1)"),
      withExtra(R"("kind":1.)"),
      withExtra(R"("kind":.5)"),
      withExtra(R"("kind":-)"),
      withExtra(R"("kind":1e)"),
      withExtra(R"("kind":1e+)"),
      withExtra(R"("x":1e308)"),
      withExtra(R"("x":1e309)"),
      withExtra(R"("x":-1e309)"),
      withExtra(R"("x":0.1e310)"),
      withExtra(R"("x":1797693134862315708145274237317043567981e269)"),
      withExtra(R"("x":1797693134862315807937289714053034150799e269)"),
      withExtra(R"("x":1e-400)"),
      withExtra(R"("x":0.00000e99999)"),
      withExtra(R"("x":4.9e-324)"),
      withExtra(R"("x":1e99999999999999999999)"),
      withExtra(R"("x":1e-99999999999999999999)"),
      withExtra("\"x\":" + std::string(400, '9')),
      withExtra("\"x\":-" + std::string(400, '9')),
      withExtra("\"x\":0." + std::string(400, '0') + "1"),
      // Other members of any shape, validated but not kept.
      withExtra(R"("x":{"a":[1,true,false,null,{"b":[]}],"c":{}})"),
      withExtra(R"("x":[1,2,])"),
      withExtra(R"("x":{"a":1,})"),
      withExtra(R"("x":{"a" 1})"),
      withExtra(R"("x":{1:1})"),
      withExtra(R"("x":tru)"),
      withExtra(R"("x":nul)"),
      withExtra(R"("x":[}])"),
      withExtra("\"x\":" + std::string(100000, '[') + std::string(100000, ']')),
      withExtra("\"x\":" + std::string(100000, '[') + std::string(99999, ']')),
      // Tags of other shapes.
      withExtra(R"("tags":[])"),
      withExtra(R"("tags":[[]])"),
      withExtra(R"("tags":[["a","b"],["c"]])"),
      withExtra(R"("tags":[["a",1]])"),
      withExtra(R"("tags":[["a"],2])"),
      withExtra(R"("tags":[[["a"]]])"),
      withExtra(R"("tags":[["a"],])"),
      withExtra(R"("tags":[["a",]])"),
      withExtra(R"("tags":{})"),
      withExtra(R"("tags":null)"),
      // Not an object, or not one text.
      "",
      " ",
      "[]",
      "1",
      "\"s\"",
      "null",
      "{",
      "}",
      "{}",
      "{,}",
      "{\"kind\"}",
      kHead,
      kHead + "}}",
      kHead + "} x",
      kHead + ",}",
      "{\"kind\":1 \"tags\":[]}",
  };
  int accepted = 0;
  for (const std::string& t : texts) {
    auto fast = eventFromText(t);
    auto tree = viaTree(t);
    // Texts are cut to 200 characters in the message because some entries run to 100000
    // characters.
    EXPECT_EQ(fast.has_value(), tree.has_value()) << t.substr(0, 200);
    if (fast && tree) {
      // When both accept, every field must match, not only the outcome.
      EXPECT_EQ(*fast, *tree) << t.substr(0, 200);
      ++accepted;
    }
  }
  // The table must exercise both outcomes to compare anything.
  EXPECT_GT(accepted, 20);
  EXPECT_LT(accepted, static_cast<int>(texts.size()) - 20);
}

TEST(EventReader, ReadsEscapesIntoUtf8) {
  auto e = eventFromText(
      R"({"kind":7,"tags":[["\u0070","x\ty"]],"content":"\u00e9\ud83e\udd84 \u2028\u0000","created_at":-3,"pubkey":"k","id":"i","sig":""})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, 7);
  EXPECT_EQ(e->tags, (std::vector<std::vector<std::string>>{{"p", "x\ty"}}));
  // The expected content is 11 bytes, 2, 4, 1, 3 and 1 for the five decoded characters. The
  // explicit length keeps the trailing NUL that a C string would drop.
  EXPECT_EQ(e->content, std::string("\xc3\xa9\xf0\x9f\xa6\x84 \xe2\x80\xa8\0", 11));
  EXPECT_EQ(e->created_at, -3);
  // An empty sig is kept as empty text.
  EXPECT_EQ(e->sig, "");
}

}  // namespace
}  // namespace orvanel::envelope
