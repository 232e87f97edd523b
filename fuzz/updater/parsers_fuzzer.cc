// Release manifests, versions, signatures and keys as they arrive from the
// update address: every input is answered or refused with UpdateError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/update/error.h"
#include "host/update/manifest.h"
#include "host/update/minisign.h"
#include "host/update/semver.h"

using namespace orvanel::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = parseSemVer(text)) {
    if (compareSemVer(*v, *v) != 0) std::abort();
    if (auto zero = parseSemVer("0.0.0-0"); compareSemVer(*v, *zero) < 0) std::abort();
  }
  try {
    Manifest m = parseManifest(text);
    for (auto kind : {InstallKind::kAppImage, InstallKind::kSystemPackage, InstallKind::kOther}) {
      try {
        const auto& entry = findEntry(m, targetNames(kind));
        if (entry.url.empty() || entry.signature.empty()) std::abort();
      } catch (const UpdateError&) {
      }
    }
  } catch (const UpdateError&) {
  }
  if (auto sig = parseSignatureText(text)) signedVersion(sig->trustedComment);
  parseSignatureBase64(text);
  parsePublicKey(text);
  if (auto bytes = decodeBase64(text)) {
    // Decoding is the inverse of encoding.
    if (encodeBase64(bytes->data(), bytes->size()) != text) std::abort();
  }
  return 0;
}
