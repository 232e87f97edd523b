/*
 * Tests the store's file layer: where dataDirectory points, and how storeRead, storeWrite and
 * storeRemove treat names, modes, temporaries, bad bytes and failing system calls. Each test first
 * creates a TempHome, and the first test shows that the data directory then lies directly under
 * its root. The helpers bypass the store to plant or read raw bytes, and errorOf turns a thrown
 * FileError into its message so that exact error texts can be compared. A write is expected to go
 * through a temporary whose name swaps the extension for .tmp, and to leave the old file in place
 * when it fails.
 */
#include "storage/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <orvanel/product.h>
#include <fstream>
#include <string>
#include <vector>

#include "tests/storage/temp_home.h"

namespace orvanel::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Reads the raw bytes without storeRead, so neither the name check nor the UTF-8 check applies.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary ofstream is closed at the end of the statement, so the file is complete when this
// returns.
void plant(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Only FileError is caught; any other exception escapes and fails the test. An empty result means
// nothing was thrown.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FileError& e) {
    return e.what();
  }
  return "";
}

// TempHome makes XDG_DATA_HOME lead to its root, so the directory is the root joined with the
// product identifier.
TEST(DataDirectory, FollowsXdgDataHomeThenHome) {
  TempHome home;
  EXPECT_EQ(dataDirectory(), home.root() / std::string(product::IDENTIFIER));
  // The name is written out literally, so a change of product::IDENTIFIER shows up here.
  EXPECT_EQ(dataDirectory().filename(), "com.tarvenix.orvanel.desktop");

  // Unset or relative XDG_DATA_HOME falls back to ~/.local/share.
  std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  // HOME points into the temporary root so that the fallback path can be compared; it is put back
  // at the end.
  setenv("HOME", home.root().c_str(), 1);
  // Three cases, unset, relative and empty, must all take the same fallback.
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/dir", ""}) {
    if (xdg) {
      setenv("XDG_DATA_HOME", xdg, 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(dataDirectory(), home.root() / ".local/share/com.tarvenix.orvanel.desktop");
  }
  setenv("HOME", savedHome.c_str(), 1);
}

TEST(StoreFiles, RefusesEveryNameButTheThreeWithoutTouchingTheDisk) {
  TempHome home;
  // The last name is built with an explicit length of 11 so that it keeps the NUL and the x; as a
  // plain C string it would equal lock.json.
  const std::vector<std::string> refused = {"State.enc",
                                            "STATE.ENC",
                                            "state.enc ",
                                            " state.enc",
                                            "state.tmp",
                                            "lock.tmp",
                                            "../lock.json",
                                            "./lock.json",
                                            "x/device.json",
                                            "/etc/passwd",
                                            "device.json\n",
                                            "settings.json",
                                            "",
                                            "state.enc/",
                                            std::string("lock.json\0x", 11)};
  // All three operations must refuse each name by throwing before they make the data directory,
  // which the two checks after the loop confirm.
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errorOf([&] { storeRead(name); }), "unknown file");
    EXPECT_EQ(errorOf([&] { storeWrite(name, "data"); }), "unknown file");
    EXPECT_EQ(errorOf([&] { storeRemove(name); }), "unknown file");
  }
  // Not even the data directory was created.
  EXPECT_FALSE(fs::exists(home.dir()));
  EXPECT_TRUE(fs::is_empty(home.root()));
}

// A missing file reads as nullopt, not as an error, yet the read still creates the empty data
// directory.
TEST(StoreFiles, ReadOfAFreshAccountAnswersNothingAndCreatesTheDirectory) {
  TempHome home;
  for (const char* name : {"device.json", "state.enc", "lock.json"}) {
    EXPECT_EQ(storeRead(name), std::nullopt);
  }
  EXPECT_TRUE(fs::is_directory(home.dir()));
  EXPECT_TRUE(fs::is_empty(home.dir()));
}

// The data directory is the owner's alone, whatever the umask, and a
// directory made wider by an older version is narrowed at the next access.
TEST(StoreFiles, TheDataDirectoryIsOwnerOnly) {
  TempHome home;
  // With umask 0 a directory created with default permissions would be 0777, so the 0700 proves
  // the mode is set explicitly. The umask is put back at once.
  mode_t old = umask(0);
  storeRead("lock.json");
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(home.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The directory is widened by hand; any later access, here a write, must narrow it to 0700
  // again.
  ASSERT_EQ(chmod(home.dir().c_str(), 0755), 0);
  storeWrite("device.json", "{}");
  ASSERT_EQ(stat(home.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StoreFiles, WriteReplacesWholeWithMode0600AndLeavesNoTemporary) {
  TempHome home;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"state.enc", "state.tmp"}, {"lock.json", "lock.tmp"}, {"device.json", "device.tmp"}};
  for (const auto& [name, tmp] : files) {
    SCOPED_TRACE(name);
    // The second content is shorter than the first, so a file overwritten in place without
    // truncation would keep a tail of the old text.
    storeWrite(name, "first, longer content");
    storeWrite(name, "second");
    EXPECT_EQ(storeRead(name), "second");
    struct stat st {};
    ASSERT_EQ(stat(home.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(home.file(tmp)));
  }
  // Text with every kind of UTF-8 sequence, an empty file and NUL bytes all round-trip.
  for (const std::string& text : {std::string("h\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x94\x91"),
                                  std::string(), std::string("a\0b", 3)}) {
    // The empty text and the embedded NUL check that the length, not a terminator, decides what is
    // written and read.
    storeWrite("device.json", text);
    EXPECT_EQ(storeRead("device.json"), text);
  }
}

TEST(StoreFiles, WriteReplacesAStaleTemporaryAndNeverFollowsALinkThere) {
  TempHome home;
  // The stale temporary is longer than the new content, so lock.json must come out exactly as
  // written, with no leftover bytes.
  plant(home.file("lock.tmp"), "left behind by an interrupted write, much longer than the new");
  storeWrite("lock.json", "{}");
  EXPECT_EQ(slurp(home.file("lock.json")), "{}");
  EXPECT_FALSE(fs::exists(home.file("lock.tmp")));

  fs::path victim = home.root() / "victim";
  plant(victim, "untouched");
  // A symlink at the temporary's name leads outside the data directory; the write must fail with
  // some error and leave the target untouched.
  fs::create_symlink(victim, home.file("device.tmp"));
  EXPECT_NE(errorOf([] { storeWrite("device.json", "x"); }), "");
  EXPECT_EQ(slurp(victim), "untouched");
}

TEST(StoreFiles, ReadRefusesInvalidUtf8) {
  TempHome home;
  const std::vector<std::string> invalid = {"\xFF",
                                            "abc\xC3",
                                            "\xC0\xAF",          // truncated, overlong
                                            "\xED\xA0\x80",      // surrogate
                                            "\xF4\x90\x80\x80",  // above U+10FFFF
                                            "\xE2\x82",
                                            "\x80",
                                            "ok\xF0\x9F\x94"};  // stray continuation, cut 4-byte
  for (const auto& bytes : invalid) {
    // The name is allowed, so each refusal comes from checking the content alone.
    plant(home.file("state.enc"), bytes);
    EXPECT_EQ(errorOf([] { storeRead("state.enc"); }), "stream did not contain valid UTF-8");
  }
}

TEST(StoreFiles, RemoveOfAMissingFileIsFine) {
  TempHome home;
  // Removing a file that does not exist must not throw.
  EXPECT_NO_THROW(storeRemove("lock.json"));
  storeWrite("lock.json", "{}");
  storeRemove("lock.json");
  EXPECT_FALSE(fs::exists(home.file("lock.json")));
  EXPECT_EQ(storeRead("lock.json"), std::nullopt);
}

TEST(StoreFiles, ADataDirectoryThatCannotBeCreatedGivesTheSystemError) {
  TempHome home;
  plant(home.root() / "plain-file", "not a directory");
  // The data home lies below a regular file, so creating the data directory fails with ENOTDIR,
  // and each operation reports the strerror text.
  setenv("XDG_DATA_HOME", (home.root() / "plain-file" / "data").c_str(), 1);
  const std::string notDir = strerror(ENOTDIR);
  EXPECT_EQ(errorOf([] { storeRead("device.json"); }), notDir);
  EXPECT_EQ(errorOf([] { storeWrite("device.json", "{}"); }), notDir);
  EXPECT_EQ(errorOf([] { storeRemove("device.json"); }), notDir);
}

TEST(StoreFiles, AFailedWriteKeepsTheOldFile) {
  TempHome home;
  storeWrite("state.enc", "old content");

  // The temporary cannot be opened (a directory sits at its name; this holds
  // even for root, who ignores permission bits).
  fs::create_directories(home.file("state.tmp"));
  // Opening the temporary fails with EISDIR before anything is renamed, so state.enc keeps its old
  // content.
  EXPECT_EQ(errorOf([] { storeWrite("state.enc", "new content"); }), strerror(EISDIR));
  EXPECT_EQ(storeRead("state.enc"), "old content");
  fs::remove(home.file("state.tmp"));

  // The disk fills up in the middle of the write: a file size limit makes the
  // write fail after some bytes went out, like a full file system.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that exceeding the limit makes the write return EFBIG instead of killing
  // the test process.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, to 4096 bytes; the 100000-byte write passes it partway
  // through.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error = errorOf([] { storeWrite("state.enc", std::string(100000, 'n')); });
  // The limit and the handler are restored before the checks, so a failed expectation cannot leave
  // them set for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(error, strerror(EFBIG));
  EXPECT_EQ(storeRead("state.enc"), "old content");

  // The next write succeeds and replaces whatever temporary stayed behind.
  storeWrite("state.enc", "newer content");
  // A write after a failed one must succeed and leave no temporary, whatever the failed one left
  // behind.
  EXPECT_EQ(storeRead("state.enc"), "newer content");
  EXPECT_FALSE(fs::exists(home.file("state.tmp")));
}

}  // namespace
}  // namespace orvanel::storage
