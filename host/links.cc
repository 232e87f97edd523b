#include "host/links.h"

#include <orvanel/product.h>

namespace orvanel::host {

namespace {

constexpr std::string_view kMapScheme = "https://";
constexpr std::string_view kMapQuery = "/?mlat=";
// The interface builds its map links on this exact prefix; a different map
// host length would mean the product constants no longer describe the same
// address.
static_assert(kMapScheme.size() + product::MAP_HOST.size() + kMapQuery.size() == 36,
              "the map link prefix must be 36 characters");

constexpr std::string_view kMapTail = "-.&=#/,mlonap";

bool isMapLink(std::string_view url) {
  if (!url.starts_with(kMapScheme)) return false;
  url.remove_prefix(kMapScheme.size());
  if (!url.starts_with(product::MAP_HOST)) return false;
  url.remove_prefix(product::MAP_HOST.size());
  if (!url.starts_with(kMapQuery)) return false;
  url.remove_prefix(kMapQuery.size());
  for (char c : url) {
    bool digit = c >= '0' && c <= '9';
    if (!digit && kMapTail.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool isAllowedLink(std::string_view url) {
  if (url == product::LATEST_VERSION_URL || url == product::TIP_URL ||
      url == product::SIGNATURE_URL) {
    return true;
  }
  return isMapLink(url);
}

}  // namespace orvanel::host
