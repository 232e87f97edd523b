// Photos reach the page as URLs on the program's scheme,
// orvanel://app/media/<owner id>/<message id>, never inside the view. This
// module reads such a path and finds the JPEG bytes of that message's image.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/state.h"

namespace orvanel::app {

// The page's origin on the private scheme the window serves (host/shell.h).
inline constexpr std::string_view kPageOrigin = "orvanel://app";
inline constexpr std::string_view kMediaPath = "/media/";

struct MediaRef {
  std::string owner;    // contact or group id
  std::string message;  // message id
};

// The owner and message of a path "/media/<owner>/<message>"; nullopt for any
// other path (extra segments, empty parts, characters other than hex digits).
std::optional<MediaRef> parseMediaPath(std::string_view path);

// The decoded JPEG of the message's image, or nullopt when the owner, the
// message or its image does not exist, or the stored data is not Base64 of a
// JPEG.
std::optional<std::string> photoBytes(const engine::EngineState& state, const MediaRef& ref);

}  // namespace orvanel::app
