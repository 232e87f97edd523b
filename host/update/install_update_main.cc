// orvanel-install-update: the privileged step of a system package update,
// run by pkexec as root (packaging/ has its polkit action).
//
//   orvanel-install-update PACKAGE VERSION SIGNATURE
//
// SIGNATURE is the minisign signature file as Base64 and VERSION the version
// it must name, both from the release manifest. The key is the one built into
// this program, never one given by the caller. The exit statuses are
// HelperStatus (host/update/verified_install.h).
#include <orvanel/update_settings.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host/update/minisign.h"
#include "host/update/verified_install.h"

namespace {

std::string builtInKey() {
  namespace settings = orvanel::update::settings;
  std::string key(settings::UPDATE_PUBLIC_KEY);
  // Only the helper of the tests reads its key from a file, which the test
  // writes before it starts the helper.
  if constexpr (!settings::UPDATE_PUBLIC_KEY_FILE.empty()) {
    std::ifstream in{std::string(settings::UPDATE_PUBLIC_KEY_FILE)};
    std::stringstream text;
    text << in.rdbuf();
    key = text.str();
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvanel::update;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PACKAGE VERSION SIGNATURE\n", argv[0]);
    return kHelperUsage;
  }
  auto key = parsePublicKey(builtInKey());
  if (!key) {
    std::fprintf(stderr, "%s: this build has no update key\n", argv[0]);
    return kHelperNoKey;
  }
  VerifiedInstall request;
  request.package = argv[1];
  request.version = argv[2];
  request.signatureBase64 = argv[3];
  request.key = *key;
  return installVerified(request);
}
