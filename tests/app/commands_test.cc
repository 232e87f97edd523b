// The application commands end to end: the real lock and store in a fresh
// data home, the engine on a real relay on loopback.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/files.h"
#include "tests/storage/temp_home.h"
#include "tests/transport/relay_process.h"

namespace orvanel::app {
namespace {

// Each test gets a fresh data home, a real relay process on loopback and a new Session. `home` is
// declared first, so it exists before SetUp builds the Session and is destroyed last.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = testing::RelayProcess::real();
    Session::Options o;
    // Session time is the `clock` member read through `this`, so time moves only when a test adds
    // to `clock`. For example, `clock += 11 * 60 * 1000` jumps 660000 ms at once.
    o.now = [this] { return clock; };
    // A fresh state starts with only this loopback relay, which is why `relays_reset` later comes
    // back to exactly `relay->url()`.
    o.freshRelays = std::vector<std::string>{relay->url()};
    o.onNotifySwitch = [this](bool on) { switches.push_back(on); };
    o.onNotices = [this](const std::vector<engine::Notice>& notices) {
      for (const auto& n : notices) noticed.push_back(n.type);
    };
    app = std::make_shared<Session>(std::move(o));
  }
  // Waits for the session's shutdown before dropping the pointer, so no session task is still
  // running when the fixture's members are destroyed.
  void TearDown() override {
    async::blockOn(app->shutdown());
    app.reset();
  }

  // The command of that name run as the bridge runs it.
  async::Task<Json> start(const std::string& name, Json args) {
    // An unknown name throws. `refusal` then returns "no command …" as text, while `call` lets the
    // exception fail the test.
    const Command* command = findCommand(name);
    if (!command) throw std::invalid_argument("no command " + name);
    return runCommand(*command, app, std::move(args));
  }
  // The command's value; a rejection fails the test.
  Json call(const std::string& name, Json args = Json::object()) {
    Json v = async::blockOn(start(name, std::move(args)));
    // Every answer's dumped text is kept, so a test can later search everything that crossed the
    // bridge for secrets.
    answers.push_back(v.dump());
    return v;
  }
  // The rejection text; an answer fails the test.
  std::string refusal(const std::string& name, Json args = Json::object()) {
    try {
      Json v = async::blockOn(start(name, std::move(args)));
      // When the command answers instead of refusing, the test fails and the empty string returned
      // below also fails the caller's comparison.
      ADD_FAILURE() << name << " answered " << v.dump();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // The next view that is not null.
  Json runningView() {
    // Starts with after = 0. A null view means the engine is not running yet (locked or still
    // loading). The next wait then asks for a version newer than the one just returned, rather
    // than polling the same one. It gives up after 100 rounds.
    std::int64_t after = 0;
    for (int i = 0; i < 100; ++i) {
      Json a = call("view_wait", {{"after", after}});
      if (!a["view"].is_null()) return a["view"];
      after = a["version"].get<std::int64_t>();
    }
    ADD_FAILURE() << "no view";
    return nullptr;
  }

  storage::testing::TempHome home;
  std::unique_ptr<testing::RelayProcess> relay;
  std::int64_t clock = 1765618000000;
  std::shared_ptr<Session> app;
  std::vector<std::string> answers;
  std::vector<bool> switches;        // the notification switch as handed over
  std::vector<std::string> noticed;  // the types of the notices handed over
};

// The relay list and the route: refusals by reason, the last relay kept,
// the defaults back, a proxy address checked, and both kept across a relock.
TEST_F(AppTest, TheNetworkCommandsChangeTheListAndTheRoute) {
  // With no PIN chosen yet the store is still locked, so even relay commands are refused with
  // "locked".
  EXPECT_EQ(refusal("relay_add", {{"url", "wss://relay.example"}}), "locked");
  // Choosing the first PIN also unlocks and starts the engine; `runningView` waits until it runs.
  EXPECT_EQ(call("lock_set_pin", {{"pin", "123456"}}), true);
  runningView();
  EXPECT_EQ(call("network_get"), Json::parse(R"({"tor":false,"proxy":"127.0.0.1:9050"})"));
  auto reason = [&](const std::string& url) { return call("relay_add", {{"url", url}})["reason"]; };
  EXPECT_EQ(reason("ws://relay.example"), "not-local");
  // The fixture relay's URL with a trailing slash counts as a duplicate, so the comparison ignores
  // that slash.
  EXPECT_EQ(reason(relay->url() + "/"), "duplicate");
  EXPECT_EQ(reason("wss://abcdef.onion"), "needs-tor");
  EXPECT_EQ(reason("not a relay"), "malformed");
  EXPECT_EQ(call("relay_add", {{"url", "Relay.Example:443/"}}),
            Json::parse(R"({"ok":true,"url":"wss://relay.example"})"));
  EXPECT_EQ(call("relay_remove", {{"url", relay->url()}}), true);
  EXPECT_EQ(call("relay_remove", {{"url", "wss://relay.example"}}), false);  // the last one
  EXPECT_EQ(runningView()["relays"]["list"],
            Json::parse(R"([{"url":"wss://relay.example","state":"idle"}])"));
  // Reset puts back the fresh list from SetUp, which replaces the added relay.
  EXPECT_EQ(call("relays_reset"), true);
  EXPECT_EQ(app->engine()->state.relays, std::vector<std::string>{relay->url()});

  // Only a numeric loopback address is accepted as a proxy here. A host name is rejected with the
  // reason `proxy-address`.
  EXPECT_EQ(call("network_set_tor", {{"on", true}, {"proxy", "tor.example:9050"}}),
            Json::parse(R"({"ok":false,"reason":"proxy-address"})"));
  // The leading space is trimmed. The answer merges the new route with `ok`.
  EXPECT_EQ(call("network_set_tor", {{"on", true}, {"proxy", " 127.0.0.1:9150"}}),
            Json::parse(R"({"tor":true,"proxy":"127.0.0.1:9150","ok":true})"));
  // The onion relay refused earlier with `needs-tor` is accepted now that Tor is on.
  EXPECT_EQ(call("relay_add", {{"url", "wss://abcdef.onion"}})["ok"], true);
  EXPECT_EQ(call("lock_now"), true);
  EXPECT_EQ(refusal("network_get"), "locked");
  // Known after the first unlock, for update requests while locked.
  ASSERT_TRUE(app->knownRoute());
  EXPECT_TRUE(app->knownRoute()->tor);
  // After the relock both the route and the relay list come back from the sealed state, including
  // the onion relay added after the reset.
  EXPECT_EQ(call("lock_check_pin", {{"pin", "123456"}}), Json::parse(R"({"ok":true})"));
  runningView();
  EXPECT_EQ(call("network_get"), Json::parse(R"({"tor":true,"proxy":"127.0.0.1:9150"})"));
  EXPECT_EQ(app->engine()->state.relays,
            (std::vector<std::string>{relay->url(), "wss://abcdef.onion"}));
}

TEST_F(AppTest, ChoosePinRelockUnlockAndTheStateSurvives) {
  // Before any PIN exists, `lock_state` has no PIN record and `lock_check_pin` answers null rather
  // than a failed try.
  EXPECT_EQ(call("lock_state")["pin"], nullptr);
  EXPECT_EQ(call("lock_check_pin", {{"pin", "1234"}}), nullptr);  // no PIN yet
  EXPECT_EQ(refusal("invite_create"), "locked");
  EXPECT_EQ(refusal("setting_set", {{"name", "sounds"}, {"value", "{}"}}), "locked");
  // Content errors come back as user-facing text, while a PIN sent as a number fails the type
  // check as "bad arguments".
  EXPECT_EQ(refusal("lock_set_pin", {{"pin", "12a4"}}), "A PIN is 4 to 8 digits.");
  EXPECT_EQ(refusal("lock_set_pin", {{"pin", 1234}}), "bad arguments");

  EXPECT_EQ(call("lock_set_pin", {{"pin", "123456"}}), true);
  Json view = runningView();
  // Total 1 is the single loopback relay from the fresh state.
  EXPECT_EQ(view["relays"]["total"], 1);
  Json invite = call("invite_create");
  EXPECT_TRUE(invite["link"].get<std::string>().ends_with(invite["code"].get<std::string>()));
  EXPECT_EQ(call("setting_set", {{"name", "sounds"}, {"value", "{\"on\":true}"}}), true);
  // `colorMode` is a device setting (see SettingsBeforeAndAfterUnlock), so the sealed
  // `setting_set` rejects it.
  EXPECT_EQ(refusal("setting_set", {{"name", "colorMode"}, {"value", "dark"}}), "bad arguments");
  // The relay connects for the invite's subscription.
  ASSERT_TRUE(async::runUntil([&] { return call("relay_status")["connected"] == 1; }, 10000));
  // Kept to show that unlocking recovers the same key, and to search the answers for it at the
  // end.
  const std::string dbKey = *app->store().databaseKey();

  EXPECT_EQ(call("lock_now"), true);
  EXPECT_EQ(call("view_wait", {{"after", 0}})["view"], nullptr);
  EXPECT_EQ(refusal("relay_status"), "locked");
  // Locking drops the database key from the store, not just the view.
  EXPECT_FALSE(app->store().databaseKey());
  EXPECT_EQ(refusal("lock_set_pin", {{"pin", "4321"}}), "Unlock Orvanel before changing the PIN.");

  Json state = call("lock_state");
  // The record reports the PIN's length (6 digits) and no failed tries.
  EXPECT_EQ(state["pin"], Json::parse(R"({"len":6,"fails":0,"waitUntil":0})"));
  Json wrong = call("lock_check_pin", {{"pin", "000000"}});
  // One wrong guess leaves 4 tries and imposes no wait yet.
  EXPECT_EQ(wrong, Json::parse(R"({"ok":false,"waitMs":0,"triesLeft":4})"));
  EXPECT_EQ(call("lock_check_pin", {{"pin", "123456"}}), Json::parse(R"({"ok":true})"));
  view = runningView();
  ASSERT_EQ(view["invites"].size(), 1u);
  EXPECT_EQ(view["invites"][0]["pub"], invite["pub"]);
  EXPECT_EQ(call("setting_get", {{"name", "sounds"}}), "{\"on\":true}");
  // Unlocking with the PIN returns the same database key, so the data saved before the relock
  // stays readable.
  EXPECT_EQ(app->store().databaseKey(), dbKey);

  // Changing the PIN while unlocked keeps the key.
  EXPECT_EQ(call("lock_set_pin", {{"pin", "9876"}}), true);
  std::vector<std::string> kinds;
  for (const auto& e : call("lock_events")) kinds.push_back(e["kind"]);
  // Events are listed newest first: the change comes before the original set.
  EXPECT_EQ(kinds, (std::vector<std::string>{"pin-changed", "pin-set"}));
  call("lock_now");
  EXPECT_EQ(call("lock_check_pin", {{"pin", "9876"}})["ok"], true);
  // The new PIN opens the same data: the invite made under the old PIN is still there.
  EXPECT_EQ(runningView()["invites"][0]["pub"], invite["pub"]);

  // Nothing that crossed holds the key or the PIN record's secrets.
  auto lockFile = Json::parse(*storage::storeRead("lock.json"));
  // Salt, hash and wrapped value come from the PIN record on disk; none of them, nor the database
  // key, may appear in any answer collected by `call`.
  std::vector<std::string> secrets = {dbKey, lockFile["pin"]["salt"], lockFile["pin"]["hash"],
                                      lockFile["pin"]["wrapped"]};
  for (const auto& text : answers) {
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << text;
  }
}

TEST_F(AppTest, SettingsBeforeAndAfterUnlock) {
  // Device settings work while locked. One never written reads as null.
  EXPECT_EQ(call("device_setting_get", {{"name", "updateCheck"}}), nullptr);
  EXPECT_EQ(call("device_setting_set", {{"name", "colorMode"}, {"value", "dark"}}), true);
  EXPECT_EQ(call("device_setting_get", {{"name", "colorMode"}}), "dark");
  // A name that looks like a path is refused, as is `state`, which is not a sealed setting name.
  EXPECT_EQ(refusal("device_setting_get", {{"name", "../lock"}}), "bad arguments");
  EXPECT_EQ(refusal("setting_get", {{"name", "state"}}), "bad arguments");

  // A sealed read waits for the unlock.
  auto pending = start("setting_get", {{"name", "replyClears"}});
  // Lets the event loop run briefly so the read gets as far as it can; it is still parked because
  // the store is locked.
  async::runUntil([] { return false; }, 50);
  EXPECT_FALSE(pending.done());
  call("lock_set_pin", {{"pin", "1234"}});
  // Choosing the PIN unlocks the store, and the parked read finishes with null since `replyClears`
  // was never written.
  EXPECT_EQ(async::blockOn(std::move(pending)), nullptr);
}

TEST_F(AppTest, OneHeldViewWaitAndNoticesNumberedAcrossRelocks) {
  call("lock_set_pin", {{"pin", "1234"}});
  Json view = runningView();
  // The current version. Waits for `version + 1000` below cannot be satisfied by a new view soon,
  // so they are held.
  std::int64_t version = call("view_wait", {{"after", 0}})["version"];

  // A second wait answers the held one at once.
  auto first = start("view_wait", {{"after", version + 1000}});
  async::runUntil([] { return false; }, 20);
  EXPECT_FALSE(first.done());
  // Starting a second wait answers the first with the current view, so only one wait is ever held.
  auto second = start("view_wait", {{"after", version + 1000}});
  Json a = async::blockOn(std::move(first));
  EXPECT_FALSE(a["view"].is_null());
  // Locking answers the held one with no view.
  call("lock_now");
  // Locking answers the held wait with a null view.
  EXPECT_EQ(async::blockOn(std::move(second))["view"], nullptr);

  // An invite that expires raises a notice; its number keeps growing after a relock.
  std::vector<std::int64_t> seqs;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("lock_check_pin", {{"pin", "1234"}})["ok"], true);
    runningView();
    call("invite_create");
    // 660000 ms past the invite's creation, enough for the sweep to expire it and raise a notice.
    clock += 11 * 60 * 1000;
    Json notice;
    ASSERT_TRUE(async::runUntil(
        [&] {
          Json v = call("view_wait", {{"after", 0}})["view"];
          if (v.is_null() || v["notices"]["list"].empty()) return false;
          notice = v["notices"]["list"].back();
          return true;
        },
        10000));
    EXPECT_EQ(notice["type"], "invite-expired");
    seqs.push_back(notice["seq"]);
    // The page acknowledges what it took in on its next wait.
    EXPECT_FALSE(call("view_wait", {{"after", 0}})["view"]["notices"]["list"].empty());
    // Passing the notice's `seq` as `seen` acknowledges it, so the list comes back empty.
    Json next = call("view_wait", {{"after", 0}, {"seen", notice["seq"]}});
    EXPECT_TRUE(next["view"]["notices"]["list"].empty());
    call("lock_now");
  }
  // The second round's notice is numbered 2: numbering continues across the relock instead of
  // restarting at 1.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2}));
}

// The desktop's notifications learn the sealed switch at every unlock and at
// once when the page writes it, and get every notice the engine raises.
TEST_F(AppTest, NotificationSwitchIsReadAtUnlockAndAppliedWhenWritten) {
  call("lock_set_pin", {{"pin", "1234"}});
  runningView();
  // The switch is handed over asynchronously after the unlock, so the test waits for it.
  ASSERT_TRUE(async::runUntil([&] { return !switches.empty(); }, 10000));
  EXPECT_EQ(switches, (std::vector<bool>{false}));  // never written: off
  EXPECT_EQ(call("setting_set", {{"name", "notify"}, {"value", "1"}}), true);
  // Writing `notify` hands the new value over within the call itself, with no wait.
  EXPECT_EQ(switches, (std::vector<bool>{false, true}));
  EXPECT_EQ(call("setting_get", {{"name", "notify"}}), "1");

  call("invite_create");
  clock += 11 * 60 * 1000;
  ASSERT_TRUE(async::runUntil([&] { return !noticed.empty(); }, 10000));
  EXPECT_EQ(noticed, (std::vector<std::string>{"invite-expired"}));

  call("lock_now");
  EXPECT_EQ(call("lock_check_pin", {{"pin", "1234"}})["ok"], true);
  runningView();
  // The third handover comes from the next unlock, read back from the sealed setting.
  ASSERT_TRUE(async::runUntil([&] { return switches.size() == 3; }, 10000));
  EXPECT_TRUE(switches.back());  // still on after the relock
  EXPECT_EQ(call("setting_set", {{"name", "notify"}, {"value", "0"}}), true);
  EXPECT_FALSE(switches.back());
}

TEST_F(AppTest, ClockStepsThatChangeNothingShownSendNothing) {
  call("lock_set_pin", {{"pin", "1234"}});
  runningView();
  call("invite_create");
  // Waits for the relay to connect first, so a connection change cannot raise the version during
  // the quiet steps below.
  ASSERT_TRUE(async::runUntil([&] { return call("relay_status")["connected"] == 1; }, 10000));
  std::int64_t version = call("view_wait", {{"after", 0}})["version"];

  // Several clock steps while the invite counts down: no new view.
  auto waiting = start("view_wait", {{"after", version}});
  for (int i = 0; i < 4; ++i) {
    clock += 1000;
    // Each 1000 ms clock step gets 550 units of real running, so the runner's timed steps do run;
    // the countdown alone changes nothing shown.
    async::runUntil([] { return false; }, 550);
  }
  EXPECT_FALSE(waiting.done());

  // A step whose sweep expires the invite answers, with its notice.
  clock += 11 * 60 * 1000;
  // The step that expires the invite changes the view, so the held wait is answered.
  ASSERT_TRUE(async::runUntil([&] { return waiting.done(); }, 5000));
  Json a = async::blockOn(std::move(waiting));
  EXPECT_GT(a["version"].get<std::int64_t>(), version);
  ASSERT_EQ(a["view"]["invites"].size(), 1u);
  EXPECT_EQ(a["view"]["invites"][0]["status"], "expired");
  EXPECT_EQ(a["view"]["notices"]["list"].back()["type"], "invite-expired");

  // A change made by the page answers at once.
  version = a["version"];
  auto next = start("view_wait", {{"after", version}});
  // A page command changes the view at once, so the held wait answers without any clock step.
  call("invite_create");
  ASSERT_TRUE(async::runUntil([&] { return next.done(); }, 5000));
  EXPECT_GT(async::blockOn(std::move(next))["version"].get<std::int64_t>(), version);
}

TEST_F(AppTest, EngineCommandsTakeBadArgumentsWithoutHarm) {
  call("lock_set_pin", {{"pin", "1234"}});
  runningView();
  // Wrong types, missing ids and unknown contacts or groups all come back as null answers rather
  // than refusals, and the engine keeps running for the calls after the loop.
  std::vector<std::pair<std::string, Json>> cases = {
      {"invite_set_lifetime", {{"pub", 5}, {"lifetimeMs", "x"}}},
      {"invite_set_lifetime", {{"pub", std::string(64, 'f')}, {"lifetimeMs", 3600000}}},
      {"invite_cancel", {{"pub", nullptr}}},
      {"scan", {{"code", 12}}},
      {"request_accept", {{"invitePub", std::string(64, '0')}}},
      {"send", {{"contactId", "nobody"}, {"text", "hi"}, {"keepCopy", true}}},
      {"send", {{"contactId", Json::array()}, {"text", 3}}},
      {"mark_read", {{"contactId", "x"}, {"msgId", "y"}}},
      {"set_ttl", {{"contactId", "x"}, {"ttl", 1.5}}},
      {"remove_contact", {{"contactId", "x"}}},
      {"send_image", {{"contactId", "x"}, {"data", "AAAA"}, {"w", 1}, {"h", 1}}},
      {"show_next_image", {{"contactId", 1}}},
      {"group_create", {{"contactIds", {"x", 2}}}},
      {"group_send", {{"groupId", "g"}, {"text", "hi"}}},
      {"group_mark_read", {{"groupId", "g"}, {"msgId", "m"}}},
      {"group_set_ttl", {{"groupId", "g"}, {"ttl", "long"}}},
      {"group_leave", {{"groupId", "g"}}},
  };
  for (const auto& [name, args] : cases) EXPECT_EQ(call(name, args), nullptr) << name;
  Json scanned = call("scan", {{"code", "not a code"}});
  EXPECT_EQ(scanned["ok"], false);
  // A string that is not a code gets a readable reason instead of null.
  EXPECT_EQ(scanned["reason"], "That isn't an Orvanel code.");
  EXPECT_EQ(refusal("view_wait", {{"after", "soon"}}), "bad arguments");
  // These two commands check argument types and refuse with "bad arguments".
  EXPECT_EQ(refusal("app_visibility", {{"visible", 1}}), "bad arguments");
  EXPECT_EQ(call("app_visibility", {{"visible", false}}), true);
  EXPECT_EQ(call("app_visibility", {{"visible", true}}), true);
}

TEST_F(AppTest, ResetDeletesEverythingAndANewPinStartsFresh) {
  call("lock_set_pin", {{"pin", "1234"}});
  runningView();
  call("invite_create");
  // Flushes so `state.enc` is on disk; the check after the reset then shows the file was deleted,
  // not merely never written.
  async::blockOn(app->store().flush());
  EXPECT_EQ(call("reset_app"), true);
  // The reset stops the engine: no view.
  EXPECT_EQ(call("view_wait", {{"after", 0}})["view"], nullptr);
  EXPECT_FALSE(storage::storeRead("state.enc"));
  EXPECT_EQ(call("lock_state")["pin"], nullptr);
  call("lock_set_pin", {{"pin", "5678"}});
  // A new PIN after the reset starts from an empty state with no invites.
  EXPECT_TRUE(runningView()["invites"].empty());
}

}  // namespace
}  // namespace orvanel::app
