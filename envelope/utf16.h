// Texts measured and cut in UTF-16 code units, the unit in which every limit
// on a text is given (an event's content, a message, a photo's chunk), so that
// every edition of the program measures a text alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanel::envelope {

// Number of UTF-16 code units of a UTF-8 text. A byte that does not start a
// well-formed sequence counts as one unit (it stands for U+FFFD).
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of at most maxUnits UTF-16 code units, always valid UTF-8.
// Where the limit falls inside a surrogate pair (a character above U+FFFF)
// that character is left out whole instead of keeping half of it, so the
// result may be one unit shorter than maxUnits. Each byte that does not start
// a well-formed sequence becomes U+FFFD.
std::string utf16Cut(std::string_view utf8, std::size_t maxUnits);

}  // namespace orvanel::envelope
