/*
 * Tests the sealed store format and the Store that keeps state, settings and device settings on
 * disk. sealStore and openStore are checked directly: the text layout, which inputs open to
 * nothing and which inputs throw. The Store tests run in a TempHome and drive the save delay with
 * ManualTimers, so each test advances time by hand, waits for writes to settle, and then reads
 * state.enc back with the key. The read and write counters show when loads share one read, when
 * saves are merged and when a write is skipped.
 */
#include "storage/store.h"
#include "envelope/crypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/files.h"
#include "storage/primitives.h"
#include "tests/storage/manual_timers.h"
#include "tests/storage/temp_home.h"

namespace orvanel::storage {
namespace {

namespace fs = std::filesystem;
using testing::ManualTimers;
using testing::TempHome;

// Sixty-four hex digits make a 32-byte key. kOtherKey differs only in its last digit, so a refused
// open shows that a one-digit change to the key is enough.
const std::string kKey(64, 'a');
const std::string kOtherKey = std::string(63, 'a') + "b";
// Twelve bytes of value 7, so text sealed with it is the same on every run.
const std::vector<std::uint8_t> kNonce(12, 7);

// Reads the whole file as raw bytes with no newline translation, so tests compare exact file
// contents.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tests use this to get a task's value, or to have its exception thrown, before they go on.
template <typename T>
T wait(async::Task<T> task) {
  return async::blockOn(std::move(task));
}

// Opens state.enc as it is on disk.
std::optional<Json> onDisk(const std::string& key) {
  // Goes through storeRead rather than the Store, so the result reflects the bytes on disk and not
  // what the Store holds in memory.
  auto text = storeRead("state.enc");
  if (!text) return std::nullopt;
  return openStore(key, *text);
}

// True once the store reports no write in progress; false if that does not happen within
// runUntil's limit of 10000, which callers turn into a failed ASSERT.
bool writesSettled(const Store& store) {
  return async::runUntil([&] { return !store.writing(); }, 10000);
}

TEST(SealedFormat, SealsWithAFreshNonceAndOpensAgain) {
  Json object = {{"state", "{\"contacts\":{}}"}, {"setting:replyClears", "1"}};
  // Two seals of one object with random nonces must differ, which shows that the nonce goes into
  // the output.
  std::string a = sealStore(kKey, object, envelope::randomBytes(12));
  std::string b = sealStore(kKey, object, envelope::randomBytes(12));
  EXPECT_NE(a, b);
  for (const auto& sealed : {a, b}) {
    ASSERT_TRUE(sealed.starts_with("orvanel-store:1:"));
    // Prefix, 24 hex digits of nonce, then 2 x (n + 16) hex digits.
    EXPECT_EQ(sealed.size(), 16 + 24 + 2 * (object.dump().size() + 16));
    // Everything after the 16-character prefix must be lowercase hex.
    EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef", 16), std::string::npos);
    EXPECT_EQ(openStore(kKey, sealed), object);
  }
  // A given nonce appears as is; member order survives.
  std::string fixed = sealStore(kKey, object, kNonce);
  // Characters 16 to 39 hold the nonce: 12 bytes of 7 give 24 digits, "07" repeated.
  EXPECT_EQ(fixed.substr(16, 24), "070707070707070707070707");
  EXPECT_EQ(openStore(kKey, fixed)->dump(), object.dump());
}

TEST(SealedFormat, AnythingButTheExactSealOpensToNothing) {
  Json object = {{"state", "{}"}};
  const std::string sealed = sealStore(kKey, object, kNonce);
  // Changes one hex digit and keeps it hex: a '0' becomes '1' and any other digit becomes '0'.
  auto flip = [&](size_t pos) {
    std::string s = sealed;
    s[pos] = s[pos] == '0' ? '1' : '0';
    return s;
  };
  struct Case {
    const char* what;
    std::string key;
    std::string text;
  };
  // Offsets follow the layout. The nonce starts at 16, so 20 falls inside it, and 16 + 24 + 2 is
  // the first digit of the second ciphertext byte. Cutting at 16 + 24 + 30 leaves 15 bytes after
  // the nonce, one fewer than a tag. kKey.substr(2) is 62 digits, which is 31 bytes.
  const std::vector<Case> refused = {
      {"digit of the nonce", kKey, flip(20)},
      {"digit of the ciphertext", kKey, flip(16 + 24 + 2)},
      {"last digit of the tag", kKey, flip(sealed.size() - 1)},
      {"another key", kOtherKey, sealed},
      {"key of the wrong length", kKey.substr(2), sealed},
      {"extra characters", kKey, sealed + "00"},
      {"odd length", kKey, sealed + "0"},
      {"not hex", kKey, sealed.substr(0, sealed.size() - 1) + "g"},
      {"missing prefix", kKey, sealed.substr(16)},
      {"other version", kKey, "orvanel-store:2:" + sealed.substr(16)},
      {"too short", kKey, sealed.substr(0, 16 + 24 + 30)},
      {"empty", kKey, ""},
      {"array instead of object", kKey, sealStore(kKey, Json::array({1, 2}), kNonce)},
  };
  // Every case opens to nullopt instead of throwing; the streamed text names the failing case.
  for (const auto& c : refused) {
    EXPECT_EQ(openStore(c.key, c.text), std::nullopt) << c.what;
  }
  // Whitespace at the end, and a tab right after the prefix, does not stop the seal from opening.
  for (const std::string& spaced :
       {sealed + "\n", sealed + " \r\n", "orvanel-store:1:\t" + sealed.substr(16)}) {
    EXPECT_EQ(openStore(kKey, spaced), object);
  }
}

TEST(SealedFormat, RefusesWrongNonceAndKeyLengths) {
  // Returns the text of the invalid_argument that sealStore throws, or an empty string if it
  // throws nothing.
  auto error = [](const std::string& key, std::vector<std::uint8_t> nonce) -> std::string {
    try {
      sealStore(key, Json::object(), nonce);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error(kKey, std::vector<std::uint8_t>(11)), "nonce must be 12 bytes");
  EXPECT_EQ(error(kKey, std::vector<std::uint8_t>(16)), "nonce must be 12 bytes");
  // 62 hex digits decode to only 31 bytes.
  EXPECT_EQ(error(kKey.substr(2), kNonce), "key must be 32 bytes");
  // The length is right but "zz" is not hex, and the message is still the one about length.
  EXPECT_EQ(error("zz" + kKey.substr(2), kNonce), "key must be 32 bytes");
  // The nonce is checked first.
  EXPECT_EQ(error("", {}), "nonce must be 12 bytes");
}

TEST(SealedFormat, BrokenUtf8InTextsIsReplacedNotRefused) {
  // \xC3 starts a two-byte sequence that "!" cannot continue, so the text is not valid UTF-8.
  Json object = {{"state", std::string("caf\xC3") + "!"}};
  std::string sealed = sealStore(kKey, object, kNonce);
  auto opened = openStore(kKey, sealed);
  ASSERT_TRUE(opened);
  // The broken byte comes back as U+FFFD and the rest of the text is unchanged.
  EXPECT_EQ((*opened)["state"], "caf\xEF\xBF\xBD!");
}

TEST(Store, FirstStartHasNoStateAndTheFirstSaveCreatesTheFile) {
  TempHome home;
  ManualTimers timers;
  Store store(timers.sleeper());
  store.setDatabaseKey(kKey);
  // With no file yet, the load gives nullopt and creates nothing.
  EXPECT_EQ(wait(store.loadState()), std::nullopt);
  EXPECT_FALSE(fs::exists(home.file("state.enc")));

  Json state = {{"contacts", Json::object()}, {"v", 1}};
  store.saveState(state);
  // These tests use a save delay of 250 ms; nothing is written before it passes.
  timers.advance(250);
  ASSERT_TRUE(writesSettled(store));
  std::string text = slurp(home.file("state.enc"));
  EXPECT_TRUE(text.starts_with("orvanel-store:1:"));
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 16), std::string::npos);
  // The state is kept as serialized text under the key "state", not as a nested object.
  EXPECT_EQ(onDisk(kKey), (Json{{"state", state.dump()}}));
  EXPECT_EQ(wait(store.loadState()), state);
  EXPECT_EQ(store.databaseKey(), kKey);
}

TEST(Store, TenSavesWithinTheDelayBecomeOneWriteOfTheTenth) {
  TempHome home;
  ManualTimers timers;
  Store store(timers.sleeper());
  store.setDatabaseKey(kKey);
  wait(store.loadState());

  for (int i = 1; i <= 10; ++i) {
    store.saveState(Json{{"n", i}});
    // The last save gets no advance, so the saves fall at 0, 10, … 90 ms.
    if (i < 10) timers.advance(10);
  }
  ASSERT_TRUE(writesSettled(store));
  // At 90 ms nothing has been written yet.
  EXPECT_EQ(store.counters().fileWrites, 0);
  EXPECT_FALSE(fs::exists(home.file("state.enc")));

  timers.advance(250 - 90 - 1);  // 249 ms after the first save: still nothing
  ASSERT_TRUE(writesSettled(store));
  EXPECT_EQ(store.counters().fileWrites, 0);

  timers.advance(1);
  // The write comes at 250 ms counted from the first save; the later saves only replaced what it
  // writes.
  ASSERT_TRUE(async::runUntil([&] { return store.counters().fileWrites == 1; }, 10000));
  ASSERT_TRUE(writesSettled(store));
  EXPECT_EQ(store.counters().fileWrites, 1);
  EXPECT_EQ(onDisk(kKey), (Json{{"state", R"({"n":10})"}}));
  // The fired timer is gone and none replaced it, because no save came after the write.
  EXPECT_EQ(timers.waiting(), 0u);

  // The next save starts a new delay.
  store.saveState(Json{{"n", 11}});
  // A fresh 250 ms from the eleventh save is enough for the second write.
  timers.advance(250);
  ASSERT_TRUE(async::runUntil([&] { return store.counters().fileWrites == 2; }, 10000));
  ASSERT_TRUE(writesSettled(store));
  EXPECT_EQ(onDisk(kKey), (Json{{"state", R"({"n":11})"}}));
}

TEST(Store, LoadsBeforeTheKeyWaitAndShareOneRead) {
  TempHome home;
  storeWrite("state.enc", sealStore(kKey, Json{{"state", R"({"x":1})"}}, kNonce));
  Store store;
  auto first = store.loadState();
  auto second = store.loadState();
  auto setting = store.loadSetting("replyClears");
  // Running the loop shows that the loads really wait: without a key nothing is read.
  ManualTimers::drain();
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());
  EXPECT_EQ(store.counters().fileReads, 0);

  store.setDatabaseKey(kKey);
  EXPECT_EQ(wait(std::move(first)), (Json{{"x", 1}}));
  EXPECT_EQ(wait(std::move(second)), (Json{{"x", 1}}));
  // The file holds only "state", so the setting is absent.
  EXPECT_EQ(wait(std::move(setting)), std::nullopt);
  // Both state loads and the setting load share one read of state.enc, made once the key is set.
  EXPECT_EQ(store.counters().fileReads, 1);
  // Cached from now on.
  wait(store.loadState());
  EXPECT_EQ(store.counters().fileReads, 1);
}

TEST(Store, AnotherKeyOrADamagedFileFailsTheOpenAndTouchesNothing) {
  TempHome home;
  const std::string good = sealStore(kKey, Json{{"state", R"({"x":1})"}}, kNonce);
  std::string damaged = good;
  // Position 50 lies past the 40 characters of prefix and nonce, so this damages the ciphertext.
  damaged[50] = damaged[50] == '0' ? '1' : '0';
  for (const auto& [key, text] : {std::pair{kOtherKey, good}, std::pair{kKey, damaged}}) {
    storeWrite("state.enc", text);
    ManualTimers timers;
    Store store(timers.sleeper());
    store.setDatabaseKey(key);
    for (int attempt = 0; attempt < 2; ++attempt) {  // not cached: each call tries again
      try {
        wait(store.loadState());
        ADD_FAILURE() << "opened";
      } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(), "The data file couldn't be opened with this key.");
      }
    }
    // One read per failed attempt, because a failed open is not cached.
    EXPECT_EQ(store.counters().fileReads, 2);
    // A save under the wrong key never replaces the file.
    store.saveState(Json{{"lost", true}});
    // The due save must open the file first; that open fails again, so nothing is written.
    timers.advance(250);
    EXPECT_THROW(wait(store.loadState()), StoreError);  // joins the timer's open
    ASSERT_TRUE(writesSettled(store));
    EXPECT_EQ(store.counters().fileWrites, 0);
    // The file stays byte for byte as it was.
    EXPECT_EQ(slurp(home.file("state.enc")), text);
  }
}

TEST(Store, AnUnreadableFileFailsWithTheSystemText) {
  TempHome home;
  storeWrite("state.enc", "orvanel-store:1:");
  fs::resize_file(home.file("state.enc"), 0);
  // storeWrite makes the file; it is then emptied and given two bytes that are not valid UTF-8, so
  // reading fails before any open.
  std::ofstream(home.file("state.enc"), std::ios::binary) << "\xFF\xFE";
  Store store;
  store.setDatabaseKey(kKey);
  try {
    wait(store.loadState());
    ADD_FAILURE() << "opened";
  } catch (const StoreError& e) {
    // The error text from the read is passed through unchanged as the StoreError message.
    EXPECT_STREQ(e.what(), "stream did not contain valid UTF-8");
  }
}

TEST(Store, LockRightAfterASaveWritesItBeforeForgettingTheKey) {
  TempHome home;
  ManualTimers timers;
  Store store(timers.sleeper());
  store.setDatabaseKey(kKey);
  wait(store.loadState());
  store.saveState(Json{{"last", "words"}});
  // Locking with a save pending still writes that save with the current key, and then drops the
  // key at once.
  store.lockDatabase();
  EXPECT_EQ(store.databaseKey(), std::nullopt);
  ASSERT_TRUE(writesSettled(store));
  EXPECT_EQ(onDisk(kKey), (Json{{"state", R"({"last":"words"})"}}));
  EXPECT_EQ(store.counters().fileWrites, 1);

  // The stopped timer writes nothing more.
  timers.advance(1000);
  ASSERT_TRUE(writesSettled(store));
  EXPECT_EQ(store.counters().fileWrites, 1);

  // The next unlock opens the file again.
  store.setDatabaseKey(kKey);
  EXPECT_EQ(wait(store.loadState()), (Json{{"last", "words"}}));
  // Two reads: one before the lock and a new one after it, because the lock dropped what was
  // loaded.
  EXPECT_EQ(store.counters().fileReads, 2);
}

TEST(Store, FlushWritesThePendingStateAtOnce) {
  TempHome home;
  ManualTimers timers;
  Store store(timers.sleeper());
  store.setDatabaseKey(kKey);
  wait(store.loadState());
  // A text with a broken character still saves (as U+FFFD).
  store.saveState(Json{{"bye", std::string("\xC3")}});
  // flush writes at once instead of waiting for the 250 ms timer.
  wait(store.flush());
  EXPECT_EQ(onDisk(kKey), (Json{{"state", "{\"bye\":\"\xEF\xBF\xBD\"}"}}));
  // The timer it replaced does not write again.
  timers.advance(250);
  ASSERT_TRUE(writesSettled(store));
  EXPECT_EQ(store.counters().fileWrites, 1);
}

TEST(Store, PersistWritesWithoutTheDelayAndTakesAlongAStateHandedOverMeanwhile) {
  TempHome home;
  ManualTimers timers;  // never advanced: only persist() writes
  Store store(timers.sleeper());
  store.setDatabaseKey(kKey);
  wait(store.loadState());

  // Nothing pending and nothing writing: done at once, nothing written.
  wait(store.persist());
  EXPECT_EQ(store.counters().fileWrites, 0);

  store.saveState(Json{{"n", 1}});
  // persist starts writing {"n":1} without waiting for the timer.
  auto persisted = store.persist();
  // Handed over while the first write runs: written before persist completes.
  store.saveState(Json{{"n", 2}});
  wait(std::move(persisted));
  EXPECT_FALSE(store.writing());
  EXPECT_EQ(onDisk(kKey), (Json{{"state", R"({"n":2})"}}));
  // Two writes: {"n":1} first, then {"n":2}, which arrived while the first was running.
  EXPECT_EQ(store.counters().fileWrites, 2);

  // The save timers it replaced write nothing more.
  timers.advance(250);
  ASSERT_TRUE(writesSettled(store));
  EXPECT_EQ(store.counters().fileWrites, 2);
}

TEST(Store, AStatePendingWithoutACachedStoreIsMergedByTheNextLoad) {
  TempHome home;
  storeWrite("state.enc", sealStore(kKey, Json{{"state", R"({"old":1})"}}, kNonce));
  ManualTimers timers;
  Store store(timers.sleeper());
  // With no key and nothing loaded, the state can only be held as pending.
  store.saveState(Json{{"new", 2}});  // before any key: nothing opened yet
  // The lock has no key to write with, yet the pending state survives it.
  store.lockDatabase();
  store.setDatabaseKey(kKey);
  // The load returns the pending state in place of {"old":1} from the file.
  EXPECT_EQ(wait(store.loadState()), (Json{{"new", 2}}));
  ASSERT_TRUE(writesSettled(store));
  // The pending state is then written and replaces the old state on disk.
  EXPECT_EQ(onDisk(kKey), (Json{{"state", R"({"new":2})"}}));
}

TEST(Store, SettingsAreSealedAndDoNotTakeThePendingStateAlong) {
  TempHome home;
  ManualTimers timers;
  Store store(timers.sleeper());
  store.setDatabaseKey(kKey);
  // A missing file reads as no setting.
  EXPECT_EQ(wait(store.loadSetting("replyClears")), std::nullopt);
  wait(store.saveSetting("replyClears", "1"));
  // Completed means written.
  EXPECT_EQ(onDisk(kKey), (Json{{"setting:replyClears", "1"}}));

  store.saveState(Json{{"n", 1}});
  // This settings write leaves the pending state out; the state goes out only when its own timer
  // fires.
  wait(store.saveSetting("sounds", R"({"on":true})"));
  EXPECT_EQ(onDisk(kKey),
            (Json{{"setting:replyClears", "1"}, {"setting:sounds", R"({"on":true})"}}));
  timers.advance(250);
  ASSERT_TRUE(writesSettled(store));
  // All three keys share one sealed object, and settings carry the "setting:" prefix.
  EXPECT_EQ(onDisk(kKey), (Json{{"setting:replyClears", "1"},
                                {"setting:sounds", R"({"on":true})"},
                                {"state", R"({"n":1})"}}));
  EXPECT_EQ(wait(store.loadSetting("sounds")), R"({"on":true})");
}

TEST(Store, WritesStayInOrderAndAFailedOneDoesNotStopTheNext) {
  TempHome home;
  Store store;
  store.setDatabaseKey(kKey);
  wait(store.loadState());
  // Many settings at once: the file ends with all of them.
  std::vector<async::Task<void>> saves;
  for (int i = 0; i < 20; ++i) saves.push_back(store.saveSetting("s" + std::to_string(i), "v"));
  // Every task is awaited before the file is checked.
  for (auto& t : saves) wait(std::move(t));
  auto disk = onDisk(kKey);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->size(), 20u);
  EXPECT_LT(store.counters().fileWrites, 20);  // queued contents were merged

  // A write that fails is swallowed; the next one writes everything.
  fs::create_directories(home.file("state.tmp"));
  // The save still completes without throwing, and the file keeps its 20 entries.
  wait(store.saveSetting("late", "1"));
  EXPECT_EQ(onDisk(kKey)->size(), 20u);
  fs::remove(home.file("state.tmp"));
  wait(store.saveSetting("later", "1"));
  // 20 entries plus "late" and "later": the failed write's setting was kept and went out with the
  // next write.
  EXPECT_EQ(onDisk(kKey)->size(), 22u);
}

TEST(Store, DestroyWaitsForWritesThenDeletesAndForgets) {
  TempHome home;
  ManualTimers timers;
  Store store(timers.sleeper());
  store.setDatabaseKey(kKey);
  // This settings write is still in flight when destroy starts, and destroy waits for it before
  // deleting.
  auto save = store.saveSetting("replyClears", "1");
  store.saveState(Json{{"n", 1}});
  wait(store.destroyDatabase());
  EXPECT_FALSE(fs::exists(home.file("state.enc")));
  EXPECT_EQ(store.databaseKey(), std::nullopt);
  // The pending state was forgotten and its timer stopped.
  timers.advance(1000);
  ASSERT_TRUE(writesSettled(store));
  EXPECT_FALSE(fs::exists(home.file("state.enc")));

  // A new key starts from an empty store.
  store.setDatabaseKey(kOtherKey);
  // For the new key nothing of the old store is left, neither in memory nor on disk.
  EXPECT_EQ(wait(store.loadState()), std::nullopt);
  EXPECT_EQ(wait(store.loadSetting("replyClears")), std::nullopt);
}

TEST(Store, RefusesAKeyThatIsNot64HexDigits) {
  Store store;
  // Empty, too short at 62 digits, and the right length but not hex.
  for (const std::string& bad : {std::string(), std::string(62, 'a'), std::string(64, 'x')}) {
    EXPECT_THROW(store.setDatabaseKey(bad), std::invalid_argument);
  }
  // A refused key leaves the store with no key at all.
  EXPECT_EQ(store.databaseKey(), std::nullopt);
}

TEST(DeviceSettings, WorkWithoutAKeyAndSurviveMalformedFiles) {
  TempHome home;
  Store store;
  // Device settings live in device.json as plain JSON and need no database key.
  EXPECT_EQ(wait(store.loadDeviceSetting("updateCheck")), std::nullopt);
  wait(store.saveDeviceSetting("colorMode", "dark"));
  wait(store.saveDeviceSetting("updateCheck", "0"));
  EXPECT_EQ(wait(store.loadDeviceSetting("colorMode")), "dark");
  EXPECT_EQ(slurp(home.file("device.json")), R"({"colorMode":"dark","updateCheck":"0"})");

  // Broken JSON, an array, a string, and a byte that is not UTF-8.
  for (const std::string& bad : {std::string("{not json"), std::string("[1,2]"),
                                 std::string("\"text\""), std::string("\xFF")}) {
    std::ofstream(home.file("device.json"), std::ios::binary) << bad;
    // A malformed file reads as having no settings.
    EXPECT_EQ(wait(store.loadDeviceSetting("colorMode")), std::nullopt);
    wait(store.saveDeviceSetting("updateCheck", "1"));
    // The next save starts a fresh object instead of failing, so the file holds only the new key.
    EXPECT_EQ(slurp(home.file("device.json")), R"({"updateCheck":"1"})");
  }
  // Settings saved at once are all kept: read-modify-writes run one after another.
  std::vector<async::Task<void>> saves;
  for (int i = 0; i < 5; ++i)
    saves.push_back(store.saveDeviceSetting("k" + std::to_string(i), "v"));
  for (auto& t : saves) wait(std::move(t));
  Json all = Json::parse(slurp(home.file("device.json")));
  // The five new keys plus updateCheck: no key is lost even though the saves overlap.
  EXPECT_EQ(all.size(), 6u);
}

}  // namespace
}  // namespace orvanel::storage
