// Figures for the engine core's hot paths. Nothing here asserts a time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/state_json.h"
#include "envelope/crypto.h"
#include "tests/engine/memory_transport.h"

using namespace orvanel;
using namespace orvanel::engine;

namespace {

constexpr std::int64_t T0 = 1700000000000;

envelope::Event eventTo(const std::string& to) {
  envelope::Event e;
  e.kind = envelope::WRAP_KIND;
  e.tags = {{"p", to}};
  e.created_at = T0 / 1000;
  e.id = envelope::toHex(envelope::randomBytes(32));
  return e;
}

// MAX_CONTACTS contacts with `perContact` read messages each (none due), and a
// full seen list: the largest state the limits allow for the sweep's walk.
EngineState bigState(int perContact) {
  EngineState s = emptyState();
  auto mine = envelope::newKeyPair();
  auto theirs = envelope::newKeyPair();
  for (std::size_t i = 0; i < MAX_CONTACTS; ++i) {
    Contact c;
    auto kp = envelope::newKeyPair();
    c.id = c.myPub = kp.pub;
    c.myPriv = kp.priv;
    c.theirPub = theirs.pub;
    c.ratchet = envelope::initRatchet(mine.priv, mine.pub, theirs.pub);
    c.pairedAt = T0;
    for (int k = 0; k < perContact; ++k) {
      Message m;
      m.id = newId();
      m.side = k % 2 ? "mine" : "theirs";
      m.text = std::string(200, 'x');
      m.ttl = 300000;
      m.sentAt = T0;
      m.order = ++s.seq;
      m.status = "read";
      m.readAt = T0;
      m.eff = 0;
      c.messages.push_back(std::move(m));
    }
    s.contacts[c.id] = std::move(c);
  }
  for (std::size_t i = 0; i < SEEN_LIMIT; ++i)
    s.seen.push_back(envelope::toHex(envelope::randomBytes(32)));
  return s;
}

void BM_HandleUnknownKeyFullSeen(benchmark::State& st) {
  testing::MemoryNetwork net;
  testing::MemoryTransport transport(net);
  EngineState s = emptyState();
  for (std::size_t i = 0; i < SEEN_LIMIT; ++i)
    s.seen.push_back(envelope::toHex(envelope::randomBytes(32)));
  Engine engine(std::move(s), EngineDeps{transport, [](const EngineState&) {}, [] { return T0; }});
  std::vector<envelope::Event> events;
  for (int i = 0; i < 4096; ++i) events.push_back(eventTo(std::string(64, 'a')));
  std::size_t i = 0;
  for (auto _ : st) engine.handle(events[i++ % events.size()]);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HandleUnknownKeyFullSeen);

void BM_HandleRepeatFullSeen(benchmark::State& st) {
  testing::MemoryNetwork net;
  testing::MemoryTransport transport(net);
  Engine engine(std::nullopt, EngineDeps{transport, [](const EngineState&) {}, [] { return T0; }});
  std::vector<envelope::Event> events;
  for (std::size_t i = 0; i < SEEN_LIMIT; ++i) {
    events.push_back(eventTo(std::string(64, 'a')));
    engine.handle(events.back());
  }
  std::size_t i = 0;
  for (auto _ : st) engine.handle(events[i++ % events.size()]);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HandleRepeatFullSeen);

void BM_TickNothingDue(benchmark::State& st) {
  testing::MemoryNetwork net;
  testing::MemoryTransport transport(net);
  Engine engine(bigState(static_cast<int>(st.range(0))),
                EngineDeps{transport, [](const EngineState&) {}, [] { return T0 + 1000; }});
  for (auto _ : st) benchmark::DoNotOptimize(engine.tick());
  st.counters["messages"] = static_cast<double>(MAX_CONTACTS * st.range(0));
}
BENCHMARK(BM_TickNothingDue)->Arg(20)->Arg(200);

void BM_StateToText(benchmark::State& st) {
  EngineState s = bigState(static_cast<int>(st.range(0)));
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto text = stateToText(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_StateToText)->Arg(20)->Arg(200);

void BM_StateFromText(benchmark::State& st) {
  std::string text = stateToText(bigState(static_cast<int>(st.range(0))));
  for (auto _ : st) benchmark::DoNotOptimize(stateFromText(text));
  st.counters["bytes"] = static_cast<double>(text.size());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_StateFromText)->Arg(20)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
