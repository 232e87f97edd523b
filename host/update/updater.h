// The update facility: checks the maker's release manifest for a newer
// version and installs a signed one in place of the running program.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "host/update/install.h"

namespace orvanel::update {

struct UpdaterConfig {
  // The release manifest's HTTPS address.
  std::string url;
  // The maker's public key: its two-line key file as one line of Base64;
  // empty in a build that can't update itself.
  std::string publicKey;
  // This build's version.
  std::string currentVersion;
  // Trusted authorities for the HTTPS connections; null means the system's.
  // Only tests hand in their own.
  GTlsDatabase* tlsDatabase = nullptr;
  // How the program was installed; detectInstallation() for the real one.
  Installation installation;
  // The largest package that is downloaded.
  uint64_t maxPackageBytes = 2ull << 30;
  // The way requests go, asked before each check or install: "" for direct,
  // "host:port" for a SOCKS5 proxy, nothing while it is not known yet (then
  // no request is made). Unset: direct.
  std::function<std::optional<std::string>()> socksProxy;
  // Asked, on the main loop, to end the process and start the given
  // executable once an update is in place.
  std::function<void(const std::filesystem::path& executable)> restart;
};

// "orvanel-updater/<version>": the only thing that the requests say about the
// program.
std::string userAgent(std::string_view version);

class Updater {
 public:
  using Json = nlohmann::ordered_json;

  explicit Updater(UpdaterConfig config);
  ~Updater();

  // True when the build has a public key (after trimming white space).
  bool configured() const;

  // {"configured", "current"[, "version"[, "notes"]]}. A build without a key
  // answers {"configured": false, "current"} without any network traffic.
  // Throws UpdateError with the reason of any failure.
  async::Task<Json> check() const;

  // Downloads, verifies and installs a newer version, then asks for the
  // restart and waits for the process to end: on success it never finishes.
  // Throws UpdateError ("this build can't update itself", "no newer version"
  // or the reason of the failure); nothing is installed then.
  async::Task<Json> install() const;

 private:
  struct Offer;
  async::Task<Offer> fetchOffer() const;

  std::shared_ptr<const UpdaterConfig> config_;
  // Never resolved: an install that asked for the restart waits on its entry
  // until the process ends (or, in a test, until the updater goes).
  mutable std::vector<async::Deferred<bool>> pendingRestarts_;
};

}  // namespace orvanel::update
