/*
 * Tests the PIN lock in three layers: the crypto primitives against fixed vectors, the PinRecord
 * functions that validate, make, parse, try, wait and log, and the Lock class working on real
 * files in a TempHome. Records made with the fixed kSalt and kNonce come out the same every time,
 * so their check value and wrapped key can be compared with literal hex. Lock tests use
 * LockFixture, which connects a Lock to a Store and to a clock that reads the fixture's now field.
 * A test moves time forward by adding to now, and calls restart() to act like a new process that
 * only has the files. Asynchronous calls run to completion with blockOn, through wait and errorOf.
 */
#include "storage/lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "envelope/crypto.h"
#include "storage/files.h"
#include "storage/primitives.h"
#include "tests/storage/manual_timers.h"
#include "tests/storage/temp_home.h"

namespace orvanel::storage {
namespace {

namespace fs = std::filesystem;
namespace pr = primitives;
using Json = nlohmann::ordered_json;
using testing::TempHome;

// 64 characters, the length that setPin's own key has in the first Lock test.
const std::string kDbKey = std::string(32, '1') + std::string(32, 'f');
// 16 bytes of 3, which appear as the salt hex of a made record.
const std::vector<std::uint8_t> kSalt(16, 3);
// 12 bytes of 9, which appear as the first 24 hex characters of a wrapped key.
const std::vector<std::uint8_t> kNonce(12, 9);

template <typename T>
T wait(async::Task<T> task) {
  return async::blockOn(std::move(task));
}

template <typename T>
std::string errorOf(async::Task<T> task) {
  try {
    async::blockOn(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Reads lock.json through the store; a missing file gives a null Json, and text that does not
// parse makes Json::parse throw, so this is only used where the file is valid.
Json lockFile() {
  auto text = storeRead("lock.json");
  return text ? Json::parse(*text) : Json();
}

// ---- primitives against published vectors

TEST(Primitives, MatchPublishedVectors) {
  // RFC 7914 section 11 (PBKDF2-HMAC-SHA-256).
  EXPECT_EQ(envelope::toHex(pr::pbkdf2Sha256("passwd", {'s', 'a', 'l', 't'}, 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // RFC 5869 test case 3: no salt, no info. The PIN keys are derived without
  // a salt, as an empty one.
  EXPECT_EQ(envelope::toHex(envelope::hkdfSha256(pr::Bytes(22, 0x0b), {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
  // AES-256-GCM, NIST GCM spec test case 14: zero key, zero nonce, one zero block.
  auto sealed = pr::aesGcmSeal(pr::Bytes(32, 0), pr::Bytes(12, 0), "", pr::Bytes(16, 0).data(), 16);
  // One 16-byte block sealed gives 32 bytes, the ciphertext followed by the 16-byte tag, which is
  // 64 hex characters.
  EXPECT_EQ(envelope::toHex(sealed),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_TRUE(pr::equalConstantTime("abc", "abc"));
  EXPECT_FALSE(pr::equalConstantTime("abc", "abd"));
  // Inputs of different length compare unequal, even when one is a prefix of the other.
  EXPECT_FALSE(pr::equalConstantTime("abc", "abcd"));
}

// ---- record level

TEST(PinRecord, ValidPins) {
  // Any 4 to 8 ASCII digits are valid, leading zeros included; 8675309 covers the seven-digit
  // length.
  for (const char* pin : {"1234", "0000", "12345678", "99999999", "00000000", "8675309"}) {
    EXPECT_TRUE(validPin(pin)) << pin;
  }
  // Lengths 3 and 9 are just outside the range; whitespace, a sign and non-ASCII digits show that
  // only the characters 0 to 9 count.
  for (const char* pin : {"123", "123456789", "", "12a4", "12 4", " 1234", "1234\n", "+1234",
                          "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4" /* Arabic-Indic digits */}) {
    EXPECT_FALSE(validPin(pin)) << pin;
  }
}

TEST(PinRecord, MakesBothVersionsWithTheirMembersInOrder) {
  PinRecord v2 = makeRecord("2468", kSalt, 1000, kDbKey, kNonce);
  Json j = v2.toJson();
  std::vector<std::string> names;
  // ordered_json keeps insertion order, so this list is the order in which toJson writes the
  // members.
  for (auto& [k, _] : j.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"v", "salt", "iterations", "fails", "waitUntil", "len",
                                             "hash", "wrapped"}));
  EXPECT_EQ(j["v"], 2);
  EXPECT_EQ(j["salt"], "03030303030303030303030303030303");
  EXPECT_EQ(j["iterations"], 1000);
  EXPECT_EQ(j["fails"], 0);
  EXPECT_EQ(j["waitUntil"], 0);
  // len is the number of digits in the PIN, four for 2468.
  EXPECT_EQ(j["len"], 4);
  // The check value and the wrapped key as records already on disk hold them:
  // the nonce, then the sealed key and its tag.
  EXPECT_EQ(v2.hash, "b35fbd8191497d75ae0ca05b078bc38ef6b9574cdc4922ba73ab119592983131");
  ASSERT_TRUE(v2.wrapped);
  // 24 hex characters of nonce, then 64 for the sealed 32-byte key, then 32 for the 16-byte tag:
  // 120 in all.
  EXPECT_EQ(*v2.wrapped,
            "090909090909090909090909"
            "1038d86b87afad232817e3fc54cd6205c72f4218d9e56217460f7946fc7c176b"
            "65ecd367eb553d3f078dbecda13e6e8e");
  // Parsing the written JSON gives back an equal record.
  EXPECT_EQ(PinRecord::fromJson(j), v2);

  // Version 1: the hash is the PIN key itself, and nothing is wrapped.
  PinRecord v1 = makeRecord("2468", kSalt, 1000);
  EXPECT_EQ(v1.v, 1);
  EXPECT_FALSE(v1.wrapped);
  // The version 1 hash is the hex of a 32-byte PBKDF2 output for the same PIN, salt and
  // iterations.
  EXPECT_EQ(v1.hash, envelope::toHex(pr::pbkdf2Sha256("2468", kSalt, 1000, 32)));
  EXPECT_FALSE(v1.toJson().contains("wrapped"));
  // The check value is not the PIN key.
  EXPECT_NE(v2.hash, v1.hash);

  // Each bad PIN must throw LockError with the format message; ADD_FAILURE marks the case where
  // makeRecord returns.
  for (const char* bad : {"123", "abcd", "123456789"}) {
    try {
      makeRecord(bad, kSalt, 1000, kDbKey, kNonce);
      ADD_FAILURE() << bad;
    } catch (const LockError& e) {
      EXPECT_STREQ(e.what(), "A PIN is 4 to 8 digits.");
    }
  }
}

TEST(PinRecord, RefusesUnusableStoredRecords) {
  Json good = makeRecord("2468", kSalt, 1000, kDbKey, kNonce).toJson();
  // with and without copy the good record and change or remove one member, so each bad case
  // differs from a usable record in one place only.
  auto with = [&](const char* name, Json value) {
    Json j = good;
    j[name] = value;
    return j;
  };
  auto without = [&](const char* name) {
    Json j = good;
    j.erase(name);
    return j;
  };
  // Non-objects, an unknown or string version, a salt that is not hex or not a string, a zero,
  // huge or fractional iteration count, a hash that is not a string, and each required member
  // missing all give nullopt.
  for (const Json& bad :
       {Json(), Json::array(), Json("text"), with("v", 3), with("v", "2"), with("salt", "xyz"),
        with("salt", 5), with("iterations", 0), with("iterations", 1e12), with("iterations", 2.5),
        with("hash", 1), without("salt"), without("hash"), without("iterations"), without("v")}) {
    EXPECT_EQ(PinRecord::fromJson(bad), std::nullopt) << bad.dump();
  }
  // Optional members may be missing; whole numbers written as floats are fine.
  auto loose = PinRecord::fromJson(with("fails", 3.0));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->fails, 3);
  // A record without len still parses, with len empty.
  EXPECT_FALSE(PinRecord::fromJson(without("len"))->len);
}

TEST(PinRecord, WaitsGrowWithWrongTriesAndOnlyARightPinResetsThem) {
  PinRecord r = makeRecord("2468", kSalt, 1000, kDbKey, kNonce);
  std::int64_t now = 1'700'000'000'000;
  // The first four wrong tries count down from 4 to 1 and set no wait: five tries are free before
  // waiting begins.
  for (int left : {4, 3, 2, 1}) {
    TryResult t = tryPin(r, "1111", now);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.triesLeft, left);
    EXPECT_EQ(t.waitMs, 0);
    EXPECT_EQ(t.record.waitUntil, 0);
    r = t.record;
  }
  struct Step {
    std::int64_t wait;
    std::int64_t fails;
  };
  // From the fifth failure on, each wrong try sets the wait from the new fail count: 30 s, 1 min,
  // 5 min, then 15 min, which stays the limit.
  for (Step s :
       {Step{30000, 5}, Step{60000, 6}, Step{300000, 7}, Step{900000, 8}, Step{900000, 9}}) {
    TryResult t = tryPin(r, "1111", now);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.triesLeft, 0);
    EXPECT_EQ(t.waitMs, s.wait);
    EXPECT_EQ(t.record.fails, s.fails);
    EXPECT_EQ(t.record.waitUntil, now + s.wait);
    r = t.record;
    // During the wait even the right PIN is refused and nothing changes.
    TryResult during = tryPin(r, "2468", now + s.wait - 1);
    EXPECT_FALSE(during.ok);
    EXPECT_EQ(during.waitMs, 1);
    EXPECT_EQ(during.triesLeft, 0);
    EXPECT_EQ(during.record, r);
    // now becomes exactly waitUntil, and a try at that moment is already allowed.
    now += s.wait;
  }
  // The right PIN clears both the fail count and the wait, and returns the unwrapped key.
  TryResult right = tryPin(r, "2468", now);
  EXPECT_TRUE(right.ok);
  EXPECT_EQ(right.dbKey, kDbKey);
  EXPECT_EQ(right.record.fails, 0);
  EXPECT_EQ(right.record.waitUntil, 0);
}

TEST(PinRecord, WaitTablesAndTheirDescriptions) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> waits = {
      {0, 0}, {1, 0}, {4, 0}, {5, 30000}, {6, 60000}, {7, 300000}, {8, 900000}, {100, 900000}};
  // Fewer than five fails means no wait; from eight fails on the wait stays at 900000 ms, as the
  // case of 100 shows.
  for (auto [tries, ms] : waits) EXPECT_EQ(waitAfter(tries), ms) << tries;

  const std::vector<std::pair<std::int64_t, std::string>> texts = {
      {29001, "30 s"},  {30000, "30 s"},  {1, "1 s"},       {0, "0 s"},        {59000, "59 s"},
      {59001, "1 min"}, {60000, "1 min"}, {61000, "2 min"}, {300000, "5 min"}, {900000, "15 min"}};
  // Up to 59000 ms the wait is shown in seconds rounded up (29001 gives 30 s); above that in
  // minutes rounded up (59001 gives 1 min, 61000 gives 2 min).
  for (const auto& [ms, text] : texts) EXPECT_EQ(describeWait(ms), text) << ms;
}

TEST(PinRecord, WrappedKeysOpenOnlyWithTheirPinKey) {
  auto pinKey = pr::pbkdf2Sha256("2468", kSalt, 1000, 32);
  // With an explicit nonce the wrapping is deterministic.
  std::string wrapped = wrapKey(pinKey, kDbKey, kNonce);
  EXPECT_EQ(unwrapKey(pinKey, wrapped), kDbKey);
  // The key derived from another PIN fails the tag check and yields nothing.
  EXPECT_EQ(unwrapKey(pr::pbkdf2Sha256("2469", kSalt, 1000, 32), wrapped), std::nullopt);
  std::string changed = wrapped;
  // Character 60 lies in the sealed key after the 24 nonce characters; swapping between a and b
  // keeps the hex valid, so only the authentication can reject it.
  changed[60] = changed[60] == 'a' ? 'b' : 'a';
  for (const std::string& bad :
       {changed, wrapped.substr(0, 118), wrapped + "00", std::string("zz"), std::string()}) {
    EXPECT_EQ(unwrapKey(pinKey, bad), std::nullopt);
  }
  // A right PIN whose key does not unwrap yields no key.
  PinRecord r = makeRecord("2468", kSalt, 1000, kDbKey, kNonce);
  r.wrapped = changed;
  TryResult t = tryPin(r, "2468", 0);
  EXPECT_TRUE(t.ok);
  // The check value matches, so the try is ok, but the failed unwrap leaves dbKey empty: checking
  // and unwrapping are separate steps.
  EXPECT_EQ(t.dbKey, std::nullopt);
}

TEST(PinRecord, TheLogKeepsTheNewest50) {
  Json log = Json::array();
  // Each event is put at the front, so after 55 additions the newest (55) comes first and the
  // oldest kept is 55 - 49 = 6.
  for (int i = 1; i <= 55; ++i) log = addLockEvent(log, {i, "wait-started"});
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front(), (Json{{"at", 55}, {"kind", "wait-started"}}));
  EXPECT_EQ(log.back()["at"], 6);
  // A log that is not an array is replaced by a new list holding only the new event.
  EXPECT_EQ(addLockEvent(Json("not a list"), {1, "pin-set"}).size(), 1u);
}

// ---- lock level, on real files

class LockFixture : public ::testing::Test {
 protected:
  // Members are built in declaration order: home must exist before the Store and Lock look for
  // files, and store before lock, which is given *store.
  TempHome home;
  std::int64_t now = 1'700'000'000'000;
  std::unique_ptr<Store> store = std::make_unique<Store>();
  std::unique_ptr<Lock> lock = makeLock();

  std::unique_ptr<Lock> makeLock() {
    // The lambda reads now at each call, so a test that changes now moves the lock's clock.
    return std::make_unique<Lock>(*store, [this] { return now; });
  }
  // A new process: the store and lock start afresh from the files.
  void restart() {
    // The lock is dropped first because it was built on *store; replacing the store first would
    // leave it referring to a destroyed object.
    lock.reset();
    store = std::make_unique<Store>();
    lock = makeLock();
  }
  // Kinds come newest first, as returned by lockEvents.
  std::vector<std::string> eventKinds() {
    std::vector<std::string> kinds;
    for (const auto& e : wait(lock->lockEvents())) kinds.push_back(e.kind);
    return kinds;
  }
  // Puts a crafted record into lock.json next to whatever else the file holds, without going
  // through Lock.
  void writeRecord(const PinRecord& r) {
    Json file = lockFile();
    if (!file.is_object()) file = Json::object();
    file["pin"] = r.toJson();
    storeWrite("lock.json", file.dump());
  }
};

TEST_F(LockFixture, FirstPinMakesAKeyAndTheRightPinGivesItBack) {
  // With no record there is nothing to check, so checkPin gives nullopt rather than a failed try.
  EXPECT_EQ(wait(lock->loadPin()), std::nullopt);
  EXPECT_EQ(wait(lock->checkPin("1234")), std::nullopt);
  // The first PIN creates a new database key and installs it in the store.
  wait(lock->setPin("1234"));
  auto key = store->databaseKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);

  auto record = wait(lock->loadPin());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->v, 2);
  EXPECT_EQ(record->iterations, 10000);
  EXPECT_EQ(record->len, 4);
  EXPECT_EQ(eventKinds(), (std::vector<std::string>{"pin-set"}));
  EXPECT_EQ(wait(lock->lockEvents()).front().at, now);

  restart();
  EXPECT_EQ(store->databaseKey(), std::nullopt);
  // After the restart the store has no key; the right PIN unwraps it from the file and installs it
  // again.
  auto result = wait(lock->checkPin("1234"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->dbKey, key);
  EXPECT_EQ(store->databaseKey(), key);
}

TEST_F(LockFixture, WrongPinsCountAndAWaitSurvivesARestart) {
  wait(lock->setPin("1234"));
  restart();
  for (int left : {4, 3, 2, 1}) {
    auto r = wait(lock->checkPin("9999"));
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->triesLeft, left);
    EXPECT_EQ(r->waitMs, 0);
  }
  auto fifth = wait(lock->checkPin("9999"));
  EXPECT_EQ(fifth->triesLeft, 0);
  EXPECT_EQ(fifth->waitMs, 30000);
  // Only the fifth try, the one that starts a wait, adds an event; the four before it log nothing.
  EXPECT_EQ(eventKinds(), (std::vector<std::string>{"wait-started", "pin-set"}));

  // Ten seconds later, after a restart, the wait is still shown and even the
  // right PIN is refused without changing anything or logging again.
  now += 10000;
  restart();
  Json before = lockFile();
  auto during = wait(lock->checkPin("1234"));
  EXPECT_FALSE(during->ok);
  // The wait set at the fifth try was 30000 ms; 10000 ms later, 20000 remain, read back from the
  // file after the restart.
  EXPECT_EQ(during->waitMs, 20000);
  EXPECT_EQ(lockFile()["pin"], before["pin"]);
  EXPECT_EQ(eventKinds().size(), 2u);
  EXPECT_EQ(store->databaseKey(), std::nullopt);

  now += 20000;
  // now has reached waitUntil, so this wrong try counts, and as the sixth fail it sets 60000 ms.
  auto sixth = wait(lock->checkPin("9999"));
  EXPECT_EQ(sixth->waitMs, 60000);
  EXPECT_EQ(eventKinds(), (std::vector<std::string>{"wait-started", "wait-started", "pin-set"}));

  now += 60000;
  auto right = wait(lock->checkPin("1234"));
  EXPECT_TRUE(right->ok);
  EXPECT_EQ(lockFile()["pin"]["fails"], 0);
  EXPECT_EQ(lockFile()["pin"]["waitUntil"], 0);
}

TEST_F(LockFixture, TriesAtTheSameTimeAreAllCounted) {
  wait(lock->setPin("1234"));
  std::vector<async::Task<std::optional<TryResult>>> tries;
  // All three tasks exist before any is waited on; a final count of 3 shows that no try's update
  // overwrote another's.
  for (int i = 0; i < 3; ++i) tries.push_back(lock->checkPin("0000"));
  for (auto& t : tries) wait(std::move(t));
  EXPECT_EQ(wait(lock->loadPin())->fails, 3);
}

TEST_F(LockFixture, AWrongTryCountsEvenWhenItsRecordCannotBeWritten) {
  wait(lock->setPin("1234"));
  // As in the file tests, a directory at the temporary's name makes the open fail.
  fs::create_directories(home.file("lock.tmp"));  // every write of lock.json now fails
  for (int i = 0; i < 4; ++i) wait(lock->checkPin("0000"));
  auto fifth = wait(lock->checkPin("0000"));
  // The write failures neither throw nor lose the count: the fifth wrong try still sets a 30000 ms
  // wait.
  EXPECT_EQ(fifth->waitMs, 30000);
  EXPECT_EQ(wait(lock->checkPin("1234"))->ok, false);  // still waiting
}

TEST_F(LockFixture, ChangingThePinKeepsTheDatabaseKey) {
  wait(lock->setPin("1234"));
  const auto key = *store->databaseKey();
  wait(store->saveSetting("replyClears", "1"));
  const auto before = *wait(lock->loadPin());

  // While unlocked, a new PIN wraps the same key again under a new salt and nonce and logs
  // pin-changed instead of pin-set.
  wait(lock->setPin("87654321"));
  const auto after = *wait(lock->loadPin());
  EXPECT_EQ(store->databaseKey(), key);
  EXPECT_NE(after.wrapped, before.wrapped);
  EXPECT_NE(after.salt, before.salt);
  EXPECT_EQ(after.len, 8);
  EXPECT_EQ(eventKinds(), (std::vector<std::string>{"pin-changed", "pin-set"}));

  restart();
  EXPECT_FALSE(wait(lock->checkPin("1234"))->ok);
  EXPECT_TRUE(wait(lock->checkPin("87654321"))->ok);
  EXPECT_EQ(store->databaseKey(), key);
  // The setting saved under the old PIN still loads after the restart, which needs state.enc to
  // open with the unchanged key.
  EXPECT_EQ(wait(store->loadSetting("replyClears")), "1");  // state.enc still opens
}

TEST_F(LockFixture, RefusesToChangeThePinWhileLockedOrToAnInvalidOne) {
  wait(lock->setPin("1234"));
  Json before = lockFile();
  restart();
  // After the restart the store holds no key, so a valid new PIN is refused.
  EXPECT_EQ(errorOf(lock->setPin("5678")), "Unlock Orvanel before changing the PIN.");
  // A malformed PIN gets the format message even while locked, so the format is checked before the
  // lock state.
  EXPECT_EQ(errorOf(lock->setPin("56a8")), "A PIN is 4 to 8 digits.");
  EXPECT_EQ(lockFile(), before);
}

TEST_F(LockFixture, AFailedStoreLeavesTheOldRecordAndKey) {
  wait(lock->setPin("1234"));
  const auto key = store->databaseKey();
  Json before = lockFile();
  fs::create_directories(home.file("lock.tmp"));
  // The save fails because of the directory at lock.tmp; the error text promises that nothing
  // changed, and the checks below confirm both the file and the key in memory.
  EXPECT_EQ(errorOf(lock->setPin("5678")),
            "The new PIN couldn't be saved safely. Nothing was changed; please try again.");
  fs::remove(home.file("lock.tmp"));
  EXPECT_EQ(lockFile(), before);
  EXPECT_EQ(store->databaseKey(), key);
  restart();
  EXPECT_TRUE(wait(lock->checkPin("1234"))->ok);
}

TEST_F(LockFixture, OlderRecordsAreResealedAtTodaysIterations) {
  for (bool dropLen : {false, true}) {
    // Either fewer iterations, or today's count but no digit count.
    PinRecord old = makeRecord("4321", kSalt, dropLen ? PIN_ITERATIONS : 2000, kDbKey, kNonce);
    if (dropLen) old.len.reset();
    writeRecord(old);
    restart();
    auto r = wait(lock->checkPin("4321"));
    // A right PIN on such a record must still open it and give back the key.
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->dbKey, kDbKey);
    auto fresh = *wait(lock->loadPin());
    EXPECT_EQ(fresh.iterations, 10000);
    EXPECT_EQ(fresh.len, 4);
    // The record written back has today's iterations, the digit count and a new salt, and the new
    // record itself still unwraps kDbKey.
    EXPECT_NE(fresh.salt, old.salt);
    EXPECT_EQ(tryPin(fresh, "4321", 0).dbKey, kDbKey);
  }
}

TEST_F(LockFixture, AVersion1RecordIsReportedAsDamaged) {
  writeRecord(makeRecord("4321", kSalt, 1000));
  Json before = lockFile();
  // A right PIN on a version 1 record, which holds no wrapped key, is an error that changes
  // neither the file nor the store.
  EXPECT_EQ(errorOf(lock->checkPin("4321")), "The PIN record is damaged.");
  EXPECT_EQ(lockFile(), before);
  EXPECT_EQ(store->databaseKey(), std::nullopt);
  // A wrong PIN on it is simply wrong.
  EXPECT_FALSE(wait(lock->checkPin("1111"))->ok);
}

TEST_F(LockFixture, ResetLeavesOnlyTheEventLog) {
  wait(lock->setPin("1234"));
  wait(store->saveSetting("replyClears", "1"));
  wait(store->saveDeviceSetting("colorMode", "dark"));
  ASSERT_TRUE(fs::exists(home.file("state.enc")));

  // Reset leaves only events in lock.json, with app-reset first, deletes state.enc and forgets the
  // key, while device.json settings survive.
  wait(lock->resetApp());
  Json file = lockFile();
  EXPECT_EQ(file.size(), 1u);
  ASSERT_TRUE(file.contains("events"));
  EXPECT_EQ(file["events"][0]["kind"], "app-reset");
  EXPECT_FALSE(fs::exists(home.file("state.enc")));
  EXPECT_EQ(store->databaseKey(), std::nullopt);
  EXPECT_EQ(wait(store->loadDeviceSetting("colorMode")), "dark");

  // The next PIN is a first PIN with a new key.
  wait(lock->setPin("5555"));
  EXPECT_EQ(eventKinds().front(), "pin-set");
  EXPECT_EQ(wait(store->loadState()), std::nullopt);
}

TEST_F(LockFixture, TheLogIsCappedAndNeverFailsItsCaller) {
  for (int i = 0; i < 52; ++i) {
    now += 1;
    wait(lock->recordLockEvent("wait-started"));
  }
  auto events = wait(lock->lockEvents());
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events.front().at, now);
  // Of 52 events one millisecond apart, the 50 newest remain: the front is at now and the back at
  // now - 49.
  EXPECT_EQ(events.back().at, now - 49);

  fs::create_directories(home.file("lock.tmp"));
  // The failing write is swallowed, so logging never throws to its caller.
  EXPECT_NO_THROW(wait(lock->recordLockEvent("app-reset")));
}

TEST_F(LockFixture, ACorruptLockFileReadsAsEmpty) {
  // Cut JSON, an array, a number, invalid UTF-8, an empty file, and members of the wrong types
  // must all read as no PIN and no events.
  for (const std::string& bad :
       {std::string("{\"pin\": {"), std::string("[]"), std::string("42"), std::string("\xFF\xFE"),
        std::string(), std::string(R"({"pin":"x","events":{},"bio":"yes"})")}) {
    SCOPED_TRACE(bad);
    // Written with ofstream rather than storeWrite, so bytes that storeWrite would not produce can
    // be planted.
    std::ofstream(home.file("lock.json"), std::ios::binary | std::ios::trunc) << bad;
    EXPECT_EQ(wait(lock->loadPin()), std::nullopt);
    EXPECT_TRUE(wait(lock->lockEvents()).empty());
    EXPECT_EQ(wait(lock->checkPin("1234")), std::nullopt);
  }
  // Logging replaces it with a sound file.
  wait(lock->recordLockEvent("pin-set"));
  EXPECT_EQ(eventKinds(), (std::vector<std::string>{"pin-set"}));
}

}  // namespace
}  // namespace orvanel::storage
