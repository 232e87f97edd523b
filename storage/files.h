// The only way the application reaches the disk: three named files in the
// per-user data directory, each written whole and atomically. The host's
// storage commands and the core call these same functions.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanel::storage {

// A refused name, or a failed file operation; what() is the command's error text.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// XDG data home (XDG_DATA_HOME, else ~/.local/share) joined with the
// application identifier.
std::filesystem::path dataDirectory();

// The file's text, or nullopt when it does not exist.
std::optional<std::string> storeRead(std::string_view name);
// Temporary sibling, fsync, rename; mode 0600; the old file intact on failure.
void storeWrite(std::string_view name, std::string_view contents);
// Removing a missing file is not an error.
void storeRemove(std::string_view name);

// The JSON object in a text; malformed text or any other JSON value reads as
// an empty object.
nlohmann::ordered_json jsonObjectOrEmpty(std::string_view text);
// The file as a JSON object: a missing, unreadable or malformed file reads as
// an empty object.
nlohmann::ordered_json storeReadObject(std::string_view name);

}  // namespace orvanel::storage
