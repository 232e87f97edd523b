// Packages for an application image: the input, gzip-compressed here so that
// the fuzzer explores the archive inside, replaces a temporary image or is
// refused; a refused package leaves the old image as it was.
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/update/error.h"
#include "host/update/image.h"

namespace fs = std::filesystem;
using namespace orvanel::update;

namespace {

// Compresses the whole input in one converter call at level 1, with the input marked as the end of
// the stream so the gzip trailer is written. The output buffer starts at one and a half times the
// input plus 1024 bytes and is then cut to the bytes the converter reports as written.
std::string gzip(const uint8_t* data, size_t size) {
  GZlibCompressor* z = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1);
  std::string out(size + size / 2 + 1024, '\0');
  gsize read = 0, written = 0;
  g_converter_convert(G_CONVERTER(z), data, size, out.data(), out.size(), G_CONVERTER_INPUT_AT_END,
                      &read, &written, nullptr);
  g_object_unref(z);
  out.resize(written);
  return out;
}

// Opens in binary truncating mode, so each run replaces the file the previous run left behind.
void write(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The directory is created once per process by mkdtemp and shared by every run; each run
  // rewrites the image and package inside it.
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "orvanel-archive-fuzz-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
  }();
  const fs::path image = root / "image";
  const fs::path package = root / "package";
  const fs::path work = root / "work";
  // The literal is split because a single "\x7fELF" would read E and F as further hex digits of
  // the escape; the count 4 keeps exactly the magic bytes before "old".
  const std::string old = std::string(
                              "\x7f"
                              "ELF",
                              4) +
                          "old";
  write(image, old);
  write(package, gzip(data, size));
  fs::create_directory(work);
  try {
    // A package that is accepted must leave an image that starts with the ELF magic, while one
    // refused with UpdateError must leave the old bytes untouched.
    replaceImage(package, work, image);
    if (read(image).rfind("\x7f"
                          "ELF",
                          0) != 0)
      std::abort();
  } catch (const UpdateError&) {
    if (read(image) != old) std::abort();
  }
  // The work directory is removed after each run so the next run starts with a fresh, empty one.
  fs::remove_all(work);
  return 0;
}
