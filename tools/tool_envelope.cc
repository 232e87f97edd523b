// orvanel-tool subcommands of the envelope: key pairs, wrap and unwrap, for
// cross-implementation checks and by hand.
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "envelope/crypto.h"
#include "envelope/wrap.h"
#include "tools/tool.h"

namespace orvanel::tool {
namespace {

using envelope::Event;

// Accepts only a complete decimal integer. Null or empty text, a leading '+', trailing characters
// such as "10ms" or an out-of-range value all give false; from_chars takes a leading '-' but no
// '+' or whitespace.
bool parseInt64(const std::string* text, std::int64_t* out) {
  if (!text || text->empty()) return false;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, *out);
  return ec == std::errc() && ptr == end;
}

const Subcommand keypair("keypair", "keypair  -> {\"priv\",\"pub\"}", [](const auto&) {
  envelope::KeyPair kp = envelope::newKeyPair();
  // ordered_json keeps priv before pub in the output.
  nlohmann::ordered_json out = {{"priv", kp.priv}, {"pub", kp.pub}};
  std::cout << out.dump() << "\n";
  return 0;
});

const Subcommand wrapCommand(
    "wrap", "wrap --from PRIV --to PUB --now MS --expires MS  (content on stdin) -> event",
    [](const std::vector<std::string>& args) {
      const std::string* from = option(args, "--from");
      const std::string* to = option(args, "--to");
      std::int64_t now = 0, expires = 0;
      // option() returns null for a missing flag, and parseInt64 turns that into false, so both
      // times are required.
      if (!from || !to || !parseInt64(option(args, "--now"), &now) ||
          !parseInt64(option(args, "--expires"), &expires)) {
        std::cerr << "wrap: needs --from PRIV --to PUB --now MS --expires MS\n";
        return 2;
      }
      // The keys are checked before wrapping: --from must derive a public key and the pair must
      // yield a conversation key. Either failure exits 2.
      if (!envelope::publicKeyOf(*from) || !envelope::conversationKey(*from, *to)) {
        std::cerr << "wrap: --from must be a private key and --to a public key\n";
        return 2;
      }
      // The whole of standard input, trailing newline included, becomes the content.
      Event e = envelope::wrap(*from, *to, readStdin(), now, expires);
      std::cout << envelope::eventToText(e) << "\n";
      return 0;
    });

const Subcommand unwrapCommand(
    "unwrap", "unwrap --key PRIV  (event on stdin) -> {\"sender\",\"content\",\"createdAt\"}",
    [](const std::vector<std::string>& args) {
      const std::string* key = option(args, "--key");
      if (!key) {
        std::cerr << "unwrap: needs --key PRIV\n";
        return 2;
      }
      auto event = envelope::eventFromText(readStdin());
      // Text that does not parse as an event and an event that does not open with the key both
      // give the same message and exit 1.
      auto opened = event ? envelope::unwrap(*event, *key) : std::nullopt;
      if (!opened) {
        std::cerr << "unwrap: the event does not open with this key\n";
        return 1;
      }
      nlohmann::ordered_json out = {{"sender", opened->sender},
                                    {"content", opened->content},
                                    {"createdAt", opened->createdAt}};
      std::cout << out.dump() << "\n";
      return 0;
    });

// NIP-44 version 2 under ck(--key, --pub), for agreement checks.
std::optional<envelope::Key32> conversationKeyOf(const std::vector<std::string>& args,
                                                 const char* command) {
  // Shared by the three commands below. Both flags must be present and form a conversation key;
  // otherwise a message is printed under the calling command's name and nullopt is returned.
  const std::string* key = option(args, "--key");
  const std::string* pub = option(args, "--pub");
  auto ck = key && pub ? envelope::conversationKey(*key, *pub) : std::nullopt;
  if (!ck) std::cerr << command << ": needs a valid --key PRIV and --pub PUB\n";
  return ck;
}

const Subcommand conversationKeyCommand("conversation-key",
                                        "conversation-key --key PRIV --pub PUB -> 64 hex",
                                        [](const std::vector<std::string>& args) {
                                          auto ck = conversationKeyOf(args, "conversation-key");
                                          if (!ck) return 2;
                                          std::cout << envelope::toHex(*ck) << "\n";
                                          return 0;
                                        });

const Subcommand nip44EncryptCommand(
    "nip44-encrypt", "nip44-encrypt --key PRIV --pub PUB  (plaintext on stdin) -> payload",
    [](const std::vector<std::string>& args) {
      auto ck = conversationKeyOf(args, "nip44-encrypt");
      if (!ck) return 2;
      // Standard input is encrypted as is, so a newline added by the shell is part of the
      // plaintext.
      std::cout << envelope::nip44Encrypt(readStdin(), *ck) << "\n";
      return 0;
    });

const Subcommand nip44DecryptCommand(
    "nip44-decrypt", "nip44-decrypt --key PRIV --pub PUB  (payload on stdin) -> plaintext",
    [](const std::vector<std::string>& args) {
      auto ck = conversationKeyOf(args, "nip44-decrypt");
      if (!ck) return 2;
      std::string payload = readStdin();
      // Trailing CR and LF are stripped from the payload only, so a piped payload such as
      // "abc\r\n" is read as "abc".
      while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) {
        payload.pop_back();
      }
      auto plain = envelope::nip44Decrypt(payload, *ck);
      if (!plain) {
        std::cerr << "nip44-decrypt: the payload does not decrypt\n";
        return 1;
      }
      // No newline is added, so the output is exactly the decrypted bytes.
      std::cout << *plain;
      return 0;
    });

}  // namespace
}  // namespace orvanel::tool
