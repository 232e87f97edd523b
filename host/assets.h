// The embedded interface: a read-only table of Brotli-compressed files built
// from the interface's output at build time, and the policy that the page is
// served with.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanel::host {

struct Asset {
  std::string_view path;  // absolute, e.g. "/index.html"
  const unsigned char* brotli;
  std::size_t brotliSize;
  std::size_t size;  // decompressed
};

// The whole table (generated into asset_table.cc).
std::span<const Asset> assetTable();

// The entry for an absolute path, or nullptr.
const Asset* findAsset(std::string_view path);

// The decompressed bytes; throws std::runtime_error on a damaged entry.
std::string decompressAsset(const Asset& asset);

// The content type that the path's extension names.
std::string_view contentTypeFor(std::string_view path);

// The Content-Security-Policy header value of the page.
extern const std::string_view kContentSecurityPolicy;

// The headers of every answer on the private scheme: its content type, which
// WebKit must not second-guess (nosniff: a photo is a JPEG and nothing else),
// and on the page itself also its policy.
using Header = std::pair<std::string_view, std::string>;
std::vector<Header> schemeHeaders(std::string_view contentType, bool page);

}  // namespace orvanel::host
