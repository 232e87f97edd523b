#include "envelope/utf16.h"

#include <algorithm>

#include "envelope/utf8.h"

namespace orvanel::envelope {

namespace {

// The bytes of the sequence at s[i] (1 for an ASCII byte and for a byte that
// starts no well-formed sequence) and its UTF-16 units (2 above U+FFFF).
struct Sequence {
  std::size_t bytes;
  std::size_t units;
  bool wellFormed;
};

Sequence sequenceAt(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return {1, 1, true};
  std::size_t bad = 0;
  const std::size_t n = utf8Sequence(s, i, &bad);
  if (n == 0) return {1, 1, false};
  return {n, n == 4 ? 2u : 1u, true};
}

}  // namespace

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Sequence q = sequenceAt(s, i);
    units += q.units;
    i += q.bytes;
  }
  return units;
}

std::string utf16Cut(std::string_view s, std::size_t maxUnits) {
  std::string out;
  out.reserve(std::min(s.size(), maxUnits * 3));
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Sequence q = sequenceAt(s, i);
    if (units + q.units > maxUnits) break;
    units += q.units;
    if (q.wellFormed) {
      out.append(s.substr(i, q.bytes));
    } else {
      appendUtf8(out, 0xFFFD);
    }
    i += q.bytes;
  }
  return out;
}

}  // namespace orvanel::envelope
