// Throughput of wrap and unwrap, and the floor under unwrap: the raw
// libsecp256k1 work that any unwrap must do (two BIP-340 verifications and two
// ECDH operations). Prints the ratio of unwrap to that floor.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "envelope/crypto.h"
#include "envelope/wrap.h"

namespace {

using namespace orvanel::envelope;

// A direct message payload is a ratchet message of a few hundred bytes; a
// photo chunk carries 16000 characters of base64 inside its ratchet message.
std::string payload(std::size_t n) {
  std::string s =
      "{\"v\":2,\"h\":{\"dh\":\"" + std::string(64, 'a') + "\",\"pn\":0,\"n\":1},\"c\":\"";
  while (s.size() + 2 < n) s += 'Q';
  return s + "\"}";
}

struct Fixture {
  KeyPair sender = newKeyPair();
  KeyPair recipient = newKeyPair();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Wrap(benchmark::State& state) {
  Fixture& f = fixture();
  std::string content = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Event e = wrap(f.sender.priv, f.recipient.pub, content, 1700000000000, 1700604800000);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Wrap)->Arg(300)->Arg(21500)->Unit(benchmark::kMicrosecond);

void BM_Unwrap(benchmark::State& state) {
  Fixture& f = fixture();
  Event e = wrap(f.sender.priv, f.recipient.pub, payload(static_cast<std::size_t>(state.range(0))),
                 1700000000000, 1700604800000);
  for (auto _ : state) {
    auto u = unwrap(e, f.recipient.priv);
    if (!u) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Unwrap)->Arg(300)->Arg(21500)->Unit(benchmark::kMicrosecond);

// As events arrive: JSON text parsed, then opened.
void BM_UnwrapText(benchmark::State& state) {
  Fixture& f = fixture();
  std::string text = eventToText(wrap(f.sender.priv, f.recipient.pub,
                                      payload(static_cast<std::size_t>(state.range(0))),
                                      1700000000000, 1700604800000));
  for (auto _ : state) {
    auto e = eventFromText(text);
    auto u = e ? unwrap(*e, f.recipient.priv) : std::nullopt;
    if (!u) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnwrapText)->Arg(300)->Arg(21500)->Unit(benchmark::kMicrosecond);

int copyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

// The floor: per layer, lift the signer's x-only key once, verify one
// signature and do one ECDH with it; two layers.
void BM_UnwrapFloor(benchmark::State& state) {
  Fixture& f = fixture();
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  struct Layer {
    std::uint8_t pub33[33];
    std::uint8_t sig[64];
    Key32 msg;
  } layers[2];
  const KeyPair signers[2] = {newKeyPair(), f.sender};
  for (int i = 0; i < 2; ++i) {
    layers[i].msg = sha256("layer " + std::to_string(i));
    auto sig = *fromHex(schnorrSign(layers[i].msg, signers[i].priv));
    std::memcpy(layers[i].sig, sig.data(), 64);
    layers[i].pub33[0] = 2;
    auto pub = *fromHex(signers[i].pub);
    std::memcpy(layers[i].pub33 + 1, pub.data(), 32);
  }
  Key32 sk = *key32FromHex(f.recipient.priv);
  for (auto _ : state) {
    for (const Layer& l : layers) {
      secp256k1_pubkey pk;
      secp256k1_xonly_pubkey xpk;
      std::uint8_t shared[32];
      int ok = secp256k1_ec_pubkey_parse(ctx, &pk, l.pub33, 33) &&
               secp256k1_xonly_pubkey_from_pubkey(ctx, &xpk, nullptr, &pk) &&
               secp256k1_schnorrsig_verify(ctx, l.sig, l.msg.data(), 32, &xpk) &&
               secp256k1_ecdh(ctx, shared, &pk, sk.data(), copyX, nullptr);
      if (!ok) state.SkipWithError("floor operation failed");
      benchmark::DoNotOptimize(shared);
    }
  }
  state.SetItemsProcessed(state.iterations());
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_UnwrapFloor)->Unit(benchmark::kMicrosecond);

// Console output plus the CPU time of each run, for the ratio line (CPU time,
// because the machine is shared and wall time swings with its load).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> microseconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.iterations > 0) {
        microseconds[r.benchmark_name()] =
            r.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
            benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Another output format (e.g. JSON for compare.mjs) gets the plain reporter.
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--benchmark_format=", 0) == 0 && arg != "--benchmark_format=console") {
      console = false;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!console) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto floor = reporter.microseconds.find("BM_UnwrapFloor");
  if (floor != reporter.microseconds.end()) {
    for (const char* name :
         {"BM_Unwrap/300", "BM_UnwrapText/300", "BM_Unwrap/21500", "BM_UnwrapText/21500"}) {
      auto it = reporter.microseconds.find(name);
      if (it == reporter.microseconds.end()) continue;
      std::printf("%-22s %8.1f us  %8.0f /s  ratio to floor (%.1f us): %.2f\n", name, it->second,
                  1e6 / it->second, floor->second, it->second / floor->second);
    }
  }
  return 0;
}
