// The desktop side of the host: the window "main" with its web view, the
// private scheme that serves the embedded interface, the bridge that carries
// the page's commands to the dispatcher, and automation by WebKitWebDriver.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/dispatcher.h"

typedef struct _GtkWindow GtkWindow;

namespace orvanel::host {

// The private scheme of the page; the page's origin is kScheme + "://app".
inline constexpr const char* kScheme = "orvanel";
inline constexpr const char* kStartUrl = "orvanel://app/index.html";

// How long the window may be away before the shell locks by itself: the same
// minute as the page's own rule, as a backstop for a page that hangs.
inline constexpr unsigned kAwayLockMs = 60000;

// The script placed into the page at document start: it defines the global
// bridge object orvanelHost with invoke(name, args) -> Promise.
extern const char* const kBridgeScript;

// A file the page may load that is not part of the embedded interface (a
// photo, say), answered on the program's own scheme.
struct Resource {
  std::string body;
  std::string contentType;
};
// Answers a request path outside the asset table, or nullopt (not found).
// Runs on the main thread.
using ResourceRoute = std::function<std::optional<Resource>(std::string_view path)>;

struct ShellOptions {
  // Allow a WebDriver session to control the view; only in a test build that
  // the driver started (admitWebDriver).
  bool automation = false;
  // Paths outside the asset table; none when empty.
  ResourceRoute resources;
  // Told of the window once it exists (before it is shown).
  std::function<void(GtkWindow*)> windowReady;
  // Locks the application (pending state written, key forgotten) and answers
  // whether it was unlocked. The shell calls it when the web process ends
  // (crashed or killed: nothing of the page can relock any more) and when the
  // window has been away (hidden, minimised or without focus) for
  // kAwayLockMs, whatever the page's own timers do; then it reloads the page,
  // which starts at the lock screen (after an absence, only if it locked).
  std::function<bool()> lock;
};

// Initialises the windowing system, opens the window on the start page and
// runs the event loop until the window is closed. Throws std::runtime_error
// when the desktop can't be set up.
void runShell(std::shared_ptr<const Dispatcher> dispatcher, ShellOptions options);

}  // namespace orvanel::host
