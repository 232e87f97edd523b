// orvanel-tool subcommands of the direct conversation channel: seal an inner
// message as a contact's engine would, and open one that a peer sent, so that
// another edition's traffic can be checked by hand or by a script. The contact
// record (with its ratchet) goes in and, advanced, comes out again.
#include <iostream>
#include <string>

#include "engine/peer_json.h"
#include "engine/state_json.h"
#include "engine/text.h"
#include "envelope/wrap.h"
#include "tools/tool.h"

namespace orvanel::tool {
namespace {

using engine::Json;

// {"contact": ..., ...} from standard input; nullopt (with a message) when the
// input is not such an object or the contact record does not read.
std::optional<std::pair<Json, engine::Contact>> readContactInput(const char* command) {
  // parsePeerJson reads the whole of standard input. When it yields nothing, record and contact
  // fall through to null and nullopt, so one usage message covers a bad document, a missing
  // "contact" member and a record that does not read.
  auto input = engine::parsePeerJson(readStdin());
  const Json* record = input ? engine::member(*input, "contact") : nullptr;
  auto contact = record ? engine::fromJson<engine::Contact>(*record) : std::nullopt;
  if (!contact) {
    std::cerr << command << ": needs {\"contact\": a stored contact record, ...} on stdin\n";
    return std::nullopt;
  }
  // The parsed document is returned with the contact, so each command reads its other members
  // ("inner", "now", "event") from the same object.
  return std::make_pair(std::move(*input), std::move(*contact));
}

const Subcommand contactNew(
    "contact-new", "contact-new --priv PRIV --their PUB [--now MS] -> a new contact record",
    [](const std::vector<std::string>& args) {
      const std::string* priv = option(args, "--priv");
      const std::string* their = option(args, "--their");
      const std::string* now = option(args, "--now");
      // The contact's own public key is derived from --priv, so a private key that derives nothing
      // is refused with the same message as a missing flag.
      auto pub = priv ? envelope::publicKeyOf(*priv) : std::nullopt;
      if (!pub || !their || !engine::isHexKey(*their)) {
        std::cerr << "contact-new: needs --priv PRIV and --their PUB\n";
        return 2;
      }
      engine::Contact c;
      // The contact's id is its own public key.
      c.id = c.myPub = *pub;
      c.myPriv = *priv;
      c.theirPub = *their;
      // A throw from initRatchet or from stoll becomes exit code 2. stoll reads a leading number,
      // so "12x" gives 12 while "x" throws. Without --now, pairedAt is 0.
      try {
        c.ratchet = envelope::initRatchet(c.myPriv, c.myPub, c.theirPub);
        c.pairedAt = now ? std::stoll(*now) : 0;
      } catch (const std::exception& e) {
        std::cerr << "contact-new: " << e.what() << "\n";
        return 2;
      }
      std::cout << engine::toJson(c).dump() << "\n";
      return 0;
    });

const Subcommand contactSeal(
    "contact-seal",
    "contact-seal  (stdin {\"contact\",\"inner\",\"now\"}) -> {\"event\",\"contact\"}",
    [](const std::vector<std::string>&) {
      auto input = readContactInput("contact-seal");
      if (!input) return 2;
      auto& [doc, c] = *input;
      const Json* inner = engine::member(doc, "inner");
      const Json* now = engine::member(doc, "now");
      if (!inner || !now || !now->is_number_integer()) {
        std::cerr << "contact-seal: needs \"inner\" (a JSON value) and \"now\" (ms)\n";
        return 2;
      }
      // The same t is the wrap's creation time and, plus RELAY_EXPIRY_MS, its expiry.
      const std::int64_t t = now->get<std::int64_t>();
      try {
        // The stored ratchet is passed through upgrade with the contact's keys before use.
        // Encryption yields both the sealed message and the advanced state, which is written back
        // into c before c is printed; otherwise the printed record would still hold the old state.
        auto state = envelope::upgrade(c.ratchet, c.myPriv, c.myPub, c.theirPub);
        auto sealed = envelope::ratchetEncrypt(state, engine::compactJson(*inner));
        c.ratchet = sealed.state;
        // The sealed message, as compact JSON text, becomes the content of a wrap from myPriv to
        // theirPub.
        auto event = envelope::wrap(c.myPriv, c.theirPub, engine::compactJson(sealed.sealed), t,
                                    t + engine::RELAY_EXPIRY_MS);
        Json out = Json::object();
        out["event"] = envelope::eventToJson(event);
        out["contact"] = engine::toJson(c);
        std::cout << out.dump() << "\n";
        return 0;
      } catch (const std::exception& e) {
        std::cerr << "contact-seal: " << e.what() << "\n";
        // Failures while sealing exit 1; malformed input exits 2.
        return 1;
      }
    });

const Subcommand contactOpen(
    "contact-open", "contact-open  (stdin {\"contact\",\"event\"}) -> {\"inner\",\"contact\"}",
    [](const std::vector<std::string>&) {
      auto input = readContactInput("contact-open");
      if (!input) return 2;
      auto& [doc, c] = *input;
      const Json* eventJson = engine::member(doc, "event");
      // The event member is dumped back to text and read by the same parser the unwrap command
      // uses.
      auto event = eventJson ? envelope::eventFromText(eventJson->dump()) : std::nullopt;
      if (!event) {
        std::cerr << "contact-open: needs \"event\" (a wrap)\n";
        return 2;
      }
      auto opened = envelope::unwrap(*event, c.myPriv);
      // Opening with the contact's private key is not enough: the sender the wrap reveals must
      // equal the stored peer key, or the event is refused with exit 1.
      if (!opened || opened->sender != c.theirPub) {
        std::cerr << "contact-open: the event does not open from this contact's peer\n";
        return 1;
      }
      auto sealed = engine::parsePeerJsonTree(opened->content);
      if (!sealed) {
        std::cerr << "contact-open: the content is not a ratchet message\n";
        return 1;
      }
      try {
        // The state is upgraded, used and then written back into c, as in contact-seal, so the
        // printed record carries the advanced ratchet.
        auto state = envelope::upgrade(c.ratchet, c.myPriv, c.myPub, c.theirPub);
        auto plain = envelope::ratchetDecrypt(state, *sealed);
        c.ratchet = plain.state;
        Json out = Json::object();
        out["inner"] = plain.plaintext;
        out["contact"] = engine::toJson(c);
        // With error_handler_t::replace, invalid UTF-8 in the decrypted text is written as U+FFFD
        // instead of making dump throw.
        std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
        return 0;
      } catch (const envelope::RatchetError& e) {
        std::cerr << "contact-open: " << e.what() << "\n";
        return 1;
      }
    });

}  // namespace
}  // namespace orvanel::tool
