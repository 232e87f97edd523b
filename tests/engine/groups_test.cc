// Groups between three engines: the creator ("host") paired with two members
// ("guest" and "third") who are not paired with each other. Creation,
// invitation and join, the roster, messages and deletion, a member leaving
// with the new key, the creator ending the group, and the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "envelope/crypto.h"
#include "tests/engine/two_engines.h"

namespace orvanel::testing {
namespace {

using engine::Group;
using engine::Message;

class Groups : public TwoEngines {
 protected:
  void SetUp() override {
    auto p = pair();
    hostToGuest = p.hostId;
    guestToHost = p.guestId;
    // The third peer pairs with the host the same way.
    auto created = host->createInvite();
    ASSERT_TRUE(async::blockOn(third->scan(created.code)).ok);
    settle();
    async::blockOn(host->acceptRequest(created.invite.pub));
    settle();
    host->takeNotices();
    third->takeNotices();
    hostToThird = host->state.contacts.back().first;
    thirdToHost = third->state.contacts.back().first;
  }

  // Creates a group of all three and lets the joins and the roster arrive.
  std::string groupOfThree() {
    auto id = async::blockOn(host->createGroup({hostToGuest, hostToThird}));
    EXPECT_TRUE(id);
    settle();
    host->takeNotices();
    guest->takeNotices();
    third->takeNotices();
    return id.value_or("");
  }

  static Group& group(Peer& p, const std::string& id) { return p->state.groups->at(id); }
  static bool holds(Peer& p, const std::string& id) {
    return p->state.groups && p->state.groups->contains(id);
  }

  // The inner text of a group event, opened with a group key.
  static std::string groupText(const envelope::Event& e, const std::string& gpriv) {
    auto opened = envelope::unwrap(e, gpriv);
    return opened ? opened->content : "<does not open>";
  }

  // Publishes an inner text on the group channel from any member key.
  void groupRaw(const std::string& fromPriv, const Group& g, const std::string& text) {
    net.inject(envelope::wrap(fromPriv, g.gpub, text, clock, clock + engine::RELAY_EXPIRY_MS));
    settle();
  }

  static const Message* find(const Group& g, const std::string& id) {
    for (const auto& m : g.messages) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  Peer third{net, clock};
  std::string hostToGuest, guestToHost, hostToThird, thirdToHost;
};

TEST_F(Groups, CreateJoinRosterAndMessagesWithTheirTextsOnTheWire) {
  clock = 1700000123456;
  Contact guestBefore = guest.contact(guestToHost);
  auto stored = net.stored().size();
  auto id = async::blockOn(host->createGroup({hostToGuest}));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 48u);
  const Group created = group(host, *id);
  EXPECT_EQ(created.members, std::vector<std::string>{created.me.pub});
  EXPECT_EQ(created.creator, created.me.pub);
  EXPECT_EQ(created.ttl, engine::DEFAULT_TTL);
  EXPECT_EQ(created.createdAt, clock);
  // The invitation.
  ASSERT_GT(net.stored().size(), stored);
  EXPECT_EQ(innerText(net.stored()[stored], guestBefore),
            R"({"t":"ginv","g":{"id":")" + *id + R"(","gpriv":")" + created.gpriv +
                R"(","creator":")" + created.creator + R"(","members":[")" + created.creator +
                R"("],"ttl":300000}})");
  settle();

  ASSERT_TRUE(holds(guest, *id));
  const Group& joined = group(guest, *id);
  EXPECT_EQ(joined.via, guestToHost);
  EXPECT_EQ(joined.gpub, created.gpub);
  EXPECT_EQ(guest->takeNotices(), std::vector<Notice>{Notice::groupAdded(*id)});
  const Group& mine = group(host, *id);
  EXPECT_EQ(mine.members, (std::vector<std::string>{created.me.pub, joined.me.pub}));
  EXPECT_EQ(mine.invited->at(hostToGuest), joined.me.pub);
  EXPECT_EQ(joined.members, mine.members);
  // The join and the roster as they travelled.
  bool sawJoin = false, sawRoster = false;
  for (std::size_t i = stored + 1; i < net.stored().size(); ++i) {
    const auto& e = net.stored()[i];
    if (envelope::firstTagValue(e, "p") == created.gpub) {
      EXPECT_EQ(groupText(e, created.gpriv), R"({"t":"groster","members":[")" + created.me.pub +
                                                 R"(",")" + joined.me.pub + R"("]})");
      sawRoster = true;
    } else if (envelope::firstTagValue(e, "p") == hostToGuest) {
      sawJoin = true;
    }
  }
  EXPECT_TRUE(sawJoin && sawRoster);

  // A message from the member reaches the creator.
  auto sent = async::blockOn(guest->sendGroup(*id, "  hello group  "));
  ASSERT_TRUE(sent);
  EXPECT_EQ(groupText(net.stored().back(), created.gpriv),
            R"({"t":"gmsg","id":")" + sent->id +
                R"(","text":"hello group","ttl":300000,"at":1700000123456})");
  EXPECT_EQ(sent->status, "sent");
  EXPECT_EQ(sent->readAt, clock);
  EXPECT_EQ(sent->expiresAt, clock + engine::DEFAULT_TTL);
  EXPECT_EQ(sent->from, joined.me.pub);
  settle();
  const Message* got = find(group(host, *id), sent->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, joined.me.pub);
  EXPECT_EQ(got->text, "hello group");
  EXPECT_EQ(got->status, "received");
  EXPECT_EQ(host->takeNotices(), std::vector<Notice>{Notice::groupMessage(*id)});

  // Deleting my own message goes to every member.
  async::blockOn(guest->deleteGroupNow(*id, sent->id));
  EXPECT_EQ(groupText(net.stored().back(), created.gpriv),
            R"({"t":"gdel","id":")" + sent->id + R"("})");
  settle();
  EXPECT_FALSE(find(group(host, *id), sent->id));
}

TEST_F(Groups, AMemberDeletesOnlyItsOwnMessages) {
  auto id = groupOfThree();
  auto sent = async::blockOn(host->sendGroup(id, "from the creator"));
  ASSERT_TRUE(sent);
  settle();
  ASSERT_TRUE(find(group(guest, id), sent->id));
  // The third member names the creator's message.
  const Group g = group(third, id);
  groupRaw(g.me.priv, g, R"({"t":"gdel","id":")" + sent->id + R"("})");
  EXPECT_TRUE(find(group(guest, id), sent->id));
  EXPECT_TRUE(group(guest, id).tombstones.contains(sent->id));
  // A received message deleted here goes here only.
  auto attempts = net.attempts().size();
  async::blockOn(guest->deleteGroupNow(id, sent->id));
  EXPECT_FALSE(find(group(guest, id), sent->id));
  EXPECT_EQ(net.attempts().size(), attempts);
  EXPECT_TRUE(find(group(third, id), sent->id));
}

TEST_F(Groups, EventsFromOutsidersAndRostersFromNonCreatorsAreIgnored) {
  auto id = groupOfThree();
  const Group g = group(guest, id);
  const auto outsider = envelope::newKeyPair();
  groupRaw(outsider.priv, g, R"({"t":"gmsg","id":"x1","text":"spam","ttl":0,"at":1})");
  EXPECT_FALSE(find(group(guest, id), "x1"));
  // A roster from a member that is not the creator, and one leaving the receiver out.
  const Group t = group(third, id);
  groupRaw(t.me.priv, g, R"({"t":"groster","members":[")" + t.me.pub + R"("]})");
  EXPECT_EQ(group(guest, id).members, g.members);
  const Group h = group(host, id);
  groupRaw(h.me.priv, g, R"({"t":"groster","members":[")" + h.me.pub + R"("]})");
  EXPECT_EQ(group(guest, id).members, g.members);
  // A tombstoned id is not stored; an end from a non-creator changes nothing.
  groupRaw(t.me.priv, g, R"({"t":"gdel","id":"x2"})");
  groupRaw(t.me.priv, g, R"({"t":"gmsg","id":"x2","text":"late","ttl":0,"at":1})");
  EXPECT_FALSE(find(group(guest, id), "x2"));
  groupRaw(t.me.priv, g, R"({"t":"gend"})");
  EXPECT_FALSE(group(guest, id).ended);
  // Received values are coerced.
  groupRaw(t.me.priv, g, R"({"t":"gmsg","id":7,"text":["a","b"],"ttl":"30000","at":"x"})");
  const Message* m = find(group(guest, id), "7");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "a,b");
  EXPECT_EQ(m->ttl, 30000);
  EXPECT_EQ(m->sentAt, clock);
}

// A member who is no contact of this device is held to the bounds a contact
// is: unread texts and deletions of unknown ids, the oldest going first.
TEST_F(Groups, MembersCanMakeThisDeviceHoldOnlySoManyUnreadTextsAndDeletions) {
  auto id = groupOfThree();
  const Group g = group(guest, id);
  const Group t = group(third, id);  // the third member is no contact of the guest
  groupRaw(t.me.priv, g, R"({"t":"gmsg","id":"read","text":"kept","ttl":0,"at":1})");
  guest->markGroupRead(id, "read");
  settle();
  const std::size_t flood = engine::MAX_UNREAD_HELD + 2;
  for (std::size_t k = 0; k < flood; ++k) {
    groupRaw(t.me.priv, g,
             R"({"t":"gmsg","id":"m)" + std::to_string(k) + R"(","text":"x","ttl":0,"at":2})");
  }
  const auto& messages = group(guest, id).messages;
  ASSERT_EQ(messages.size(), engine::MAX_UNREAD_HELD + 1);
  EXPECT_EQ(messages.front().id, "read");
  EXPECT_FALSE(find(group(guest, id), "m0"));
  EXPECT_FALSE(find(group(guest, id), "m1"));
  EXPECT_EQ(messages[1].id, "m2");
  EXPECT_EQ(messages.back().id, "m" + std::to_string(flood - 1));

  for (std::size_t k = 0; k < engine::MAX_TOMBSTONES + 2; ++k) {
    groupRaw(t.me.priv, g, R"({"t":"gdel","id":"d)" + std::to_string(k) + R"("})");
  }
  const auto& tombstones = group(guest, id).tombstones;
  ASSERT_EQ(tombstones.size(), engine::MAX_TOMBSTONES);
  EXPECT_FALSE(tombstones.contains("d0"));
  EXPECT_FALSE(tombstones.contains("d1"));
  EXPECT_TRUE(tombstones.contains("d2"));
}

TEST_F(Groups, AMemberLeavingGetsTheOthersANewKeyItCannotUse) {
  auto id = groupOfThree();
  const Group before = group(third, id);
  const std::string oldGpub = group(host, id).gpub;
  Contact guestBefore = guest.contact(guestToHost);
  auto stored = net.stored().size();
  async::blockOn(third->leaveGroup(id));
  EXPECT_EQ(groupText(net.stored()[stored], before.gpriv), R"({"t":"gleave"})");
  EXPECT_FALSE(holds(third, id));
  settle();

  const Group& g = group(host, id);
  EXPECT_NE(g.gpub, oldGpub);
  EXPECT_FALSE(g.invited->contains(hostToThird));
  EXPECT_EQ(g.members, (std::vector<std::string>{g.me.pub, group(guest, id).me.pub}));
  // The new key as it travelled to the remaining member.
  bool sawKey = false;
  for (std::size_t i = stored + 1; i < net.stored().size(); ++i) {
    if (envelope::firstTagValue(net.stored()[i], "p") != guestToHost) continue;
    EXPECT_EQ(innerText(net.stored()[i], guestBefore),
              R"({"t":"gkey","id":")" + id + R"(","gpriv":")" + g.gpriv + R"(","members":[")" +
                  g.members[0] + R"(",")" + g.members[1] + R"("]})");
    sawKey = true;
  }
  EXPECT_TRUE(sawKey);
  EXPECT_EQ(group(guest, id).gpub, g.gpub);
  EXPECT_EQ(group(guest, id).members, g.members);
  EXPECT_EQ(host->watchedKeys().back(), g.gpub);

  auto sent = async::blockOn(host->sendGroup(id, "without you"));
  settle();
  EXPECT_TRUE(find(group(guest, id), sent->id));
  EXPECT_EQ(groupText(net.stored().back(), before.gpriv), "<does not open>");
}

TEST_F(Groups, TheCreatorEndingTheGroupStopsItEverywhere) {
  auto id = groupOfThree();
  auto mine = async::blockOn(guest->sendGroup(id, "kept for reading"));
  ASSERT_TRUE(mine);
  settle();
  const std::string gpriv = group(host, id).gpriv;
  async::blockOn(host->leaveGroup(id));
  EXPECT_EQ(groupText(net.stored().back(), gpriv), R"({"t":"gend"})");
  EXPECT_FALSE(holds(host, id));
  settle();
  for (Peer* p : {&guest, &third}) {
    ASSERT_TRUE(holds(*p, id));
    EXPECT_EQ(group(*p, id).ended, true);
    auto keys = (*p)->watchedKeys();
    EXPECT_EQ(std::find(keys.begin(), keys.end(), group(*p, id).gpub), keys.end());
  }
  auto attempts = net.attempts().size();
  EXPECT_FALSE(async::blockOn(guest->sendGroup(id, "anyone?")));
  async::blockOn(guest->deleteGroupNow(id, mine->id));
  EXPECT_FALSE(find(group(guest, id), mine->id));
  async::blockOn(guest->leaveGroup(id));
  EXPECT_FALSE(holds(guest, id));
  EXPECT_EQ(net.attempts().size(), attempts);
}

TEST_F(Groups, CreationLimits) {
  EXPECT_FALSE(async::blockOn(host->createGroup({})));
  EXPECT_FALSE(async::blockOn(host->createGroup({std::string(64, 'a')})));
  // The same contact twice and an unknown one: one invitation.
  auto attempts = net.attempts().size();
  auto id = async::blockOn(host->createGroup({hostToGuest, std::string(64, 'a'), hostToGuest}));
  ASSERT_TRUE(id);
  EXPECT_EQ(net.attempts().size() - attempts, 1u);
  EXPECT_EQ(group(host, *id).invited->size(), 1u);
  host->state.groups->erase(*id);

  // Eight contacts are one too many; seven are fine.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto me = envelope::newKeyPair();
    auto them = envelope::newKeyPair();
    host->state.contacts.emplace(me.pub, host->newContact(me.priv, me.pub, them.pub, clock));
    ids.push_back(me.pub);
  }
  EXPECT_FALSE(async::blockOn(host->createGroup(ids)));
  ids.pop_back();
  auto seven = async::blockOn(host->createGroup(ids));
  ASSERT_TRUE(seven);
  EXPECT_EQ(group(host, *seven).invited->size(), 7u);

  // At MAX_GROUPS nothing more is created.
  for (std::size_t i = host->state.groups->size(); i < engine::MAX_GROUPS; ++i) {
    Group copy = group(host, *seven);
    copy.id = engine::newId() + engine::newId();
    host->state.groups->emplace(copy.id, copy);
  }
  EXPECT_FALSE(async::blockOn(host->createGroup({hostToGuest})));
}

TEST_F(Groups, InvitationsAreCheckedAndTheTwentyFirstIsDropped) {
  const auto gk = envelope::newKeyPair();
  const auto creator = envelope::newKeyPair();
  auto invitation = [&](const std::string& id) {
    return R"({"t":"ginv","g":{"id":")" + id + R"(","gpriv":")" + gk.priv + R"(","creator":")" +
           creator.pub + R"(","members":[")" + creator.pub + R"(","bad"],"ttl":0}})";
  };
  const std::string good = engine::newId() + engine::newId();
  std::string upper = good;
  upper[0] = 'A';
  for (const auto& bad : {good.substr(1), good + "0", upper}) {
    SCOPED_TRACE(bad);
    sendRaw(host, hostToGuest, invitation(bad));
    EXPECT_FALSE(guest->state.groups && !guest->state.groups->empty());
  }
  sendRaw(host, hostToGuest,
          R"({"t":"ginv","g":{"id":")" + good + R"(","gpriv":"x","creator":")" + creator.pub +
              R"("}})");
  EXPECT_FALSE(guest->state.groups && !guest->state.groups->empty());

  auto stored = net.stored().size();
  sendRaw(host, hostToGuest, invitation(good));
  ASSERT_TRUE(holds(guest, good));
  EXPECT_EQ(group(guest, good).ttl, engine::DEFAULT_TTL);
  EXPECT_EQ(group(guest, good).members,
            (std::vector<std::string>{creator.pub, group(guest, good).me.pub}));
  EXPECT_EQ(net.stored().size(), stored + 2);  // the invitation and the join
  // A second invitation to the same group sends no second join.
  const Group held = group(guest, good);
  sendRaw(host, hostToGuest, invitation(good));
  EXPECT_EQ(group(guest, good), held);
  EXPECT_EQ(net.stored().size(), stored + 3);

  // With MAX_GROUPS held, a real invitation is dropped and the entry stays empty.
  for (std::size_t i = guest->state.groups->size(); i < engine::MAX_GROUPS; ++i) {
    Group copy = held;
    copy.id = engine::newId() + engine::newId();
    guest->state.groups->emplace(copy.id, copy);
  }
  auto id = async::blockOn(host->createGroup({hostToGuest}));
  settle();
  EXPECT_FALSE(holds(guest, *id));
  EXPECT_EQ(group(host, *id).invited->at(hostToGuest), "");
  EXPECT_EQ(group(host, *id).members.size(), 1u);
}

TEST_F(Groups, JoinsAndKeysComeOnlyFromWhereTheyMay) {
  net.setMode(MemoryNetwork::Mode::Reject);  // the invitations do not arrive
  auto id = async::blockOn(host->createGroup({hostToGuest, hostToThird}));
  ASSERT_TRUE(id);
  net.setMode(MemoryNetwork::Mode::Accept);
  auto join = [&](const std::string& pub) {
    return R"({"t":"gjoin","id":")" + *id + R"(","pub":")" + pub + R"("})";
  };
  // A bad key is refused; a full group ignores the join and leaves the entry empty.
  sendRaw(guest, guestToHost, join("nokey"));
  EXPECT_EQ(group(host, *id).invited->at(hostToGuest), "");
  auto saved = group(host, *id).members;
  for (int i = 0; i < 7; ++i) group(host, *id).members.push_back(envelope::newKeyPair().pub);
  const std::string guestKey = envelope::newKeyPair().pub;
  sendRaw(guest, guestToHost, join(guestKey));
  EXPECT_EQ(group(host, *id).invited->at(hostToGuest), "");
  EXPECT_EQ(group(host, *id).members.size(), engine::MAX_GROUP_MEMBERS);
  group(host, *id).members = saved;
  sendRaw(guest, guestToHost, join(guestKey));
  EXPECT_EQ(group(host, *id).invited->at(hostToGuest), guestKey);
  // One join per contact.
  sendRaw(guest, guestToHost, join(envelope::newKeyPair().pub));
  EXPECT_EQ(group(host, *id).invited->at(hostToGuest), guestKey);
  EXPECT_EQ(group(host, *id).members.size(), 2u);

  // A key from a contact other than the one that invited, or without me, changes nothing.
  auto other = async::blockOn(guest->createGroup({guestToHost}));
  settle();
  ASSERT_TRUE(other && holds(host, *other));
  const Group held = group(host, *other);
  const auto newKey = envelope::newKeyPair();
  auto gkey = [&](const std::string& members) {
    return R"({"t":"gkey","id":")" + *other + R"(","gpriv":")" + newKey.priv + R"(","members":[)" +
           members + "]}";
  };
  sendRaw(third, thirdToHost, gkey("\"" + held.me.pub + "\""));
  EXPECT_EQ(group(host, *other), held);
  sendRaw(guest, guestToHost, gkey("\"" + held.creator + "\""));
  EXPECT_EQ(group(host, *other), held);
  sendRaw(guest, guestToHost, gkey("\"" + held.creator + "\",\"" + held.me.pub + "\""));
  EXPECT_EQ(group(host, *other).gpub, newKey.pub);
}

TEST_F(Groups, ReadingTtlAndTheList) {
  auto first = groupOfThree();
  clock += 1000;
  auto second = groupOfThree();
  std::vector<std::string> listed;
  for (const auto& g : host->groupList()) listed.push_back(g.id);
  EXPECT_EQ(listed, (std::vector<std::string>{second, first}));

  struct Case {
    std::int64_t ttl;
    std::optional<std::int64_t> expiresIn;
  };
  // The guest's own setting plays no part in reading.
  guest->setGroupTtl(first, 86400000);
  for (const auto& c : {Case{0, std::nullopt}, Case{30000, 30000}}) {
    SCOPED_TRACE(c.ttl);
    host->setGroupTtl(first, c.ttl);
    EXPECT_EQ(group(host, first).ttl, c.ttl);
    auto sent = async::blockOn(host->sendGroup(first, "read me"));
    settle();
    clock += 500;
    auto attempts = net.attempts().size();
    guest->markGroupRead(first, sent->id);
    const Message* m = find(group(guest, first), sent->id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, "read");
    EXPECT_EQ(m->readAt, clock);
    EXPECT_EQ(m->eff, c.ttl);
    EXPECT_EQ(m->expiresAt,
              c.expiresIn ? std::optional<std::int64_t>(clock + *c.expiresIn) : std::nullopt);
    EXPECT_EQ(net.attempts().size(), attempts);  // no receipts in groups
  }
}

}  // namespace
}  // namespace orvanel::testing
