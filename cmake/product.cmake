# Reads product.json, the one place of the product's fixed values, and writes
# them as a C++ header (generated/orvanel/product.h). The interface imports the
# same JSON file directly.
set(ORVANEL_PRODUCT_JSON ${PROJECT_SOURCE_DIR}/product.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVANEL_PRODUCT_JSON})
file(READ ${ORVANEL_PRODUCT_JSON} _product)

set(_cpp "// Generated from product.json by cmake/product.cmake; do not edit.\n#pragma once\n\n#include <array>\n#include <string_view>\n\nnamespace orvanel::product {\n\n")
foreach(pair
    "name;NAME" "maker;MAKER" "identifier;IDENTIFIER" "version;VERSION" "makerSite;MAKER_SITE"
    "appSite;APP_SITE" "latestVersionUrl;LATEST_VERSION_URL" "updateUrl;UPDATE_URL"
    "tipUrl;TIP_URL" "signatureUrl;SIGNATURE_URL" "inviteLinkBase;INVITE_LINK_BASE"
    "mapHost;MAP_HOST")
  list(GET pair 0 key)
  list(GET pair 1 name)
  string(JSON value GET "${_product}" ${key})
  string(APPEND _cpp "inline constexpr std::string_view ${name} = \"${value}\";\n")
endforeach()
string(JSON _nrelays LENGTH "${_product}" defaultRelays)
math(EXPR _last "${_nrelays} - 1")
string(APPEND _cpp "inline constexpr std::array<std::string_view, ${_nrelays}> DEFAULT_RELAYS = {\n")
foreach(i RANGE ${_last})
  string(JSON relay GET "${_product}" defaultRelays ${i})
  string(APPEND _cpp "    \"${relay}\",\n")
endforeach()
string(APPEND _cpp "};\n\n}  // namespace orvanel::product\n")

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/orvanel/product.h CONTENT "${_cpp}")
add_library(orvanel_product INTERFACE)
target_include_directories(orvanel_product INTERFACE ${PROJECT_BINARY_DIR}/generated)
