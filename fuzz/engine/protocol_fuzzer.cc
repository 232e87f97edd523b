// Fuzzed protocol traffic into an engine that holds real contacts and groups.
//
// The input is a script, one step a line. Inner messages are sealed by the
// contacts' own ratchets and wrapped from their keys, group events are
// wrapped from member keys to the group key, so every step gets through the
// cryptography to the handlers; ratchet messages can be altered member by
// member after sealing. The engine's own operations and the sweep can run in
// between. Whatever happens, the engine must not crash, must keep the rules
// of its state, and its state must still save and load.
//
// Lines (a script of at most MAX_STEPS lines; unknown lines are skipped):
//   d<j> <plaintext>              inner message from contact j over the channel
//   r<j> <object>[TAB<plaintext>] ratchet message of the plaintext (default
//                                 {"t":"shot"}) with the object's members put
//                                 in; not an object: the text is the wrap's
//                                 whole content
//   g<i>.<s> <plaintext>          group event to group i, from its member s (a
//                                 digit), an outsider (x) or my own key (m)
//   t <s>                         the clock moves on (seconds), then a sweep
//   n accept|reject|throw         how the relay answers publications
//   o<j> send|read|del|ttl|next|img|alert|shot|remove [arg]
//   q<i> send|read|del|ttl|leave [arg]   operations on contact j or group i
//   q create <j> <j> ...          a new group with those contacts
// Placeholders in a line: $id (a new message id), $gid (a new group id),
// $m<k> (id of message k of the conversation the line is about), $g<i>
// (group i's id), $me<i>, $c<i>, $mem<i>, $gpriv<i> (my member key, the
// creator, the member list, the private key of group i), $key and $priv (a new
// key pair's public or private half; its member key can then send), $now,
// $d<k> (k × 500 characters of base64 data).
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/peer_json.h"
#include "engine/state_json.h"
#include "engine/text.h"
#include "envelope/utf16.h"
#include "envelope/wrap.h"
#include "tests/engine/devices.h"
#include "tests/engine/memory_transport.h"

using namespace orvanel;
using namespace orvanel::engine;
using orvanel::testing::Device;
using orvanel::testing::Devices;

namespace {

constexpr std::int64_t T0 = 1700000000000;
constexpr std::size_t MAX_STEPS = 48;
constexpr std::size_t PEERS = 3;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "engine protocol fuzzer: %s\n", what.c_str());
  std::abort();
}

// The engine under test as it was built once through real pairing and real
// groups, and what its contacts need to speak to it.
struct Setup {
  EngineState hub;
  std::vector<Contact> peers;                // each contact's record of the hub
  std::vector<std::string> hubIds;           // the hub's contact id of each
  std::map<std::string, std::string> privs;  // member keys: public to private

  Setup() {
    Devices devices(T0);
    Device& hubDevice = devices.add();
    std::vector<Device*> peerDevices;
    std::vector<std::string> peerIds;
    for (std::size_t j = 0; j < PEERS; ++j) {
      Device& p = devices.add();
      auto [h, mine] = devices.pair(hubDevice, p);
      if (h.empty()) fail("pairing failed");
      peerDevices.push_back(&p);
      hubIds.push_back(h);
      peerIds.push_back(mine);
    }
    auto run = [](auto task) {
      Devices::settle();
      return async::blockOn(std::move(task));
    };
    Engine& hubEngine = *hubDevice.engine;
    Engine& p0 = *peerDevices[0]->engine;
    Engine& p1 = *peerDevices[1]->engine;
    // A conversation with something of every kind in it.
    run(p0.send(peerIds[0], "first"));
    run(hubEngine.send(hubIds[0], "second"));
    run(p0.sendImage(peerIds[0], std::string(IMAGE_CHUNK + 10, 'A'), 4, 3));
    Location here{52.5, 13.4, 10.0, T0, nullptr};
    run(p1.sendAlert({peerIds[1]}, "sos", here));
    run(hubEngine.sendImage(hubIds[1], std::string(100, 'B'), 2, 2));
    run(p1.send(peerIds[1], "third"));
    // Group 0: mine, with contacts 0 and 1 joined.
    auto g0 = run(hubEngine.createGroup({hubIds[0], hubIds[1]}));
    Devices::settle();
    // Group 1: contact 0's, which I joined.
    auto g1 = run(p0.createGroup({peerIds[0]}));
    Devices::settle();
    // Group 2: mine, the invitation to contact 2 did not get out.
    devices.net.setMode(testing::MemoryNetwork::Mode::Reject);
    auto g2 = run(hubEngine.createGroup({hubIds[2]}));
    devices.net.setMode(testing::MemoryNetwork::Mode::Accept);
    // Group 3: contact 1's, ended by it.
    auto g3 = run(p1.createGroup({peerIds[1]}));
    Devices::settle();
    if (!g0 || !g1 || !g2 || !g3) fail("a group was not created");
    run(p1.leaveGroup(*g3));
    run(p0.sendGroup(*g0, "in group zero"));
    run(hubEngine.sendGroup(*g0, "mine in group zero"));
    run(p0.sendGroup(*g1, "in group one"));
    Devices::settle();

    hub = hubEngine.state;
    if (!hub.groups || hub.groups->size() != 4) fail("the hub does not hold four groups");
    for (std::size_t j = 0; j < PEERS; ++j) {
      peers.push_back(peerDevices[j]->engine->state.contacts.at(peerIds[j]));
    }
    for (auto& d : devices.all) {
      if (!d->engine->state.groups) continue;
      for (const auto& [id, g] : *d->engine->state.groups) privs[g.me.pub] = g.me.priv;
    }
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

std::size_t digitsAt(std::string_view s, std::size_t& pos) {
  std::size_t n = 0;
  std::size_t start = pos;
  while (pos < s.size() && pos - start < 6 && s[pos] >= '0' && s[pos] <= '9') {
    n = n * 10 + static_cast<std::size_t>(s[pos] - '0');
    ++pos;
  }
  return n;
}

std::string keysText(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ",\"" : "\"") + keys[i] + "\"";
  return out + "]";
}

class Run {
 public:
  Run()
      : transport_(net_),
        engine_(setup().hub, EngineDeps{transport_, [this](const EngineState&) { ++saves_; },
                                        [this] { return clock_; }}),
        peers_(setup().peers),
        privs_(setup().privs) {
    engine_.start();
    Devices::settle();
  }

  void step(std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    const std::size_t space = line.find(' ');
    const std::string_view head = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    std::size_t pos = 1;
    const std::size_t index = digitsAt(head, pos);
    switch (head[0]) {
      case 'd':
        direct(index % PEERS, expand(rest, Target::contact(index % PEERS)));
        break;
      case 'r':
        ratchetMessage(index % PEERS, rest);
        break;
      case 'g':
        groupEvent(index, head.substr(pos), rest);
        break;
      case 't':
        clock_ += std::clamp<std::int64_t>(static_cast<std::int64_t>(digitsOf(rest)) * 1000, 0,
                                           30 * 86400000LL);
        engine_.tick();
        break;
      case 'n':
        net_.setMode(rest == "reject"  ? testing::MemoryNetwork::Mode::Reject
                     : rest == "throw" ? testing::MemoryNetwork::Mode::Throw
                                       : testing::MemoryNetwork::Mode::Accept);
        break;
      case 'o':
        contactOperation(index % PEERS, rest);
        break;
      case 'q':
        groupOperation(index, head.size() > 1, rest);
        break;
      default:
        return;
    }
    Devices::settle();
    checkRules();
  }

  // What is written can be read back to the same records and the same text.
  void checkDocument() const {
    const std::string text = stateToText(engine_.state);
    auto back = stateFromText(text);
    if (!back) fail("the saved state does not load");
    if (stateToText(*back) != text) fail("the loaded state writes another text");
    if (!(*back == engine_.state)) fail("the loaded state differs from the saved one");
  }

 private:
  // The conversation a line is about, for $m<k>.
  struct Target {
    static Target contact(std::size_t j) { return {true, j}; }
    static Target group(std::size_t i) { return {false, i}; }
    bool isContact;
    std::size_t index;
  };

  static std::size_t digitsOf(std::string_view s) {
    std::size_t pos = 0;
    return digitsAt(s, pos);
  }

  const Contact* hubContact(std::size_t j) const {
    auto it = engine_.state.contacts.find(setup().hubIds[j]);
    return it == engine_.state.contacts.end() ? nullptr : &it->second;
  }
  const Group* group(std::size_t i) const {
    if (!engine_.state.groups || engine_.state.groups->empty()) return nullptr;
    auto it = engine_.state.groups->begin();
    std::advance(it, static_cast<std::ptrdiff_t>(i % engine_.state.groups->size()));
    return &it->second;
  }
  const std::vector<Message>* messagesOf(Target target) const {
    if (target.isContact) {
      const Contact* c = hubContact(target.index);
      return c ? &c->messages : nullptr;
    }
    const Group* g = group(target.index);
    return g ? &g->messages : nullptr;
  }

  std::string newMember(bool wantPub) {
    KeyPair k = envelope::newKeyPair();
    privs_[k.pub] = k.priv;
    return wantPub ? k.pub : k.priv;
  }

  std::string expand(std::string_view text, Target target) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] != '$') {
        out += text[i++];
        continue;
      }
      std::size_t start = ++i;
      while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
      const std::string_view name = text.substr(start, i - start);
      const std::size_t k = digitsAt(text, i);
      const Group* g = group(k);
      if (name == "id") {
        out += newId();
      } else if (name == "gid") {
        out += newId() + newId();
      } else if (name == "m") {
        const auto* messages = messagesOf(target);
        out += messages && !messages->empty() ? (*messages)[k % messages->size()].id : newId();
      } else if (name == "g") {
        out += g ? g->id : std::string(48, '0');
      } else if (name == "me") {
        out += g ? g->me.pub : std::string();
      } else if (name == "c") {
        out += g ? g->creator : std::string();
      } else if (name == "mem") {
        out += g ? keysText(g->members) : "[]";
      } else if (name == "gpriv") {
        out += g ? g->gpriv : std::string();
      } else if (name == "key") {
        out += newMember(true);
      } else if (name == "priv") {
        out += newMember(false);
      } else if (name == "now") {
        out += std::to_string(clock_);
      } else if (name == "d") {
        out += std::string(std::min<std::size_t>(k, 40) * 500, 'Q');
      } else {
        out += '$';
        out += name;
      }
    }
    return out;
  }

  void deliver(const envelope::Event& event) {
    net_.inject(event);
    Devices::settle();
  }

  // Builds and delivers a wrap; a text too long for the envelope's layers
  // cannot be sent by anyone and is skipped.
  template <typename Build>
  void deliverBuilt(Build build) {
    envelope::Event event;
    try {
      event = build();
    } catch (const std::length_error&) {
      return;
    }
    deliver(event);
  }

  void direct(std::size_t j, const std::string& plaintext) {
    if (plaintext.empty() || plaintext.size() > 65535) return;
    deliverBuilt([&] { return testing::sealInner(peers_[j], plaintext, clock_); });
  }

  void ratchetMessage(std::size_t j, std::string_view rest) {
    const std::size_t tab = rest.find('\t');
    const std::string changes = expand(rest.substr(0, tab), Target::contact(j));
    std::string plaintext = tab == std::string_view::npos
                                ? std::string(R"({"t":"shot"})")
                                : expand(rest.substr(tab + 1), Target::contact(j));
    if (plaintext.empty() || plaintext.size() > 65535) return;
    Contact& from = peers_[j];
    deliverBuilt([&] {
      std::string content = changes;
      auto patch = parsePeerJson(changes);
      if (patch && patch->is_object()) {
        auto current = envelope::upgrade(from.ratchet, from.myPriv, from.myPub, from.theirPub);
        auto sealed = envelope::ratchetEncrypt(current, plaintext);
        from.ratchet = std::move(sealed.state);
        for (const auto& [key, value] : patch->items()) sealed.sealed[key] = value;
        content = compactJson(sealed.sealed);
      }
      return envelope::wrap(from.myPriv, from.theirPub, content, clock_, clock_ + RELAY_EXPIRY_MS);
    });
  }

  void groupEvent(std::size_t i, std::string_view who, std::string_view rest) {
    const Group* g = group(i);
    if (!g) return;
    const std::string gpub = g->gpub;
    std::string priv;
    if (who.starts_with(".m")) {
      priv = g->me.priv;
    } else if (who.starts_with(".") && who.size() > 1 && who[1] >= '0' && who[1] <= '9') {
      const std::string& pub =
          g->members[static_cast<std::size_t>(who[1] - '0') % g->members.size()];
      auto it = privs_.find(pub);
      priv = it != privs_.end() ? it->second : newMember(false);
    } else {
      priv = newMember(false);
    }
    const std::string plaintext = expand(rest, Target::group(i));
    deliverBuilt(
        [&] { return envelope::wrap(priv, gpub, plaintext, clock_, clock_ + RELAY_EXPIRY_MS); });
  }

  // Starts an operation and lets it run as far as the relay's answers take it.
  template <typename T>
  void runTask(async::Task<T> task) {
    Devices::settle();
    async::detach(std::move(task));
  }

  void contactOperation(std::size_t j, std::string_view rest) {
    const std::string& id = setup().hubIds[j];
    const std::size_t space = rest.find(' ');
    const std::string_view op = rest.substr(0, space);
    const std::string arg = space == std::string_view::npos
                                ? std::string()
                                : expand(rest.substr(space + 1), Target::contact(j));
    const auto* messages = messagesOf(Target::contact(j));
    const std::string msgId =
        messages && !messages->empty() ? (*messages)[digitsOf(arg) % messages->size()].id : "";
    if (op == "send") {
      runTask(engine_.send(id, arg, SendOptions{digitsOf(arg) % 2 == 0}));
    } else if (op == "read") {
      runTask(engine_.markRead(id, msgId));
    } else if (op == "del") {
      runTask(engine_.deleteNow(id, msgId));
    } else if (op == "ttl") {
      runTask(engine_.setTtl(id, static_cast<std::int64_t>(digitsOf(arg))));
    } else if (op == "next") {
      runTask(engine_.showNextImage(id));
    } else if (op == "img") {
      const std::size_t n = std::min<std::size_t>(digitsOf(arg), 3);
      runTask(engine_.sendImage(id, std::string(n * 9000, 'C'), 1, 1));
    } else if (op == "alert") {
      runTask(engine_.sendAlert({id}, arg, std::nullopt));
    } else if (op == "shot") {
      runTask(engine_.reportScreenshot(id));
    } else if (op == "remove") {
      engine_.removeContact(id);
    }
  }

  void groupOperation(std::size_t i, bool indexed, std::string_view rest) {
    const std::size_t space = rest.find(' ');
    const std::string_view op = rest.substr(0, space);
    const std::string arg =
        space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
    if (!indexed && op == "create") {
      std::vector<std::string> ids;
      for (char c : arg) {
        if (c >= '0' && c <= '9')
          ids.push_back(setup().hubIds[static_cast<std::size_t>(c - '0') % PEERS]);
      }
      runTask(engine_.createGroup(ids));
      return;
    }
    const Group* g = group(i);
    if (!g) return;
    const std::string id = g->id;
    const std::string msgId =
        g->messages.empty() ? "" : g->messages[digitsOf(arg) % g->messages.size()].id;
    if (op == "send") {
      runTask(engine_.sendGroup(id, expand(arg, Target::group(i))));
    } else if (op == "read") {
      engine_.markGroupRead(id, msgId);
    } else if (op == "del") {
      runTask(engine_.deleteGroupNow(id, msgId));
    } else if (op == "ttl") {
      engine_.setGroupTtl(id, static_cast<std::int64_t>(digitsOf(arg)));
    } else if (op == "leave") {
      runTask(engine_.leaveGroup(id));
    }
  }

  // The rules the state keeps whatever arrives.
  void checkRules() const {
    const EngineState& s = engine_.state;
    if (s.seen.size() > SEEN_LIMIT) fail("seen is over its limit");
    if (s.contacts.size() > MAX_CONTACTS) fail("too many contacts");
    std::set<std::int64_t> orders;
    auto conversation = [&](const std::vector<Message>& messages, bool isGroup) {
      std::set<std::string> ids;
      for (const auto& m : messages) {
        if (!ids.insert(m.id).second) fail("a message id is stored twice: " + m.id);
        if (m.side != "mine" && m.side != "theirs") fail("a message without a side");
        if (envelope::utf16Length(m.text) > MAX_TEXT) fail("a text over MAX_TEXT");
        if (m.alert && m.side == "theirs" && envelope::utf16Length(m.text) > MAX_ALERT_TEXT)
          fail("an alert text over MAX_ALERT_TEXT");
        if (m.alert && m.alert->loc &&
            (std::abs(m.alert->loc->lat) > 90 || std::abs(m.alert->loc->lon) > 180) &&
            m.side == "theirs")
          fail("a received location out of range");
        if (m.queued && (m.side != "theirs" || !m.image)) fail("queued on a non-received photo");
        if (m.queued.value_or(false)) {
          if (m.order != 0) fail("a queued photo with an order");
        } else {
          if (!orders.insert(m.order).second) fail("an order used twice");
          if (m.order > s.seq) fail("an order beyond seq");
        }
        const bool counting = m.readAt && m.eff && *m.eff != 0;
        if (counting != m.expiresAt.has_value()) fail("expiresAt disagrees with readAt and eff");
        if (isGroup != m.from.has_value()) fail("from on the wrong kind of message");
      }
    };
    for (const auto& [id, c] : s.contacts) {
      conversation(c.messages, false);
      if (c.partials) {
        for (const auto& [pid, p] : *c.partials) {
          if (p.n < 1 || p.n > static_cast<std::int64_t>(MAX_IMAGE_CHUNKS) ||
              p.parts.size() != static_cast<std::size_t>(p.n))
            fail("a partial photo of a bad size");
          for (const auto& part : p.parts) {
            if (part && part->size() > IMAGE_CHUNK) fail("a chunk over IMAGE_CHUNK");
          }
        }
      }
    }
    if (s.groups) {
      if (s.groups->size() > MAX_GROUPS) fail("too many groups");
      for (const auto& [id, g] : *s.groups) {
        if (g.id != id) fail("a group under another id");
        if (g.members.size() > MAX_GROUP_MEMBERS) fail("a group over MAX_GROUP_MEMBERS");
        for (const auto& k : g.members) {
          if (!isHexKey(k)) fail("a member key that is not a key");
        }
        if (std::find(g.members.begin(), g.members.end(), g.me.pub) == g.members.end() &&
            !g.ended.value_or(false))
          fail("a group that does not name me");
        if (publicKeyOf(g.gpriv).value_or("") != g.gpub)
          fail("a group key pair that does not match");
        conversation(g.messages, true);
      }
    }
  }

  testing::MemoryNetwork net_;
  testing::MemoryTransport transport_;
  std::int64_t clock_ = T0 + 1000;
  int saves_ = 0;
  Engine engine_;
  std::vector<Contact> peers_;
  std::map<std::string, std::string> privs_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  Run run;
  std::size_t steps = 0;
  while (!script.empty() && steps < MAX_STEPS) {
    const std::size_t end = script.find('\n');
    run.step(script.substr(0, end));
    ++steps;
    if (end == std::string_view::npos) break;
    script.remove_prefix(end + 1);
  }
  run.checkDocument();
  return 0;
}
