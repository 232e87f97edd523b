// Safety codes, aliases and avatars: table look-ups on SHA-256 digests.
#include "envelope/safety.h"

#include <algorithm>

#include "envelope/crypto.h"

namespace orvanel::envelope {
namespace {

// Mixed into every safety code and into nothing else; all installations that
// compare codes must share it.
constexpr std::string_view kSafetyLabel = "orvanel-safe-v1";
// The label enters every safety code, so changing its text changes every code shown to users; the
// assertion pins its length.
static_assert(kSafetyLabel.size() == 15);

// Digest of the key bytes behind the alias and the avatar.
Key32 keyDigest(std::string_view key) {
  // Hex text is hashed as the bytes it encodes; any other text is hashed as it stands.
  if (std::optional<Bytes> bytes = fromHex(key)) return sha256(bytes->data(), bytes->size());
  return sha256(key);
}

// Only an ASCII lowercase first letter is raised; other text is returned unchanged.
std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

// 32 entries, so h[i] % 32 indexes every one, each byte value mapping evenly.
const std::array<std::string_view, 32> SAFETY_SYMBOLS = {
    "\U0001F98A", "\U0001F335", "\U0001F680",       "\U0001F34B", "\U0001F419", "\U0001F388",
    "\U0001F319", "\U0001F511", "\U0001F41D",       "\U0001F344", "\u2693",     "\U0001F3B2",
    "\U0001F989", "\U0001F30A", "\U0001F347",       "\U0001F514", "\U0001F422", "\U0001F33B",
    "\U0001F9ED", "\U0001FA81", "\U0001F433",       "\U0001F349", "\U0001F3B8", "\U0001F308",
    "\U0001F98B", "\U0001F352", "\U0001F3D4\uFE0F", "\U0001F427", "\U0001F337", "\u2B50",
    "\U0001F980", "\U0001F3AF",
};

// 64 entries, indexed by h[0] % 64.
const std::array<std::string_view, 64> ADJECTIVES = {
    "amber",  "arctic", "autumn", "azure",  "bold",   "brisk",  "bright", "calm",
    "cedar",  "clever", "cobalt", "copper", "coral",  "crisp",  "dawn",   "dusky",
    "ember",  "fern",   "frost",  "gentle", "gilded", "golden", "hazel",  "honey",
    "indigo", "ivory",  "jade",   "keen",   "lively", "lunar",  "maple",  "meadow",
    "misty",  "mossy",  "noble",  "ocean",  "olive",  "onyx",   "pale",   "pearl",
    "plum",   "quiet",  "rapid",  "rosy",   "rustic", "sage",   "silver", "solar",
    "spring", "starry", "steady", "stone",  "sunny",  "swift",  "tidal",  "topaz",
    "umber",  "velvet", "violet", "warm",   "willow", "winter", "young",  "zesty",
};

// 64 entries, indexed by h[1] % 64.
const std::array<std::string_view, 64> NOUNS = {
    "badger",  "bison",   "brook",  "canyon", "cedar",   "comet", "crane",   "cricket",
    "dingo",   "dolphin", "eagle",  "egret",  "falcon",  "fern",  "finch",   "fox",
    "gecko",   "glacier", "harbor", "hawk",   "heron",   "ibis",  "island",  "kestrel",
    "koala",   "lantern", "lark",   "lynx",   "magpie",  "maple", "meadow",  "moon",
    "nebula",  "orchid",  "osprey", "otter",  "owl",     "panda", "pebble",  "pelican",
    "pine",    "quokka",  "raven",  "reef",   "river",   "robin", "sparrow", "spruce",
    "star",    "stork",   "summit", "swan",   "thistle", "tiger", "tulip",   "valley",
    "wallaby", "willet",  "wombat", "wren",   "yarrow",  "zebra", "zephyr",  "ibex",
};

SafetyCode safetyCode(std::string_view keyA, std::string_view keyB) {
  // Sorting the keys makes the code the same whichever side computes it.
  std::string_view first = std::min(keyA, keyB);
  std::string_view second = std::max(keyA, keyB);
  std::string text;
  text.reserve(kSafetyLabel.size() + first.size() + 1 + second.size());
  text.append(kSafetyLabel).append(first).append(":").append(second);
  Key32 h = sha256(text);
  SafetyCode code;
  // Each symbol takes one digest byte: a byte of 37 picks entry 5.
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = std::string(SAFETY_SYMBOLS[h[i] % 32]);
  return code;
}

std::string aliasFor(std::string_view key) {
  Key32 h = keyDigest(key);
  // The number runs from 10 to 99: h[2] = 200 gives 200 % 90 = 20, so 30.
  return capitalised(ADJECTIVES[h[0] % 64]) + " " + capitalised(NOUNS[h[1] % 64]) + " " +
         std::to_string(10 + h[2] % 90);
}

Avatar avatarFor(std::string_view key) { return avatarFromDigest(keyDigest(key)); }

Avatar avatarFromDigest(const std::array<std::uint8_t, 32>& h) {
  Avatar a;
  // 360 × h[3] / 256 rounded to the nearest integer, halves up.
  a.hue = (360 * h[3] + 128) / 256;
  for (int r = 0; r < 5; ++r) {
    std::uint8_t row = h[4 + r];
    for (int c = 0; c < 5; ++c) {
      // Columns 3 and 4 reuse the bits of columns 1 and 0, so each row is mirrored about the
      // middle column and only bits 0 to 2 of its byte matter.
      int bit = c <= 2 ? c : 4 - c;
      a.cells[r][c] = ((row >> bit) & 1) != 0;
    }
  }
  return a;
}

}  // namespace orvanel::envelope
