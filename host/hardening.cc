/*
 * Hardens the process itself: it turns off core files and dumpability. It also strips the WebKit
 * inspector environment variables unless an automation build points them at a loopback address.
 */
#include "host/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvanel::host {

void keepMemoryPrivate() {
  // Setting both the soft and the hard limit to zero means the process cannot raise the limit
  // again later.
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    throw std::runtime_error(std::string("cannot turn core files off: ") + std::strerror(errno));
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    throw std::runtime_error(std::string("cannot make the process undumpable: ") +
                             std::strerror(errno));
  }
}

namespace {

bool validPort(std::string_view port) {
  // Capping the length at five digits keeps value from overflowing; leading zeros pass, so "080"
  // counts as 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER",
                                               "WEBKIT_INSPECTOR_HTTP_SERVER"};

}  // namespace

bool loopbackInspectorAddress(std::string_view address) {
  // The last colon is used, so "[::1]:9222" splits into "[::1]" and "9222".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || !validPort(address.substr(colon + 1))) return false;
  std::string host(address.substr(0, colon));
  if (host == "[::1]") return true;
  in_addr v4{};
  // inet_pton takes only the four dotted decimal parts, nothing shorter.
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

bool admitWebDriver(bool builtWithAutomation) {
  bool admitted = false;
  for (const char* name : kInspectorVariables) {
    const char* value = std::getenv(name);
    if (!value) continue;
    // A build without automation removes every inspector variable, whatever its address.
    bool keep = builtWithAutomation && loopbackInspectorAddress(value);
    if (!keep) {
      unsetenv(name);
      continue;
    }
    // Only the driver's server variable decides the answer; a kept HTTP variable does not.
    if (std::string_view(name) == "WEBKIT_INSPECTOR_SERVER") admitted = true;
  }
  return admitted;
}

}  // namespace orvanel::host
