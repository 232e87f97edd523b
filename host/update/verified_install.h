// The privileged step of a system package update, done by the small program
// orvanel-install-update that pkexec runs as root. The user's process has
// already checked the download, but any other process of the user can change
// that file before root reads it. So root copies the package into a directory
// of its own, checks the signature on that copy with the built-in key, and
// installs only that copy: whatever happens to the user's file afterwards,
// what is installed is what was checked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/update/minisign.h"

namespace orvanel::update {

// The helper's exit statuses, which the program turns into its messages.
// pkexec itself answers 126 and 127 when the authorisation is dismissed or
// refused, so the helper never uses those.
enum HelperStatus : int {
  kHelperInstalled = 0,
  kHelperUsage = 64,          // not started with a package, a version and a signature
  kHelperRefused = 65,        // the copied bytes fail the signature check
  kHelperUnreadable = 66,     // the package is no regular file that can be read
  kHelperNotDebian = 67,      // signed, but no Debian package
  kHelperCantPrepare = 71,    // the private directory or the copy can't be made
  kHelperNoKey = 78,          // the helper was built without an update key
  kHelperInstallFailed = 100  // the installer failed or couldn't run (as apt-get fails)
};

struct VerifiedInstall {
  // The user's package file, as the updater names it.
  std::filesystem::path package;
  // The signature file as Base64 and the version it must name, as the
  // release manifest gave them.
  std::string signatureBase64;
  std::string version;
  PublicKey key;
  // The directory that holds the private copy's directory: owned by root and
  // writable by no one else, else nothing is copied.
  std::filesystem::path stagingParent = "/var/cache";
  // The command, before the copy's path, that installs the package.
  std::vector<std::string> installer = {"/usr/bin/apt-get", "install", "-y", "--allow-downgrades"};
  // The largest package that is copied.
  uint64_t maxBytes = 2ull << 30;
};

// Copies, checks and installs as described above; removes the copy whatever
// the outcome. Says what went wrong on standard error and answers the status.
int installVerified(const VerifiedInstall& request);

}  // namespace orvanel::update
