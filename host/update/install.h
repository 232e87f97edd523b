// Putting a verified package in place of the running program, and starting
// the new program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "async/task.h"
#include "host/update/image.h"
#include "host/update/manifest.h"

namespace orvanel::update {

struct Installation {
  InstallKind kind = InstallKind::kOther;
  // The application image file when kind is kAppImage.
  std::filesystem::path image;
  // The program that a restart starts: the image, or the installed executable.
  std::filesystem::path executable;
  // For a system package: the command that installs it with the
  // administrator's authorisation. It gets the package's path, the version
  // and the signature (Base64) as its last three arguments and answers as
  // pkexec running orvanel-install-update does.
  std::vector<std::string> packageInstaller;
};

// The Debian package's name, which is also the name of the program file.
std::string packageName();

// Where the package installs the helper that installs an update as root:
// /usr/lib/orvanel/orvanel-install-update.
std::filesystem::path installHelperPath();

// The installer command used for system packages: pkexec running the helper,
// which copies the package where only root can write, checks its signature
// there and installs that copy with apt-get (which also brings in any new
// dependency).
std::vector<std::string> defaultPackageInstaller();

// How this process was installed. An application image's runtime mounts the
// image at APPDIR and names the image file in APPIMAGE; both pass on to every
// program started from inside, so they count only when this executable lies
// inside APPDIR. A system package is recognised by dpkg's list of the
// package's files naming the running executable. The arguments are where to
// look; tests give their own.
Installation detectInstallation(const std::filesystem::path& self = "/proc/self/exe",
                                const std::filesystem::path& dpkgInfo = "/var/lib/dpkg/info");

// The directory that a download is kept in until it is installed: beside the
// application image (so that the final move is a rename on one file system),
// or a private temporary directory. Removed with everything in it when the
// object goes.
class WorkDirectory {
 public:
  explicit WorkDirectory(const Installation& installation);
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Installs a Debian package with the installer command, which checks the
// signature again on its own copy; asynchronous. Throws UpdateError when the
// file is no Debian package or the command fails or is refused.
async::Task<void> installSystemPackage(const std::vector<std::string>& installer,
                                       const std::filesystem::path& package,
                                       const std::string& version,
                                       const std::string& signatureBase64);

// Starts executable as a new, independent process with this environment.
// Throws UpdateError when it can't be started.
void spawnExecutable(const std::filesystem::path& executable);

}  // namespace orvanel::update
