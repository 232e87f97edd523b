// Pairing two instances of the real program through the local relay while a
// third process that watches the relay (lib/answer_forger.mjs) answers every
// key that appears in a subscription with its own "accept" and "reject"; and
// pairing with a peer of the written protocol (orvanel-tool), which neither
// puts "a" in its code nor proves its answers, in both directions.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { WebSocket } from "ws";
import { waitFor } from "./lib/app.mjs";
import { newId, PhonePeer, toolPath } from "./lib/chat.mjs";
import { sendAll, waitForTexts } from "./lib/faults.mjs";
import {
  choosePin,
  control,
  copyInviteLink,
  goHome,
  homeContacts,
  openSealedState,
  paste,
  press,
  shownSymbols,
  startInstance,
  view,
} from "./lib/flows.mjs";
import { startRelay } from "./lib/relay.mjs";

const PIN = "123456";
const FORGER = path.join(path.dirname(fileURLToPath(import.meta.url)), "lib", "answer_forger.mjs");

let dir;
let relay;
let forger;
const forged = new Map(); // pairing key → ids of the forged answers
let host;
let guest;

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), "orvanel-proof-"));
  // The relay logs every client message: what a relay operator sees.
  const logFile = path.join(dir, "relay.log");
  process.env.RELAY_LOG = logFile;
  try {
    relay = await startRelay();
  } finally {
    delete process.env.RELAY_LOG;
  }
  forger = spawn(process.execPath, [FORGER, "--log", logFile, "--relay", relay.url, "--tool", toolPath()], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  forger.stdout.on("data", (d) => {
    out += d;
    const lines = out.split("\n");
    out = lines.pop();
    for (const line of lines) {
      const [word, key, ...ids] = line.split(" ");
      if (word === "forged") forged.set(key, ids);
    }
  });
  [host, guest] = await Promise.all([startInstance({ relay }), startInstance({ relay })]);
  await Promise.all([choosePin(host, PIN), choosePin(guest, PIN)]);
});

after(async () => {
  forger?.kill("SIGKILL");
  await host?.stop();
  await guest?.stop();
  await relay?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

/** The engine state an instance has on disk. */
async function storedState(app) {
  return (await openSealedState(app.dataHome, PIN))?.state ?? null;
}

/** Waits until the view lists `count` contacts; answers them. */
function contactsOf(app, count) {
  return waitFor(
    async () => {
      const contacts = (await view(app))?.contacts ?? [];
      return contacts.length === count ? contacts : null;
    },
    { timeoutMs: 30000, what: `${count} contacts in the view` },
  );
}

/** Waits until the instance's conversation with contactId holds a text from the other side. */
const receivedText = (app, contactId, text) => waitForTexts(app, contactId, [text]);

/** Pastes a code into the guest's "Paste a code" field and uses it. */
async function useCode(app, text) {
  await goHome(app);
  await press(app, "button", "Paste a code");
  const field = await control(app, "textbox", "Invite code");
  await paste(app, field, text);
  await press(app, "button", "Use code");
}

/** Events of kind 1059 addressed to `key` as they reach a fresh subscription. */
async function watchKey(url, key) {
  const socket = new WebSocket(url);
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  const events = [];
  socket.on("message", (data) => {
    const [type, , event] = JSON.parse(String(data));
    if (type === "EVENT" && event.tags.some((t) => t[0] === "p" && t[1] === key)) events.push(event);
  });
  socket.send(JSON.stringify(["REQ", "watch", { kinds: [1059], "#p": [key] }]));
  return { events, close: () => socket.close() };
}

function tool(args, input = "") {
  return new Promise((resolve, reject) => {
    const child = spawn(toolPath(), args, { stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.once("exit", (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`orvanel-tool ${args[0]}: ${err}`))));
    child.stdin.end(input);
  });
}

describe("pairing that a relay cannot take over", () => {
  test("a relay's own answers to the guest's key are ignored; the host's accept pairs both", async () => {
    await goHome(host);
    await press(host, "button", "Show invite code");
    const link = await copyInviteLink(host);
    await useCode(guest, link);
    const symbols = await shownSymbols(guest);
    assert.deepEqual(await shownSymbols(host), symbols);

    // The forger saw the guest's pairing key in a subscription and answered
    // it twice over; the guest took in its answers and keeps waiting.
    const pairingKey = await waitFor(
      async () => Object.keys((await storedState(guest))?.outgoing ?? {})[0],
      { timeoutMs: 20000, what: "the guest's pairing on disk" },
    );
    await waitFor(() => forged.has(pairingKey), { timeoutMs: 60000, what: "the forged answers to the pairing key" });
    const ids = forged.get(pairingKey);
    assert.equal(ids.length, 4);
    const waiting = await waitFor(
      async () => {
        const s = await storedState(guest);
        return ids.every((id) => s.seen.includes(id)) ? s : null;
      },
      { timeoutMs: 30000, what: "the guest to take in the forged answers" },
    );
    assert.deepEqual(Object.keys(waiting.outgoing), [pairingKey], "the pairing still waits");
    assert.deepEqual(waiting.contacts, {}, "no contact was made");
    const screen = await guest.execute("return document.body.innerText");
    assert.match(screen, /Waiting for the other phone to accept/, "the guest still waits on its screen");
    assert.deepEqual(await homeContacts(host), []);

    await press(host, "button", "They match, accept");
    const [hostContact] = await contactsOf(host, 1);
    const [guestContact] = await contactsOf(guest, 1);
    assert.equal(guestContact.id, pairingKey, "the guest's contact keeps the pairing key");
    const hostState = await storedState(host);
    const guestState = await waitFor(async () => {
      const s = await storedState(guest);
      return s && Object.keys(s.contacts).length === 1 ? s : null;
    });
    assert.equal(hostState.contacts[hostContact.id].theirPub, pairingKey);
    assert.equal(guestState.contacts[pairingKey].theirPub, hostContact.id, "the guest writes to the host's key");

    assert.deepEqual(await sendAll(host, hostContact.id, ["from the host"]), []);
    await receivedText(guest, guestContact.id, "from the host");
    assert.deepEqual(await sendAll(guest, guestContact.id, ["from the guest"]), []);
    await receivedText(host, hostContact.id, "from the guest");
    // The written protocol would take the forger's answers: it stops here.
    forger.kill("SIGKILL");
  });

  test("a code from a written-protocol host (no \"a\") still pairs, and texts flow both ways", async () => {
    const made = JSON.parse(await tool(["invite-new", "--now", String(Date.now()), "--relays", relay.url]));
    const decoded = JSON.parse(await tool(["invite-decode", "--now", String(Date.now())], made.code));
    assert.ok(decoded.ok);
    assert.deepEqual(Object.keys(decoded.invite), ["k", "s", "r", "e"], "no \"a\" in the tool's code");

    const inbox = await watchKey(relay.url, made.invite.pub);
    await useCode(guest, made.code);
    await shownSymbols(guest);
    const request = await waitFor(() => inbox.events[0], { timeoutMs: 30000, what: "the pairing request" });
    inbox.close();
    const opened = JSON.parse(await tool(["unwrap", "--key", made.invite.priv], JSON.stringify(request)));
    assert.deepEqual(JSON.parse(opened.content), { t: "pair", s: made.invite.secret });

    // The tool accepts as the written protocol does: {"t":"accept"}, no proof.
    const peer = new PhonePeer({ relay, tool: toolPath() });
    await peer.connect();
    peer.keys = JSON.parse(await tool(["keypair"]));
    const now = Date.now();
    const accept = JSON.parse(
      await tool(
        ["wrap", "--from", peer.keys.priv, "--to", opened.sender, "--now", String(now), "--expires", String(now + 900000)],
        JSON.stringify({ t: "accept" }),
      ),
    );
    peer.contact = JSON.parse(
      await tool(["contact-new", "--priv", peer.keys.priv, "--their", opened.sender, "--now", String(now)]),
    );
    peer.socket.send(JSON.stringify(["REQ", "peer", { kinds: [1059], "#p": [peer.keys.pub] }]));
    await peer.publish(accept);

    const contacts = await contactsOf(guest, 2);
    const paired = contacts.find((c) => c.id === opened.sender);
    assert.ok(paired, "the pairing key became the contact");
    const stored = await waitFor(async () => (await storedState(guest))?.contacts?.[opened.sender]);
    assert.equal(stored.theirPub, peer.keys.pub);

    await peer.send({ t: "msg", id: newId(), text: "from the tool", ttl: 0, at: Date.now() });
    await receivedText(guest, paired.id, "from the tool");
    assert.deepEqual(await sendAll(guest, paired.id, ["to the tool"]), []);
    assert.equal((await peer.received((m) => m.t === "msg")).text, "to the tool");
    peer.close();
  });

  test("a written-protocol guest pairs with this program's code and ignores the proof", async () => {
    const peer = new PhonePeer({ relay, tool: toolPath() });
    await peer.connect();
    await goHome(host);
    await press(host, "button", "Show invite code");
    const symbols = await peer.scan(await copyInviteLink(host));
    assert.deepEqual(await shownSymbols(host), symbols);
    await press(host, "button", "They match, accept");
    await peer.paired();
    const accept = peer.inbox.find((m) => m.inner?.t === "accept").inner;
    assert.deepEqual(Object.keys(accept), ["t", "p"]);
    assert.match(accept.p, /^[0-9a-f]{64}$/);

    const contacts = await contactsOf(host, 2);
    const paired = contacts.find((c) => c.id === peer.contact.theirPub);
    assert.ok(paired);
    await peer.send({ t: "msg", id: newId(), text: "from the phone", ttl: 0, at: Date.now() });
    await receivedText(host, paired.id, "from the phone");
    assert.deepEqual(await sendAll(host, paired.id, ["to the phone"]), []);
    assert.equal((await peer.received((m) => m.t === "msg")).text, "to the phone");
    peer.close();
  });
});
