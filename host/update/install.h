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
  // For a system package: the command, before the package's path, that
  // installs it with the administrator's authorisation.
  std::vector<std::string> packageInstaller;
};

// The Debian package's name, which is also the name of the program file.
std::string packageName();

// The installer command used for system packages: pkexec running apt-get,
// which also brings in any new dependency.
std::vector<std::string> defaultPackageInstaller();

// How this process was installed. An application image's runtime names the
// image in the APPIMAGE variable; a system package is recognised by dpkg's
// list of the package's files naming the running executable. The arguments
// are where to look; tests give their own.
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

// Installs a Debian package with the installer command; asynchronous. Throws
// UpdateError when the file is no Debian package or the command fails or is
// refused.
async::Task<void> installSystemPackage(const std::vector<std::string>& installer,
                                       const std::filesystem::path& package);

// Starts executable as a new, independent process with this environment.
// Throws UpdateError when it can't be started.
void spawnExecutable(const std::filesystem::path& executable);

}  // namespace orvanel::update
