#include "host/hardening.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

TEST(Hardening, OnlyLoopbackInspectorAddressesAreAccepted) {
  for (const char* address : {"127.0.0.1:9222", "127.1.2.3:1", "[::1]:65535"}) {
    EXPECT_TRUE(loopbackInspectorAddress(address)) << address;
  }
  for (const char* address :
       {"0.0.0.0:9222", "192.168.1.5:9222", "10.0.0.1:9222", "[::]:9222", "localhost:9222",
        "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:92a2", "127.1:9222",
        "127.0.0.1:9222 ", " 127.0.0.1:9222", "128.0.0.1:9222", "::1:9222", ""}) {
    EXPECT_FALSE(loopbackInspectorAddress(address)) << address;
  }
}

// The variables WebKit reads: kept only when the build has automation and
// the address is on loopback; removed otherwise, so no server is opened.
TEST(Hardening, WebDriverIsAdmittedOnlyInAnAutomationBuildOnLoopback) {
  struct Case {
    bool built;
    const char* server;
    const char* http;
    bool admitted;
    bool serverKept;
    bool httpKept;
  };
  const Case cases[] = {
      {true, "127.0.0.1:9222", nullptr, true, true, false},
      {true, "0.0.0.0:9222", nullptr, false, false, false},
      {true, "127.0.0.1:9222", "0.0.0.0:8080", true, true, false},
      {true, nullptr, "127.0.0.1:8080", false, false, true},
      {false, "127.0.0.1:9222", "127.0.0.1:8080", false, false, false},
      {false, nullptr, nullptr, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.built ? "automation " : "package ") + (c.server ? c.server : "-") +
                 " " + (c.http ? c.http : "-"));
    c.server ? setenv("WEBKIT_INSPECTOR_SERVER", c.server, 1) : unsetenv("WEBKIT_INSPECTOR_SERVER");
    c.http ? setenv("WEBKIT_INSPECTOR_HTTP_SERVER", c.http, 1)
           : unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    EXPECT_EQ(admitWebDriver(c.built), c.admitted);
    EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr, c.serverKept);
    EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER") != nullptr, c.httpKept);
  }
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

}  // namespace
}  // namespace orvanel::host
