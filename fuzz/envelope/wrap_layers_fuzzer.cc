// Correctly encrypted and signed outer layers around fuzzed inner layers: the
// first byte chooses whether the rest is the seal's JSON text (inside a valid
// wrap) or the rumor's JSON text (inside a valid seal inside a valid wrap).
// Whatever opens must name the seal's signer as the sender.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "envelope/crypto.h"
#include "envelope/event.h"
#include "envelope/wrap.h"
#include "fuzz/envelope/fuzz_keys.h"

using namespace orvanel::envelope;

namespace {

const std::string& pubOf(const char* priv) {
  static std::string recipient = *publicKeyOf(fuzzkeys::kRecipientPriv);
  static std::string sender = *publicKeyOf(fuzzkeys::kSenderPriv);
  return priv == fuzzkeys::kRecipientPriv ? recipient : sender;
}

// Deterministic nonces keep runs reproducible.
std::string encrypt(const std::string& text, const char* priv, const std::string& pub) {
  Key32 nonce{};
  nonce[0] = 1;
  return nip44EncryptWithNonce(text, *conversationKey(priv, pub), nonce);
}

Event layer(int kind, std::string content, const char* priv,
            std::vector<std::vector<std::string>> tags = {}) {
  Event e;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.created_at = 1700000000;
  signEvent(e, priv);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 30000) return 0;
  const bool rumorMode = data[0] & 1;
  std::string inner(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string& recipient = pubOf(fuzzkeys::kRecipientPriv);

  std::string sealText = inner;
  if (rumorMode) {
    sealText = eventToText(
        layer(SEAL_KIND, encrypt(inner, fuzzkeys::kSenderPriv, recipient), fuzzkeys::kSenderPriv));
  }
  Event wrapped = layer(WRAP_KIND, encrypt(sealText, fuzzkeys::kOneTimePriv, recipient),
                        fuzzkeys::kOneTimePriv, {{"p", recipient}});
  auto opened = unwrap(wrapped, fuzzkeys::kRecipientPriv);
  if (rumorMode && opened && opened->sender != pubOf(fuzzkeys::kSenderPriv)) std::abort();
  return 0;
}
