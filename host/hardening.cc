#include "host/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvanel::host {

void keepMemoryPrivate() {
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    throw std::runtime_error(std::string("cannot turn core files off: ") + std::strerror(errno));
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    throw std::runtime_error(std::string("cannot make the process undumpable: ") +
                             std::strerror(errno));
  }
}

}  // namespace orvanel::host
