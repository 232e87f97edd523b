// Orvanel's desktop program: builds the host commands, opens the window on the
// embedded interface and runs until the window is closed.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/commands.h"
#include "app/session.h"
#include "async/task.h"
#include "host/commands.h"
#include "host/hardening.h"
#include "host/notifications.h"
#include "host/shell.h"
#include "host/sound.h"
#include "host/update/install.h"
#include "host/updates.h"

namespace {

// A stop asked by the system (SIGTERM from a session's end, SIGINT from a
// terminal, SIGHUP from a closed terminal) ends the event loop like closing
// the window does, so that the state still waiting for its save is written.
// Before the window's loop runs there is nothing to write yet.
gboolean onStopSignal(gpointer) {
  if (gtk_main_level() == 0) std::_Exit(0);
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// Every row of the application's command table becomes a command of the
// bridge, answered within the dispatch or later as its row says.
void registerAppCommands(orvanel::host::Dispatcher& dispatcher,
                         std::shared_ptr<orvanel::app::Session> session) {
  for (const auto& command : orvanel::app::commandTable()) {
    if (command.now) {
      dispatcher.add(command.name, [&command, session](const orvanel::host::Json& args) {
        return orvanel::app::runCommandNow(command, *session, args);
      });
    } else {
      dispatcher.addAsync(command.name, [&command, session](orvanel::host::Json args) {
        return orvanel::app::runCommand(command, session, std::move(args));
      });
    }
  }
}

}  // namespace

int main() {
  using namespace orvanel::host;
  try {
    // First of all, before any key exists in this process and before WebKit
    // reads the environment.
    keepMemoryPrivate();
    // The desktop's URL opener and the update facility are reachable only
    // through the commands registered here.
    HostFacilities facilities;
    facilities.openUrl = desktopUrlOpener();
    // An installed update ends the event loop; the new executable is started
    // once the loop is over, and this process exits.
    std::optional<std::filesystem::path> restartWith;
    UpdateConfig updates = builtInUpdateConfig();
    updates.restart = [&restartWith](const std::filesystem::path& executable) {
      restartWith = executable;
      gtk_main_quit();
    };
    // The application session: PIN lock, sealed store, engine runner and the view.
    // Desktop notifications of arrivals: the application hands over the
    // switch and the engine's notices, the window decides when they show.
    auto notifications = std::make_shared<Notifications>();
    orvanel::app::Session::Options appOptions;
    appOptions.onNotices = [notifications](const std::vector<orvanel::engine::Notice>& notices) {
      notifications->noticed(notices);
    };
    appOptions.onNotifySwitch = [notifications](bool on) { notifications->setEnabled(on); };
    auto app = std::make_shared<orvanel::app::Session>(std::move(appOptions));
    // Update requests go the way the relay connections go; before the first
    // unlock that way is not known, and no request is made.
    std::weak_ptr<orvanel::app::Session> routeOf = app;
    updates.socksProxy = [routeOf]() -> std::optional<std::string> {
      auto a = routeOf.lock();
      auto route = a ? a->knownRoute() : std::nullopt;
      if (!route) return std::nullopt;
      return route->socksProxy();
    };
    useUpdater(facilities, std::make_shared<const Updater>(std::move(updates)));
    auto dispatcher = std::make_shared<Dispatcher>();
    registerHostCommands(*dispatcher, std::move(facilities));
    registerSoundCommands(*dispatcher);
    registerAppCommands(*dispatcher, app);

    ShellOptions options;
    // Only a test build lets WebKitWebDriver in, and only on loopback.
    options.automation = admitWebDriver(ORVANEL_AUTOMATION != 0);
    options.windowReady = [notifications](GtkWindow* window) { notifications->attach(window); };
    // Photos reach the page as URLs on the private scheme, never in the view.
    std::weak_ptr<orvanel::app::Session> weakApp = app;
    options.resources = [weakApp](std::string_view path) -> std::optional<Resource> {
      auto a = weakApp.lock();
      if (!a) return std::nullopt;
      auto bytes = a->photo(path);
      if (!bytes) return std::nullopt;
      return Resource{std::move(*bytes), "image/jpeg"};
    };
    // The host locks by itself when the page can't (its process ended, or
    // the window stayed away for a minute).
    options.lock = [weakApp] {
      auto a = weakApp.lock();
      if (!a) return false;
      bool unlocked = a->runner() != nullptr || a->store().databaseKey().has_value();
      a->lockNow();
      return unlocked;
    };
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, onStopSignal, nullptr);
    runShell(std::move(dispatcher), options);
    // The window is gone: tear the engine down and write what is pending.
    orvanel::async::blockOn(app->shutdown());
    if (restartWith) orvanel::update::spawnExecutable(*restartWith);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Orvanel: %s\n", e.what());
    return 1;
  }
  return 0;
}
