// The one UTF-8 codec of the core (envelope, engine, storage): writing a code point, and
// reading bytes as web text decoders do (each maximal ill-formed subsequence
// stands for one U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanel::envelope {

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

// Length of the well-formed multi-byte sequence that starts at s[i], or 0
// when there is none (also for an ASCII byte); *bad then receives the length
// of the maximal ill-formed subsequence there, which one U+FFFD replaces.
// Inline: the event reader calls it for every non-ASCII character.
inline std::size_t utf8Sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char d = b(i + k);
    if (d < lo || d > hi) break;
    lo = 0x80;
    hi = 0xbf;
  }
  if (k > need) return need + 1;
  *bad = k;
  return 0;
}

// The bytes as valid UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8WithReplacement(std::string_view bytes);

// Whether the bytes are strict UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut sequence.
bool validUtf8(std::string_view bytes);

}  // namespace orvanel::envelope
