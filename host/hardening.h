// What the process does about itself before it holds any secret: no core
// file, no other process of the user reading or tracing its memory, and no
// remote inspector unless a test build was started by WebKitWebDriver on
// loopback.
#pragma once

#include <string_view>

namespace orvanel::host {

// Marks the process not dumpable (PR_SET_DUMPABLE 0: no core file, no ptrace
// attach and no /proc/<pid>/mem for other processes of the same user) and sets
// the core-file limit to zero, so a crash never writes the database key or
// the private keys to disk. Throws std::runtime_error when the system refuses.
void keepMemoryPrivate();

// Whether an inspector address ("host:port") is on the loopback interface:
// an IPv4 address of 127.0.0.0/8 or [::1], with a port of 1 to 65535.
bool loopbackInspectorAddress(std::string_view address);

// Decides whether WebKitWebDriver may drive this process, before WebKit reads
// its environment: only in a build made with automation (test builds; package
// and release builds are made without) and only when the inspector addresses
// (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER) are on loopback.
// Every inspector variable that is not admitted is removed from the
// environment, so WebKit opens no inspector server for it. Answers whether
// the driver's server address was admitted.
bool admitWebDriver(bool builtWithAutomation);

}  // namespace orvanel::host
