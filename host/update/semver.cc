/*
 * Parses version texts into SemVer and orders them by semantic-versioning precedence. parseSemVer
 * takes off the build metadata after the first '+', then the pre-release part after the first '-'
 * of what remains, and finally reads exactly three dot-separated numbers. compareSemVer compares
 * the three numbers, then the pre-release identifiers one by one; the build text is never
 * consulted.
 */
#include "host/update/semver.h"

#include <algorithm>
#include <limits>

namespace orvanel::update {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return !s.empty();
}

// "0" is accepted but "01" is not; the bound refuses any value that v * 10 + d would push past the
// uint64 maximum, so "18446744073709551616" answers nothing.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Splits on '.', refusing empty parts and characters outside [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty part refuses "a..b", a leading or trailing dot and an empty text.
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!isIdentChar(c)) return std::nullopt;
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compareNumbers(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::optional<SemVer> parseSemVer(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // '+' is looked for first, so a '-' inside the build metadata, as in "1.0.0+x-y", is not taken
  // for a pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(rest.substr(plus + 1));
    if (!build) return std::nullopt;
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // Only the first '-' starts the pre-release; later ones belong to identifiers, so "1.0.0-rc-1"
  // has the single identifier "rc-1".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre) {
      // Numeric pre-release identifiers may not have leading zeros ("1.0.0-01"), while build
      // identifiers may.
      if (allDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    v.prerelease = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = parseNumber(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

int compareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = compareNumbers(a.major, b.major)) return c;
  if (int c = compareNumbers(a.minor, b.minor)) return c;
  if (int c = compareNumbers(a.patch, b.patch)) return c;
  // A version without pre-release identifiers has the higher precedence.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // Both empty gives 0; if only a is empty, the sizes compare reversed, for example 1 against 0,
    // so a ranks higher.
    return compareNumbers(b.prerelease.size(), a.prerelease.size());
  }
  size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    bool xn = allDigits(x), yn = allDigits(y);
    if (xn && yn) {
      // Numeric identifiers have no leading zeros, so length orders them first.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher: "1.0.0-alpha" sorts
  // before "1.0.0-alpha.1".
  return compareNumbers(a.prerelease.size(), b.prerelease.size());
}

}  // namespace orvanel::update
