// Fixed keys of the envelope fuzzers, so that seed wraps made once open again.
#pragma once

namespace orvanel::envelope::fuzzkeys {

// Private keys 2 and 3 of secp256k1 (test keys, never used elsewhere).
inline constexpr const char* kRecipientPriv =
    "0000000000000000000000000000000000000000000000000000000000000002";
inline constexpr const char* kSenderPriv =
    "0000000000000000000000000000000000000000000000000000000000000003";
inline constexpr const char* kOneTimePriv =
    "0000000000000000000000000000000000000000000000000000000000000004";

}  // namespace orvanel::envelope::fuzzkeys
