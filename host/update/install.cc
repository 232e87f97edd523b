/*
 * Works out how the program was installed and carries out the install step for each kind.
 * detectInstallation checks for an application image first, then for a dpkg file list that names
 * the executable, and otherwise leaves kind as kOther. WorkDirectory holds the download in a fresh
 * directory. installSystemPackage runs the external installer and turns its exit status into
 * UpdateError text, and spawnExecutable starts the new program.
 */
#include "host/update/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <orvanel/product.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "host/update/error.h"
#include "host/update/file_io.h"
#include "host/update/gio_await.h"
#include "host/update/verified_install.h"

namespace orvanel::update {

namespace {

namespace fs = std::filesystem;

// True when the executable lies inside the directory that the variable APPDIR
// names (both with every link resolved).
bool runsFromAppDir(const fs::path& selfLink) {
  const char* appDir = getenv("APPDIR");
  if (!appDir || !*appDir) return false;
  std::error_code ec;
  fs::path self = fs::canonical(selfLink, ec);
  if (ec) return false;
  fs::path dir = fs::canonical(appDir, ec);
  if (ec) return false;
  fs::path inside = self.lexically_relative(dir);
  // lexically_relative answers "." for the directory itself and a path starting with ".." for
  // anything outside it. With APPDIR /tmp/.mount_x and the executable /tmp/.mount_x/usr/bin/app,
  // inside is usr/bin/app and the answer is true.
  return !inside.empty() && *inside.begin() != ".." && inside != ".";
}

bool dpkgListNames(const fs::path& list, const fs::path& executable) {
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    // Whole lines are compared, so the list must hold exactly the path detectInstallation
    // computed; a missing or unreadable list reads no lines and answers false.
    if (line == executable.string()) return true;
  }
  return false;
}

}  // namespace

std::string packageName() {
  std::string name(product::NAME);
  for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
  return name;
}

fs::path installHelperPath() {
  return fs::path("/usr/lib") / packageName() / (packageName() + "-install-update");
}

std::vector<std::string> defaultPackageInstaller() {
  return {"pkexec", installHelperPath().string()};
}

Installation detectInstallation(const fs::path& selfLink, const fs::path& info) {
  Installation inst;
  inst.packageInstaller = defaultPackageInstaller();
  std::error_code ec;
  // Only one level of link is followed, unlike the canonical paths in runsFromAppDir. If the link
  // can't be read, self is empty and the dpkg lookup below is skipped.
  fs::path self = fs::is_symlink(selfLink, ec) ? fs::read_symlink(selfLink, ec) : selfLink;
  inst.executable = self;

  const char* image = getenv("APPIMAGE");
  if (image && *image && runsFromAppDir(selfLink)) {
    fs::path p(image);
    if (p.is_absolute() && fs::is_regular_file(p, ec)) {
      inst.kind = InstallKind::kAppImage;
      inst.image = p;
      inst.executable = p;
      return inst;
    }
  }
  // dpkg names the list after the package, with the Debian architecture for
  // packages that can be installed for several.
  const std::string name = packageName();
  const std::string_view target = targetArchitecture();
  // Maps the build's target name to the Debian architecture; aarch64, for example, gives arm64,
  // and an unlisted target is used unchanged.
  std::string arch = target == "x86_64"    ? "amd64"
                     : target == "aarch64" ? "arm64"
                     : target == "i686"    ? "i386"
                     : target == "armv7"   ? "armhf"
                                           : std::string(target);
  for (const auto& list : {info / (name + ".list"), info / (name + ":" + arch + ".list")}) {
    if (!self.empty() && dpkgListNames(list, self)) {
      inst.kind = InstallKind::kSystemPackage;
      return inst;
    }
  }
  return inst;
}

WorkDirectory::WorkDirectory(const Installation& installation) {
  fs::path parent = installation.kind == InstallKind::kAppImage ? installation.image.parent_path()
                                                                : fs::path(g_get_tmp_dir());
  std::string tmpl = (parent / ("." + packageName() + "-update-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700; the leading dot
  // keeps it hidden in the image's folder.
  if (!mkdtemp(tmpl.data())) {
    throw UpdateError(systemError("couldn't prepare the update", errno));
  }
  path_ = tmpl;
}

WorkDirectory::~WorkDirectory() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

async::Task<void> installSystemPackage(const std::vector<std::string>& installer,
                                       const fs::path& package, const std::string& version,
                                       const std::string& signatureBase64) {
  // A Debian package starts with the ar signature followed by the first member's name,
  // debian-binary; anything else is refused before the installer is asked.
  if (leadingBytes(package, 21) != "!<arch>\ndebian-binary") {
    throw UpdateError("the package is not a Debian package");
  }
  if (installer.empty()) throw UpdateError("there is no installer for system packages");
  // argv holds pointers into installer, path, version and signatureBase64, which are all still
  // alive when g_subprocess_newv runs; the list ends in nullptr.
  std::vector<const char*> argv;
  for (const auto& a : installer) argv.push_back(a.c_str());
  std::string path = package.string();
  argv.push_back(path.c_str());
  argv.push_back(version.c_str());
  argv.push_back(signatureBase64.c_str());
  argv.push_back(nullptr);

  GError* error = nullptr;
  GRef<GSubprocess> proc(
      g_subprocess_newv(argv.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                      G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                        &error));
  if (!proc.get()) throw UpdateError("couldn't start the installer: " + takeMessage(error));
  auto result = co_await awaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_subprocess_wait_async(proc.get(), nullptr, cb, data);
  });
  if (!g_subprocess_wait_finish(proc.get(), result.get(), &error)) {
    throw UpdateError("the installer failed: " + takeMessage(error));
  }
  // A child ended by a signal has no exit status, so that case is reported on its own.
  if (!g_subprocess_get_if_exited(proc.get())) throw UpdateError("the installer was stopped");
  int status = g_subprocess_get_exit_status(proc.get());
  // pkexec answers 126 when the authorisation dialog was dismissed and 127
  // when authorisation was refused.
  if (status == 126) throw UpdateError("the administrator's authorisation was cancelled");
  if (status == 127) throw UpdateError("the administrator's authorisation was refused");
  // The helper's own codes are checked after pkexec's 126 and 127; any other non-zero status is
  // reported with its number below.
  switch (status) {
    case kHelperRefused:
      throw UpdateError(
          "the package failed the signature check of the installer, so it changed after it was "
          "downloaded; nothing was installed");
    case kHelperUnreadable:
      throw UpdateError("the installer couldn't read the package");
    case kHelperNotDebian:
      throw UpdateError("the package is not a Debian package");
    case kHelperCantPrepare:
      throw UpdateError("the installer couldn't make its own copy of the package");
    case kHelperNoKey:
      throw UpdateError("the installer has no update key");
    case kHelperUsage:
      throw UpdateError("the installer was started wrongly");
  }
  if (status != 0) {
    throw UpdateError("the system package could not be installed (status " +
                      std::to_string(status) + ")");
  }
}

void spawnExecutable(const fs::path& executable) {
  std::string path = executable.string();
  char* argv[] = {path.data(), nullptr};
  GError* error = nullptr;
  GPid pid;
  // With the default flags, GLib reaps the child itself; g_spawn_close_pid only releases the pid
  // handle, and the new program runs apart from this one.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &error)) {
    throw UpdateError("couldn't start the new version: " + takeMessage(error));
  }
  g_spawn_close_pid(pid);
}

}  // namespace orvanel::update
