/*
 * Turns a media path into a contact or group message and hands back that message's image as JPEG
 * bytes. parseMediaPath checks only the path's shape; photoBytes looks the reference up in the
 * engine state, decodes the stored Base64 and refuses anything that is not a JPEG.
 */
#include "app/photos.h"

#include "engine/jpeg.h"
#include "envelope/crypto.h"

namespace orvanel::app {

namespace {

// Only lowercase hex digits, 1 to 128 of them, so uppercase letters, dots and slashes all fail.
bool hexId(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const engine::Message* findMessage(const std::vector<engine::Message>& messages,
                                   const std::string& id) {
  for (const auto& m : messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace

std::optional<MediaRef> parseMediaPath(std::string_view path) {
  if (!path.starts_with(kMediaPath)) return std::nullopt;
  path.remove_prefix(kMediaPath.size());
  // Split at the first slash: in "ab/cd/ef" the message part is "cd/ef", which hexId then rejects
  // for its slash.
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = path.substr(0, slash);
  std::string_view message = path.substr(slash + 1);
  if (!hexId(owner) || !hexId(message)) return std::nullopt;
  return MediaRef{std::string(owner), std::string(message)};
}

std::optional<std::string> photoBytes(const engine::EngineState& state, const MediaRef& ref) {
  const engine::Message* message = nullptr;
  // Contacts are tried first; groups are searched only when no contact has that id.
  if (auto c = state.contacts.find(ref.owner); c != state.contacts.end()) {
    message = findMessage(c->second.messages, ref.message);
  } else if (state.groups) {
    if (auto g = state.groups->find(ref.owner); g != state.groups->end()) {
      message = findMessage(g->second.messages, ref.message);
    }
  }
  if (!message || !message->image) return std::nullopt;
  auto bytes = envelope::decodeBase64(message->image->data);
  if (!bytes) return std::nullopt;
  std::string jpeg(bytes->begin(), bytes->end());
  if (!engine::isJpeg(jpeg)) return std::nullopt;  // never hand the decoders anything else
  return jpeg;
}

}  // namespace orvanel::app
