// Costs of the conversation ratchet per message (in order, out of order, at a
// turn of the Diffie-Hellman ratchet, with the largest skip), of storing and
// reloading a state, and of reading invite codes and deriving safety codes.
#include <benchmark/benchmark.h>

#include <vector>

#include "envelope/invite.h"
#include "envelope/ratchet.h"
#include "envelope/safety.h"

using namespace orvanel::envelope;

namespace {

struct Conversation {
  KeyPair a, b;
  RatchetState sa, sb;
};

// Both sides running version 2, the sender a.
Conversation running() {
  Conversation c{newKeyPair(), newKeyPair(), {}, {}};
  if (c.b.pub < c.a.pub) std::swap(c.a, c.b);
  c.sa = initRatchet(c.a.priv, c.a.pub, c.b.pub);
  c.sb = initRatchet(c.b.priv, c.b.pub, c.a.pub);
  auto deliver = [](RatchetState& from, RatchetState& to) {
    Encrypted e = ratchetEncrypt(from, "handshake");
    from = e.state;
    to = ratchetDecrypt(to, e.sealed).state;
  };
  deliver(c.sa, c.sb);
  deliver(c.sb, c.sa);
  deliver(c.sa, c.sb);
  deliver(c.sb, c.sa);
  return c;
}

const std::string kText(200, 'm');

void BM_RatchetEncrypt(benchmark::State& state) {
  Conversation c = running();
  for (auto _ : state) {
    Encrypted e = ratchetEncrypt(c.sa, kText);
    c.sa = std::move(e.state);
    benchmark::DoNotOptimize(e.sealed);
  }
}
BENCHMARK(BM_RatchetEncrypt);

// Decrypting the next message of the current chain: one chain step, one
// NIP-44 decryption.
void BM_RatchetDecryptInOrder(benchmark::State& state) {
  Conversation c = running();
  std::vector<nlohmann::json> messages;
  for (int i = 0; i < 1000; ++i) {
    Encrypted e = ratchetEncrypt(c.sa, kText);
    c.sa = e.state;
    messages.push_back(e.sealed);
  }
  std::size_t i = 0;
  RatchetState receiver = c.sb;
  for (auto _ : state) {
    if (i == messages.size()) {
      state.PauseTiming();
      i = 0;
      receiver = c.sb;
      state.ResumeTiming();
    }
    Decrypted d = ratchetDecrypt(receiver, messages[i++]);
    receiver = std::move(d.state);
  }
}
BENCHMARK(BM_RatchetDecryptInOrder);

// The first message after the peer turned its ratchet: a key generation, two
// DH and two HKDF computations on top of the ordinary cost.
void BM_RatchetDecryptTurn(benchmark::State& state) {
  Conversation c = running();
  Encrypted e = ratchetEncrypt(c.sa, kText);
  for (auto _ : state) benchmark::DoNotOptimize(ratchetDecrypt(c.sb, e.sealed));
}
BENCHMARK(BM_RatchetDecryptTurn);

// The largest single skip: a turn, 200 stored keys, then one decryption.
void BM_RatchetDecryptSkip200(benchmark::State& state) {
  Conversation c = running();
  nlohmann::json last;
  for (int i = 0; i <= MAX_SKIP; ++i) {
    Encrypted e = ratchetEncrypt(c.sa, kText);
    c.sa = e.state;
    last = e.sealed;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ratchetDecrypt(c.sb, last));
}
BENCHMARK(BM_RatchetDecryptSkip200);

// Storing and reloading a state that holds 200 skipped keys.
void BM_RatchetStoreAndLoadFullSkipped(benchmark::State& state) {
  Conversation c = running();
  nlohmann::json last;
  for (int i = 0; i <= MAX_SKIP; ++i) {
    Encrypted e = ratchetEncrypt(c.sa, kText);
    c.sa = e.state;
    last = e.sealed;
  }
  RatchetState full = ratchetDecrypt(c.sb, last).state;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ratchetToJson(full).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(ratchetFromJson(nlohmann::ordered_json::parse(text)));
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RatchetStoreAndLoadFullSkipped);

void BM_DecodeInvite(benchmark::State& state) {
  Invite invite = createInvite({"wss://relay.example", "wss://relay2.example"}, 1700000000000);
  std::string code = encodeInvite(invite);
  for (auto _ : state) benchmark::DoNotOptimize(decodeInvite(code, 1700000000000));
}
BENCHMARK(BM_DecodeInvite);

void BM_ExtractPercentEncodedCode(benchmark::State& state) {
  std::string code = encodeInvite(createInvite({"wss://relay.example"}, 1700000000000));
  std::string text = "Open https://example.invalid/i%23" + code;
  for (std::size_t p; (p = text.find(':')) != std::string::npos;) text.replace(p, 1, "%3A");
  for (auto _ : state) benchmark::DoNotOptimize(extractInviteCode(text));
}
BENCHMARK(BM_ExtractPercentEncodedCode);

void BM_SafetyAliasAvatar(benchmark::State& state) {
  const std::string x = newKeyPair().pub, y = newKeyPair().pub;
  for (auto _ : state) {
    benchmark::DoNotOptimize(safetyCode(x, y));
    benchmark::DoNotOptimize(aliasFor(x));
    benchmark::DoNotOptimize(avatarFor(x));
  }
}
BENCHMARK(BM_SafetyAliasAvatar);

}  // namespace

BENCHMARK_MAIN();
