#include "host/hardening.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvanel::host {
namespace {

// In a child, so the test process itself keeps its settings: after the call
// the process is not dumpable and may write no core file, even one that asks
// for a larger limit again within its hard limit.
TEST(Hardening, TheProcessIsUndumpableAndWritesNoCore) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      keepMemoryPrivate();
    } catch (...) {
      _exit(10);
    }
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) code |= 1;
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) code |= 2;
    rlimit raise{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &raise) == 0 && geteuid() != 0) code |= 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: still dumpable, 2: core limit not zero, "
                                       "4: the limit could be raised again, 10: refused";
}

}  // namespace
}  // namespace orvanel::host
