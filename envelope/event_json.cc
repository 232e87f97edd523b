// Single-pass reader of event JSON texts; see event_json.h.
#include "envelope/event_json.h"

#include "envelope/utf8.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace orvanel::envelope::detail {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence (RFC 3629) starting at p, or 0.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  std::size_t bad = 0;
  return utf8Sequence(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0,
      &bad);
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool atEnd() const { return p_ == end_; }
  const unsigned char* position() const { return p_; }
  void rewind(const unsigned char* to) { p_ = to; }

  void skipBom() {
    if (end_ - p_ >= 3 && p_[0] == 0xef && p_[1] == 0xbb && p_[2] == 0xbf) p_ += 3;
  }

  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool consume(char c) {
    ws();
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }

  bool peek(char c) {
    ws();
    return p_ != end_ && *p_ == static_cast<unsigned char>(c);
  }

  // A string at the current position (after white space); out may be null to
  // only validate it.
  bool string(std::string* out) {
    if (!consume('"')) return false;
    if (out) out->clear();
    for (;;) {
      const unsigned char* run = p_;
      while (p_ != end_ && kPlainAscii[*p_]) ++p_;
      if (out && p_ != run) out->append(reinterpret_cast<const char*>(run), p_ - run);
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n = utf8Length(p_, end_);
        if (!n) return false;
        if (out) out->append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      // Escape sequence.
      if (++p_ == end_) return false;
      char e = static_cast<char>(*p_++);
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return false;
      }
      if (simple) {
        if (out) *out += simple;
        continue;
      }
      std::uint32_t cp;
      if (!hex4(&cp)) return false;
      if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // lone low surrogate
      if (cp >= 0xd800 && cp <= 0xdbff) {
        std::uint32_t low;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        if (!hex4(&low) || low < 0xdc00 || low > 0xdfff) return false;
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      }
      if (out) appendUtf8(*out, cp);
    }
  }

  // A number per the JSON grammar, classified as nlohmann does: integers
  // without fraction or exponent that fit 64 bits stay integers, everything
  // else is a double and must be finite.
  bool number(ScannedValue* v) {
    ws();
    const unsigned char* start = p_;
    bool negative = false, isFloat = false;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      isFloat = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      isFloat = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (!isFloat) {
      if (negative) {
        std::int64_t i;
        auto r = std::from_chars(first, last, i);
        if (r.ec == std::errc() && r.ptr == last) {
          if (v) setInteger(v, i, true, static_cast<double>(i));
          return true;
        }
      } else {
        std::uint64_t u;
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          bool fits = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
          if (v)
            setInteger(v, fits ? static_cast<std::int64_t>(u) : 0, fits, static_cast<double>(u));
          return true;
        }
      }
      // Too large for 64 bits: read as a double, like the tree parser.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range is an overflow (refused) when the magnitude is large,
      // an underflow to zero or a subnormal (accepted) when it is small.
      if (!isSmallMagnitude(first, last)) return false;
      d = 0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      return false;
    }
    if (v) {
      v->type = ScannedValue::Type::Float;
      v->number = d;
    }
    return true;
  }

  // Any JSON value, validated and skipped; arrays and objects nest to any depth
  // without recursion.
  bool skipValue() {
    std::vector<char> open;  // '[' or '{' per level
    for (;;) {
      // A value.
      ws();
      if (p_ == end_) return false;
      switch (*p_) {
        case '"':
          if (!string(nullptr)) return false;
          break;
        case '{':
          ++p_;
          if (consume('}')) break;
          open.push_back('{');
          if (!string(nullptr) || !consume(':')) return false;
          continue;
        case '[':
          ++p_;
          if (consume(']')) break;
          open.push_back('[');
          continue;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number(nullptr)) return false;
      }
      // After a value: close levels or move to the next element.
      for (;;) {
        if (open.empty()) return true;
        if (consume(',')) {
          if (open.back() == '{' && (!string(nullptr) || !consume(':'))) return false;
          break;
        }
        if (!consume(open.back() == '[' ? ']' : '}')) return false;
        open.pop_back();
      }
    }
  }

 private:
  static void setInteger(ScannedValue* v, std::int64_t i, bool fits, double d) {
    v->type = ScannedValue::Type::Integer;
    v->integer = i;
    v->integerFits = fits;
    v->number = d;
  }

  // Whether a syntactically valid number is below one in magnitude (a range
  // error then means underflow, not overflow): the decimal exponent of its
  // first non-zero digit, plus its exponent part, is negative.
  static bool isSmallMagnitude(const char* p, const char* end) {
    if (*p == '-') ++p;
    std::int64_t intDigits = 0, index = 0, firstNonZero = -1;
    bool afterPoint = false;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        afterPoint = true;
        continue;
      }
      if (!afterPoint) ++intDigits;
      if (*p != '0' && firstNonZero < 0) firstNonZero = index;
      ++index;
    }
    if (firstNonZero < 0) return true;  // zero
    std::int64_t exponent = 0;
    if (p != end) {
      ++p;  // 'e' or 'E'
      bool negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      for (; p != end; ++p) {
        if (exponent < 1000000000000) exponent = exponent * 10 + (*p - '0');
      }
      if (negative) exponent = -exponent;
    }
    return intDigits - 1 - firstNonZero + exponent < 0;
  }

  bool literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool hex4(std::uint32_t* out) {
    if (end_ - p_ < 4) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(static_cast<char>(p_[i]));
      if (d < 0) return false;
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    *out = v;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// Reads tags: an array of arrays of strings, or nothing when the value has
// another shape (the caller then skips it as a plain value).
bool readTable(Reader& r, std::vector<std::vector<std::string>>* table) {
  table->clear();
  if (!r.consume('[')) return false;
  if (r.consume(']')) return true;
  do {
    if (!r.consume('[')) return false;
    std::vector<std::string> row;
    if (!r.consume(']')) {
      do {
        std::string s;
        if (!r.string(&s)) return false;
        row.push_back(std::move(s));
      } while (r.consume(','));
      if (!r.consume(']')) return false;
    }
    table->push_back(std::move(row));
  } while (r.consume(','));
  return r.consume(']');
}

}  // namespace

std::optional<ScannedEvent> scanEventText(std::string_view text) {
  Reader r(text);
  r.skipBom();
  if (!r.consume('{')) return std::nullopt;
  ScannedEvent out;
  if (!r.consume('}')) {
    std::string key;
    do {
      if (!r.string(&key) || !r.consume(':')) return std::nullopt;
      ScannedValue* slot = nullptr;
      if (key == "kind")
        slot = &out.kind;
      else if (key == "tags")
        slot = &out.tags;
      else if (key == "content")
        slot = &out.content;
      else if (key == "created_at")
        slot = &out.created_at;
      else if (key == "pubkey")
        slot = &out.pubkey;
      else if (key == "id")
        slot = &out.id;
      else if (key == "sig")
        slot = &out.sig;
      if (!slot) {
        if (!r.skipValue()) return std::nullopt;
        continue;
      }
      // A later duplicate replaces an earlier member entirely.
      *slot = ScannedValue{};
      const unsigned char* start = (r.ws(), r.position());
      bool typed = false;
      if (r.peek('"')) {
        typed = r.string(&slot->text);
        if (typed) slot->type = ScannedValue::Type::String;
      } else if (r.peek('[')) {
        typed = readTable(r, &slot->table);
        if (typed) slot->type = ScannedValue::Type::StringTable;
      } else if (r.peek('-') || (!r.atEnd() && *r.position() >= '0' && *r.position() <= '9')) {
        typed = r.number(slot);
      }
      if (!typed) {
        // Another shape, or invalid JSON: validate it as a plain value.
        *slot = ScannedValue{};
        r.rewind(start);
        if (!r.skipValue()) return std::nullopt;
        slot->type = ScannedValue::Type::Other;
      }
    } while (r.consume(','));
    if (!r.consume('}')) return std::nullopt;
  }
  r.ws();
  if (!r.atEnd()) return std::nullopt;
  return out;
}

}  // namespace orvanel::envelope::detail
