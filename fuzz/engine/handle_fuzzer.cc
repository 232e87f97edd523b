// Arbitrary sequences of relay events (of the shape a verified event has) and
// sweeps against an engine holding one record of every kind: intake never
// crashes, and its bookkeeping keeps its rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/state_json.h"
#include "tests/engine/memory_transport.h"

using namespace orvanel;
using namespace orvanel::engine;

namespace {

// A 64-character key of one repeated character, so the fuzzer can name the records it placed by
// key.
std::string key(char c) { return std::string(64, c); }

// One pending invite, one outgoing pairing, one contact and one group, each stored under a key
// from the fuzzer's key list.
EngineState smallState(std::int64_t now) {
  EngineState s = emptyState();
  Invite inv;
  inv.pub = key('1');
  inv.priv = key('2');
  inv.secret = std::string(32, '3');
  inv.expiresAt = now + 600000;
  inv.createdAt = now;
  inv.status = "pending";
  s.invites[inv.pub] = inv;
  OutgoingPairing out;
  out.invitePub = key('4');
  out.myPriv = key('5');
  out.myPub = key('6');
  out.safety = {"a", "b", "c", "d"};
  out.createdAt = now;
  s.outgoing[out.myPub] = out;
  Contact c;
  c.id = c.myPub = key('7');
  c.myPriv = key('8');
  c.theirPub = key('9');
  c.pairedAt = now;
  // Static, so every input reuses the same key pairs and only the ratchet is rebuilt.
  static const auto mine = envelope::newKeyPair();
  static const auto theirs = envelope::newKeyPair();
  c.ratchet = envelope::initRatchet(mine.priv, mine.pub, theirs.pub);
  s.contacts[c.id] = c;
  Group g;
  g.id = std::string(48, 'a');
  g.gpriv = key('b');
  g.gpub = key('c');
  g.me = {key('d'), key('e')};
  g.creator = key('e');
  g.members = {key('e')};
  g.createdAt = now;
  // groups is optional and must be engaged before the group is stored.
  s.groups.emplace();
  (*s.groups)[g.id] = g;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::int64_t clock = 1700000000000;
  testing::MemoryNetwork net;
  testing::MemoryTransport transport(net);
  // Counts the engine's save calls; handling an event already in seen must not raise it.
  int saves = 0;
  Engine engine(smallState(clock),
                EngineDeps{transport, [&](const EngineState&) { ++saves; }, [&] { return clock; }});
  const std::vector<std::string> keys = {key('1'), key('6'), key('7'), key('c'), key('f'), ""};
  std::vector<std::string> ids;
  while (in.remaining_bytes() > 0) {
    // One value in sixteen advances the clock by up to two days and runs a sweep instead of
    // delivering an event.
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      clock += in.ConsumeIntegralInRange<std::int64_t>(0, 2 * 86400000);
      engine.tick();
      continue;
    }
    envelope::Event e;
    e.kind = envelope::WRAP_KIND;
    // Reusing an earlier id exercises duplicates: if that id is already in seen, the event must
    // cause no save.
    if (!ids.empty() && in.ConsumeBool()) {
      e.id = ids[in.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)];
    } else {
      e.id = in.ConsumeRandomLengthString(80);
      ids.push_back(e.id);
    }
    auto ntags = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < ntags; ++i) {
      std::vector<std::string> tag;
      auto nvalues = in.ConsumeIntegralInRange(0, 3);
      for (int k = 0; k < nvalues; ++k) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
          case 0:
            tag.push_back("p");
            break;
          case 1:
            // The invite's key, the pairing's myPub, the contact's id, the group's gpub, an
            // unknown key, or the empty string.
            tag.push_back(keys[in.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)]);
            break;
          default:
            tag.push_back(in.ConsumeRandomLengthString(70));
        }
      }
      e.tags.push_back(std::move(tag));
    }
    e.content = in.ConsumeRandomLengthString(100);
    // Any 64-bit value, extremes included.
    e.created_at = in.ConsumeIntegral<std::int64_t>();
    const auto before = engine.state.lastSync;
    const bool known = std::find(engine.state.seen.begin(), engine.state.seen.end(), e.id) !=
                       engine.state.seen.end();
    const int savesBefore = saves;
    engine.handle(e);
    if (known && saves != savesBefore) std::abort();  // a seen event changes nothing
    if (engine.state.seen.size() > SEEN_LIMIT) std::abort();
    // lastSync may only move forward, and never past the clock plus SYNC_LOOKBACK_MS unless it was
    // already beyond that.
    if (engine.state.lastSync < before) std::abort();
    if (engine.state.lastSync > std::max(before, clock + SYNC_LOOKBACK_MS)) std::abort();
  }
  // Whatever happened, the state still writes and reads back.
  auto text = stateToText(engine.state);
  // Reading the text back and writing it again must give the same text.
  auto back = stateFromText(text);
  if (!back || stateToText(*back) != text) std::abort();
  return 0;
}
