// The host commands the interface calls besides the application's own: the
// desktop's facts, links and two for updates. The core's files stay inside
// the host; the page reaches none of them.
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

// Adds desktop_info, open_link, update_check and update_install to the
// dispatcher.
void registerHostCommands(Dispatcher& dispatcher, HostFacilities facilities);

}  // namespace orvanel::host
