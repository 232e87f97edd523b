#include "host/update/verified_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "host/update/error.h"
#include "host/update/file_io.h"
#include "storage/unique_fd.h"

namespace orvanel::update {

namespace {

namespace fs = std::filesystem;

// Says why the step ends and answers its status.
int fail(int status, const std::string& why) {
  std::fprintf(stderr, "orvanel-install-update: %s\n", why.c_str());
  return status;
}

// A directory that only root can enter, made in a parent that only root can
// write to; removed with everything in it when it goes.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(const fs::path& parent) {
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0) throw UpdateError(systemError(parent.string(), errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      throw UpdateError(parent.string() + " is not a directory that only root can write to");
    }
    std::string tmpl = (parent / "orvanel-update-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      throw UpdateError(systemError("mkdtemp in " + parent.string(), errno));
    path_ = tmpl;  // mkdtemp makes it 0700, owned by this (root) process
  }
  ~PrivateDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies the regular file at source to a new file target (0600), reading at
// most maxBytes. The source is opened once, without following a final
// symbolic link and without blocking on a pipe. Answers kHelperInstalled or
// the failure's status.
int copyPackage(const fs::path& source, const fs::path& target, uint64_t maxBytes) {
  storage::UniqueFd in(
      ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return fail(kHelperUnreadable, systemError(source.string(), errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(kHelperUnreadable, source.string() + " is not a regular file");
  }
  storage::UniqueFd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(kHelperCantPrepare, systemError(target.string(), errno));
  std::vector<char> buf(1 << 16);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kHelperUnreadable, systemError(source.string(), errno));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > maxBytes) return fail(kHelperUnreadable, "the package is too large");
    try {
      writeAll(out.get(), buf.data(), static_cast<size_t>(n), target.string());
    } catch (const UpdateError& e) {
      return fail(kHelperCantPrepare, e.what());
    }
  }
  if (::fsync(out.get()) != 0) return fail(kHelperCantPrepare, systemError(target.string(), errno));
  return kHelperInstalled;
}

// Runs the installer on the copy with a fixed environment and answers its
// exit status (kHelperInstallFailed when it can't start or was stopped).
int runInstaller(const std::vector<std::string>& installer, const fs::path& copy) {
  if (installer.empty()) return fail(kHelperInstallFailed, "no installer");
  std::vector<std::string> args = installer;
  args.push_back(copy.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::string frontend = "DEBIAN_FRONTEND=noninteractive";
  char* envp[] = {path.data(), frontend.data(), nullptr};
  pid_t pid;
  int err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp);
  if (err != 0) return fail(kHelperInstallFailed, systemError(args[0], err));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(kHelperInstallFailed, systemError("waitpid", errno));
  }
  if (!WIFEXITED(status)) return fail(kHelperInstallFailed, args[0] + " was stopped");
  if (WEXITSTATUS(status) != 0) {
    return fail(kHelperInstallFailed,
                args[0] + " failed with status " + std::to_string(WEXITSTATUS(status)));
  }
  return kHelperInstalled;
}

}  // namespace

int installVerified(const VerifiedInstall& request) {
  std::optional<PrivateDirectory> dir;
  try {
    dir.emplace(request.stagingParent);
  } catch (const UpdateError& e) {
    return fail(kHelperCantPrepare, e.what());
  }
  const fs::path copy = dir->path() / "package.deb";
  if (int status = copyPackage(request.package, copy, request.maxBytes); status != 0) {
    return status;
  }
  // From here on only the copy is read: no other user can change it.
  try {
    verifyRelease(copy, request.key, request.signatureBase64, request.version);
  } catch (const UpdateError& e) {
    return fail(kHelperRefused, e.what());
  }
  if (leadingBytes(copy, 21) != "!<arch>\ndebian-binary") {
    return fail(kHelperNotDebian, "the package is not a Debian package");
  }
  return runInstaller(request.installer, copy);
}

}  // namespace orvanel::update
