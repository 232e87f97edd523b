// The system vault: a place outside the data directory where the database key
// could be kept behind the operating system's owner check. This desktop
// platform has no owner check the program can use, so the vault is always
// empty and cannot be filled; the lock then works with the PIN alone.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace orvanel::storage {

struct VaultResult {
  bool ok = false;
  std::optional<std::string> secret;  // when ok
  std::optional<std::string> error;   // "missing", "cancelled", "not-authenticated", "failed"
};

class Vault {
 public:
  bool available() const { return false; }
  bool hasSecret() const { return false; }
  // Drops the secret: there is nowhere to keep it.
  void seal(const std::string& /*secret*/) {
    throw std::runtime_error("no owner check on this computer");
  }
  VaultResult open(const std::string& /*reason*/) const { return {false, std::nullopt, "missing"}; }
  void clear() {}
  // The words the interface uses for the owner check on this desktop.
  std::string ownerCheckName() const { return "your computer's owner check"; }
};

}  // namespace orvanel::storage
