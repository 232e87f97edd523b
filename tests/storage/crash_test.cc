// Kills a process that saves continuously at random moments, many times over:
// after every kill, state.enc must open with the key to one complete state,
// never a broken one, and never an older one than before the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "storage/files.h"
#include "storage/store.h"
#include "tests/storage/temp_home.h"

namespace orvanel::storage {
namespace {

using testing::TempHome;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The state's number after checking that the state is whole; -1 when not.
long checkedNumber(const Json& state) {
  if (!state.is_object() || !state.contains("n") || !state.contains("items")) return -1;
  long n = state["n"].get<long>();
  const std::string mark = std::to_string(n) + ":";
  const auto& items = state["items"];
  if (!items.is_array() || items.size() != 1000) return -1;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] != mark + std::to_string(i) + ":" + std::string(64, 'x')) return -1;
  }
  return n;
}

pid_t startChild() {
  pid_t pid = fork();
  if (pid == 0) {
    execl(STORAGE_CRASH_CHILD, STORAGE_CRASH_CHILD, kKey.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// What identifies the file's current content: inode, change time and size.
struct Version {
  ino_t inode = 0;
  std::int64_t changedNs = 0;
  off_t size = 0;
  bool operator==(const Version&) const = default;
};

Version versionOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec, st.st_size};
}

// Waits until a write by the child has changed the file (a guard of 60 s
// keeps a hung child from hanging the test).
bool waitForWrite(const std::filesystem::path& p, Version before) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    Version now = versionOf(p);
    if (now.inode != 0 && !(now == before)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void killChild(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended by itself, status " << status;
}

TEST(CrashSafety, AKilledWriterAlwaysLeavesAWholeState) {
  TempHome home;
  int rounds = 40;  // set ORVANEL_STORAGE_SOAK_ROUNDS for a longer soak
  if (const char* soak = std::getenv("ORVANEL_STORAGE_SOAK_ROUNDS")) rounds = std::atoi(soak);
  std::mt19937 random(std::random_device{}());
  // After the child's first completed write, the kill comes at a random moment
  // while it goes on saving: mostly in the middle of a later write.
  std::uniform_int_distribution<int> delayMs(0, 150);
  const auto file = home.file("state.enc");

  long last = -1;
  for (int round = 0; round < rounds; ++round) {
    pid_t pid = startChild();
    ASSERT_GT(pid, 0);
    bool replaced = waitForWrite(file, versionOf(file));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    killChild(pid);
    ASSERT_TRUE(replaced) << "round " << round << ": the child wrote nothing";

    auto text = storeRead("state.enc");
    ASSERT_TRUE(text) << "round " << round;
    auto store = openStore(kKey, *text);
    ASSERT_TRUE(store) << "round " << round << ": the sealed file does not open";
    ASSERT_TRUE(store->contains("state")) << "round " << round;
    long n = checkedNumber(Json::parse((*store)["state"].get<std::string>()));
    ASSERT_GE(n, 0) << "round " << round << ": a broken state";
    // The child started from the last state and wrote at least once more.
    ASSERT_GT(n, last) << "round " << round << ": a completed write was lost";
    last = n;
  }
  std::printf("%d kills, last state number %ld\n", rounds, last);
}

}  // namespace
}  // namespace orvanel::storage
