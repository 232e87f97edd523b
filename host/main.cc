// Orvanel's desktop program: builds the host commands, opens the window on the
// embedded interface and runs until the window is closed.
#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "host/commands.h"
#include "host/shell.h"
#include "host/update/install.h"
#include "host/updates.h"

int main() {
  using namespace orvanel::host;
  try {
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
    useUpdater(facilities, std::make_shared<const Updater>(std::move(updates)));
    auto dispatcher = std::make_shared<Dispatcher>();
    registerHostCommands(*dispatcher, std::move(facilities));

    ShellOptions options;
    options.automation = startedByWebDriver();
    runShell(std::move(dispatcher), options);
    if (restartWith) orvanel::update::spawnExecutable(*restartWith);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Orvanel: %s\n", e.what());
    return 1;
  }
  return 0;
}
