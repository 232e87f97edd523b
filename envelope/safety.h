// Names, pictures and pairing codes computed from public keys: the four-symbol
// safety code, the alias ("Amber Badger 42") and the identicon avatar. Two
// installations get the same results for the same keys.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanel::envelope {

extern const std::array<std::string_view, 32> SAFETY_SYMBOLS;
extern const std::array<std::string_view, 64> ADJECTIVES;
extern const std::array<std::string_view, 64> NOUNS;

using SafetyCode = std::array<std::string, 4>;

// Four symbols of SAFETY_SYMBOLS for the unordered pair of public keys.
SafetyCode safetyCode(std::string_view keyA, std::string_view keyB);

// "Adjective Noun NN" with NN in 10…99. The key is 64 hex characters; a text
// that is not hex is hashed as it stands, so every input has a stable alias.
std::string aliasFor(std::string_view key);

struct Avatar {
  int hue = 0;                                 // degrees, 0…359
  std::array<std::array<bool, 5>, 5> cells{};  // rows top to bottom, columns left to right
  bool operator==(const Avatar&) const = default;
};

// Hue and mirrored 5 × 5 grid from the same digest as the alias.
Avatar avatarFor(std::string_view key);
// The avatar of a given digest (bytes 3 to 8 are used).
Avatar avatarFromDigest(const std::array<std::uint8_t, 32>& digest);

}  // namespace orvanel::envelope
