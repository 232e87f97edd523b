// The conversation ratchet between two real states: the version 1 chains, the
// handshake to version 2, skipped keys and their bounds, errors, and the
// stored form.
#include "envelope/ratchet.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

namespace orvanel::envelope {
namespace {

using Json = nlohmann::ordered_json;

// One side of a conversation: keeps the state that each successful call
// returns, as the engine does.
struct Side {
  KeyPair keys;
  std::string peer;
  RatchetState state;

  Json send(const std::string& text) {
    Encrypted e = ratchetEncrypt(upgraded(), text);
    state = e.state;
    return e.sealed;
  }
  std::string receive(const Json& message) {
    Decrypted d = ratchetDecrypt(upgraded(), nlohmann::json::parse(message.dump()));
    state = d.state;
    return d.plaintext;
  }
  RatchetState upgraded() const { return upgrade(state, keys.priv, keys.pub, peer); }
  const RatchetV2& v2() const { return std::get<RatchetV2>(state); }
};

// Two fresh sides of one pairing, ordered so that the first has role "a".
std::pair<Side, Side> pair() {
  KeyPair x = newKeyPair(), y = newKeyPair();
  if (y.pub < x.pub) std::swap(x, y);
  Side a{x, y.pub, initRatchet(x.priv, x.pub, y.pub)};
  Side b{y, x.pub, initRatchet(y.priv, y.pub, x.pub)};
  return {a, b};
}

// Brings both sides to running version 2 ratchets.
void handshake(Side& a, Side& b) {
  EXPECT_EQ(b.receive(a.send("hello b")), "hello b");
  EXPECT_EQ(a.receive(b.send("hello a")), "hello a");
  Json first = a.send("first v2");
  EXPECT_EQ(first["v"], 2);
  EXPECT_EQ(b.receive(first), "first v2");
  EXPECT_EQ(a.receive(b.send("reply v2")), "reply v2");
}

// The message with its ciphertext replaced, for comparing whole texts.
std::string masked(Json message) {
  EXPECT_TRUE(message["c"].is_string());
  message["c"] = "*";
  return message.dump();
}

std::string errorOf(const RatchetState& s, const nlohmann::json& message) {
  try {
    ratchetDecrypt(s, message);
  } catch (const RatchetError& e) {
    return e.what();
  }
  return "";
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Key32 messageKeyOf(const std::string& chainKeyHex) {
  Key32 ck = *key32FromHex(chainKeyHex);
  const std::uint8_t one = 0x01;
  return hmacSha256(ck.data(), ck.size(), &one, 1);
}

TEST(RatchetInit, DerivesMatchingChainsAndRootKey) {
  auto [a, b] = pair();
  const RatchetV2& sa = a.v2();
  const RatchetV2& sb = b.v2();
  EXPECT_EQ(sa.role, "a");
  EXPECT_EQ(sb.role, "b");
  EXPECT_EQ(sa.me, a.keys);
  EXPECT_EQ(sa.them, b.keys.pub);
  EXPECT_FALSE(sa.peerV2);
  EXPECT_FALSE(sa.dhs || sa.dhr || sa.cks || sa.ckr);
  EXPECT_EQ(sa.ns + sa.nr + sa.pn, 0);
  EXPECT_TRUE(sa.skipped.empty());

  // Both sides share the root key and each one's sending chain is the other's
  // receiving chain; the derivations as stated, from the primitives.
  Key32 s = *conversationKey(a.keys.priv, b.keys.pub);
  Bytes shared(s.begin(), s.end());
  EXPECT_EQ(sa.rk, toHex(hkdfSha256(shared, text("orvanel-dr-v2-root"), {}, 32)));
  EXPECT_EQ(sa.rk, sb.rk);
  auto chain = [&](const std::string& x, const std::string& y) {
    return toHex(hkdfSha256(shared, text("orvanel-ratchet-v1"), text("chain:" + x + ">" + y), 32));
  };
  EXPECT_EQ(sa.legacy.sendCK, chain(a.keys.pub, b.keys.pub));
  EXPECT_EQ(sa.legacy.recvCK, chain(b.keys.pub, a.keys.pub));
  EXPECT_EQ(sa.legacy.sendCK, sb.legacy.recvCK);
  EXPECT_EQ(sa.legacy.recvCK, sb.legacy.sendCK);
  EXPECT_EQ(sa.legacy.sendN + sa.legacy.recvN, 0);

  EXPECT_TRUE(isV2(a.state));
  EXPECT_EQ(upgrade(a.state, b.keys.priv, b.keys.pub, a.keys.pub), a.state);
}

TEST(RatchetWire, MessagesHaveTheirMembersInOrder) {
  auto [a, b] = pair();
  // A bare version 1 state sends no capability mark.
  RatchetV1 legacy = a.v2().legacy;
  Encrypted v1 = ratchetEncrypt(legacy, "x");
  EXPECT_EQ(masked(v1.sealed), R"({"n":0,"c":"*"})");
  // The version 1 chains of a version 2 state carry "cap":2.
  Json m0 = a.send("one");
  Json m1 = a.send("two");
  EXPECT_EQ(masked(m0), R"({"n":0,"c":"*","cap":2})");
  EXPECT_EQ(masked(m1), R"({"n":1,"c":"*","cap":2})");
  // The payload is NIP-44 under HMAC(chain key, 0x01).
  EXPECT_EQ(nip44Decrypt(m0["c"].get<std::string>(), messageKeyOf(legacy.sendCK)), "one");

  EXPECT_EQ(b.receive(m0), "one");
  EXPECT_EQ(a.receive(b.send("back")), "back");
  const std::string rootBefore = a.v2().rk;
  Json v2 = a.send("three");
  ASSERT_TRUE(a.v2().dhs);
  // The first sending chain comes from a root step with the peer's contact
  // key: HKDF(DH(E, them), salt = root key, "orvanel-dr-v2", 64) → (rk, cks).
  Key32 d = *conversationKey(a.v2().dhs->priv, b.keys.pub);
  Bytes o = hkdfSha256(Bytes(d.begin(), d.end()), *fromHex(rootBefore), text("orvanel-dr-v2"), 64);
  EXPECT_EQ(a.v2().rk, toHex(Bytes(o.begin(), o.begin() + 32)));
  const std::string firstChain = toHex(Bytes(o.begin() + 32, o.end()));
  EXPECT_EQ(nip44Decrypt(v2["c"].get<std::string>(), messageKeyOf(firstChain)), "three");
  EXPECT_EQ(masked(v2), R"({"v":2,"dh":")" + a.v2().dhs->pub + R"(","pn":0,"n":0,"c":"*"})");
  Json v2next = a.send("four");
  EXPECT_EQ(masked(v2next), R"({"v":2,"dh":")" + a.v2().dhs->pub + R"(","pn":0,"n":1,"c":"*"})");
}

TEST(RatchetHandshake, RoleAStartsAfterHearingCapability) {
  auto [a, b] = pair();
  // Without hearing from b, a stays on version 1.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.send("a" + std::to_string(i)).contains("cap"));
  // b hears a but, being role "b", does not start on its own.
  Side b2 = b;
  for (int i = 0; i < 3; ++i) {
    Json m = b2.send("b" + std::to_string(i));
    EXPECT_EQ(m["cap"], 2);
    EXPECT_FALSE(m.contains("v"));
  }

  EXPECT_EQ(b.receive(a.send("hi")), "hi");
  EXPECT_TRUE(b.v2().peerV2);
  Json fromB = b.send("hi back");
  EXPECT_FALSE(fromB.contains("dh"));
  EXPECT_EQ(a.receive(fromB), "hi back");
  EXPECT_TRUE(a.v2().peerV2);

  Json first = a.send("v2 now");
  EXPECT_EQ(first["v"], 2);
  EXPECT_EQ(first["pn"], 0);
  EXPECT_EQ(first["n"], 0);
  EXPECT_EQ(b.receive(first), "v2 now");
  ASSERT_TRUE(b.v2().dhs && b.v2().cks);

  // A long exchange in both directions, with runs of several messages, turns
  // the ratchet at every change of speaker.
  std::string lastDh = first["dh"];
  for (int round = 0; round < 6; ++round) {
    Side& from = round % 2 ? a : b;
    Side& to = round % 2 ? b : a;
    for (int i = 0; i <= round % 3; ++i) {
      const std::string body = "round " + std::to_string(round) + " #" + std::to_string(i);
      Json m = from.send(body);
      EXPECT_EQ(m["v"], 2);
      EXPECT_EQ(to.receive(m), body);
      if (i == 0) {
        EXPECT_NE(m["dh"], lastDh);
        lastDh = m["dh"];
      }
    }
  }
  EXPECT_TRUE(a.v2().skipped.empty());
  EXPECT_TRUE(b.v2().skipped.empty());
  // The version 1 chains are untouched by version 2 traffic.
  EXPECT_EQ(a.v2().legacy.sendN, 4);
  EXPECT_EQ(b.v2().legacy.recvN, 4);
}

TEST(RatchetOrder, OutOfOrderVersion1Messages) {
  auto [a, b] = pair();
  Json m0 = a.send("zero"), m1 = a.send("one"), m2 = a.send("two");
  EXPECT_EQ(b.receive(m2), "two");
  EXPECT_EQ(b.v2().legacy.skipped.size(), 2u);
  EXPECT_TRUE(b.v2().legacy.skipped.count("0"));
  EXPECT_TRUE(b.v2().legacy.skipped.count("1"));
  EXPECT_EQ(b.receive(m0), "zero");
  EXPECT_FALSE(b.v2().legacy.skipped.count("0"));
  EXPECT_EQ(b.receive(m1), "one");
  EXPECT_TRUE(b.v2().legacy.skipped.empty());
  EXPECT_EQ(b.v2().legacy.recvN, 3);
}

TEST(RatchetOrder, OutOfOrderVersion2Messages) {
  auto [a, b] = pair();
  handshake(a, b);
  Json m0 = a.send("zero"), m1 = a.send("one"), m2 = a.send("two");
  const std::string dh = m2["dh"];
  EXPECT_EQ(b.receive(m2), "two");
  EXPECT_EQ(b.v2().skipped.size(), 2u);
  EXPECT_TRUE(b.v2().skipped.count(dh + ":0"));
  EXPECT_TRUE(b.v2().skipped.count(dh + ":1"));
  EXPECT_EQ(b.receive(m0), "zero");
  EXPECT_EQ(b.receive(m1), "one");
  EXPECT_TRUE(b.v2().skipped.empty());
}

TEST(RatchetOrder, LateMessageOfThePreviousChain) {
  auto [a, b] = pair();
  handshake(a, b);
  Json x0 = a.send("x0"), x1 = a.send("x1"), x2 = a.send("x2");
  EXPECT_EQ(b.receive(x0), "x0");
  EXPECT_EQ(a.receive(b.send("turn")), "turn");
  Json y0 = a.send("y0");
  EXPECT_EQ(y0["pn"], 3);
  EXPECT_NE(y0["dh"], x0["dh"]);
  EXPECT_EQ(b.receive(y0), "y0");
  EXPECT_EQ(b.v2().skipped.size(), 2u);
  EXPECT_EQ(b.receive(x2), "x2");
  EXPECT_EQ(b.receive(x1), "x1");
  EXPECT_TRUE(b.v2().skipped.empty());
}

TEST(RatchetSkip, Version1BoundAndPruning) {
  auto [a, b] = pair();
  std::vector<Json> sent;
  for (int i = 0; i <= 401; ++i) sent.push_back(a.send(std::to_string(i)));

  // 201 ahead is refused and the state stays as it was.
  const RatchetState before = b.state;
  EXPECT_EQ(errorOf(b.upgraded(), sent[201]), "too many skipped messages");
  EXPECT_EQ(b.state, before);
  // 200 ahead is accepted and leaves 200 keys.
  EXPECT_EQ(b.receive(sent[200]), "200");
  EXPECT_EQ(b.v2().legacy.skipped.size(), 200u);
  // Another 199 skipped keys: the smallest numbers go first.
  EXPECT_EQ(b.receive(sent[400]), "400");
  const SkippedKeys& skipped = b.v2().legacy.skipped;
  EXPECT_EQ(skipped.size(), 200u);
  EXPECT_FALSE(skipped.count("198"));
  EXPECT_TRUE(skipped.count("199"));
  EXPECT_TRUE(skipped.count("399"));
  EXPECT_EQ(errorOf(b.upgraded(), sent[5]), "message key already used");
  EXPECT_EQ(b.receive(sent[199]), "199");
  EXPECT_EQ(b.receive(sent[401]), "401");
}

TEST(RatchetSkip, Version2BoundLeavesStateUnchanged) {
  auto [a, b] = pair();
  handshake(a, b);
  std::vector<Json> sent;
  for (int i = 0; i <= 201; ++i) sent.push_back(a.send(std::to_string(i)));
  const RatchetState before = b.state;
  EXPECT_EQ(errorOf(b.state, sent[201]), "too many skipped messages");
  EXPECT_EQ(b.state, before);
  EXPECT_EQ(b.receive(sent[200]), "200");
  EXPECT_EQ(b.v2().skipped.size(), 200u);
  EXPECT_EQ(b.receive(sent[201]), "201");
  EXPECT_EQ(b.receive(sent[0]), "0");
}

std::vector<std::string> names(const SkippedKeys& m) {
  std::vector<std::string> out;
  for (const auto& [name, _] : m) out.push_back(name);
  return out;
}

std::vector<std::string> range(const std::string& dh, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(dh + ":" + std::to_string(i));
  return out;
}

std::vector<std::string> operator+(std::vector<std::string> x, const std::vector<std::string>& y) {
  x.insert(x.end(), y.begin(), y.end());
  return x;
}

TEST(RatchetSkip, Version2PruningDropsOlderKeysFirst) {
  auto [a, b] = pair();
  handshake(a, b);
  std::vector<Json> x;
  for (int i = 0; i < 300; ++i) x.push_back(a.send("x" + std::to_string(i)));
  const std::string dhX = x[0]["dh"];
  EXPECT_EQ(b.receive(x[150]), "x150");
  EXPECT_EQ(names(b.v2().skipped), range(dhX, 0, 150));

  EXPECT_EQ(a.receive(b.send("turn")), "turn");
  std::vector<Json> y;
  for (int i = 0; i <= 160; ++i) y.push_back(a.send("y" + std::to_string(i)));
  const std::string dhY = y[0]["dh"];
  EXPECT_EQ(y[0]["pn"], 300);

  // 149 keys of the old chain and 100 of the new one arrive on top of 150
  // earlier keys: all earlier keys go, and the map keeps 249 for now.
  EXPECT_EQ(b.receive(y[100]), "y100");
  EXPECT_EQ(names(b.v2().skipped), range(dhX, 151, 300) + range(dhY, 0, 100));
  // The next message prunes the oldest of those back to 200.
  EXPECT_EQ(b.receive(y[160]), "y160");
  EXPECT_EQ(names(b.v2().skipped),
            range(dhX, 259, 300) + range(dhY, 0, 100) + range(dhY, 101, 160));

  // A pruned key is gone: the late message looks like a new ratchet key and
  // fails to decrypt.
  EXPECT_NE(errorOf(b.state, x[42]), "");
  EXPECT_EQ(b.receive(x[280]), "x280");
  EXPECT_EQ(b.receive(y[0]), "y0");
}

TEST(RatchetSkip, Version2PruningOfOnlyNewKeys) {
  auto [a, b] = pair();
  handshake(a, b);
  std::vector<Json> x;
  for (int i = 0; i <= 200; ++i) x.push_back(a.send("x" + std::to_string(i)));
  const std::string dhX = x[0]["dh"];
  EXPECT_EQ(b.receive(x[0]), "x0");
  EXPECT_EQ(a.receive(b.send("turn")), "turn");
  std::vector<Json> y;
  for (int i = 0; i <= 50; ++i) y.push_back(a.send("y" + std::to_string(i)));
  const std::string dhY = y[0]["dh"];
  // 200 keys of the old chain and 50 of the new: the oldest 50 go.
  EXPECT_EQ(b.receive(y[50]), "y50");
  EXPECT_EQ(names(b.v2().skipped), range(dhX, 51, 201) + range(dhY, 0, 50));
}

TEST(RatchetErrors, ReplaysAreRefused) {
  auto [a, b] = pair();
  Json v1 = a.send("once");
  EXPECT_EQ(b.receive(v1), "once");
  EXPECT_EQ(errorOf(b.state, v1), "message key already used");

  handshake(a, b);
  Json v2 = a.send("twice?");
  Decrypted first = ratchetDecrypt(b.state, v2);
  EXPECT_EQ(first.plaintext, "twice?");
  const RatchetState after = first.state;
  EXPECT_THROW(ratchetDecrypt(first.state, v2), RatchetError);
  EXPECT_EQ(first.state, after);
}

TEST(RatchetErrors, Version1HeaderValues) {
  auto [a, b] = pair();
  Json m = a.send("x");
  auto with = [&](const char* name, nlohmann::json value) {
    nlohmann::json copy = nlohmann::json::parse(m.dump());
    if (value.is_discarded()) {
      copy.erase(name);
    } else {
      copy[name] = value;
    }
    return copy;
  };
  const nlohmann::json absent(nlohmann::json::value_t::discarded);
  EXPECT_EQ(errorOf(b.state, with("n", 1.5)), "message key already used");
  EXPECT_EQ(errorOf(b.state, with("n", -1)), "message key already used");
  EXPECT_EQ(errorOf(b.state, with("n", "0")), "message key already used");
  EXPECT_EQ(errorOf(b.state, with("n", absent)), "message key already used");
  EXPECT_EQ(errorOf(b.state, with("n", 1e300)), "too many skipped messages");
  EXPECT_EQ(errorOf(b.state, with("n", 201)), "too many skipped messages");
  EXPECT_THROW(ratchetDecrypt(b.state, with("c", 5)), RatchetError);
  EXPECT_THROW(ratchetDecrypt(b.state, with("c", "AAAA")), RatchetError);
  EXPECT_THROW(ratchetDecrypt(b.state, with("n", 1)), RatchetError);  // key of another number
  for (const auto& odd : {nlohmann::json(nullptr), nlohmann::json(5), nlohmann::json::array()}) {
    EXPECT_THROW(ratchetDecrypt(b.state, odd), RatchetError);
  }
  // An integral number written as a fraction is the integer.
  EXPECT_EQ(ratchetDecrypt(b.state, with("n", 0.0)).plaintext, "x");
  // A false or empty dh still means version 1.
  EXPECT_EQ(ratchetDecrypt(b.state, with("dh", "")).plaintext, "x");
  EXPECT_EQ(ratchetDecrypt(b.state, with("dh", nullptr)).plaintext, "x");
}

TEST(RatchetErrors, Version2BadHeaders) {
  auto [a, b] = pair();
  handshake(a, b);
  Json m = a.send("v2");
  const std::string dh = m["dh"];
  auto with = [&](const char* name, nlohmann::json value) {
    nlohmann::json copy = nlohmann::json::parse(m.dump());
    if (value.is_discarded()) {
      copy.erase(name);
    } else {
      copy[name] = value;
    }
    return copy;
  };
  const nlohmann::json absent(nlohmann::json::value_t::discarded);
  std::string upper = dh;
  upper[upper.find_first_of("abcdef")] = 'A';
  const std::pair<const char*, nlohmann::json> bad[] = {
      {"dh", upper}, {"dh", dh.substr(1)}, {"dh", dh + "0"},
      {"dh", 7},     {"dh", true},         {"dh", nlohmann::json::array({dh})},
      {"n", -1},     {"n", 1.5},           {"n", "0"},
      {"n", absent}, {"n", nullptr},       {"pn", 1.5},
      {"pn", "0"},   {"pn", true},
  };
  for (const auto& [name, value] : bad) {
    EXPECT_EQ(errorOf(b.state, with(name, value)), "bad header") << name << "=" << value.dump();
  }
  // Not a point of the curve: refused as a bad header too, never a crash.
  EXPECT_EQ(errorOf(b.state, with("dh", std::string(64, 'f'))), "bad header");
  // Without pn the message reads as pn 0.
  EXPECT_EQ(ratchetDecrypt(b.state, with("pn", absent)).plaintext, "v2");
}

TEST(RatchetErrors, RoleANotStarted) {
  auto [a, b] = pair();
  const RatchetState freshA = a.state;
  handshake(a, b);
  Json fromB = b.send("running");
  EXPECT_EQ(errorOf(freshA, fromB), "ratchet not started");
}

TEST(RatchetUpgrade, StoredVersion1StateBecomesVersion2AtFirstUse) {
  auto [a, b] = pair();
  // b was stored by an earlier version: a bare version 1 state with history.
  Json m0 = a.send("m0");
  Json m1 = a.send("m1");
  Decrypted history = ratchetDecrypt(RatchetState(b.v2().legacy), m0);
  EXPECT_EQ(history.plaintext, "m0");
  ASSERT_FALSE(isV2(history.state));
  const RatchetV1 v1 = std::get<RatchetV1>(history.state);
  const Json stored = ratchetToJson(history.state);
  EXPECT_FALSE(stored.contains("v"));
  auto loaded = ratchetFromJson(stored);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(isV2(*loaded));

  Side old = b;
  old.state = *loaded;
  EXPECT_EQ(old.receive(m1), "m1");  // through upgrade, as the engine does
  ASSERT_TRUE(isV2(old.state));
  EXPECT_EQ(old.v2().legacy.recvN, v1.recvN + 1);
  EXPECT_EQ(old.v2().legacy.sendCK, v1.sendCK);
  EXPECT_EQ(old.v2().role, "b");
  EXPECT_TRUE(old.v2().peerV2);
}

TEST(RatchetUpgrade, TalksWithAPeerThatSpeaksOnlyVersion1) {
  auto [a, b] = pair();
  RatchetState legacyB = b.v2().legacy;
  // The version 1 peer never upgrades: its messages carry no cap, so a keeps
  // sending version 1 messages, which the version 1 peer reads.
  for (int i = 0; i < 3; ++i) {
    Encrypted e = ratchetEncrypt(legacyB, "from old " + std::to_string(i));
    legacyB = e.state;
    EXPECT_EQ(a.receive(e.sealed), "from old " + std::to_string(i));
    Json reply = a.send("reply " + std::to_string(i));
    EXPECT_EQ(reply["cap"], 2);
    Decrypted d = ratchetDecrypt(legacyB, reply);
    legacyB = d.state;
    EXPECT_EQ(d.plaintext, "reply " + std::to_string(i));
  }
  EXPECT_FALSE(a.v2().peerV2);
}

TEST(RatchetJson, StoredFormKeepsOrderAndReloadsExactly) {
  auto [a, b] = pair();
  handshake(a, b);
  std::vector<Json> sent;
  for (int i = 0; i < 12; ++i) sent.push_back(a.send(std::to_string(i)));
  b.receive(sent[11]);  // skipped keys 0…10: ":9" stored before ":10"
  b.receive(sent[3]);

  Json stored = ratchetToJson(b.state);
  std::vector<std::string> members;
  for (const auto& [k, _] : stored.items()) members.push_back(k);
  EXPECT_EQ(members,
            (std::vector<std::string>{"v", "role", "me", "them", "peerV2", "rk", "dhs", "dhr",
                                      "cks", "ns", "ckr", "nr", "pn", "skipped", "legacy"}));
  members.clear();
  for (const auto& [k, _] : stored["legacy"].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"sendCK", "sendN", "recvCK", "recvN", "skipped"}));
  EXPECT_EQ(stored["me"].dump(),
            R"({"priv":")" + b.keys.priv + R"(","pub":")" + b.keys.pub + R"("})");
  const std::string dh = sent[0]["dh"];
  EXPECT_EQ(names(b.v2().skipped), range(dh, 0, 3) + range(dh, 4, 11));

  const std::string text = stored.dump();
  auto reloaded = ratchetFromJson(Json::parse(text));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, b.state);
  EXPECT_EQ(ratchetToJson(*reloaded).dump(), text);

  // A fresh state stores nulls for the parts not yet started.
  Json fresh = ratchetToJson(initRatchet(a.keys.priv, a.keys.pub, b.keys.pub));
  EXPECT_TRUE(fresh["dhs"].is_null() && fresh["dhr"].is_null() && fresh["cks"].is_null() &&
              fresh["ckr"].is_null());
  EXPECT_EQ(ratchetToJson(*ratchetFromJson(fresh)).dump(), fresh.dump());

  // The reloaded state carries on the conversation.
  Side reloadedB = b;
  reloadedB.state = *reloaded;
  EXPECT_EQ(reloadedB.receive(sent[7]), "7");
}

TEST(RatchetJson, UnreadableDocumentsAreRefused) {
  auto [a, b] = pair();
  handshake(a, b);
  const Json good = ratchetToJson(b.state);
  auto edited = [&](auto change) {
    Json j = good;
    change(j);
    return j;
  };
  const Json bad[] = {
      Json::array(),
      Json("text"),
      edited([](Json& j) { j["v"] = 3; }),
      edited([](Json& j) { j["v"] = "2"; }),
      edited([](Json& j) { j["role"] = "c"; }),
      edited([](Json& j) { j.erase("rk"); }),
      edited([](Json& j) { j["rk"] = "zz"; }),
      edited([](Json& j) { j["ns"] = -1; }),
      edited([](Json& j) { j["nr"] = 1.5; }),
      edited([](Json& j) { j["peerV2"] = 1; }),
      edited([](Json& j) { j["dhs"] = "x"; }),
      edited([](Json& j) { j["skipped"]["k"] = 5; }),
      edited([](Json& j) { j["legacy"]["skipped"]["x1"] = std::string(64, '0'); }),
      edited([](Json& j) { j["legacy"].erase("sendN"); }),
      edited([](Json& j) { j.erase("legacy"); }),
  };
  for (const auto& j : bad) EXPECT_FALSE(ratchetFromJson(j)) << j.dump().substr(0, 80);
  EXPECT_TRUE(ratchetFromJson(good));
}

}  // namespace
}  // namespace orvanel::envelope
