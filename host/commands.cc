/*
 * Registers the host's commands on a dispatcher. desktop_info and open_link answer synchronously,
 * while the two update commands forward to asynchronous facility callbacks. desktopUrlOpener hands
 * a link to the desktop's default handler and reports failure as CommandError.
 */
#include "host/commands.h"

#include <gio/gio.h>

#include <utility>

#include "host/links.h"

namespace orvanel::host {

namespace {

Json desktopInfo(const Json&) {
  Json info = Json::object();
  info["os"] = "linux";
  info["captureBlocked"] = false;
  return info;
}

}  // namespace

UrlOpener desktopUrlOpener() {
  return [](const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      // The GError is cleared before the throw so that it is freed.
      std::string text = error ? error->message : "the desktop could not open the link";
      g_clear_error(&error);
      throw CommandError(text);
    }
  };
}

void registerHostCommands(Dispatcher& d, HostFacilities facilities) {
  d.add("desktop_info", desktopInfo);

  // The facilities are moved into the lambdas, and the allow-list check runs first so that a
  // refused link never reaches the opener.
  d.add("open_link", [open = std::move(facilities.openUrl)](const Json& args) -> Json {
    const auto& url = stringArg(args, "url");
    if (!isAllowedLink(url)) throw CommandError("not one of Orvanel's links");
    open(url);
    // A successful open answers with JSON null.
    return nullptr;
  });

  d.addAsync("update_check", [check = std::move(facilities.checkUpdate)](Json) { return check(); });
  d.addAsync("update_install",
             [install = std::move(facilities.installUpdate)](Json) { return install(); });
}

}  // namespace orvanel::host
