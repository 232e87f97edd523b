/*
 * Three helpers shared by the update steps: error text from an errno, a peek at a file's first
 * bytes for format checks, and a write loop that finishes partial writes.
 */
#include "host/update/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "host/update/error.h"

namespace orvanel::update {

std::string systemError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

std::string leadingBytes(const std::filesystem::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  // gcount trims the zero-filled buffer to what was actually read, so a missing file answers an
  // empty string.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

void writeAll(int fd, const char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UpdateError(systemError(what, errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace orvanel::update
