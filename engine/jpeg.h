// The one check a photo passes before it is stored or served: it is a JPEG.
// Peer-supplied bytes reach the web engine's image decoders, so anything that
// is not framed as a JPEG is refused before it gets there.
#pragma once

#include <string_view>

namespace orvanel::engine {

// Whether bytes start with FF D8 FF (start of image, then a marker) and end
// with FF D9 (end of image).
bool isJpeg(std::string_view bytes);

// Whether text is strict Base64 of such bytes.
bool isJpegBase64(std::string_view text);

}  // namespace orvanel::engine
