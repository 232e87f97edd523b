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

// The update facility's two operations (see updates.h for the contract).
using UpdateOperation = std::function<async::Task<Json>()>;

struct HostFacilities {
  UrlOpener openUrl;
  UpdateOperation checkUpdate;
  UpdateOperation installUpdate;
};

// The update operations of an updater object; it lives as long as the
// commands and any update task still running.
template <typename U>
void useUpdater(HostFacilities& facilities, std::shared_ptr<const U> updater) {
  facilities.checkUpdate = [updater] { return updater->check(); };
  facilities.installUpdate = [updater] { return updater->install(); };
}

// Adds store_read, store_write, store_remove, desktop_info, open_link,
// vault_available, vault_has, vault_seal, vault_open, vault_clear,
// update_check and update_install to the dispatcher.
void registerHostCommands(Dispatcher& dispatcher, HostFacilities facilities);

}  // namespace orvanel::host
