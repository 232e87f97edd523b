// Feeds damaged file contents to the readers of state.enc and lock.json. The
// first byte picks the reader; the rest is the file. Nothing may crash, and
// what the readers accept must behave.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "envelope/crypto.h"
#include "envelope/utf8.h"
#include "storage/pin_record.h"
#include "storage/primitives.h"
#include "storage/seal.h"

namespace {

using orvanel::storage::Json;
namespace envelope = orvanel::envelope;
namespace pr = orvanel::storage::primitives;
namespace st = orvanel::storage;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      // A sealed store: either nothing, or an object that seals and opens again.
      auto opened = st::openStore(kKey, text);
      if (opened) {
        check(opened->is_object());
        auto again = st::openStore(kKey, st::sealStore(kKey, *opened, envelope::randomBytes(12)));
        check(again && *again == *opened);
      }
      break;
    }
    case 1: {
      // Any bytes become valid UTF-8 that a strict JSON writer accepts.
      std::string fixed = envelope::utf8WithReplacement(text);
      check(envelope::validUtf8(fixed));
      check(envelope::validUtf8(text) == (fixed == text));
      check(envelope::utf8WithReplacement(fixed) == fixed);
      (void)Json(fixed).dump();
      break;
    }
    case 2: {
      // lock.json's record and log.
      Json file = Json::parse(text, nullptr, false);
      if (file.is_discarded() || !file.is_object()) break;
      if (file.contains("pin")) {
        auto record = st::PinRecord::fromJson(file["pin"]);
        if (record) {
          check(st::PinRecord::fromJson(record->toJson()) == record);
          // Derivations of at most a few hundred rounds keep the fuzzer fast.
          if (record->iterations <= 200) {
            auto result = st::tryPin(*record, "1234", 1'700'000'000'000);
            check(result.ok || result.triesLeft >= 0);
            if (result.dbKey) check(result.dbKey->size() == 64);
          }
        }
      }
      Json log =
          st::addLockEvent(file.contains("events") ? file["events"] : Json(), {1, "pin-set"});
      check(log.is_array() && log.size() >= 1 && log.size() <= st::MAX_LOCK_EVENTS);
      break;
    }
    case 3: {
      // A wrapped key under a fixed PIN key.
      pr::Bytes pinKey(32, 5);
      auto key = st::unwrapKey(pinKey, text);
      if (key) check(key->size() == 64);
      break;
    }
  }
  return 0;
}
