/*
 * Covers the Dispatcher, which maps command names to handlers, and the bridge helpers that parse
 * page requests and render replies. Handlers added with add answer inside dispatch. Those added
 * with addAsync answer later from the async loop, even after the Dispatcher is destroyed. call()
 * wraps dispatch as a task that rethrows failures as CommandError. parseRequest, requestId and
 * replyText turn raw bridge text into a name, arguments and id, and turn values back into JSON
 * text.
 */
#include "host/dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace orvanel::host {
namespace {

// The sleep makes the answer arrive only after dispatch has returned. The result is n doubled, so
// 21 gives 42.
async::Task<Json> doubledLater(Json args) {
  co_await async::sleep(5);
  co_return args.at("n").get<int>() * 2;
}

// Throws after suspending, so the error must travel through the task rather than out of dispatch.
async::Task<Json> failingLater(Json) {
  co_await async::sleep(1);
  throw CommandError("broke later");
}

TEST(Dispatcher, AnswersSynchronousCommandsWithinTheDispatch) {
  Dispatcher d;
  d.add("echo", [](const Json& args) { return args; });
  d.add("refuse", [](const Json&) -> Json { throw CommandError("no"); });

  // The callback runs before dispatch returns, which is why has_value is asserted without running
  // the loop.
  std::optional<Outcome> got;
  d.dispatch("echo", Json{{"a", 1}}, [&](Outcome o) { got = std::move(o); });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->value.dump(), R"({"a":1})");

  got.reset();
  d.dispatch("refuse", Json::object(), [&](Outcome o) { got = std::move(o); });
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->error, "no");
}

TEST(Dispatcher, NullArgumentsCountAsNoneAndOtherShapesAreRefused) {
  Dispatcher d;
  d.add("echo", [](const Json& args) { return args; });
  struct Case {
    Json args;
    bool ok;
  };
  // Null arguments are replaced by an empty object. Arrays, strings and numbers are refused with
  // an error naming the command.
  for (const auto& c :
       {Case{nullptr, true}, Case{Json::array({1}), false}, Case{"x", false}, Case{3, false}}) {
    std::optional<Outcome> got;
    d.dispatch("echo", c.args, [&](Outcome o) { got = std::move(o); });
    ASSERT_TRUE(got.has_value()) << c.args.dump();
    EXPECT_EQ(got->ok, c.ok) << c.args.dump();
    if (c.ok) {
      EXPECT_EQ(got->value, Json::object());
    } else {
      EXPECT_NE(got->error.find("echo"), std::string::npos) << got->error;
    }
  }
}

TEST(Dispatcher, UnknownCommandNamesTheCommand) {
  Dispatcher d;
  std::optional<Outcome> got;
  d.dispatch("no_such_command", Json::object(), [&](Outcome o) { got = std::move(o); });
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok);
  EXPECT_NE(got->error.find("no_such_command"), std::string::npos);
}

TEST(Dispatcher, AsynchronousCommandsAnswerLaterEvenWhenTheDispatcherIsGone) {
  auto d = std::make_unique<Dispatcher>();
  d->addAsync("double", doubledLater);
  d->addAsync("fail", failingLater);

  std::optional<Outcome> doubled, failed;
  d->dispatch("double", Json{{"n", 21}}, [&](Outcome o) { doubled = std::move(o); });
  d->dispatch("fail", Json::object(), [&](Outcome o) { failed = std::move(o); });
  // Right after dispatch the asynchronous answer is still pending.
  EXPECT_FALSE(doubled.has_value());
  // The dispatcher is destroyed while both tasks are pending, and the test still expects both
  // answers to arrive.
  d.reset();

  ASSERT_TRUE(async::runUntil([&] { return doubled && failed; }, 5000));
  EXPECT_TRUE(doubled->ok);
  EXPECT_EQ(doubled->value, 42);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->error, "broke later");
}

TEST(Dispatcher, CallRethrowsTheErrorText) {
  Dispatcher d;
  d.addAsync("double", doubledLater);
  EXPECT_EQ(async::blockOn(d.call("double", Json{{"n", 4}})), 8);
  try {
    // A missing command fails through call() as a CommandError whose text names the command.
    async::blockOn(d.call("missing", Json::object()));
    FAIL() << "expected an error";
  } catch (const CommandError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
}

TEST(Dispatcher, StringArgumentNamesWhatIsWrong) {
  Json args = {{"name", "lock.json"}, {"n", 1}, {"nothing", nullptr}};
  EXPECT_EQ(stringArg(args, "name"), "lock.json");
  // A number, a null and an absent key are each refused, and the error must name the key.
  for (std::string key : {"n", "nothing", "absent"}) {
    try {
      stringArg(args, key);
      FAIL() << key;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace orvanel::host

namespace orvanel::host {
namespace {

TEST(BridgeRequest, ReadsNameAndArgumentsAndRefusesOtherShapes) {
  struct Case {
    const char* json;
    const char* name;  // nullptr: refused
    const char* args;
  };
  // Arguments may be any JSON value, including an array or null, and extra fields are ignored.
  // Absent arguments read as {}. A non-string or missing name, a non-object, empty or truncated
  // text, or a lone surrogate escape is refused.
  const Case cases[] = {
      {R"({"name":"store_read","args":{"name":"lock.json"}})", "store_read",
       R"({"name":"lock.json"})"},
      {R"({"name":"desktop_info"})", "desktop_info", "{}"},
      {R"({"args":[1],"name":"x","extra":true})", "x", "[1]"},
      {R"({"name":"x","args":null})", "x", "null"},
      {R"({"name":7,"args":{}})", nullptr, nullptr},
      {R"({"args":{}})", nullptr, nullptr},
      {R"(["store_read",{}])", nullptr, nullptr},
      {R"("store_read")", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"{\"name\":\"x\"", nullptr, nullptr},
      {"{\"name\":\"\\ud800\"}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto request = parseRequest(c.json);
    if (!c.name) {
      EXPECT_FALSE(request.has_value()) << c.json;
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.json;
    EXPECT_EQ(request->name, c.name);
    EXPECT_EQ(request->args.dump(), c.args);
  }
}

TEST(BridgeRequest, CarriesTheIdThatNamesItsAnswer) {
  auto request = parseRequest(R"({"id":"page:7","name":"x","args":{}})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->id, "page:7");
  // A non-string id reads as an empty id.
  EXPECT_EQ(parseRequest(R"({"id":7,"name":"x"})")->id, "");
  // A request that is not a valid one can still be answered by its id.
  EXPECT_EQ(requestId(R"({"id":"page:8","name":7})"), "page:8");
  EXPECT_EQ(requestId(R"({"id":["page:8"]})"), "");
  EXPECT_EQ(requestId("not json"), "");
}

TEST(BridgeRequest, DeeplyNestedArgumentsAreHandledWithoutExhaustingTheStack) {
  // Builds 200000 nested arrays under "a". echo_size returns args.size(), which is 1 for the
  // single key, and both parsing and dispatch must finish without overflowing the stack.
  const int depth = 200000;
  std::string json = R"({"name":"echo_size","args":{"a":)" + std::string(depth, '[') +
                     std::string(depth, ']') + "}}";
  auto request = parseRequest(json);
  ASSERT_TRUE(request.has_value());
  Dispatcher d;
  d.add("echo_size", [](const Json& args) -> Json { return args.size(); });
  std::optional<Outcome> got;
  d.dispatch(request->name, std::move(request->args), [&](Outcome o) { got = std::move(o); });
  ASSERT_TRUE(got && got->ok);
  EXPECT_EQ(got->value, 1);
}

TEST(BridgeRequest, RepliesAreJsonEvenForBrokenText) {
  EXPECT_EQ(replyText(nullptr), "null");
  // The quote and newline are escaped, and é passes through as UTF-8.
  EXPECT_EQ(replyText(Json("é\"\n")), R"("é\"\n")");
  // Invalid UTF-8 never reaches the page as such; it is replaced, not thrown.
  EXPECT_EQ(replyText(Json(std::string("a\xff"
                                       "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace orvanel::host
