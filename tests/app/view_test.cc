// The view carries what the screens draw and nothing secret.
#include "app/view.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/photos.h"
#include "envelope/crypto.h"
#include "envelope/invite.h"
#include "envelope/ratchet.h"
#include "envelope/safety.h"

namespace orvanel::app {
namespace {

using engine::Json;

// Every secret string inside a ratchet state: private keys, root and chain
// keys, skipped message keys.
void ratchetSecrets(const Json& j, std::vector<std::string>& out, bool secret = false) {
  if (j.is_string()) {
    if (secret) out.push_back(j.get<std::string>());
    return;
  }
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      // The flag is only ever switched on going down, so everything under a secret key counts,
      // e.g. every string inside skipped, whatever its inner keys are called.
      bool s = secret || k == "priv" || k == "rk" || k == "cks" || k == "ckr" || k == "sendCK" ||
               k == "recvCK" || k == "skipped";
      ratchetSecrets(v, out, s);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) ratchetSecrets(v, out, secret);
  }
}

// A fixed message apart from id and side. Side "mine" gives status "sent" and anything else gives
// "received". With readAt unset, a "theirs" message counts as unread in the tests below.
engine::Message message(std::string id, std::string side) {
  engine::Message m;
  m.id = std::move(id);
  m.side = std::move(side);
  m.text = "see you at noon";
  m.ttl = 300000;
  m.sentAt = 1765618000000;
  m.order = 3;
  m.status = m.side == "mine" ? "sent" : "received";
  return m;
}

struct Fixture {
  engine::EngineState state = engine::emptyState();
  std::vector<std::string> secrets;

  // Builds a state holding every kind of secret the engine keeps, and pushes each secret string
  // into secrets so the view's text can be searched for it.
  Fixture() {
    // Two contacts whose ratchets have run (chain keys, skipped keys).
    for (int i = 0; i < 2; ++i) {
      auto me = envelope::newKeyPair();
      auto them = envelope::newKeyPair();
      engine::Contact c;
      c.id = me.pub;
      c.myPriv = me.priv;
      c.myPub = me.pub;
      c.theirPub = them.pub;
      auto mine = envelope::initRatchet(me.priv, me.pub, them.pub);
      auto theirs = envelope::initRatchet(them.priv, them.pub, me.pub);
      auto first = envelope::ratchetEncrypt(theirs, "one");
      // Two messages from the other side, of which only the second is decrypted below, so mine
      // keeps a skipped key for the first.
      auto second = envelope::ratchetEncrypt(first.state, "two");
      // Only the second arrives: the first one's key stays skipped.
      try {
        mine = envelope::ratchetDecrypt(mine, nlohmann::json::parse(second.sealed.dump())).state;
      } catch (const envelope::RatchetError&) {
        // A ratchet that cannot take it yet still has its sending chain.
      }
      // Encrypting a reply moves the sending chain on, so mine carries a chain key whether or not
      // the decrypt above took the message.
      mine = envelope::ratchetEncrypt(mine, "reply").state;
      c.ratchet = mine;
      ratchetSecrets(envelope::ratchetToJson(mine), secrets);
      secrets.push_back(me.priv);
      auto photo = message("aa11", "theirs");
      // The photo's Base64 data is itself a secret: the view must point to it by URL, never carry
      // it.
      photo.image = engine::ImageInfo{"/9j/4AAQSkZJRgABAQAAAQABAAD/2wBD/9k=", 640, 480, nullptr};
      secrets.push_back(photo.image->data);
      c.messages = {message("aa10", "mine"), photo};
      c.partials.emplace();
      engine::PartialImage partial;
      partial.n = 2;
      // One chunk of two has arrived and the second is still missing; the chunk that arrived must
      // not show in the view.
      partial.parts = {std::string("cGFydGlhbCBjaHVuayBkYXRh"), std::nullopt};
      secrets.push_back(*partial.parts[0]);
      c.partials->emplace("bb22", partial);
      state.contacts.emplace(c.id, c);
    }
    // Invites: one pending (its code is shown on purpose), one used.
    for (const char* status : {"pending", "used"}) {
      auto keys = envelope::newKeyPair();
      envelope::Invite inv;
      inv.pub = keys.pub;
      inv.priv = keys.priv;
      inv.secret = envelope::toHex(envelope::randomBytes(16));
      inv.relays = state.relays;
      inv.expiresAt = 1765618600000;
      inv.createdAt = 1765618000000;
      inv.status = status;
      secrets.push_back(keys.priv);
      secrets.push_back(inv.secret);
      state.invites.emplace(inv.pub, inv);
    }
    // The outgoing pairing has no expiresAt of its own, which the counts test relies on.
    auto out = envelope::newKeyPair();
    engine::OutgoingPairing pairing;
    pairing.invitePub = envelope::newKeyPair().pub;
    pairing.myPriv = out.priv;
    pairing.myPub = out.pub;
    pairing.safety = {"a", "b", "c", "d"};
    pairing.createdAt = 1765618100000;
    secrets.push_back(out.priv);
    state.outgoing.emplace(out.pub, pairing);
    // A group with its shared key and this device's member key.
    auto gkeys = envelope::newKeyPair();
    auto me = envelope::newKeyPair();
    engine::Group g;
    g.id = envelope::toHex(envelope::randomBytes(24));
    g.gpriv = gkeys.priv;
    g.gpub = gkeys.pub;
    g.me = me;
    g.creator = me.pub;
    g.members = {me.pub, envelope::newKeyPair().pub};
    auto gm = message("cc33", "theirs");
    gm.from = g.members[1];
    g.messages = {gm};
    secrets.push_back(gkeys.priv);
    secrets.push_back(me.priv);
    state.groups.emplace();
    state.groups->emplace(g.id, g);
    // The outbox: wrapped events waiting for a relay.
    envelope::Event e;
    e.id = envelope::toHex(envelope::randomBytes(32));
    e.sig = envelope::toHex(envelope::randomBytes(64));
    e.content = "AgVsb25nIGVuY3J5cHRlZCBwYXlsb2FkIG9mIGEgd3JhcA==";
    e.kind = 1059;
    state.outbox.push_back({e, 1765618600000, nullptr});
    secrets.push_back(e.id);
    secrets.push_back(e.sig);
    secrets.push_back(e.content);
    // Seen event ids are counted among the secrets too.
    state.seen = {envelope::toHex(envelope::randomBytes(32))};
    secrets.push_back(state.seen[0]);
  }
};

TEST(View, CarriesNoSecretOfTheState) {
  Fixture f;
  // Guards against a fixture that collected too few secrets for the search to mean anything.
  ASSERT_GT(f.secrets.size(), 20u);
  Json v = buildView(f.state, {1765619000000, 1, 3, {}}, {}, 0);
  std::string text = v.dump();
  for (const auto& s : f.secrets) {
    // std::string::find of an empty string returns 0, so an empty entry would report a leak.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(text.find(s), std::string::npos) << "leaked: " << s;
  }
  // The pending invite's code and link are there, the used one's are not.
  ASSERT_EQ(v["invites"].size(), 2u);
  EXPECT_TRUE(v["invites"][0]["code"].get<std::string>().starts_with(envelope::INVITE_PREFIX));
  EXPECT_TRUE(v["invites"][0]["link"].get<std::string>().ends_with(
      v["invites"][0]["code"].get<std::string>()));
  // A used invite keeps its entry but loses both code and link.
  EXPECT_FALSE(v["invites"][1].contains("code"));
  EXPECT_FALSE(v["invites"][1].contains("link"));
}

TEST(View, DrawsContactsGroupsAndCounts) {
  Fixture f;
  // The clock is {now, connected, total, list}; here 1 of 3 relays with an empty list. The notice
  // {7, paired("x")} comes out with seq 7, and the last argument 9 becomes notices.seq.
  Json v = buildView(f.state, {1765619000000, 1, 3, {}}, {{7, engine::Notice::paired("x")}}, 9);
  EXPECT_EQ(v["now"], 1765619000000);
  EXPECT_EQ(v["relays"], Json::parse(R"({"connected":1,"total":3,"list":[]})"));
  using transport::RelayState;
  // A Failed relay keeps its reason in the list; a Connected one with an empty reason gets no
  // reason member.
  ViewClock clock{0,
                  1,
                  2,
                  {{"wss://a.example", RelayState::Kind::Connected, ""},
                   {"wss://b.example", RelayState::Kind::Failed, "proxy unreachable"}}};
  EXPECT_EQ(buildView(f.state, clock, {}, 0)["relays"]["list"], Json::parse(R"([
    {"url":"wss://a.example","state":"connected"},
    {"url":"wss://b.example","state":"failed","reason":"proxy unreachable"}])"));
  EXPECT_EQ(v["full"], false);
  const auto& c0 = f.state.contacts.begin()->second;
  // The test expects the view's first contact to be the first contact of the state's map.
  const Json& c = v["contacts"][0];
  EXPECT_EQ(c["id"], c0.id);
  EXPECT_EQ(c["alias"], envelope::aliasFor(c0.theirPub));
  EXPECT_EQ(c["myAlias"], envelope::aliasFor(c0.myPub));
  EXPECT_EQ(c["avatar"]["cells"].size(), 5u);
  const Json& photo = c["messages"][1];
  // The URL is the app scheme plus /media/<contact id>/<message id>, the same path form
  // parseMediaPath takes below.
  EXPECT_EQ(photo["image"]["url"], "orvanel://app/media/" + c0.id + "/aa11");
  EXPECT_EQ(photo["image"]["w"], 640);
  // readAt is present as null rather than left out, unlike the optional members checked next.
  EXPECT_EQ(photo["readAt"], nullptr);
  EXPECT_FALSE(c["messages"][0].contains("image"));  // optional members stay absent
  EXPECT_FALSE(c["messages"][0].contains("queued"));

  const auto& g0 = f.state.groups->begin()->second;
  const Json& g = v["groups"][0];
  // True because the fixture made this device's member key the creator; members[0] is that key.
  EXPECT_EQ(g["creator"], true);
  EXPECT_EQ(g["members"][0]["me"], true);
  EXPECT_EQ(g["members"][1]["alias"], envelope::aliasFor(g0.members[1]));
  EXPECT_EQ(g["messages"][0]["fromAlias"], envelope::aliasFor(g0.members[1]));
  EXPECT_EQ(g["messages"][0]["fromMe"], false);

  // Unread: one received photo per contact, one group message.
  EXPECT_EQ(v["unread"]["total"], 3);
  EXPECT_EQ(v["unread"]["byContact"][c0.id], 1);
  EXPECT_EQ(v["unread"]["byGroup"][g0.id], 1);
  // The outgoing pairing without an expiry gets its creation plus the pairing timeout.
  EXPECT_EQ(v["outgoing"][0]["expiresAt"], 1765618100000 + engine::PAIR_TIMEOUT_MS);
  EXPECT_EQ(v["notices"],
            Json::parse(R"({"list":[{"seq":7,"type":"paired","contactId":"x"}],"seq":9})"));
}

TEST(View, UnreadCountsSkipEndedGroupsAndCountQueuedImages) {
  // Builds a received message, unread unless readAt is given.
  auto theirs = [](std::string id, std::optional<std::int64_t> readAt = std::nullopt) {
    auto m = message(std::move(id), "theirs");
    m.readAt = readAt;
    return m;
  };
  engine::EngineState s = engine::emptyState();
  auto contact = [&s](char id, std::vector<engine::Message> messages) {
    engine::Contact c;
    c.id = std::string(64, id);
    c.messages = std::move(messages);
    s.contacts.emplace(c.id, c);
    return c.id;
  };
  engine::Message queued = theirs("q");
  queued.queued = true;
  queued.image = engine::ImageInfo{"AAAA", 1, 1, nullptr};
  auto onlyImage = contact('a', {queued});
  // Three received messages, one of them read: 2 unread.
  auto mixed = contact('b', {theirs("a"), theirs("b", 5), theirs("c")});
  // Everything here is either mine or read, so this contact is left out of byContact altogether.
  contact('c', {message("m", "mine"), theirs("r", 7)});
  s.groups.emplace();
  engine::Group ended;
  ended.id = std::string(48, '1');
  ended.ended = true;
  // Both unread messages of the ended group are skipped, so only the open group appears.
  ended.messages = {theirs("g1"), theirs("g2")};
  engine::Group open;
  open.id = std::string(48, '2');
  open.messages = {theirs("g3")};
  s.groups->emplace(ended.id, ended);
  s.groups->emplace(open.id, open);

  auto counts = unreadCounts(s);
  using List = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(counts.byContact, (List{{onlyImage, 1}, {mixed, 2}}));
  EXPECT_EQ(counts.byGroup, (List{{open.id, 1}}));
  // 1 queued image + 2 in the mixed contact + 1 in the open group gives 4.
  EXPECT_EQ(counts.total, 4);
}

TEST(Photos, PathsAndBytes) {
  Fixture f;
  const auto& c0 = f.state.contacts.begin()->second;
  struct Case {
    std::string path;
    bool found;
  };
  // Only /media/<contact>/<message> of an existing message that has an image resolves. Extra or
  // dot segments, a missing segment, an unknown contact or message, and any other path give
  // nothing.
  std::vector<Case> cases = {
      {"/media/" + c0.id + "/aa11", true},
      {"/media/" + c0.id + "/aa10", false},  // no image
      {"/media/" + c0.id + "/ffff", false},  // no such message
      {"/media/" + std::string(64, 'e') + "/aa11", false},
      {"/media/" + c0.id + "/aa11/x", false},
      {"/media/" + c0.id + "/../aa11", false},
      {"/media/" + c0.id, false},
      {"/media//aa11", false},
      {"/index.html", false},
  };
  for (const auto& c : cases) {
    auto ref = parseMediaPath(c.path);
    // A path that does not parse is never looked up.
    auto bytes = ref ? photoBytes(f.state, *ref) : std::nullopt;
    EXPECT_EQ(bytes.has_value(), c.found) << c.path;
    if (bytes) {
      // The bytes served are the decoded Base64 of the stored data, not its text.
      auto want = envelope::decodeBase64(c0.messages[1].image->data);
      EXPECT_EQ(*bytes, std::string(want->begin(), want->end()));
    }
  }
}

// Only a JPEG is served: whatever else a record holds never reaches the page's
// image decoders.
TEST(Photos, OnlyJpegBytesAreServed) {
  Fixture f;
  auto& c0 = f.state.contacts.begin()->second;
  auto ref = parseMediaPath("/media/" + c0.id + "/aa11");
  ASSERT_TRUE(ref);
  struct Case {
    const char* what;
    const char* data;
    bool served;
  };
  const Case cases[] = {
      {"the smallest JPEG frame", "/9j/AP/Z", true},
      {"a PNG", "iVBORw0KGgoAAAANSUhEUg==", false},
      {"a JPEG cut short", "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBD", false},
      {"an SVG", "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=", false},
      {"FF D8 FF D9 without a marker", "/9j/2Q==", false},
      {"not Base64", "/9j/AP/Z!", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same message's data, so one parsed reference serves every case.
    c0.messages[1].image->data = c.data;
    EXPECT_EQ(photoBytes(f.state, *ref).has_value(), c.served) << c.what;
  }
}

}  // namespace
}  // namespace orvanel::app
