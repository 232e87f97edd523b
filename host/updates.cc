#include "host/updates.h"

#include <gio/gio.h>
#include <orvanel/product.h>
#include <orvanel/update_settings.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "host/update/updater.h"

namespace orvanel::host {

namespace {

// The key file of a test build: the key as one line of Base64, which the test
// that starts the program writes just before. An unreadable file leaves the
// key empty, so the program can't update itself.
std::string readKeyFile(std::string_view path) {
  std::ifstream in{std::string(path)};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

UpdateConfig builtInUpdateConfig() {
  namespace settings = update::settings;
  UpdateConfig config(std::string(settings::UPDATE_URL), std::string(settings::UPDATE_PUBLIC_KEY));
  if constexpr (!settings::UPDATE_PUBLIC_KEY_FILE.empty()) {
    config.publicKey = readKeyFile(settings::UPDATE_PUBLIC_KEY_FILE);
  }
  config.authoritiesFile = std::string(settings::UPDATE_AUTHORITIES_FILE);
  return config;
}

Updater::Updater(UpdateConfig config) {
  update::UpdaterConfig c;
  c.url = std::move(config.url);
  c.publicKey = std::move(config.publicKey);
  c.currentVersion = std::string(product::VERSION);
  c.installation = update::detectInstallation();
  c.restart = std::move(config.restart);
  c.socksProxy = std::move(config.socksProxy);
  std::unique_ptr<GTlsDatabase, decltype(&g_object_unref)> authorities(nullptr, g_object_unref);
  if (!config.authoritiesFile.empty()) {
    GError* error = nullptr;
    authorities.reset(g_tls_file_database_new(config.authoritiesFile.c_str(), &error));
    if (!authorities) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("the update authorities file " + config.authoritiesFile +
                               " can't be read: " + message);
    }
  }
  c.tlsDatabase = authorities.get();  // the update library takes its own reference
  impl_ = std::make_unique<update::Updater>(std::move(c));
}

Updater::~Updater() = default;

bool Updater::configured() const { return impl_->configured(); }

// The tasks keep what they need of the updater, so the commands may go while
// a check or an install still runs.
async::Task<Json> Updater::check() const { return impl_->check(); }

async::Task<Json> Updater::install() const { return impl_->install(); }

}  // namespace orvanel::host
