// Orvanel's desktop program: builds the host commands, opens the window on the
// embedded interface and runs until the window is closed.
#include <cstdio>
#include <exception>
#include <memory>

#include "host/commands.h"
#include "host/shell.h"
#include "host/updates.h"

int main() {
  using namespace orvanel::host;
  try {
    // The desktop's URL opener and the update facility are reachable only
    // through the commands registered here.
    HostFacilities facilities;
    facilities.openUrl = desktopUrlOpener();
    useUpdater(facilities, std::make_shared<const Updater>(builtInUpdateConfig()));
    auto dispatcher = std::make_shared<Dispatcher>();
    registerHostCommands(*dispatcher, std::move(facilities));

    ShellOptions options;
    options.automation = startedByWebDriver();
    runShell(std::move(dispatcher), options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Orvanel: %s\n", e.what());
    return 1;
  }
  return 0;
}
