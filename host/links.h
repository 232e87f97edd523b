// The only links the program hands to the desktop: the three product
// addresses and map links of alert locations.
#pragma once

#include <string_view>

namespace orvanel::host {

// True when url is exactly one of the product's three addresses, or a map
// link: "https://" + map host + "/?mlat=" followed only by ASCII digits and
// the characters -.&=#/,mlonap.
bool isAllowedLink(std::string_view url);

}  // namespace orvanel::host
