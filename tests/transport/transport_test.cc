// NostrTransport and queryOnce; the relay URL form and filter matching they
// rely on.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/transport/relay_process.h"
#include "tests/transport/support.h"
#include "transport/filter.h"
#include "transport/nostr_transport.h"
#include "transport/relay_message.h"
#include "transport/relay_url.h"

namespace orvanel::transport {
namespace {

using testing::fastSettings;
using testing::finish;
using testing::pump;
using testing::RelayProcess;
using testing::TempDir;
using testing::wrapTo;

// An origin-only URL always ends in "/", while a path loses trailing and doubled slashes. Port 443
// is dropped only with wss and port 80 only with ws. Query parameters are sorted by key, keeping
// the order of equal keys (a=1 before a=0). Fragments go, and a non-ASCII host becomes its
// punycode form.
TEST(RelayUrl, NormalisedForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: left out
  } cases[] = {
      {"relay.example.com", "wss://relay.example.com/"},
      {"wss://relay.example.com/", "wss://relay.example.com/"},
      {"wss://relay.example.com:443", "wss://relay.example.com/"},
      {"WSS://Relay.Example.COM", "wss://relay.example.com/"},
      {"  wss://relay.example.com  ", "wss://relay.example.com/"},
      {"https://relay.example.com", "wss://relay.example.com/"},
      {"http://relay.example.com:80/", "ws://relay.example.com/"},
      {"ws://localhost:7777", "ws://localhost:7777/"},
      {"wss://relay.example.com:444", "wss://relay.example.com:444/"},
      {"ws://relay.example.com:443", "ws://relay.example.com:443/"},
      {"wss://relay.example.com//a///b/", "wss://relay.example.com/a/b"},
      {"wss://relay.example.com/?b=2&a=1&a=0#frag", "wss://relay.example.com/?a=1&a=0&b=2"},
      {"wss://relay.example.com/path#frag", "wss://relay.example.com/path"},
      {"wss://[::1]:7777", "wss://[::1]:7777/"},
      {"wss://bücher.example", "wss://xn--bcher-kva.example/"},
      {"", nullptr},
      {"wss://", nullptr},
      {"wss://exa mple.com", nullptr},
      {"wss://relay.example.com:99999", nullptr},
      {"ftp://relay.example.com", nullptr},
      {"wss://host:port", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalizeRelayUrl(c.in);
    if (c.out) {
      // ASSERT ends the test before *got could be read from an empty optional.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      // value_or("") prints the unexpected result in the failure message.
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << got.value_or("");
    }
  }
}

// EVENT needs a string subscription id and an object. OK needs a real boolean, and its text may be
// absent. NOTICE without text is still a Notice. A well-formed array with an unlisted type such as
// COUNT is Unknown, not Malformed.
TEST(RelayMessageTest, ReadsEveryKindAndRejectsWrongShapes) {
  using T = RelayMessage::Type;
  struct Case {
    const char* text;
    T type;
  } cases[] = {
      {R"(["EVENT","sub:1",{"id":"x"}])", T::Event},
      {R"(["EVENT","sub:1"])", T::Malformed},
      {R"(["EVENT",1,{}])", T::Malformed},
      {R"(["EVENT","sub:1",[]])", T::Malformed},
      {R"(["EOSE","sub:1"])", T::Eose},
      {R"(["EOSE"])", T::Malformed},
      {R"(["OK","abc",true,""])", T::Ok},
      {R"(["OK","abc",false])", T::Ok},
      {R"(["OK","abc","true"])", T::Malformed},
      {R"(["CLOSED","sub:1","blocked"])", T::Closed},
      {R"(["CLOSED",{}])", T::Malformed},
      {R"(["NOTICE","hello"])", T::Notice},
      {R"(["NOTICE"])", T::Notice},
      {R"(["AUTH","challenge"])", T::Auth},
      {R"(["AUTH",5])", T::Malformed},
      {R"(["COUNT","sub:1",{"count":1}])", T::Unknown},
      {"not json", T::Malformed},
      {"{}", T::Malformed},
      {"[]", T::Malformed},
      {"[1]", T::Malformed},
      {"", T::Malformed},
      {R"(["EVENT","sub:1",{"id":"x"})", T::Malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRelayMessage(c.text).type, c.type) << c.text;
  // An OK carries the event id, the accepted flag and the relay's reason text.
  auto ok = parseRelayMessage(R"(["OK","abc",false,"blocked: no"])");
  EXPECT_EQ(ok.eventId, "abc");
  EXPECT_FALSE(ok.accepted);
  EXPECT_EQ(ok.text, "blocked: no");
}

// rawEventId finds the event object's own id in the raw message text. Spaces around tokens are
// allowed. An "id" key inside the content string or inside tags is skipped. An id shorter than 64
// characters, or none at all, gives nothing.
TEST(RelayMessageTest, RawScanFindsTheEventIdOnly) {
  const std::string id(64, 'b');
  const std::string decoy(64, 'c');
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {R"(["EVENT","sub:1",{"kind":1059,"id":")" + id + R"(","sig":"s"}])", id},
      {R"(["EVENT" , "sub:1" , { "id" : ")" + id + R"(" }])", id},
      // Text that looks like an id key inside content or tags is skipped.
      {R"(["EVENT","sub:1",{"content":"{\"id\":\")" + decoy + R"(\"}","tags":[["id",")" + decoy +
           R"("]],"id":")" + id + R"("}])",
       id},
      {R"(["EVENT","sub:1",{"id":"short"}])", std::nullopt},
      {R"(["EVENT","sub:1",{"content":"x"}])", std::nullopt},
      {R"(["EVENT","sub:1",{"tags":[{"id":")" + decoy + R"("}]}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = rawEventId(c.text);
    // The result is turned into a std::string so it compares with the optional string in the case.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.id) << c.text;
  }
  // rawSubId answers only for EVENT messages; an id containing an escaped quote is refused rather
  // than unescaped.
  EXPECT_EQ(rawSubId(R"(["EVENT","sub:7",{}])").value_or(""), "sub:7");
  EXPECT_FALSE(rawSubId(R"(["EOSE","sub:7"])").has_value());
  EXPECT_FALSE(rawSubId(R"(["EVENT","sub\"7",{}])").has_value());
}

// Every member present must match. Kinds, ids and authors match the event's fields, #p matches its
// p tags, and since and until are inclusive bounds on created_at. An empty #p list matches
// nothing. Members of the wrong JSON type fail the match instead of being ignored.
TEST(Filter, MatchesEveryPresentMember) {
  auto me = envelope::newKeyPair();
  auto event = wrapTo(me.pub);
  using J = nlohmann::ordered_json;
  struct Case {
    J filter;
    bool match;
  } cases[] = {
      {J::object(), true},
      {{{"kinds", {1059}}, {"#p", {"x", me.pub}}, {"since", event.created_at}}, true},
      {{{"kinds", {1}}}, false},
      {{{"#p", {"x"}}}, false},
      {{{"#p", J::array()}}, false},
      {{{"since", event.created_at + 1}}, false},
      {{{"until", event.created_at - 1}}, false},
      {{{"until", event.created_at}}, true},
      {{{"ids", {event.id}}, {"limit", 1}}, true},
      {{{"ids", {std::string(64, 'a')}}}, false},
      {{{"authors", {event.pubkey}}}, true},
      {{{"authors", {me.pub}}}, false},
      {{{"#e", {me.pub}}}, false},
      {{{"kinds", "1059"}}, false},
      {{{"since", "0"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesFilter(c.filter, event), c.match) << c.filter.dump();
}

TEST(RelaySettingsTest, DefaultsAndConnectionTimeouts) {
  RelaySettings s;
  EXPECT_EQ(s.connectTimeoutMs, 3000u);
  EXPECT_EQ(s.eoseTimeoutMs, 4400u);
  EXPECT_EQ(s.okTimeoutMs, 4400u);
  EXPECT_EQ(s.idleCloseMs, 20000u);
  EXPECT_EQ(s.probeIntervalMs, 29000u);
  EXPECT_EQ(s.probeTimeoutMs, 20000u);
  EXPECT_EQ(s.reconnectDelaysMs,
            (std::vector<unsigned>{10000, 10000, 10000, 20000, 20000, 30000, 60000}));
  const unsigned schedule[] = {10000, 10000, 10000, 20000, 20000, 30000, 60000, 60000, 60000};
  // Attempts count from 1; once they run past the list, the last delay repeats, so attempts 8 and
  // 9 also wait 60000.
  for (unsigned attempt = 1; attempt <= 9; ++attempt) {
    EXPECT_EQ(reconnectDelayMs(s, attempt), schedule[attempt - 1]) << attempt;
  }
  // The connection budget never drops below connectTimeoutMs (no wait, or 2000, gives 3000) and
  // grows with a longer wait: 4000 gives 3200, and 20000 gives 19000.
  EXPECT_EQ(connectTimeoutFor(s, std::nullopt), 3000u);
  EXPECT_EQ(connectTimeoutFor(s, 2000u), 3000u);
  EXPECT_EQ(connectTimeoutFor(s, s.publishMaxWaitMs), 5000u);
  EXPECT_EQ(connectTimeoutFor(s, s.queryMaxWaitMs), 7000u);
  EXPECT_EQ(connectTimeoutFor(s, 20000u), 19000u);
  EXPECT_EQ(connectTimeoutFor(s, 4000u), 3200u);
}

TEST(NostrTransportTest, WatchFilterShape) {
  // The millisecond time becomes whole seconds with the remainder dropped (1700000000999 gives
  // 1700000000), and the dump keeps the order kinds, #p, since.
  auto f = watchFilter({"k1", "k2"}, 1700000000999);
  EXPECT_EQ(f.dump(), R"({"kinds":[1059],"#p":["k1","k2"],"since":1700000000})");
  EXPECT_EQ(watchFilter({"k"}, 0)["since"], 0);
}

TEST(NostrTransportTest, DeliversWatchedWrapsAndStopsWhenNothingIsWatched) {
  TempDir dir;
  std::string log = dir.file("relay.log");
  auto relay = RelayProcess::real({"--log", log});
  std::vector<std::string> relays = {relay->url()};
  // The relay list is a callable over the captured vector, so changing the vector changes what the
  // transport sees.
  NostrTransport transport([&] { return relays; }, fastSettings());
  std::vector<envelope::Event> got;
  transport.onEvent([&](const envelope::Event& e) { got.push_back(e); });
  auto me = envelope::newKeyPair();

  EXPECT_EQ(transport.connected(), 0);
  transport.watch({me.pub}, 0);
  // Watching a key opens the connection; connected() counts relays currently connected.
  ASSERT_TRUE(async::runUntil([&] { return transport.connected() == 1; }, 10000));
  auto first = wrapTo(me.pub, "one");
  EXPECT_TRUE(finish(transport.publish(first)));
  // The published wrap comes back to onEvent through the live subscription to the recipient's key.
  ASSERT_TRUE(async::runUntil([&] { return got.size() == 1; }, 10000));
  EXPECT_EQ(got[0], first);

  // No keys: the subscription is closed and none is opened; publishing works.
  // (The catch-up may have asked for older pages before: count from here.)
  auto count = [&](const char* type) {
    int n = 0;
    for (const auto& line : testing::readLines(log)) {
      // A line counts when it starts with recv [" and the message type, which is one message of
      // that type received by the relay.
      n += line.rfind(std::string("recv [\"") + type + "\"", 0) == 0;
    }
    return n;
  };
  // The pause lets any earlier catch-up requests reach the log before counting.
  pump(300);
  int reqs = count("REQ"), closes = count("CLOSE");
  EXPECT_EQ(reqs - closes, 1) << "the live request is the only one open";
  // Watching no keys closes the live subscription: one more CLOSE, no new REQ, and the second
  // wrap, though published, is never delivered.
  transport.watch({}, 0);
  auto second = wrapTo(me.pub, "two");
  EXPECT_TRUE(finish(transport.publish(second)));
  pump(300);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(count("REQ"), reqs);
  EXPECT_EQ(count("CLOSE"), closes + 1);

  // After close no relay stays connected, and publish answers false.
  transport.close();
  EXPECT_EQ(transport.connected(), 0);
  EXPECT_FALSE(finish(transport.publish(wrapTo(me.pub))));
}

TEST(NostrTransportTest, RelayListIsReadAtEveryUse) {
  auto a = RelayProcess::real();
  auto b = RelayProcess::real();
  std::vector<std::string> relays;
  NostrTransport transport([&] { return relays; }, fastSettings());
  std::vector<envelope::Event> got;
  transport.onEvent([&](const envelope::Event& e) { got.push_back(e); });
  auto me = envelope::newKeyPair();

  // An empty list answers no before any waiting.
  auto empty = transport.publish(wrapTo(me.pub));
  ASSERT_TRUE(empty.done());
  EXPECT_FALSE(empty.result());

  relays = {a->url()};
  transport.watch({me.pub}, 0);
  // A separate pool stores onB on b only, which the transport does not use yet, so nothing
  // arrives.
  RelayPool other(fastSettings());
  auto onB = wrapTo(me.pub, "only on b");
  testing::finishAll(other.publish({b->url()}, onB));
  pump(300);
  EXPECT_TRUE(got.empty());

  // b joins the list: used from the next resubscribe on.
  relays = {a->url(), b->url()};
  // resubscribe reads the list again and connects to b, whose stored event then arrives.
  transport.resubscribe();
  ASSERT_TRUE(async::runUntil([&] { return got.size() == 1; }, 10000));
  EXPECT_EQ(got[0].id, onB.id);
  EXPECT_EQ(transport.connected(), 2);
}

// publish answers true at the first acceptance, without waiting on the silent relays. Their OK
// timeout is ten minutes, past the 20 s guard in finish, so waiting on them would throw.
TEST(NostrTransportTest, PublishAnswersAtTheFirstAcceptance) {
  auto accepting = RelayProcess::odd("accept", {"--delay", "100"});
  auto silent1 = RelayProcess::odd("silent");
  auto silent2 = RelayProcess::odd("no-ok");
  auto refusing1 = RelayProcess::odd("refuse");
  auto refusing2 = RelayProcess::odd("refuse");
  auto settings = fastSettings();
  settings.okTimeoutMs = 600000;  // the silent relays would hold the answer for ten minutes
  std::vector<std::string> relays = {silent1->url(), accepting->url(), silent2->url()};
  NostrTransport transport([&] { return relays; }, settings);
  auto event = wrapTo(envelope::newKeyPair().pub);
  EXPECT_TRUE(finish(transport.publish(event)));

  relays = {refusing1->url(), refusing2->url()};
  // All refusing gives false, and so does a mix of refusals, an unparsable URL and a port with
  // nothing listening.
  EXPECT_FALSE(finish(transport.publish(event)));
  relays = {refusing1->url(), "not a url at all",
            "ws://127.0.0.1:" + std::to_string(testing::unusedPort())};
  EXPECT_FALSE(finish(transport.publish(event)));
}

// queryOnce collects stored ids from every usable relay. It returns each id once, even though both
// is on a and b. The silent relay is given up after queryMaxWaitMs, and the malformed URL is
// skipped.
TEST(QueryOnce, ReturnsEachStoredIdOnce) {
  auto a = RelayProcess::real();
  auto b = RelayProcess::real();
  auto silent = RelayProcess::odd("silent");
  auto me = envelope::newKeyPair();
  auto both = wrapTo(me.pub, "on both");
  auto onlyA = wrapTo(me.pub, "on a");
  auto old = wrapTo(me.pub, "too old");
  RelayPool pool(fastSettings());
  testing::finishAll(pool.publish({a->url(), b->url()}, both));
  testing::finishAll(pool.publish({a->url()}, onlyA));

  auto settings = fastSettings();
  settings.queryMaxWaitMs = 3000;
  auto ids = finish(queryOnce({a->url(), b->url(), silent->url(), "::bad::"}, {me.pub},
                              both.created_at, settings));
  // Relays answer in no fixed order, so both lists are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {both.id, onlyA.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  // A since one hour after the events excludes them all, and an empty relay list gives nothing.
  EXPECT_TRUE(finish(queryOnce({a->url()}, {me.pub}, both.created_at + 3600, settings)).empty());
  EXPECT_TRUE(finish(queryOnce({}, {me.pub}, 0, settings)).empty());
}

}  // namespace
}  // namespace orvanel::transport
