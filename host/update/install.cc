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
#include "host/update/gio_await.h"

namespace orvanel::update {

namespace {

namespace fs = std::filesystem;

// The largest application image that is unpacked.
constexpr uint64_t kMaxImageBytes = 4ull << 30;

std::string systemError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Reads up to n leading bytes of a file.
std::string leadingBytes(const fs::path& file, size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UpdateError(systemError("couldn't write the new application image", errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads exactly size bytes from a blocking stream; false at a premature end.
bool readExactly(GInputStream* in, char* buf, gsize size) {
  gsize got = 0;
  GError* error = nullptr;
  if (!g_input_stream_read_all(in, buf, size, &got, nullptr, &error)) {
    throw UpdateError("the package is not a valid archive: " + takeMessage(error));
  }
  return got == size;
}

uint64_t tarSize(const char* field) {
  // Octal digits, space- or NUL-terminated. The base-256 form is only used for
  // sizes far above what is accepted, so it is refused.
  if (static_cast<unsigned char>(field[0]) & 0x80) throw UpdateError("the package is too large");
  uint64_t size = 0;
  int i = 0;
  while (i < 12 && field[i] == ' ') ++i;
  for (; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i) {
    size = size * 8 + static_cast<uint64_t>(field[i] - '0');
    if (size > kMaxImageBytes) throw UpdateError("the package is too large");
  }
  if (i < 12 && field[i] != ' ' && field[i] != '\0') {
    throw UpdateError("the package is not a valid archive");
  }
  return size;
}

// Copies the archive's one regular file into fd. Names inside the archive are
// never used as paths.
void unpackSingleFile(const fs::path& archive, int fd) {
  GFile* file = g_file_new_for_path(archive.c_str());
  GError* error = nullptr;
  GFileInputStream* raw = g_file_read(file, nullptr, &error);
  g_object_unref(file);
  if (!raw) throw UpdateError("couldn't read the downloaded package: " + takeMessage(error));
  GRef<GFileInputStream> rawRef(raw);
  GRef<GZlibDecompressor> gunzip(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
  GRef<GInputStream> in(
      g_converter_input_stream_new(G_INPUT_STREAM(raw), G_CONVERTER(gunzip.get())));

  bool found = false;
  std::vector<char> buf(1 << 16);
  char header[512];
  while (true) {
    if (!readExactly(in.get(), header, sizeof header)) {
      throw UpdateError("the package is not a valid archive");
    }
    bool zero = true;
    for (char c : header) zero = zero && c == 0;
    if (zero) break;  // the end-of-archive block
    if (std::memcmp(header + 257, "ustar", 5) != 0) {
      throw UpdateError("the package is not a valid archive");
    }
    uint64_t size = tarSize(header + 124);
    char type = header[156];
    bool regular = type == '0' || type == '\0' || type == '7';
    if (regular && found) {
      throw UpdateError("the package holds more than one file");
    }
    uint64_t padded = (size + 511) / 512 * 512;
    uint64_t left = padded;
    while (left > 0) {
      gsize n = static_cast<gsize>(std::min<uint64_t>(left, buf.size()));
      if (!readExactly(in.get(), buf.data(), n)) {
        throw UpdateError("the package is not a valid archive");
      }
      if (regular) {
        uint64_t offset = padded - left;
        if (offset < size) {
          writeAll(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(n, size - offset)));
        }
      }
      left -= n;
    }
    if (regular) found = true;
  }
  if (!found) throw UpdateError("the package holds no application image");
}

void copyFile(const fs::path& from, int fd) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw UpdateError("couldn't read the downloaded package");
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) writeAll(fd, buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw UpdateError("couldn't read the downloaded package");
}

bool dpkgListNames(const fs::path& list, const fs::path& executable) {
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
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

std::vector<std::string> defaultPackageInstaller() {
  return {"pkexec", "/usr/bin/apt-get", "install", "-y", "--allow-downgrades"};
}

Installation detectInstallation() {
  Installation inst;
  inst.packageInstaller = defaultPackageInstaller();
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  inst.executable = self;

  if (const char* image = getenv("APPIMAGE"); image && *image) {
    fs::path p(image);
    if (p.is_absolute() && fs::is_regular_file(p, ec)) {
      inst.kind = InstallKind::kAppImage;
      inst.image = p;
      inst.executable = p;
      return inst;
    }
  }
  const fs::path info = "/var/lib/dpkg/info";
  const std::string name = packageName();
  std::string arch(targetArchitecture() == "x86_64" ? "amd64" : targetArchitecture());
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
  if (!mkdtemp(tmpl.data())) {
    throw UpdateError(systemError("couldn't prepare the update", errno));
  }
  path_ = tmpl;
}

WorkDirectory::~WorkDirectory() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void replaceImage(const fs::path& package, const fs::path& work, const fs::path& image) {
  struct stat old {};
  if (::stat(image.c_str(), &old) != 0) {
    throw UpdateError(systemError("couldn't find the application image", errno));
  }
  std::string head = leadingBytes(package, 4);
  bool gzip = head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b';
  bool elf = head ==
             "\x7f"
             "ELF";
  if (!gzip && !elf) throw UpdateError("the package is not an application image");

  fs::path fresh = work / "image.new";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) throw UpdateError(systemError("couldn't write the new application image", errno));
  try {
    if (gzip) {
      unpackSingleFile(package, fd);
    } else {
      copyFile(package, fd);
    }
    // The new image gets the old one's permission bits (at least executable
    // by its owner) and is on disk before it takes the old one's name.
    mode_t mode = (old.st_mode & 07777) | S_IRUSR | S_IXUSR;
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
      throw UpdateError(systemError("couldn't write the new application image", errno));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) {
    throw UpdateError(systemError("couldn't write the new application image", errno));
  }
  std::string firstBytes = leadingBytes(fresh, 4);
  if (firstBytes !=
      "\x7f"
      "ELF")
    throw UpdateError("the package is not an application image");

  if (::rename(fresh.c_str(), image.c_str()) != 0) {
    throw UpdateError(systemError("couldn't replace the application image", errno));
  }
  int dir = ::open(image.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

async::Task<void> installSystemPackage(const std::vector<std::string>& installer,
                                       const fs::path& package) {
  if (leadingBytes(package, 21) != "!<arch>\ndebian-binary") {
    throw UpdateError("the package is not a Debian package");
  }
  if (installer.empty()) throw UpdateError("there is no installer for system packages");
  std::vector<const char*> argv;
  for (const auto& a : installer) argv.push_back(a.c_str());
  std::string path = package.string();
  argv.push_back(path.c_str());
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
  if (!g_subprocess_get_if_exited(proc.get())) throw UpdateError("the installer was stopped");
  int status = g_subprocess_get_exit_status(proc.get());
  // pkexec answers 126 when the authorisation dialog was dismissed and 127
  // when authorisation was refused.
  if (status == 126) throw UpdateError("the administrator's authorisation was cancelled");
  if (status == 127) throw UpdateError("the administrator's authorisation was refused");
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
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &error)) {
    throw UpdateError("couldn't start the new version: " + takeMessage(error));
  }
  g_spawn_close_pid(pid);
}

}  // namespace orvanel::update
