/*
 * Checks that bytes, raw or Base64-decoded, start with FF D8 FF and end with FF D9.
 */
#include "engine/jpeg.h"

#include "envelope/crypto.h"

namespace orvanel::engine {

bool isJpeg(std::string_view bytes) {
  // Five bytes is the least length at which the three-byte start and two-byte end cannot overlap.
  return bytes.size() >= 5 && bytes.starts_with("\xFF\xD8\xFF") && bytes.ends_with("\xFF\xD9");
}

bool isJpegBase64(std::string_view text) {
  auto bytes = envelope::decodeBase64(text);
  return bytes &&
         isJpeg(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace orvanel::engine
