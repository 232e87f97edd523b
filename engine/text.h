// White space as JavaScript trims it, and the coercions applied to values that
// peers send, which follow JavaScript's Number() and String() so that every
// edition of the program stores the same thing for the same inner message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvanel::engine {

// The text without leading and trailing white space and line terminators, by
// the same set of characters as JavaScript's String.prototype.trim.
std::string trimWhiteSpace(std::string_view utf8);

// The member `key` of an object, or nullptr when value is not an object or has
// no such member (JavaScript's undefined).
const nlohmann::ordered_json* member(const nlohmann::ordered_json& value, std::string_view key);

// JavaScript's Number() of a JSON value; nullptr stands for undefined. NaN
// when the value is not a number by those rules (objects, most strings,
// undefined); null, false and "" give 0, "  12 " gives 12, [7] gives 7.
double jsNumber(const nlohmann::ordered_json* value);

// JavaScript's String() of a JSON value; nullptr stands for undefined.
// Numbers print as JavaScript prints them (1e21, 0.1, 5), arrays as their
// elements joined by commas, objects as "[object Object]".
std::string jsString(const nlohmann::ordered_json* value);

// JavaScript's formatting of a number (Number.prototype.toString()).
std::string jsNumberText(double x);

// "As a number" for a time or duration in ms: jsNumber, fallback when that is
// NaN; fractions rounded up to whole ms, and the result kept within
// +-(2^53 - 1) (JavaScript's safe integers), so that sums of a time and a
// duration never overflow.
std::int64_t numberAsMs(const nlohmann::ordered_json* value, std::int64_t fallback = 0);

// "As a number" for any other number: jsNumber, fallback when that is NaN or
// not finite (a stored number must be writable as JSON).
double numberOr(const nlohmann::ordered_json* value, double fallback = 0);

// The largest integer that JavaScript represents exactly.
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

}  // namespace orvanel::engine
