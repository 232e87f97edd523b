// The update facility behind update_check and update_install. The page never
// reaches it except through those two commands.
#pragma once

#include <string>

#include "async/task.h"
#include "host/dispatcher.h"

namespace orvanel::host {

struct UpdateConfig {
  // The release manifest's HTTPS address.
  std::string url;
  // The maker's public key in its one-line Base64 form; empty in a build that
  // can't update itself.
  std::string publicKey;
};

// The configuration compiled into this build.
UpdateConfig builtInUpdateConfig();

class Updater {
 public:
  explicit Updater(UpdateConfig config);

  // True when the build has a public key (after trimming white space).
  bool configured() const;

  // {"configured", "current"[, "version"[, "notes"]]}; a build without a key
  // answers {"configured": false, "current"} without any network traffic.
  async::Task<Json> check() const;
  // Downloads, verifies and installs a newer version, then restarts; a build
  // without a key fails with "this build can't update itself".
  async::Task<Json> install() const;

 private:
  UpdateConfig config_;
};

}  // namespace orvanel::host
