// orvanel-tool subcommands for invite codes, safety codes, aliases and avatars.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "envelope/invite.h"
#include "envelope/safety.h"
#include "tools/tool.h"

namespace orvanel::tool {
namespace {

// Standard input without the one line break that ends it, if any.
std::string stdinText() {
  // Strips at most one "\n" and then one "\r", so "code\r\n" gives "code" while "code\n\n" keeps
  // one line break.
  std::string text = readStdin();
  if (text.ends_with("\n")) text.pop_back();
  if (text.ends_with("\r")) text.pop_back();
  return text;
}

// Status 2 marks a usage error, apart from the 0 that the subcommands answer on success.
int usageError(const std::string& message) {
  std::cerr << "orvanel-tool: " << message << "\n";
  return 2;
}

// Makes a new invite with createInvite and prints the full record, private key included, next to
// its encoded code.
const Subcommand inviteNew(
    "invite-new",
    "invite-new --now MS [--relays URL,URL] [--proof]  -> {\"invite\",\"code\"}; the code "
    "carries \"a\":1 only with --proof",
    [](const std::vector<std::string>& args) {
      const std::string* now = option(args, "--now");
      if (!now) return usageError("invite-new needs --now MS");
      std::size_t used = 0;
      // used must reach the end of the text, so "12x" is refused while "12" gives 12.
      std::int64_t nowMs = std::stoll(*now, &used);
      if (used != now->size()) return usageError("--now takes whole milliseconds");
      std::vector<std::string> relays;
      if (const std::string* list = option(args, "--relays")) {
        std::size_t from = 0;
        // Splits on commas and skips empty parts: "a,,b" gives "a" then "b", and from passing size
        // ends the loop after the last part.
        while (from <= list->size()) {
          std::size_t comma = list->find(',', from);
          if (comma == std::string::npos) comma = list->size();
          if (comma > from) relays.push_back(list->substr(from, comma - from));
          from = comma + 1;
        }
      }
      // Written-protocol codes unless asked: the tool stands in for a peer
      // that knows nothing of the answer proof.
      const bool proof = std::find(args.begin(), args.end(), "--proof") != args.end();
      envelope::Invite invite = envelope::createInvite(relays, nowMs);
      nlohmann::ordered_json record;
      record["pub"] = invite.pub;
      record["priv"] = *invite.priv;
      record["secret"] = invite.secret;
      record["relays"] = invite.relays;
      record["expiresAt"] = invite.expiresAt;
      nlohmann::ordered_json out;
      out["invite"] = record;
      // Announced adds the answer proof marker to the code only with --proof; Omitted keeps the
      // code in the written protocol's form.
      out["code"] = envelope::encodeInvite(
          invite, proof ? envelope::AnswerProof::Announced : envelope::AnswerProof::Omitted);
      std::cout << out.dump() << "\n";
      return 0;
    });

const Subcommand inviteDecode(
    "invite-decode", "invite-decode --now MS  (code on stdin) -> {\"ok\",\"invite\"|\"reason\"}",
    [](const std::vector<std::string>& args) {
      const std::string* now = option(args, "--now");
      if (!now) return usageError("invite-decode needs --now MS");
      std::size_t used = 0;
      std::int64_t nowMs = std::stoll(*now, &used);
      if (used != now->size()) return usageError("--now takes whole milliseconds");
      // Decodes the code from standard input, checked against the given time.
      envelope::InviteDecodeResult r = envelope::decodeInvite(stdinText(), nowMs);
      nlohmann::ordered_json out;
      out["ok"] = r.ok;
      // On success the decoded invite's JSON is printed; otherwise only the reason, and the exit
      // status stays 0 either way.
      if (r.ok) {
        out["invite"] = r.invite->json;
      } else {
        out["reason"] = r.reason;
      }
      std::cout << out.dump() << "\n";
      return 0;
    });

const Subcommand inviteExtract("invite-extract",
                               "invite-extract  (text on stdin) -> the code, or nothing",
                               [](const std::vector<std::string>&) {
                                 // Prints the first invite code found in the text, or nothing; the
                                 // exit status is 0 either way.
                                 if (auto code = envelope::extractInviteCode(readStdin())) {
                                   std::cout << *code << "\n";
                                 }
                                 return 0;
                               });

const Subcommand safety("safety", "safety KEY KEY -> [four symbols]",
                        [](const std::vector<std::string>& args) {
                          // Exactly two keys; any other count is a usage error.
                          if (args.size() != 2) return usageError("safety needs two keys");
                          nlohmann::json out = envelope::safetyCode(args[0], args[1]);
                          std::cout << out.dump() << "\n";
                          return 0;
                        });

const Subcommand alias("alias", "alias KEY -> alias text",
                       [](const std::vector<std::string>& args) {
                         if (args.size() != 1) return usageError("alias needs one key");
                         std::cout << envelope::aliasFor(args[0]) << "\n";
                         return 0;
                       });

const Subcommand avatar("avatar", "avatar KEY -> {\"hue\",\"cells\"}",
                        [](const std::vector<std::string>& args) {
                          if (args.size() != 1) return usageError("avatar needs one key");
                          // The avatar derived from one key, printed as its hue and cells.
                          envelope::Avatar a = envelope::avatarFor(args[0]);
                          nlohmann::ordered_json out;
                          out["hue"] = a.hue;
                          out["cells"] = a.cells;
                          std::cout << out.dump() << "\n";
                          return 0;
                        });

}  // namespace
}  // namespace orvanel::tool
