// The desktop side of the host: the window "main" with its web view, the
// private scheme that serves the embedded interface, the bridge that carries
// the page's commands to the dispatcher, and automation by WebKitWebDriver.
#pragma once

#include <memory>

#include "host/dispatcher.h"

namespace orvanel::host {

// The private scheme of the page; the page's origin is kScheme + "://app".
inline constexpr const char* kScheme = "orvanel";
inline constexpr const char* kStartUrl = "orvanel://app/index.html";

// The script placed into the page at document start: it defines the global
// bridge object orvanelHost with invoke(name, args) -> Promise.
extern const char* const kBridgeScript;

struct ShellOptions {
  // Allow a WebDriver session to control the view; only when the driver
  // started the program.
  bool automation = false;
};

// Whether the environment says WebKitWebDriver started this process.
bool startedByWebDriver();

// Initialises the windowing system, opens the window on the start page and
// runs the event loop until the window is closed. Throws std::runtime_error
// when the desktop can't be set up.
void runShell(std::shared_ptr<const Dispatcher> dispatcher, ShellOptions options);

}  // namespace orvanel::host
