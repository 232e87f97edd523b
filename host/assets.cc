/*
 * Serves the embedded interface from the generated asset table. A path is looked up by exact
 * match, and its Brotli bytes are expanded into a buffer of the recorded size. A content type is
 * picked from the path's ending, and the answer headers are built with nosniff, adding the
 * security policy only for the page.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <stdexcept>

namespace orvanel::host {

// The page opens no connection of any kind: the relays are the host's, and the
// command channel runs on script messages, which the policy does not govern
// (nor does it need hashes in script-src for them).
const std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "base-uri 'none'; "
    "connect-src 'none'; "
    "font-src 'self' data:; "
    "form-action 'none'; "
    "frame-src 'none'; "
    "img-src 'self' data: blob:; "
    "media-src 'self' data: blob:; "
    "object-src 'none'; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline'";

// A linear scan that returns the first entry whose path matches exactly, including case.
const Asset* findAsset(std::string_view path) {
  for (const auto& asset : assetTable()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string decompressAsset(const Asset& asset) {
  // One-shot decompression into a buffer of the recorded size. Output that would not fit makes the
  // decoder fail, and shorter output is caught by comparing outSize with the recorded size.
  std::string out(asset.size, '\0');
  size_t outSize = out.size();
  auto result = BrotliDecoderDecompress(asset.brotliSize, asset.brotli, &outSize,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || outSize != asset.size) {
    throw std::runtime_error("damaged asset " + std::string(asset.path));
  }
  return out;
}

std::string_view contentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
  };
  // The first suffix that matches wins, and the match is case-sensitive. For example,
  // "/fonts/a.woff2" gives font/woff2, while "/LOGO.PNG" or "/README" fall through to
  // octet-stream.
  for (const auto& t : kTypes) {
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

std::vector<Header> schemeHeaders(std::string_view contentType, bool page) {
  std::vector<Header> headers = {{"Content-Type", std::string(contentType)},
                                 {"X-Content-Type-Options", "nosniff"}};
  if (page) headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  return headers;
}

}  // namespace orvanel::host
