#include "host/updates.h"

#include <orvanel/product.h>
#include <orvanel/update_key.h>

#include <utility>

#include "host/update/updater.h"

namespace orvanel::host {

UpdateConfig builtInUpdateConfig() {
  return UpdateConfig(std::string(product::UPDATE_URL), std::string(update::UPDATE_PUBLIC_KEY));
}

Updater::Updater(UpdateConfig config) {
  update::UpdaterConfig c;
  c.url = std::move(config.url);
  c.publicKey = std::move(config.publicKey);
  c.currentVersion = std::string(product::VERSION);
  c.installation = update::detectInstallation();
  c.restart = std::move(config.restart);
  impl_ = std::make_unique<update::Updater>(std::move(c));
}

Updater::~Updater() = default;

bool Updater::configured() const { return impl_->configured(); }

// The tasks keep what they need of the updater, so the commands may go while
// a check or an install still runs.
async::Task<Json> Updater::check() const { return impl_->check(); }

async::Task<Json> Updater::install() const { return impl_->install(); }

}  // namespace orvanel::host
