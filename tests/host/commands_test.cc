#include "host/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <orvanel/product.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    char pattern[] = "/tmp/orvanel-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    setenv("XDG_DATA_HOME", home_.c_str(), 1);
    HostFacilities facilities;
    facilities.openUrl = [this](const std::string& url) {
      if (openerFails_) throw CommandError("no handler for this link");
      opened_.push_back(url);
    };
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

TEST_F(HostCommands, AllTwelveCommandsAreRegistered) {
  for (const char* name :
       {"store_read", "store_write", "store_remove", "desktop_info", "open_link", "vault_available",
        "vault_has", "vault_seal", "vault_open", "vault_clear", "update_check", "update_install"}) {
    EXPECT_TRUE(dispatcher_.has(name)) << name;
  }
}

TEST_F(HostCommands, ReadOnAFreshAccountAnswersNullAndLeavesAnEmptyDirectory) {
  ASSERT_FALSE(fs::exists(dataDir()));
  EXPECT_EQ(answer("store_read", {{"name", "device.json"}}), "null");
  ASSERT_TRUE(fs::is_directory(dataDir()));
  EXPECT_TRUE(fs::is_empty(dataDir()));
}

TEST_F(HostCommands, NamesOutsideTheThreeAreRefusedWithoutTouchingTheDisk) {
  const std::vector<std::string> refused = {"/tmp/device.json",
                                            "sub/device.json",
                                            "../lock.json",
                                            "./state.enc",
                                            "Device.json",
                                            "LOCK.JSON",
                                            "device.json ",
                                            " device.json",
                                            "state.tmp",
                                            "settings.json",
                                            "",
                                            "device.json\n",
                                            std::string("lock.json\0x", 11)};
  for (const auto& name : refused) {
    for (const char* command : {"store_read", "store_write", "store_remove"}) {
      Json args = {{"name", name}, {"data", "x"}};
      EXPECT_EQ(answer(command, args), "error: unknown file") << command << " '" << name << "'";
    }
  }
  EXPECT_FALSE(fs::exists(dataDir())) << "a refused name created the data directory";
}

TEST_F(HostCommands, WriteReplacesTheFileWholeWithOwnerOnlyModeAndNoTemporaryLeft) {
  struct Case {
    const char* name;
    const char* temporary;
  };
  for (auto c : {Case{"state.enc", "state.tmp"}, Case{"lock.json", "lock.tmp"},
                 Case{"device.json", "device.tmp"}}) {
    std::string first = std::string("{\"first\":\"") + c.name + " é ✓\"}";
    EXPECT_EQ(answer("store_write", {{"name", c.name}, {"data", first}}), "null");
    EXPECT_EQ(run("store_read", {{"name", c.name}}).value, first);
    struct stat st {};
    ASSERT_EQ(stat((dataDir() / c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_FALSE(fs::exists(dataDir() / c.temporary)) << c.temporary;

    EXPECT_EQ(answer("store_write", {{"name", c.name}, {"data", "2"}}), "null");
    EXPECT_EQ(answer("store_read", {{"name", c.name}}), "\"2\"");
    EXPECT_EQ(answer("store_write", {{"name", c.name}, {"data", ""}}), "null");
    EXPECT_EQ(answer("store_read", {{"name", c.name}}), "\"\"") << "empty is not missing";
  }
}

TEST_F(HostCommands, RemoveOfANeverWrittenFileAnswersNullAndRemoveDeletes) {
  EXPECT_EQ(answer("store_remove", {{"name", "state.enc"}}), "null");
  EXPECT_EQ(answer("store_write", {{"name", "state.enc"}, {"data", "sealed"}}), "null");
  EXPECT_EQ(answer("store_remove", {{"name", "state.enc"}}), "null");
  EXPECT_EQ(answer("store_read", {{"name", "state.enc"}}), "null");
  EXPECT_FALSE(fs::exists(dataDir() / "state.enc"));
}

TEST_F(HostCommands, ReadOfAFileThatIsNotUtf8Fails) {
  fs::create_directories(dataDir());
  std::ofstream(dataDir() / "lock.json", std::ios::binary) << "{\"pin\":\"\xff\xfe\"}";
  EXPECT_EQ(answer("store_read", {{"name", "lock.json"}}),
            "error: stream did not contain valid UTF-8");
}

TEST_F(HostCommands, StorageFailuresAnswerTheSystemsDescription) {
  // The data home is a file, so the data directory can't be created.
  fs::path blocker = home_ / "not-a-directory";
  std::ofstream(blocker) << "x";
  setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  Outcome o = run("store_write", {{"name", "lock.json"}, {"data", "{}"}});
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.error.empty());
  EXPECT_NE(o.error, "unknown file");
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
  EXPECT_EQ(opened_, accepted);
}

TEST_F(HostCommands, OpenLinkRefusesEverythingElseAndOpensNothing) {
  const std::string tip(product::TIP_URL);
  const std::string host(product::MAP_HOST);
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
  EXPECT_TRUE(opened_.empty());
}

TEST_F(HostCommands, OpenLinkAnswersTheOpenersError) {
  openerFails_ = true;
  EXPECT_EQ(answer("open_link", {{"url", std::string(product::TIP_URL)}}),
            "error: no handler for this link");
}

TEST_F(HostCommands, VaultIsAlwaysEmptyAndCantBeFilled) {
  EXPECT_EQ(answer("vault_available"), "false");
  EXPECT_EQ(answer("vault_has"), "false");
  EXPECT_EQ(answer("vault_clear"), "null");
  for (const char* reason : {"", "Unlock Orvanel", "ünïcödé ✓", "a\nb"}) {
    EXPECT_EQ(answer("vault_open", {{"reason", reason}}), R"({"ok":false,"error":"missing"})")
        << reason;
  }
  for (const char* secret : {"", "00ff", "a secret"}) {
    EXPECT_EQ(answer("vault_seal", {{"secret", secret}}), "error: no owner check on this computer");
  }
  EXPECT_EQ(answer("vault_has"), "false") << "a refused seal stored something";
}

TEST_F(HostCommands, VaultAvailabilityAndOpenAnswerAfterTheDispatchReturns) {
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"vault_available", Json::object()}, {"vault_open", {{"reason", "r"}}}}) {
    bool answered = false;
    dispatcher_.dispatch(name, args, [&](Outcome) { answered = true; });
    EXPECT_FALSE(answered) << name << " should finish on a worker";
    EXPECT_TRUE(async::runUntil([&] { return answered; }, 10000)) << name;
  }
}

TEST_F(HostCommands, UpdatesInABuildWithoutAKey) {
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
  const std::vector<Case> cases = {
      {"store_read", Json::object(), "name"},
      {"store_read", {{"name", 7}}, "name"},
      {"store_read", {{"name", nullptr}}, "name"},
      {"store_write", {{"name", "lock.json"}}, "data"},
      {"store_write", {{"name", "lock.json"}, {"data", Json::object()}}, "data"},
      {"store_write", {{"data", "x"}}, "name"},
      {"store_remove", {{"name", Json::array({"lock.json"})}}, "name"},
      {"open_link", Json::object(), "url"},
      {"open_link", {{"url", false}}, "url"},
      {"vault_seal", Json::object(), "secret"},
      {"vault_open", Json::object(), "reason"},
      {"vault_open", {{"reason", 1}}, "reason"},
      {"unknown_command", Json::object(), "unknown_command"},
      {"Store_Read", {{"name", "lock.json"}}, "Store_Read"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.command, c.args);
    EXPECT_FALSE(o.ok) << c.command << " " << c.args.dump();
    EXPECT_NE(o.error.find(c.named), std::string::npos)
        << c.command << " " << c.args.dump() << " -> " << o.error;
  }
  EXPECT_FALSE(fs::exists(dataDir() / "lock.json"));
}

}  // namespace
}  // namespace orvanel::host
