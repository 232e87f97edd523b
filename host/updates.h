// The update facility behind update_check and update_install. The page never
// reaches it except through those two commands. The work itself (manifest,
// signatures, download, installation) is the update library's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/task.h"
#include "host/dispatcher.h"

namespace orvanel::update {
class Updater;
}

namespace orvanel::host {

// Asked, on the main loop, to end the event loop so that the process can
// start the given (updated) executable and exit.
using RestartRequest = std::function<void(const std::filesystem::path& executable)>;

struct UpdateConfig {
  explicit UpdateConfig(std::string url = {}, std::string publicKey = {},
                        RestartRequest restart = {})
      : url(std::move(url)), publicKey(std::move(publicKey)), restart(std::move(restart)) {}

  // The release manifest's HTTPS address.
  std::string url;
  // The maker's public key in its one-line Base64 form; empty in a build that
  // can't update itself.
  std::string publicKey;
  // How an installed update restarts the program; without it the install
  // fails after installing, asking for a restart by hand.
  RestartRequest restart;
  // The way update requests go (see update::UpdaterConfig::socksProxy).
  std::function<std::optional<std::string>()> socksProxy;
  // A PEM file of certificate authorities that the update connections trust
  // instead of the system's. Empty in the product; only a test build sets it.
  std::string authoritiesFile;
};

// The configuration compiled into this build (address, key and authorities
// of the build settings); the restart is the caller's to add.
UpdateConfig builtInUpdateConfig();

class Updater {
 public:
  // Throws std::runtime_error when an authorities file is named but can't be
  // read.
  explicit Updater(UpdateConfig config);
  ~Updater();

  // True when the build has a public key (after trimming white space).
  bool configured() const;

  // {"configured", "current"[, "version"[, "notes"]]}; a build without a key
  // answers {"configured": false, "current"} without any network traffic.
  async::Task<Json> check() const;
  // Downloads, verifies and installs a newer version, then restarts; a build
  // without a key fails with "this build can't update itself".
  async::Task<Json> install() const;

 private:
  std::unique_ptr<update::Updater> impl_;
};

}  // namespace orvanel::host
