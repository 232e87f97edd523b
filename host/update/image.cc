/*
 * Swaps in a new application image from a downloaded package. replaceImage looks at the package's
 * first bytes: a gzip stream is read as a ustar archive, and an ELF file is copied as is, each
 * into a fresh file in work. That file gets the old image's permission bits, is synced, and is
 * checked for the ELF header. Only then is it renamed over the image.
 */
#include "host/update/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/update/error.h"
#include "host/update/file_io.h"
#include "host/update/gio_await.h"

namespace orvanel::update {

namespace {

namespace fs = std::filesystem;

// The largest application image that is unpacked.
constexpr uint64_t kMaxImageBytes = 4ull << 30;

// Where the new image is written; every failure to write it says so.
const std::string kWriteImage = "couldn't write the new application image";

// Reads exactly size bytes from a blocking stream; false at a premature end.
bool readExactly(GInputStream* in, char* buf, gsize size) {
  gsize got = 0;
  GError* error = nullptr;
  if (!g_input_stream_read_all(in, buf, size, &got, nullptr, &error)) {
    throw UpdateError("the package is not a valid archive: " + takeMessage(error));
  }
  // g_input_stream_read_all succeeds with fewer bytes at the end of the stream, so a short read
  // comes back as false rather than as an exception.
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
    // The limit is checked after each digit, so a long run of digits throws before the value can
    // overflow.
    if (size > kMaxImageBytes) throw UpdateError("the package is too large");
  }
  // Digits must end at a space or NUL within the 12 bytes; any other character makes the archive
  // invalid, while a field made only of digits is accepted.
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
    // A tar archive ends with zero blocks; reading stops at the first one, so anything after it is
    // ignored.
    if (zero) break;  // the end-of-archive block
    if (std::memcmp(header + 257, "ustar", 5) != 0) {
      throw UpdateError("the package is not a valid archive");
    }
    uint64_t size = tarSize(header + 124);
    char type = header[156];
    // Types '0', NUL and '7' count as regular files; directories, links and other entries are read
    // past without being written.
    bool regular = type == '0' || type == '\0' || type == '7';
    if (regular && found) {
      throw UpdateError("the package holds more than one file");
    }
    // Entry data is padded to 512-byte blocks: a 1000-byte file occupies 1024 bytes, all of which
    // are read, but only the first 1000 go to fd.
    uint64_t padded = (size + 511) / 512 * 512;
    uint64_t left = padded;
    while (left > 0) {
      gsize n = static_cast<gsize>(std::min<uint64_t>(left, buf.size()));
      if (!readExactly(in.get(), buf.data(), n)) {
        throw UpdateError("the package is not a valid archive");
      }
      if (regular) {
        uint64_t offset = padded - left;
        // offset is where this buffer starts within the entry; the write is clipped at size, so
        // padding never reaches fd.
        if (offset < size) {
          writeAll(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(n, size - offset)),
                   kWriteImage);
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
    if (in.gcount() > 0) writeAll(fd, buf.data(), static_cast<size_t>(in.gcount()), kWriteImage);
  }
  if (in.bad()) throw UpdateError("couldn't read the downloaded package");
}

}  // namespace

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
  if (fd < 0) throw UpdateError(systemError(kWriteImage, errno));
  // Any exception in here closes fd before it propagates; image.new itself is left in work.
  try {
    if (gzip) {
      unpackSingleFile(package, fd);
    } else {
      copyFile(package, fd);
    }
    // The new image gets the old one's permission bits (at least executable
    // by its owner) and is on disk before it takes the old one's name.
    mode_t mode = (old.st_mode & 07777) | S_IRUSR | S_IXUSR;
    // With an old mode of 0644, the new image gets 0744.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
      throw UpdateError(systemError(kWriteImage, errno));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) {
    throw UpdateError(systemError(kWriteImage, errno));
  }
  // The new file is checked again after writing, because a gzip package's contents are only known
  // once unpacked: an archive holding a script fails here, and the old image stays.
  std::string firstBytes = leadingBytes(fresh, 4);
  if (firstBytes !=
      "\x7f"
      "ELF")
    throw UpdateError("the package is not an application image");

  // rename within one file system replaces the name atomically, so the image path names either the
  // old file or the new one, never a partial file.
  if (::rename(fresh.c_str(), image.c_str()) != 0) {
    throw UpdateError(systemError("couldn't replace the application image", errno));
  }
  // Syncing the directory makes the rename itself durable; a failure to open or sync the directory
  // is not reported.
  int dir = ::open(image.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace orvanel::update
