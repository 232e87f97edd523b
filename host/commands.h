// The twelve host commands: three for the stored files, the desktop's facts,
// links, five for the system vault and two for updates.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/dispatcher.h"
#include "host/updates.h"

namespace orvanel::host {

// Hands a URL to the desktop's default handler; throws with the opener's
// error text when the desktop refuses it.
using UrlOpener = std::function<void(const std::string& url)>;

// The desktop's own opener (GIO's default handler lookup).
UrlOpener desktopUrlOpener();

struct HostFacilities {
  UrlOpener openUrl;
  std::shared_ptr<const Updater> updater;
};

// Adds store_read, store_write, store_remove, desktop_info, open_link,
// vault_available, vault_has, vault_seal, vault_open, vault_clear,
// update_check and update_install to the dispatcher.
void registerHostCommands(Dispatcher& dispatcher, HostFacilities facilities);

}  // namespace orvanel::host
