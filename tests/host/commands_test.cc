/*
 * Exercises the host commands registered for the page through a Dispatcher. Each case runs in a
 * fresh temporary XDG data home, and a recording openUrl stands in for a browser. run() dispatches
 * and drives the async loop through runUntil until the callback fires, with a limit of 10000.
 * answer() flattens the outcome to compact JSON or "error: " text for plain string comparison. The
 * cases pin the registered command set, the fixed desktop record, which links open_link accepts
 * and refuses, and how the updater behaves without a key.
 */
#include "host/commands.h"

#include <gtest/gtest.h>

#include <orvanel/product.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvanel::host {
namespace {

namespace fs = std::filesystem;

// Every case runs against a fresh XDG data home and records the links it
// would have opened instead of starting a browser.
class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array, not
    // a string literal.
    char pattern[] = "/tmp/orvanel-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    // Overwrite flag 1 points the data home at the new directory even when the variable is already
    // set, so dataDir() lies inside it.
    setenv("XDG_DATA_HOME", home_.c_str(), 1);
    HostFacilities facilities;
    // When openerFails_ is set the opener throws CommandError, so a test can see its text passed
    // through. Otherwise it only records the URL.
    facilities.openUrl = [this](const std::string& url) {
      if (openerFails_) throw CommandError("no handler for this link");
      opened_.push_back(url);
    };
    // The updater is attached to facilities before they are moved into registerHostCommands on the
    // next line.
    useUpdater(facilities, std::make_shared<const Updater>(builtInUpdateConfig()));
    registerHostCommands(dispatcher_, std::move(facilities));
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(home_);
  }

  fs::path dataDir() const { return home_ / std::string(product::IDENTIFIER); }

  Outcome run(const std::string& name, Json args = Json::object()) {
    std::optional<Outcome> got;
    dispatcher_.dispatch(name, std::move(args), [&](Outcome o) { got = std::move(o); });
    EXPECT_TRUE(async::runUntil([&] { return got.has_value(); }, 10000)) << name;
    // When no answer arrives, the failed EXPECT is already recorded, and a "no answer" outcome
    // lets the caller go on.
    return got.value_or(Outcome{false, nullptr, "no answer"});
  }
  // The answer as compact JSON, or "error: <text>".
  std::string answer(const std::string& name, Json args = Json::object()) {
    Outcome o = run(name, std::move(args));
    return o.ok ? o.value.dump() : "error: " + o.error;
  }

  fs::path home_;
  Dispatcher dispatcher_;
  std::vector<std::string> opened_;
  bool openerFails_ = false;
};

// The page's whole surface of host commands: the core's files and the vault
// that the page could once read and rewrite (the PIN record, the sealed
// state) are not reachable from it at all.
TEST_F(HostCommands, OnlyTheFourCommandsThePageCallsAreRegistered) {
  EXPECT_EQ(dispatcher_.names(), (std::vector<std::string>{"desktop_info", "open_link",
                                                           "update_check", "update_install"}));
  for (const char* name : {"store_read", "store_write", "store_remove", "vault_available",
                           "vault_has", "vault_seal", "vault_open", "vault_clear"}) {
    EXPECT_EQ(answer(name, {{"name", "lock.json"}, {"data", "{}"}}),
              std::string("error: unknown command: ") + name);
  }
  // The test expects the data directory not to exist after refused commands, showing none of them
  // wrote anything.
  EXPECT_FALSE(fs::exists(dataDir())) << "a refused command touched the disk";
}

TEST_F(HostCommands, DesktopInfoIsTheFixedRecord) {
  EXPECT_EQ(answer("desktop_info"), R"({"os":"linux","captureBlocked":false})");
}

// Map links as the interface builds them: prefix, latitude, "&mlon=",
// longitude, "#map=17/", latitude, a comma and the longitude.
std::string mapLink(const std::string& lat, const std::string& lon) {
  return "https://" + std::string(product::MAP_HOST) + "/?mlat=" + lat + "&mlon=" + lon +
         "#map=17/" + lat + "," + lon;
}

TEST_F(HostCommands, OpenLinkAcceptsTheProductAddressesAndMapLinks) {
  const std::string prefix = "https://" + std::string(product::MAP_HOST) + "/?mlat=";
  ASSERT_EQ(prefix.size(), 36u);
  const std::vector<std::string> accepted = {
      std::string(product::LATEST_VERSION_URL),
      std::string(product::TIP_URL),
      std::string(product::SIGNATURE_URL),
      mapLink("52.520008", "13.404954"),
      mapLink("-33.868820", "151.209296"),
      mapLink("40.7128", "-74.006"),
      mapLink("-0.000001", "-179.999999"),
      mapLink("0", "0"),
      prefix,
  };
  for (const auto& url : accepted) {
    EXPECT_EQ(answer("open_link", {{"url", url}}), "null") << url;
  }
  // Every accepted link must be opened exactly once, in the order it was sent.
  EXPECT_EQ(opened_, accepted);
}

TEST_F(HostCommands, OpenLinkRefusesEverythingElseAndOpensNothing) {
  const std::string tip(product::TIP_URL);
  const std::string host(product::MAP_HOST);
  // The refused links vary one detail each: trailing slash, query, fragment or space; leading
  // space; scheme or its case; swapped parameter order; a host suffix; extra characters;
  // full-width digits; another scheme; or an empty string.
  const std::vector<std::string> refused = {
      tip + "/",
      tip + "?ref=app",
      tip + "#top",
      " " + tip,
      std::string(product::LATEST_VERSION_URL) + "/",
      "http://" + host + "/?mlat=1&mlon=2",
      "https://" + host + "/?mlon=1&mlat=2",
      "https://" + host + ".evil.example/?mlat=1",
      "https://evil.example/?mlat=1&mlon=2",
      "HTTPS://" + host + "/?mlat=1",
      mapLink("52.5", "13.4") + "&zoom=3",
      mapLink("52.5", "13.4") + "z",
      mapLink("52.5 ", "13.4"),
      mapLink("52.5", "13.4") + " ",
      mapLink("52.5", "13.4") + "?x",
      mapLink("52.5", "13.4") + "%20",
      mapLink("52.5", "13.4") + "é",
      mapLink("５２", "13.4"),
      "javascript:alert(1)",
      "file:///etc/passwd",
      "",
  };
  for (const auto& url : refused) {
    EXPECT_EQ(answer("open_link", {{"url", url}}), "error: not one of Orvanel's links") << url;
  }
  // A refused link must never reach the opener.
  EXPECT_TRUE(opened_.empty());
}

TEST_F(HostCommands, OpenLinkAnswersTheOpenersError) {
  openerFails_ = true;
  EXPECT_EQ(answer("open_link", {{"url", std::string(product::TIP_URL)}}),
            "error: no handler for this link");
}

TEST_F(HostCommands, UpdatesInABuildWithoutAKey) {
  // With the built-in config and no key, the check reports configured false and the current
  // version, and install is refused.
  EXPECT_EQ(answer("update_check"),
            R"({"configured":false,"current":")" + std::string(product::VERSION) + "\"}");
  EXPECT_EQ(answer("update_install"), "error: this build can't update itself");

  // A key of white space alone is no key.
  Updater blank(UpdateConfig{std::string(product::UPDATE_URL), " \n\t "});
  EXPECT_FALSE(blank.configured());
  EXPECT_EQ(async::blockOn(blank.check()).dump(), R"({"configured":false,"current":"0.1.0"})");
}

TEST_F(HostCommands, MissingOrMistypedArgumentsAreNamed) {
  struct Case {
    const char* command;
    Json args;
    const char* named;
  };
  // Each case expects the error to name the culprit. That is the argument key for missing or
  // non-string url. It is the command name for unknown commands, including "Open_Link", which
  // differs from a registered name only in case.
  const std::vector<Case> cases = {
      {"open_link", Json::object(), "url"},
      {"open_link", {{"url", false}}, "url"},
      {"unknown_command", Json::object(), "unknown_command"},
      {"Open_Link", {{"url", "x"}}, "Open_Link"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.command, c.args);
    EXPECT_FALSE(o.ok) << c.command << " " << c.args.dump();
    EXPECT_NE(o.error.find(c.named), std::string::npos)
        << c.command << " " << c.args.dump() << " -> " << o.error;
  }
}

}  // namespace
}  // namespace orvanel::host
