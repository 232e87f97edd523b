// Arbitrary pasted or scanned text: the code found in it is decoded, and so is
// the text itself. Neither step may throw; every result must be consistent,
// and a valid code must survive re-encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "envelope/invite.h"

using namespace orvanel::envelope;

namespace {

constexpr std::int64_t kNow = 1700000000000;

void check(const InviteDecodeResult& r) {
  if (r.ok != r.invite.has_value()) std::abort();
  if (!r.ok) {
    if (r.reason != INVITE_NOT_A_CODE && r.reason != INVITE_DAMAGED && r.reason != INVITE_EXPIRED)
      std::abort();
    return;
  }
  const InvitePayload& p = *r.invite;
  if (p.k.size() != 64 || p.s.size() != 32) std::abort();
  if (!(p.e > kNow) || p.e > kNow + INVITE_MAX_AHEAD_MS) std::abort();
  Invite again;
  again.pub = p.k;
  again.secret = p.s;
  again.relays = p.r;
  again.expiresAt = p.expiresAt;
  InviteDecodeResult back = decodeInvite(encodeInvite(again), kNow);
  if (!back.ok || back.invite->k != p.k || back.invite->s != p.s || back.invite->r != p.r ||
      back.invite->expiresAt != p.expiresAt)
    std::abort();
}

bool isCodeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(decodeInvite(text, kNow));
  auto code = extractInviteCode(text);
  if (!code) return 0;
  if (!code->starts_with(INVITE_PREFIX) || code->size() == INVITE_PREFIX.size()) std::abort();
  for (std::size_t i = INVITE_PREFIX.size(); i < code->size(); ++i) {
    if (!isCodeChar((*code)[i])) std::abort();
  }
  check(decodeInvite(*code, kNow));
  return 0;
}
