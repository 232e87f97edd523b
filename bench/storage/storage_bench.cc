// Figures for the sealed store and the PIN lock on a state of realistic size:
// 50 contacts with 200 messages each and a few photos of about 600 KB each in
// Base64, as the engine would hand it to the store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "async/task.h"
#include "envelope/crypto.h"
#include "storage/files.h"
#include "storage/lock.h"
#include "storage/store.h"

namespace {

namespace fs = std::filesystem;
namespace envelope = orvanel::envelope;
using orvanel::storage::Json;

// A single fixed key serves every benchmark here, so BM_OpenLargeState opens exactly what it
// sealed with the same key.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The random bytes are turned into hex text, so the result is twice as many characters as bytes:
// hex(16) gives a 32-character id and hex(32) a 64-character key.
std::string hex(std::size_t bytes) { return envelope::toHex(envelope::randomBytes(bytes)); }

// Produces n characters of the Base64 alphabet with no padding. Only the length and the alphabet
// match Base64; the letters themselves are random.
std::string base64Like(std::size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto random = envelope::randomBytes(n);
  std::string out(n, 'A');
  // The low six bits of each random byte (random[i] & 63, 0 to 63) pick one of the 64 letters, one
  // byte per character.
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[random[i] & 63];
  return out;
}

// The engine state's JSON text: contacts with keys, ratchet state and
// messages, and four photos kept in conversations.
const std::string& largeStateText() {
  // The static lambda builds the text once, on first call. Every benchmark and counter therefore
  // sees the same text, with the same random ids, for the whole run.
  static const std::string text = [] {
    Json contacts = Json::object();
    for (int c = 0; c < 50; ++c) {
      Json messages = Json::array();
      // There are 200 messages per contact. Odd m is "mine" and even m is "theirs", and sentAt
      // steps one second apart from a fixed base.
      for (int m = 0; m < 200; ++m) {
        messages.push_back(
            {{"id", hex(16)},
             {"from", m % 2 ? "mine" : "theirs"},
             {"text", "A message of ordinary length, with a question? " + std::to_string(m)},
             {"sentAt", 1'700'000'000'000 + m * 1000},
             {"status", "read"},
             {"ttl", 300000}});
      }
      // Only contacts 0 to 3 get a photo. Each photo is 600 * 1024 = 614,400 Base64 characters
      // plus the data URL prefix, so the four photos add about 2.4 MB of text.
      if (c < 4) {
        messages.push_back({{"id", hex(16)},
                            {"from", "theirs"},
                            {"image", "data:image/jpeg;base64," + base64Like(600 * 1024)},
                            {"sentAt", 1'700'000'000'000}});
      }
      contacts[hex(16)] = {{"alias", "Contact " + std::to_string(c)},
                           {"myKeys", {{"priv", hex(32)}, {"pub", hex(32)}}},
                           {"theirPub", hex(32)},
                           {"ratchet",
                            {{"rootKey", hex(32)},
                             {"sendChain", hex(32)},
                             {"recvChain", hex(32)},
                             {"skipped", Json::array()}}},
                           {"messages", std::move(messages)}};
    }
    Json state = {{"version", 1},
                  {"contacts", std::move(contacts)},
                  {"relays", {"wss://relay.example/1", "wss://relay.example/2"}}};
    // dump() without an indent gives compact text; its size is what state_MB and the
    // bytes-processed figures report.
    return state.dump();
  }();
  return text;
}

// Makes a private temporary directory and points XDG_DATA_HOME at it, replacing any earlier value.
// The directory is removed on destruction, but the variable is left set.
class TempData {
 public:
  TempData() {
    std::string tmpl = (fs::temp_directory_path() / "orvanel-bench-XXXXXX").string();
    // mkdtemp fills in the six X characters inside tmpl's own buffer, which is why the writable
    // data() of the string is passed.
    root_ = mkdtemp(tmpl.data());
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~TempData() { fs::remove_all(root_); }

 private:
  fs::path root_;
};

void BM_SealLargeState(benchmark::State& state) {
  // The whole engine text is held as one string under "state", next to one setting entry.
  Json store = {{"state", largeStateText()}, {"setting:replyClears", "0"}};
  std::size_t sealedSize = 0;
  for (auto _ : state) {
    // Each iteration seals the full store with 12 fresh random bytes. sealedSize keeps the last
    // size for file_MB.
    std::string sealed = orvanel::storage::sealStore(kKey, store, envelope::randomBytes(12));
    sealedSize = sealed.size();
    benchmark::DoNotOptimize(sealed);
  }
  // The counters are in megabytes of 1e6 bytes: a 10,000,000-byte text shows as 10.
  state.counters["state_MB"] = largeStateText().size() / 1e6;
  state.counters["file_MB"] = sealedSize / 1e6;
  state.SetBytesProcessed(state.iterations() * largeStateText().size());
}
BENCHMARK(BM_SealLargeState)->Unit(benchmark::kMillisecond);

void BM_SealAndWriteLargeState(benchmark::State& state) {
  // data lives for the whole benchmark, so every iteration overwrites the same state.enc in the
  // same temporary directory.
  TempData data;
  Json store = {{"state", largeStateText()}, {"setting:replyClears", "0"}};
  for (auto _ : state) {
    orvanel::storage::storeWrite(
        "state.enc", orvanel::storage::sealStore(kKey, store, envelope::randomBytes(12)));
  }
  state.SetBytesProcessed(state.iterations() * largeStateText().size());
}
BENCHMARK(BM_SealAndWriteLargeState)->Unit(benchmark::kMillisecond);

// The whole save path without the 250 ms delay: from saveState until the
// sealed file is in place (serialising the store on the loop, sealing and the
// fsync'd write on the worker).
void BM_StoreSaveToDisk(benchmark::State& state) {
  TempData data;
  // The delay function ignores its argument and sleeps for zero, so a save is not held back by a
  // wait.
  orvanel::storage::Store store([](unsigned) { return orvanel::async::sleep(0); });
  store.setDatabaseKey(kKey);
  // The key is set and loadState runs to completion before the timed loop, so setup stays out of
  // the figures.
  orvanel::async::blockOn(store.loadState());
  for (auto _ : state) {
    // The iteration ends only once the write counter has passed its earlier value and no write is
    // in progress, meaning this save reached disk. The wait is capped at 60000 ms.
    const int before = store.counters().fileWrites;
    store.saveState(largeStateText());
    orvanel::async::runUntil(
        [&] { return store.counters().fileWrites > before && !store.writing(); }, 60000);
  }
  state.counters["writes"] = store.counters().fileWrites;
}
BENCHMARK(BM_StoreSaveToDisk)->Unit(benchmark::kMillisecond);

void BM_OpenLargeState(benchmark::State& state) {
  Json store = {{"state", largeStateText()}};
  // The store is sealed once, outside the loop, so only openStore is timed.
  std::string sealed = orvanel::storage::sealStore(kKey, store, envelope::randomBytes(12));
  for (auto _ : state) {
    auto opened = orvanel::storage::openStore(kKey, sealed);
    if (!opened) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(opened);
  }
  // Here throughput is counted on the sealed size, not the state text size.
  state.SetBytesProcessed(state.iterations() * sealed.size());
}
BENCHMARK(BM_OpenLargeState)->Unit(benchmark::kMillisecond);

// One PIN try at the record's iteration count (PBKDF2 plus two HKDF steps).
void BM_PinCheck(benchmark::State& state) {
  // The record is made for PIN "4821" and each iteration tries that same PIN, so a result that is
  // not ok means something went wrong.
  auto record = orvanel::storage::makeRecord("4821", envelope::randomBytes(16),
                                             orvanel::storage::PIN_ITERATIONS, kKey,
                                             envelope::randomBytes(12));
  for (auto _ : state) {
    auto result = orvanel::storage::tryPin(record, "4821", 0);
    if (!result.ok) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(result);
  }
  // The record's iteration count is reported so that times can be read against it.
  state.counters["iterations"] = static_cast<double>(record.iterations);
}
BENCHMARK(BM_PinCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
