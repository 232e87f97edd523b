// A whole group life in the real program: three instances over the local
// relay, the creator paired with each of the other two (who never pair with
// each other). The group is created through the new group screen while the
// invitees are away, they join when they next start, everyone talks, one
// member leaves while another is away and the other two go on under a new
// group key, and the creator ends the group after a restart.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { choosePin, goHome, pair, startInstance, unlock } from "./lib/flows.mjs";
import { waitFor } from "./lib/app.mjs";
import { startRelay } from "./lib/relay.mjs";
import { doubleTap } from "./lib/chat.mjs";
import {
  buttonNames,
  buttonStartingWith,
  cardShown,
  control,
  disabled,
  headerBecomes,
  listenForSounds,
  myGroupAlias,
  newRecipients,
  noControl,
  openFirstGroup,
  press,
  pressInDialog,
  relayEvents,
  screenText,
  sendToGroup,
  setColourMode,
  shows,
  snap,
  soundsPlayed,
  switchOn,
} from "./lib/groups.mjs";

const WAITING_NAME = "Waiting for people to join";
const WAITING_STAGE = "Waiting for the people you invited to join. They join when their phone next connects.";
const EMPTY_STAGE =
  "One message at a time, with the sender's alias on it. When it's gone, the one underneath comes back.";
const ENDED_BANNER = "The creator ended this group. You can read what's left, but not send.";

let tmp;
let relay;
// The creator, and the two invitees.
let ann;
let ben;
let cat;
const home = {};
// Contact aliases as the creator shows them, and each one's alias in the group.
const contact = {};
const alias = {};
// The group key's public half as the relay sees it, before and after the leave.
let groupKeyBefore;

const names = (header) => header.name.split(", ").sort();

before(async () => {
  tmp = await mkdtemp(path.join(os.tmpdir(), "orvanel-groups-"));
  relay = await startRelay({ db: path.join(tmp, "relay.db") });
  for (const who of ["ann", "ben", "cat"]) home[who] = path.join(tmp, who);
  // One at a time: three programs starting at once on a busy machine can
  // outlast the driver's session timeout.
  ann = await startInstance({ relay, dataHome: home.ann });
  ben = await startInstance({ relay, dataHome: home.ben });
  cat = await startInstance({ relay, dataHome: home.cat });
  for (const app of [ann, ben, cat]) await choosePin(app);
  // pair() answers how each side lists the other; hostAlias is the host's name for the guest.
  contact.ben = (await pair(ann, ben)).hostAlias;
  contact.cat = (await pair(ann, cat)).hostAlias;
  // Ben keeps the dark palette, so that the screens are seen in both,
  await goHome(ben);
  await press(ben, "button", "Settings");
  await setColourMode(ben, "Dark");
  // and hears messages dissolve.
  await press(ben, "switch", "Message dissolves sound");
  await waitFor(() => switchOn(ben, "Message dissolves sound"), { what: "the dissolve sound on" });
  await goHome(ben);
});

after(async () => {
  for (const app of [ann, ben, cat]) await app?.stop();
  await relay?.stop();
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

describe("a group of three", () => {
  test("is created while the invitees are away; the creator waits, then sees both joined", async () => {
    await ben.stop();
    await cat.stop();

    await goHome(ann);
    await press(ann, "button", "New group");
    await shows(ann, "Pick up to 7 contacts (0 picked).");
    assert.equal(await disabled(ann, "button", "Create group"), true);
    await press(ann, "switch", `Add ${contact.ben} to the group`);
    await press(ann, "switch", `Add ${contact.cat} to the group`);
    await shows(ann, "Pick up to 7 contacts (2 picked).");
    await snap(ann, "groups-new-group-light");
    await press(ann, "button", "Create group");

    // Nobody has joined: the group is named for it and the stage says so.
    const waiting = await headerBecomes(ann, (h) => h.name === WAITING_NAME, "the waiting name");
    assert.match(waiting.line, /^1 people · You appear as \S/);
    alias.ann = await myGroupAlias(ann);
    await shows(ann, WAITING_STAGE);
    await snap(ann, "groups-waiting-light");
    await goHome(ann);
    await shows(ann, `1 people · You appear as ${alias.ann}`);
    assert.deepEqual(await buttonNames(ann, "Open group "), [`Open group ${WAITING_NAME}`]);
    await openFirstGroup(ann);

    // They join when they next start and unlock, and are told so.
    ben = await startInstance({ relay, dataHome: home.ben });
    await unlock(ben);
    await listenForSounds(ben);
    await shows(ben, "You were added to a group. Find it under Groups.");
    cat = await startInstance({ relay, dataHome: home.cat });
    await unlock(cat);
    for (const [who, app] of [["ben", ben], ["cat", cat]]) {
      await openFirstGroup(app);
      alias[who] = await myGroupAlias(app);
    }
    assert.equal(new Set([alias.ann, alias.ben, alias.cat]).size, 3, "three different aliases");
    assert.ok(![alias.ben, alias.cat].includes(contact.ben), "the group alias is not the contact's alias");

    // The creator's "Waiting…" turns into the two members' aliases.
    const full = await headerBecomes(ann, (h) => h.line.startsWith("3 people"), "three members at the creator");
    assert.deepEqual(names(full), [alias.ben, alias.cat].sort());
    await shows(ann, EMPTY_STAGE);
    assert.ok(!(await screenText(ann)).includes(WAITING_STAGE));

    // Each invitee ends up naming the other two, Ben and Cat each other
    // though they never paired.
    for (const [who, app, others] of [
      ["ben", ben, [alias.ann, alias.cat]],
      ["cat", cat, [alias.ann, alias.ben]],
    ]) {
      const h = await headerBecomes(app, (x) => x.line.startsWith("3 people"), `the roster at ${who}`);
      assert.deepEqual(names(h), others.sort(), who);
      assert.equal(h.line, `3 people · You appear as ${alias[who]}`);
    }
    await snap(ben, "groups-joined-dark");
  });

  test("a message reaches both other members with its sender's alias on the card", async () => {
    const members = { ann, ben, cat };
    const groupKeys = [];
    for (const [sender, text] of [
      ["ann", "Welcome, both of you"],
      ["cat", "Hello Ben, we never paired"],
      ["ben", "Hi Cat, I can read you"],
    ]) {
      const before = await relayEvents(relay);
      await sendToGroup(members[sender], text);
      await cardShown(members[sender], "you", text);
      const others = Object.keys(members).filter((m) => m !== sender);
      for (const other of others) await cardShown(members[other], alias[sender], text);
      // Shown in the foreground, it is read and starts disappearing.
      for (const other of others) await shows(members[other], "Deletes in ");
      groupKeys.push(await newRecipients(relay, before));
    }
    await snap(ann, "groups-message-light");
    await snap(ben, "groups-message-dark");
    // Every member's message went to one and the same group key.
    const common = [...groupKeys[0]].filter((k) => groupKeys.every((set) => set.has(k)));
    assert.equal(common.length, 1, `one common recipient: ${JSON.stringify(groupKeys.map((s) => [...s]))}`);
    groupKeyBefore = common[0];
  });

  test("a double tap deletes another's message only here, and one's own everywhere", async () => {
    await doubleTap(cat, await cardShown(cat, alias.ben, "Hi Cat, I can read you"));
    await shows(cat, "Deleted from your phone. Only the sender can delete it for everyone.");
    await cardShown(cat, "you", "Hello Ben, we never paired");
    // Ann still has it, until Ben deletes it for everyone.
    await cardShown(ann, alias.ben, "Hi Cat, I can read you");
    await soundsPlayed(ben);
    await doubleTap(ben, await cardShown(ben, "you", "Hi Cat, I can read you"));
    await waitFor(async () => (await soundsPlayed(ben)).includes("dissolve"), { what: "the dissolve sound" });
    await cardShown(ben, alias.ann, "Welcome, both of you");
    await cardShown(ann, alias.cat, "Hello Ben, we never paired");
    assert.equal(await ann.findByLabel(`Message from ${alias.ben}: Hi Cat, I can read you`), null);
    assert.ok(!(await screenText(ben)).includes("Only the sender can delete it"), "no toast for one's own");
  });

  test("a 30 s disappearing time chosen in the dialog counts down after reading and the message leaves", async () => {
    const chooseTtl = async (label) => {
      await press(ann, "button", "Disappearing messages");
      await shows(ann, "Delete the messages you send to this group this long after each person reads them.");
      await press(ann, "radio", label);
      const chosen = async () => {
        const pill = await control(ann, "radio", label);
        return (await ann.execute("return arguments[0].getAttribute('aria-checked')", pill)) === "true";
      };
      await waitFor(chosen, { what: `${label} chosen` });
      await pressInDialog(ann, "Disappearing messages", "Done");
    };
    await soundsPlayed(ben);
    await chooseTtl("30 s");
    await shows(ann, "Messages delete 30 s after they're read · double-tap to delete");
    await sendToGroup(ann, "Gone in half a minute");
    // Ann's own copy counts down from the sending (its line still says it
    // is not read: groups have no read receipts), the others' from their reading.
    await cardShown(ann, "you", "Gone in half a minute");
    await shows(ann, "Delivered to the relays, not read yet");
    for (const app of [ben, cat]) {
      await cardShown(app, alias.ann, "Gone in half a minute");
      await waitFor(async () => /Deletes in [0-9]+s/.test(await screenText(app)), { what: "a countdown in seconds" });
    }
    // Then it leaves, and what was under it comes back (at Ann, sending
    // cleared Cat's message she answered).
    for (const [app, from, text] of [
      [ann, "you", "Welcome, both of you"],
      [ben, alias.ann, "Welcome, both of you"],
      [cat, "you", "Hello Ben, we never paired"],
    ]) {
      await cardShown(app, from, text, 60000);
      assert.equal(await app.findByLabel(`Message from ${alias.ann}: Gone in half a minute`), null);
    }
    // An expired message just goes: no dissolve, so no sound.
    assert.ok(!(await soundsPlayed(ben)).includes("dissolve"), "no dissolve sound for an expiry");
    await chooseTtl("5 min");
  });

  test("a member leaves; the others go on under a new key, one of them catching up after being away", async () => {
    // Ben is away while Cat leaves and the key changes.
    await ben.stop();
    await press(cat, "button", "Leave group");
    await pressInDialog(cat, "Leave this group?", "Leave group");
    await control(cat, "button", "Settings");
    assert.deepEqual(await buttonNames(cat, "Open group "), [], "the group is gone from the leaver's list");

    const atAnn = await headerBecomes(ann, (x) => x.line.startsWith("2 people"), "two members at Ann");
    assert.equal(atAnn.name, alias.ben);
    const keys = [];
    let before = await relayEvents(relay);
    await sendToGroup(ann, "Just the two of us now");
    await cardShown(ann, "you", "Just the two of us now");

    // Back, Ben takes the new key from Ann and reads what was sent under it.
    ben = await startInstance({ relay, dataHome: home.ben });
    await unlock(ben);
    await openFirstGroup(ben);
    await cardShown(ben, alias.ann, "Just the two of us now");
    const atBen = await headerBecomes(ben, (x) => x.line.startsWith("2 people"), "two members at Ben");
    assert.equal(atBen.name, alias.ann);
    keys.push(await newRecipients(relay, before));

    before = await relayEvents(relay);
    await sendToGroup(ben, "Still here");
    await cardShown(ann, alias.ben, "Still here");
    keys.push(await newRecipients(relay, before));

    const common = [...keys[0]].filter((k) => keys[1].has(k));
    assert.equal(common.length, 1, `one common recipient: ${JSON.stringify(keys.map((s) => [...s]))}`);
    assert.notEqual(common[0], groupKeyBefore, "the group key changed when Cat left");
    assert.ok(!keys.some((set) => set.has(groupKeyBefore)), "nothing went to the old key");

    // Cat holds no group and heard nothing of it.
    assert.deepEqual(await buttonNames(cat, "Open group "), []);
    assert.ok(!(await screenText(cat)).includes("Just the two of us now"));
  });

  test("the creator ends it after a restart: the other sees the ended banner, can't send, and leaves", async () => {
    // The group, and Ann's place as its creator, outlast a restart.
    await ann.stop();
    ann = await startInstance({ relay, dataHome: home.ann });
    await unlock(ann);
    await openFirstGroup(ann);
    const header = await headerBecomes(ann, (x) => x.line.startsWith("2 people"), "the group after a restart");
    assert.deepEqual(header, { name: alias.ben, line: `2 people · You appear as ${alias.ann}` });
    await press(ann, "button", "End group");
    await shows(ann, "You started this group. Ending it closes it for everyone and deletes it from this computer.");
    await pressInDialog(ann, "End this group?", "End group");
    await control(ann, "button", "Settings");
    assert.deepEqual(await buttonNames(ann, "Open group "), []);

    await shows(ben, ENDED_BANNER);
    await noControl(ben, "textbox", "Message the group");
    assert.equal(await ben.findByRole("button", "End group"), null);
    await control(ben, "button", "Leave group");
    // What is left stays readable (Ann's last message went when Ben
    // replied, since replying clears the screen by default).
    await cardShown(ben, "you", "Still here");
    await snap(ben, "groups-ended-dark");

    await goHome(ben);
    const row = await buttonStartingWith(ben, "Open group ");
    assert.equal(await ben.execute("return arguments[0].getAttribute('aria-label')", row), `Open group ${alias.ann}`);
    await shows(ben, `Ended by its creator · 2 people · You appear as ${alias.ben}`);

    // Leaving an ended group deletes it here and sends nothing.
    const before = await relayEvents(relay);
    await openFirstGroup(ben);
    await press(ben, "button", "Leave group");
    await pressInDialog(ben, "Leave this group?", "Leave group");
    await control(ben, "button", "Settings");
    assert.deepEqual(await buttonNames(ben, "Open group "), []);
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual([...(await newRecipients(relay, before))], [], "leaving an ended group publishes nothing");
  });
});
