// The relay list's address check and the proxy setting's parsing.
#include <gtest/gtest.h>

#include "transport/relay_url.h"
#include "transport/route.h"

namespace orvanel::transport {
namespace {

// Each case pairs a proxy setting with the address it must normalise to, or none. Surrounding
// spaces are trimmed and the host is lowercased. IPv6 needs brackets, and IPv4 must not have them.
// A port from 1 to 65535 is required. A host name other than localhost is refused.
TEST(ProxyAddress, AcceptsLiteralsWithAPortOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:9050", "127.0.0.1:9050"},
           {" 127.0.0.1:9150 ", "127.0.0.1:9150"},
           {"LOCALHOST:9050", "localhost:9050"},
           {"[::1]:9050", "[::1]:9050"},
           {"10.0.0.2:1080", "10.0.0.2:1080"},
           {"127.0.0.1", std::nullopt},
           {"127.0.0.1:0", std::nullopt},
           {"127.0.0.1:65536", std::nullopt},
           {"127.0.0.1:90a", std::nullopt},
           {"tor.example:9050", std::nullopt},  // a name would be looked up here
           {"::1:9050", std::nullopt},
           {"[127.0.0.1]:9050", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(normalizeProxyAddress(c.text), c.want) << c.text;
  }
}

TEST(RouteSetting, ReadsBackWhatItWroteAndFailsClosed) {
  Route on{true, "127.0.0.1:9150"};
  EXPECT_EQ(routeFromText(routeToText(on)), on);
  // No stored setting gives the default Route, in which tor is off; only damaged text, below,
  // turns it on.
  EXPECT_EQ(routeFromText(std::nullopt), Route{});
  EXPECT_FALSE(routeFromText(std::nullopt).tor);
  // Damage never turns the proxy off.
  for (const char* text : {"", "{", "[]", R"({"tor":"no","proxy":"127.0.0.1:9050"})",
                           R"({"tor":false,"proxy":"somewhere"})"}) {
    // Empty text, non-objects, a non-boolean tor and an unusable proxy all come back as tor on
    // with DEFAULT_PROXY, even when the text asked for tor false.
    Route r = routeFromText(std::string(text));
    EXPECT_TRUE(r.tor) << text;
    EXPECT_EQ(r.proxy, DEFAULT_PROXY) << text;
  }
}

// checkNewRelay normalises the text: it adds wss to a bare host, maps https to wss, lowercases the
// host, and drops the default port and doubled or trailing slashes. It then compares the result
// with the list after the same normalisation. Plain ws is kept only for a loopback host with no
// path, and an onion host only when tor is on.
TEST(RelayList, ChecksAnAddedRelayLikeAnInviteDoes) {
  std::vector<std::string> list = {"wss://relay.damus.io", "ws://127.0.0.1:7777"};
  struct Case {
    const char* text;
    bool tor;
    std::optional<std::string> kept;
    RelayRefusal refusal;
  };
  using R = RelayRefusal;
  for (const auto& c : std::vector<Case>{
           {"nos.lol", false, "wss://nos.lol", R::Malformed},
           {"wss://Nos.LOL:443/", false, "wss://nos.lol", R::Malformed},
           {"wss://relay.example/a//b/", false, "wss://relay.example/a/b", R::Malformed},
           {"ws://localhost:8080/", false, "ws://localhost:8080", R::Malformed},
           {"https://relay.example", false, "wss://relay.example", R::Malformed},
           {"ws://relay.example", false, std::nullopt, R::NotLocal},
           {"ws://192.168.1.2:7777", false, std::nullopt, R::NotLocal},
           {"ws://localhost:7777/path", false, std::nullopt, R::NotLocal},
           {"wss://relay.damus.io/", false, std::nullopt, R::Duplicate},
           {"ws://127.0.0.1:7777//", false, std::nullopt, R::Duplicate},
           {"wss://abcdef.onion", false, std::nullopt, R::NeedsTor},
           {"wss://abcdef.onion", true, "wss://abcdef.onion", R::Malformed},
           {"ftp://relay.example", false, std::nullopt, R::Malformed},
           {"wss://", false, std::nullopt, R::Malformed},
           {"", false, std::nullopt, R::Malformed},
       }) {
    auto check = checkNewRelay(c.text, list, c.tor);
    EXPECT_EQ(check.url, c.kept) << c.text;
    // The refusal is compared only when nothing is kept, so the R::Malformed beside a kept URL is
    // not checked.
    if (!c.kept) EXPECT_EQ(check.refusal, c.refusal) << c.text;
  }
}

// A host ending in .onion counts, with subdomains or a trailing root dot; the word onion elsewhere
// in the host or in the path does not.
TEST(RelayList, TellsOnionServices) {
  EXPECT_TRUE(isOnionRelay("wss://abc.onion/"));
  EXPECT_TRUE(isOnionRelay("wss://x.abc.onion./"));
  EXPECT_FALSE(isOnionRelay("wss://onion.example/"));
  EXPECT_FALSE(isOnionRelay("wss://relay.example/onion"));
}

}  // namespace
}  // namespace orvanel::transport
