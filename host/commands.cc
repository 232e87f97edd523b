#include "host/commands.h"

#include <gio/gio.h>

#include <utility>

#include "host/links.h"
#include "storage/files.h"

namespace orvanel::host {

namespace {

Json storeRead(const Json& args) {
  // The store refuses a file that is not UTF-8: the answer is JSON, which holds only text.
  auto text = storage::storeRead(stringArg(args, "name"));
  if (!text) return nullptr;
  return std::move(*text);
}

Json storeWrite(const Json& args) {
  const auto& name = stringArg(args, "name");
  const auto& data = stringArg(args, "data");
  storage::storeWrite(name, data);
  return nullptr;
}

Json storeRemove(const Json& args) {
  storage::storeRemove(stringArg(args, "name"));
  return nullptr;
}

Json desktopInfo(const Json&) {
  Json info = Json::object();
  info["os"] = "linux";
  info["captureBlocked"] = false;
  return info;
}

Json vaultOpenAnswer(bool failed) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["error"] = failed ? "failed" : "missing";
  return answer;
}

// The blocking part of the vault: this desktop has no owner check, so the
// worker only confirms that nothing is stored.
async::Task<Json> vaultAvailable(Json) {
  co_return co_await async::onWorker([] { return false; });
}

async::Task<Json> vaultOpen(Json args) {
  stringArg(args, "reason");  // shown by an owner check; there is none here
  try {
    co_return co_await async::onWorker([] { return vaultOpenAnswer(false); });
  } catch (const std::exception&) {
  }
  co_return vaultOpenAnswer(true);
}

}  // namespace

UrlOpener desktopUrlOpener() {
  return [](const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "the desktop could not open the link";
      g_clear_error(&error);
      throw CommandError(text);
    }
  };
}

void registerHostCommands(Dispatcher& d, HostFacilities facilities) {
  d.add("store_read", storeRead);
  d.add("store_write", storeWrite);
  d.add("store_remove", storeRemove);
  d.add("desktop_info", desktopInfo);

  d.add("open_link", [open = std::move(facilities.openUrl)](const Json& args) -> Json {
    const auto& url = stringArg(args, "url");
    if (!isAllowedLink(url)) throw CommandError("not one of Orvanel's links");
    open(url);
    return nullptr;
  });

  d.addAsync("vault_available", vaultAvailable);
  d.add("vault_has", [](const Json&) -> Json { return false; });
  d.add("vault_seal", [](const Json& args) -> Json {
    stringArg(args, "secret");  // dropped: there is nowhere to keep it
    throw CommandError("no owner check on this computer");
  });
  d.addAsync("vault_open", vaultOpen);
  d.add("vault_clear", [](const Json&) -> Json { return nullptr; });

  d.addAsync("update_check", [check = std::move(facilities.checkUpdate)](Json) { return check(); });
  d.addAsync("update_install",
             [install = std::move(facilities.installUpdate)](Json) { return install(); });
}

}  // namespace orvanel::host
