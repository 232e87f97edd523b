// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their
// precedence order, used to decide whether an offered release is newer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::update {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;                    // ignored by the order
};

// Parses a version text strictly: no leading "v", no leading zeros in numeric
// parts, no empty identifiers. Anything else answers nothing.
std::optional<SemVer> parseSemVer(std::string_view text);

// Negative, zero or positive as a is lower than, equal to or higher than b in
// precedence (build metadata does not count; a pre-release sorts before its
// release).
int compareSemVer(const SemVer& a, const SemVer& b);

}  // namespace orvanel::update
