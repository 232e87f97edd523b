#include "storage/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <orvanel/product.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "envelope/utf8.h"
#include "storage/unique_fd.h"

namespace orvanel::storage {

namespace {

namespace fs = std::filesystem;

// Byte-for-byte comparison: no case folding, no trimming, no paths.
constexpr std::array<std::string_view, 3> kAllowedNames = {"state.enc", "lock.json", "device.json"};

bool allowedName(std::string_view name) {
  for (auto allowed : kAllowedNames) {
    if (name == allowed) return true;
  }
  return false;
}

// The system's description of an error number. strerror_r keeps this safe on
// the worker threads that run the writes.
std::string describe(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

[[noreturn]] void fail(int err) { throw FileError(describe(err)); }

// Refuses unknown names before anything touches the disk, then makes sure the
// data directory exists and answers the file's path inside it.
fs::path resolve(std::string_view name) {
  if (!allowedName(name)) throw FileError("unknown file");
  fs::path dir = dataDirectory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw FileError(ec.message());
  // Owner only, whatever the umask: other users must not even watch the
  // files' sizes and times change as messages arrive.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw FileError(ec.message());
  return dir / std::string(name);
}

// "state.enc" -> "state.tmp": the extension replaced, in the same directory.
fs::path temporarySibling(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

}  // namespace

fs::path dataDirectory() {
  fs::path base;
  // Relative values of XDG_DATA_HOME are invalid and ignored, as the XDG base
  // directory rules say.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDir;
    if (home && home[0] == '/') {
      homeDir = home;
    } else {
      struct passwd pw;
      struct passwd* found = nullptr;
      std::array<char, 4096> buf{};
      int err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
      if (err != 0) fail(err);
      if (!found || !found->pw_dir || found->pw_dir[0] != '/') {
        throw FileError("no home directory for this user");
      }
      homeDir = found->pw_dir;
    }
    base = fs::path(homeDir) / ".local" / "share";
  }
  return base / std::string(product::IDENTIFIER);
}

std::optional<std::string> storeRead(std::string_view name) {
  fs::path path = resolve(name);
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno);
  }
  UniqueFd fd(raw);
  std::string contents;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    contents.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (got == 0) break;
    contents.append(buf, static_cast<size_t>(got));
  }
  if (!envelope::validUtf8(contents)) throw FileError("stream did not contain valid UTF-8");
  return contents;
}

void storeWrite(std::string_view name, std::string_view contents) {
  fs::path target = resolve(name);
  fs::path tmp = temporarySibling(target);

  // O_NOFOLLOW: a planted link at the temporary name never redirects the write.
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) fail(errno);
  UniqueFd fd(raw);
  // A write that fails (a full disk, most likely) takes its half-written
  // temporary away again, so that it does not hold on to the last free space.
  auto abandon = [&](int err) {
    fd.close();
    ::unlink(tmp.c_str());
    fail(err);
  };

  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t put = ::write(fd.get(), p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    p += put;
    left -= static_cast<size_t>(put);
  }
  if (::fsync(fd.get()) != 0) abandon(errno);
  if (fd.close() != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(err);
  }

  // Make the rename itself durable: without this, a power cut right after the
  // rename can bring back the old directory entry. The new content is already
  // in place at this point, so a directory that cannot be synced (some file
  // systems refuse fsync on directories) is not reported as a failed write.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    UniqueFd dirFd(dir);
    (void)::fsync(dirFd.get());
  }
}

void storeRemove(std::string_view name) {
  fs::path path = resolve(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno);
}

nlohmann::ordered_json jsonObjectOrEmpty(std::string_view text) {
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::ordered_json::object();
  return parsed;
}

nlohmann::ordered_json storeReadObject(std::string_view name) {
  try {
    auto text = storeRead(name);
    return text ? jsonObjectOrEmpty(*text) : nlohmann::ordered_json::object();
  } catch (const std::exception&) {
    return nlohmann::ordered_json::object();
  }
}

}  // namespace orvanel::storage
