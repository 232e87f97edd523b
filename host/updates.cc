#include "host/updates.h"

#include <orvanel/product.h>

#include <utility>

namespace orvanel::host {

namespace {

// The maker's update signing key. This build carries none, so it never
// contacts the update address and can't replace itself.
constexpr std::string_view kUpdatePublicKey = "";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

UpdateConfig builtInUpdateConfig() {
  return UpdateConfig{std::string(product::UPDATE_URL), std::string(kUpdatePublicKey)};
}

Updater::Updater(UpdateConfig config) : config_(std::move(config)) {}

bool Updater::configured() const { return !trim(config_.publicKey).empty(); }

async::Task<Json> Updater::check() const {
  Json result = Json::object();
  if (!configured()) {
    result["configured"] = false;
    result["current"] = std::string(product::VERSION);
    co_return result;
  }
  // A key without the client that uses it: refuse rather than pretend.
  throw CommandError("this build has no update client");
}

async::Task<Json> Updater::install() const {
  if (!configured()) throw CommandError("this build can't update itself");
  throw CommandError("this build has no update client");
  co_return Json();
}

}  // namespace orvanel::host
