/*
 * Reproduces JavaScript's conversions of JSON values: jsNumber follows ToNumber, jsString follows
 * ToString and jsNumberText follows Number's text form, with numberAsMs and numberOr clamping or
 * defaulting the result. A string is converted by trimming JavaScript white space, which
 * trimWhiteSpace finds by decoding UTF-8 with decodeAt, and then parsing the JavaScript numeric
 * grammar in stringToNumber. Arrays reach both conversions through appendArrayJoin, which mirrors
 * Array join with commas.
 */
#include "engine/text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace orvanel::engine {

namespace {

using Json = nlohmann::ordered_json;

constexpr char32_t REPLACEMENT = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes consumed (at least 1)
};

// Decodes one code point at s[i]. An ill-formed sequence yields U+FFFD and
// consumes one byte, so decoding always advances.
Decoded decodeAt(std::string_view s, std::size_t i) {
  // Lead bytes C0, C1 and F5 to FF never start a valid sequence, so they fall to the last branch;
  // min rejects overlong forms such as E0 80 80, which would give 0.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {REPLACEMENT, 1};
  }
  // A sequence cut off by the end of the text also gives one replacement byte.
  if (i + len > s.size()) return {REPLACEMENT, 1};
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {REPLACEMENT, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Each rejection consumes one byte: ED A0 80 decodes to U+D800, a surrogate, and F4 90 80 80
  // exceeds U+10FFFF; the next call restarts at the following byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {REPLACEMENT, 1};
  return {cp, len};
}

// The characters JavaScript's trim removes: white space and line terminators, including the U+2000
// to U+200A block handled in the default case.
bool isJsWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used, so any other character fails the d >= base test.
  return 99;
}

// JavaScript's StringToNumber of an already trimmed text.
double stringToNumber(std::string_view s) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (s.empty()) return 0;
  // 0x, 0o and 0b integers: no sign allowed.
  if (s.size() > 2 && s[0] == '0') {
    // A prefix only counts with at least one character after it: "0x" alone fails later as
    // decimal, and a sign before the prefix leaves the x unparsed, both giving NaN. Example:
    // "0x1F" gives 31.
    int base = 0;
    if (s[1] == 'x' || s[1] == 'X') base = 16;
    if (s[1] == 'o' || s[1] == 'O') base = 8;
    if (s[1] == 'b' || s[1] == 'B') base = 2;
    if (base != 0) {
      double v = 0;
      for (std::size_t i = 2; i < s.size(); ++i) {
        int d = digitValue(s[i]);
        if (d >= base) return nan;
        v = v * base + d;
      }
      return v;
    }
  }
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinity matches only with this exact spelling after an optional sign.
  if (body == "Infinity") return negative ? -inf : inf;
  // StrUnsignedDecimalLiteral: digits [. digits?] | . digits, then [eE][+-]digits.
  std::size_t i = 0;
  std::size_t intDigits = 0;
  // Counts integer digits after leading zeros; it only serves the overflow estimate below.
  std::size_t significantInt = 0;
  bool leading = true;
  while (i < body.size() && isDigit(body[i])) {
    if (body[i] != '0') leading = false;
    if (!leading) ++significantInt;
    ++i, ++intDigits;
  }
  std::size_t fracDigits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++fracDigits;
  }
  // A lone sign, a lone dot or text without digits is NaN.
  if (intDigits == 0 && fracDigits == 0) return nan;
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) expNegative = body[i++] == '-';
    std::size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) {
      // Growth stops at 100000 so a long run of exponent digits cannot overflow the accumulator.
      if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
      ++i, ++expDigits;
    }
    if (expDigits == 0) return nan;
    if (expNegative) exponent = -exponent;
  }
  if (i != body.size()) return nan;
  double v = 0;
  // The grammar was checked above, so from_chars only converts; the sign was removed first because
  // from_chars refuses a leading plus.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The sign of significantInt + exponent picks the side: "1e400" gives 1 + 400 > 0, so Infinity,
  // while "1e-400" gives 0.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: JavaScript gives Infinity or 0.
    v = static_cast<long long>(significantInt) + exponent > 0 ? inf : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return nan;
  }
  return negative ? -v : v;
}

void appendJsString(std::string& out, const Json& v);

// Mirrors Array join: commas between elements, null elements empty, nested arrays flattened, so
// [1,null,[2,3]] gives "1,,2,3".
void appendArrayJoin(std::string& out, const Json& arr) {
  bool firstElement = true;
  for (const auto& e : arr) {
    if (!firstElement) out += ',';
    firstElement = false;
    if (!e.is_null()) appendJsString(out, e);
  }
}

void appendJsString(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Every number goes through double, so integers beyond 2^53 lose precision as they do in
      // JavaScript.
      out += jsNumberText(v.get<double>());
      break;
    case Json::value_t::array:
      appendArrayJoin(out, v);
      break;
    case Json::value_t::object:
      out += "[object Object]";
      break;
    default:
      // Binary values and the parser's discarded marker never come from JSON text.
      out += "undefined";
      break;
  }
}

}  // namespace

// Bytes that do not decode count as U+FFFD, which is not white space, so they stay in the result.
std::string trimWhiteSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = decodeAt(s, begin);
    if (!isJsWhiteSpace(d.cp)) break;
    begin += d.len;
  }
  // Scan forward once, remembering where the last non-space character ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto d = decodeAt(s, i);
    i += d.len;
    if (!isJsWhiteSpace(d.cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

// Null for a non-object value or an absent key, never for a member whose value is null.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A null pointer stands for an absent value, undefined in JavaScript, hence NaN, while JSON null
// gives 0. An array is joined to text first: [] gives 0, [5] gives 5 and [1,2] gives NaN.
double jsNumber(const Json* value) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (!value) return nan;
  switch (value->type()) {
    case Json::value_t::null:
      return 0;
    case Json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value->get<double>();
    case Json::value_t::string:
      return stringToNumber(trimWhiteSpace(value->get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::string joined;
      appendArrayJoin(joined, *value);
      return stringToNumber(trimWhiteSpace(joined));
    }
    default:
      return nan;
  }
}

// A null pointer is written as undefined, as JavaScript would.
std::string jsString(const Json* value) {
  if (!value) return "undefined";
  std::string out;
  appendJsString(out, *value);
  return out;
}

std::string jsNumberText(double x) {
  if (std::isnan(x)) return "NaN";
  if (x == 0) return "0";  // also -0
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  std::string out;
  if (x < 0) {
    out += '-';
    x = -x;
  }
  // Shortest digits that read back as x, in scientific form d.ddde[+-]xx.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as x.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int e10 = std::stoi(std::string(sci.substr(ePos + 1)));
  const int k = static_cast<int>(digits.size());
  const int n = e10 + 1;  // position of the decimal point relative to the digits
  // Example: 123.45 is 1.2345e+02, digits 12345 (k 5) and n 3, giving 123.45 in the next branch;
  // 1500 gives digits 15 and n 4, so this branch adds two zeros.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Exponential form, used from 1e21 up and below 1e-6: 1e21 gives 1e+21.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

// NaN (absent, non-numeric text, an object) gives fallback; values past the safe integer range
// clamp to it, and the rest round up, so 1.2 gives 2, -1.5 gives -1 and the text " 42 " gives 42.
std::int64_t numberAsMs(const Json* value, std::int64_t fallback) {
  double v = jsNumber(value);
  if (std::isnan(v)) return fallback;
  constexpr double limit = static_cast<double>(MAX_SAFE_INTEGER);
  if (v >= limit) return MAX_SAFE_INTEGER;
  if (v <= -limit) return -MAX_SAFE_INTEGER;
  return static_cast<std::int64_t>(std::ceil(v));
}

// Infinity also takes the fallback, so the text "Infinity" or "1e400" gives fallback.
double numberOr(const Json* value, double fallback) {
  double v = jsNumber(value);
  return std::isfinite(v) ? v : fallback;
}

}  // namespace orvanel::engine
