// Figures for the engine core. Nothing here asserts a time.
//
// The full engine: 50 contacts paired through real invites, each with a real
// ratchet that has stepped both ways, 200 messages per conversation, and 20
// groups built through real invitations and joins. On it: one sweep with
// nothing due and one with expiries due, and the intake of 3000 wraps that the
// contacts' own engines sealed; the intake is also measured for the
// cryptography alone (unwrap, ratchet upgrade and decryption of the same
// events), which gives the share of the intake spent in it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/peer_json.h"
#include "engine/state_json.h"
#include "envelope/crypto.h"
#include "tests/engine/devices.h"
#include "tests/engine/memory_transport.h"

using namespace orvanel;
using namespace orvanel::engine;
using orvanel::testing::Device;
using orvanel::testing::Devices;

namespace {

constexpr std::int64_t T0 = 1700000000000;
constexpr std::int64_t DAY = 86400000;
constexpr int PER_CONTACT = 200;
constexpr int PER_GROUP = 50;
constexpr int INTAKE = 3000;

std::string textOf(int i) {
  static const std::string words =
      "see you at the station at six, bring the blue folder and the keys to the shed please ";
  return words.substr(0, 30 + (i * 37) % 55) + std::to_string(i);
}

// A stored message as the engine leaves it: read ones count down, unread ones
// wait; nothing is due before `now` + 1 hour.
Message storedMessage(EngineState& s, int i, std::int64_t now) {
  Message m;
  m.id = newId();
  m.side = i % 2 ? "mine" : "theirs";
  m.text = textOf(i);
  m.ttl = TTL_CHOICES[1 + i % 4];  // 30 s .. 1 day
  m.sentAt = now - (i % 5) * 3600000;
  m.order = ++s.seq;
  if (i % 3 == 0) {
    m.status = m.side == "mine" ? "sent" : "received";  // unread
  } else {
    m.status = m.side == "mine" ? "read" : "received";
    m.readAt = now - 1000;
    m.eff = i % 7 == 0 ? 0 : DAY;  // some are kept
    if (*m.eff != 0) m.expiresAt = now + DAY - 1000;
  }
  return m;
}

// The hub and its fifty paired peers, built once for all benchmarks.
struct World {
  Devices devices{T0};
  Device* hub = nullptr;
  std::vector<Device*> peers;
  std::vector<std::string> hubIds;   // the hub's contact id for each peer
  std::vector<std::string> peerIds;  // each peer's contact id for the hub
  EngineState base;                  // the hub's state with nothing due at T0 + 1 s

  World() {
    hub = &devices.add();
    for (std::size_t i = 0; i < MAX_CONTACTS; ++i) {
      Device& peer = devices.add();
      auto [h, p] = devices.pair(*hub, peer);
      if (h.empty()) {
        std::fprintf(stderr, "pairing %zu failed\n", i);
        std::abort();
      }
      peers.push_back(&peer);
      hubIds.push_back(h);
      peerIds.push_back(p);
    }
    // One real text each way, so that both ratchets have taken their steps.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      async::blockOn((*peers[i])->send(peerIds[i], "hello"));
      Devices::settle();
      async::blockOn((*hub)->send(hubIds[i], "hello back"));
      Devices::settle();
    }
    // Twenty groups: fifteen the hub created with five contacts each, five a
    // contact created with the hub.
    for (std::size_t g = 0; g < MAX_GROUPS; ++g) {
      if (g % 4 == 3) {
        std::size_t p = (g * 7) % peers.size();
        auto creating = (*peers[p])->createGroup({peerIds[p]});
        Devices::settle();
        async::blockOn(std::move(creating));
      } else {
        std::vector<std::string> invitees;
        for (std::size_t k = 0; k < 5; ++k) invitees.push_back(hubIds[(g * 5 + k) % peers.size()]);
        auto creating = (*hub)->createGroup(invitees);
        Devices::settle();
        async::blockOn(std::move(creating));
      }
      Devices::settle();
    }
    EngineState& s = hub->engine->state;
    if (!s.groups || s.groups->size() != MAX_GROUPS) {
      std::fprintf(stderr, "the hub holds %zu groups\n", s.groups ? s.groups->size() : 0);
      std::abort();
    }
    const std::int64_t now = T0;
    for (auto& [id, contact] : s.contacts) {
      for (int i = static_cast<int>(contact.messages.size()); i < PER_CONTACT; ++i) {
        contact.messages.push_back(storedMessage(s, i, now));
      }
    }
    for (auto& [id, group] : *s.groups) {
      for (int i = 0; i < PER_GROUP; ++i) {
        Message m = storedMessage(s, i, now);
        m.from = group.members[static_cast<std::size_t>(i) % group.members.size()];
        if (*m.from == group.me.pub) m.side = "mine";
        group.messages.push_back(std::move(m));
      }
    }
    base = s;
  }

  // A copy of the hub's state in which `perConversation` messages of every
  // contact and every group are due at T0 + 1 s.
  EngineState withDue(int perConversation) const {
    EngineState s = base;
    auto makeDue = [&](std::vector<Message>& messages) {
      for (int k = 0; k < perConversation; ++k) {
        Message& m = messages[static_cast<std::size_t>(k) * 2 + 1];
        m.readAt = T0 - 60000;
        m.eff = 30000;
        m.expiresAt = T0 - 30000;
      }
    };
    for (auto& [id, contact] : s.contacts) makeDue(contact.messages);
    for (auto& [id, group] : *s.groups) makeDue(group.messages);
    return s;
  }

  // 3000 texts from the fifty peers, sealed by their own ratchets and wrapped
  // to the hub, in the order a relay would hand them over (interleaved).
  std::vector<envelope::Event> intakeEvents() {
    std::vector<envelope::Event> events;
    const std::int64_t at = T0 + 500;
    for (int i = 0; i < INTAKE; ++i) {
      std::size_t p = static_cast<std::size_t>(i) % peers.size();
      Contact& c = peers[p]->engine->state.contacts.at(peerIds[p]);
      Json inner = Json::object();
      inner["t"] = "msg";
      inner["id"] = newId();
      inner["text"] = textOf(i);
      inner["ttl"] = DEFAULT_TTL;
      inner["at"] = at;
      events.push_back(testing::sealInner(c, compactJson(inner), at));
    }
    return events;
  }
};

World& world() {
  static World w;
  return w;
}

// An engine over a transport of its own (nothing else on its network).
struct Standalone {
  explicit Standalone(EngineState s, std::function<void(const EngineState&)> save = nullptr)
      : transport(net),
        engine(std::move(s),
               EngineDeps{transport, save ? std::move(save) : [](const EngineState&) {},
                          [this] { return clock; }}) {}
  testing::MemoryNetwork net;
  testing::MemoryTransport transport;
  std::int64_t clock = T0 + 1000;
  Engine engine;
};

std::size_t messagesIn(const EngineState& s) {
  std::size_t n = 0;
  for (const auto& [id, c] : s.contacts) n += c.messages.size();
  if (s.groups) {
    for (const auto& [id, g] : *s.groups) n += g.messages.size();
  }
  return n;
}

void BM_TickNothingDue(benchmark::State& st) {
  Standalone hub(world().base);
  for (auto _ : st) {
    if (hub.engine.tick()) st.SkipWithError("something was due");
  }
  st.counters["messages"] = static_cast<double>(messagesIn(world().base));
}
BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMicrosecond);

// One sweep that removes `range(0)` messages from every contact and group,
// and resubscribes and saves once because of it.
void BM_TickExpiriesDue(benchmark::State& st) {
  const int perConversation = static_cast<int>(st.range(0));
  const EngineState due = world().withDue(perConversation);
  Standalone hub(due);
  std::size_t removed = 0;
  for (auto _ : st) {
    st.PauseTiming();
    hub.engine.state = due;
    st.ResumeTiming();
    if (!hub.engine.tick()) st.SkipWithError("nothing was due");
    st.PauseTiming();
    removed = messagesIn(due) - messagesIn(hub.engine.state);
    st.ResumeTiming();
  }
  st.counters["removed"] = static_cast<double>(removed);
}
BENCHMARK(BM_TickExpiriesDue)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

// Seconds of CPU time of this thread: the machine is shared, and wall time
// swings with the load of everything else on it.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the crypto of one contact event costs on its own: unwrap with the
// contact key, then upgrade and ratchet decryption (the sealed message is
// parsed outside the clock, as it is JSON work).
double cryptoSeconds(const EngineState& s, const std::vector<envelope::Event>& events) {
  std::vector<std::pair<const envelope::Event*, Contact*>> routed;
  EngineState copy = s;
  for (const auto& e : events)
    routed.emplace_back(&e, &copy.contacts.at(envelope::firstTagValue(e, "p")));
  std::vector<nlohmann::json> sealed;
  std::vector<std::optional<envelope::Unwrapped>> opened;
  opened.reserve(events.size());
  double total = 0;
  double t0 = cpuSeconds();
  for (const auto& [e, c] : routed) opened.push_back(envelope::unwrap(*e, c->myPriv));
  total += cpuSeconds() - t0;
  for (const auto& o : opened) sealed.push_back(*parsePeerJsonTree(o->content));
  t0 = cpuSeconds();
  for (std::size_t i = 0; i < routed.size(); ++i) {
    Contact& c = *routed[i].second;
    auto current = envelope::upgrade(c.ratchet, c.myPriv, c.myPub, c.theirPub);
    c.ratchet = envelope::ratchetDecrypt(current, sealed[i]).state;
  }
  total += cpuSeconds() - t0;
  return total;
}

// The intake of 3000 contact events into a fresh copy of the full engine, in
// CPU time. The save callback returns at once: this is the engine's own work. (What a
// save costs the application is the writing of the document, BM_StateToText.)
void BM_Intake3000(benchmark::State& st) {
  static const std::vector<envelope::Event> events = world().intakeEvents();
  const EngineState& base = world().base;
  std::size_t stored = 0;
  std::size_t saves = 0;
  double intake = 0;
  double crypto = 0;
  for (auto _ : st) {
    std::size_t savesHere = 0;
    auto hub = std::make_unique<Standalone>(base, [&](const EngineState&) { ++savesHere; });
    double t0 = cpuSeconds();
    for (const auto& e : events) hub->engine.handle(e);
    double seconds = cpuSeconds() - t0;
    st.SetIterationTime(seconds);
    intake += seconds;
    stored = messagesIn(hub->engine.state) - messagesIn(base);
    saves = savesHere;
    crypto += cryptoSeconds(base, events);
  }
  if (stored != events.size()) st.SkipWithError("not every event was stored");
  const double n = static_cast<double>(st.iterations());
  st.counters["events"] = static_cast<double>(events.size());
  st.counters["saves"] = static_cast<double>(saves);
  st.counters["us_per_event"] = intake / n / static_cast<double>(events.size()) * 1e6;
  st.counters["crypto_ms"] = crypto / n * 1e3;
  st.counters["crypto_share_pct"] = crypto / intake * 100;
}
BENCHMARK(BM_Intake3000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Intake bookkeeping without cryptography ----------------------------------

envelope::Event eventTo(const std::string& to) {
  envelope::Event e;
  e.kind = envelope::WRAP_KIND;
  e.tags = {{"p", to}};
  e.created_at = T0 / 1000;
  e.id = envelope::toHex(envelope::randomBytes(32));
  return e;
}

void BM_HandleUnknownKeyFullSeen(benchmark::State& st) {
  EngineState s = emptyState();
  for (std::size_t i = 0; i < SEEN_LIMIT; ++i)
    s.seen.push_back(envelope::toHex(envelope::randomBytes(32)));
  Standalone hub(std::move(s));
  std::vector<envelope::Event> events;
  for (int i = 0; i < 4096; ++i) events.push_back(eventTo(std::string(64, 'a')));
  std::size_t i = 0;
  for (auto _ : st) hub.engine.handle(events[i++ % events.size()]);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HandleUnknownKeyFullSeen);

void BM_HandleRepeatFullSeen(benchmark::State& st) {
  Standalone hub(emptyState());
  std::vector<envelope::Event> events;
  for (std::size_t i = 0; i < SEEN_LIMIT; ++i) {
    events.push_back(eventTo(std::string(64, 'a')));
    hub.engine.handle(events.back());
  }
  std::size_t i = 0;
  for (auto _ : st) hub.engine.handle(events[i++ % events.size()]);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HandleRepeatFullSeen);

// ---- The state document of the full engine ----------------------------------------

void BM_StateToText(benchmark::State& st) {
  const EngineState& s = world().base;
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto text = stateToText(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_StateToText)->Unit(benchmark::kMillisecond);

void BM_StateFromText(benchmark::State& st) {
  std::string text = stateToText(world().base);
  for (auto _ : st) benchmark::DoNotOptimize(stateFromText(text));
  st.counters["bytes"] = static_cast<double>(text.size());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_StateFromText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
