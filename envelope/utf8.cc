/*
 * Encodes code points as UTF-8 and walks byte strings one sequence at a time. ASCII bytes are
 * handled inline, and each non-ASCII lead byte goes to utf8Sequence, which gives either the length
 * of a valid sequence or the span of an invalid one. Repair and validation share that one
 * decision, so they agree on what is well-formed.
 */
#include "envelope/utf8.h"

namespace orvanel::envelope {

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Example: U+1F600 gives F0 9F 98 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8WithReplacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    std::size_t bad = 0;
    if (std::size_t n = utf8Sequence(bytes, i, &bad)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      appendUtf8(out, 0xFFFD);
      // Skipping the whole ill-formed span keeps it to one U+FFFD: E2 82 41 yields U+FFFD, then
      // 'A'.
      i += bad;
    }
  }
  return out;
}

bool validUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8Sequence(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace orvanel::envelope
