// The lock in the real program: choosing a PIN, relocking by the page's own
// timers, unlocking, wrong PINs and their waits, changing the PIN, the
// forgotten-PIN reset, a state that survives a restart and a SIGKILL, and no
// secret reaching the page.
import assert from "node:assert/strict";
import { mkdtemp, rm, stat } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { waitFor } from "./lib/app.mjs";
import {
  choosePin,
  control,
  dataDir,
  enterNewPin,
  enterPin,
  goHome,
  homeContacts,
  killProgram,
  lockScreen,
  openContact,
  openSealedState,
  pair,
  press,
  pressDigits,
  readLockFile,
  relockAfterAbsence,
  relockAfterBlur,
  startInstance,
  unlock,
  view,
} from "./lib/flows.mjs";
import { startRelay } from "./lib/relay.mjs";

const PIN = "246813";
const NEW_PIN = "97531864";

let relay;
let root; // this test's own directory, holding the data home of the instance under test
let dataHome;
let app; // the instance under test; restarted on the same data home
let peer; // the contact it pairs with
let aliases; // how each lists the other

const start = () => startInstance({ relay, dataHome });

before(async () => {
  relay = await startRelay();
  root = await mkdtemp(path.join(os.tmpdir(), "orvanel-lock-"));
  dataHome = path.join(root, "data");
});
after(async () => {
  await app?.stop();
  await peer?.stop();
  await relay?.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

/** Waits until the sealed state on disk satisfies `ok` (the store writes a moment after a change). */
async function savedState(pin, ok, what) {
  let last = null;
  await waitFor(
    async () => {
      last = await openSealedState(dataHome, pin);
      return last?.state && ok(last.state);
    },
    { what },
  );
  return last;
}

/** The texts of the messages the view holds for the one contact. */
async function messageTexts(a) {
  const v = await view(a);
  return v.contacts.flatMap((c) => c.messages.map((m) => m.text));
}

/** The lock screen's message once it shows one matching `re`. */
async function lockMessage(a, re) {
  const s = await waitFor(async () => {
    const screen = await lockScreen(a);
    return screen && re.test(screen.message) ? screen : null;
  }, { what: `a lock message like ${re}` });
  return s.message;
}

/**
 * Sends a text from `from`'s conversation with `alias` through the chat
 * screen (which keeps no copy by default) and waits for it to arrive at `to`.
 */
async function sendText(from, alias, text, to) {
  await openContact(from, alias);
  const field = await control(from, "textbox", "Message");
  await from.type(field, text);
  await press(from, "button", "Send");
  await goHome(from);
  await waitFor(async () => (await messageTexts(to)).includes(text), { what: `"${text}" to arrive` });
}

/**
 * Every secret the sealed state and the PIN record hold: private keys, the
 * ratchet's values, used invites' secrets, handled event ids, the database
 * key and the record's salt, hash and wrapped key.
 */
function secretsOf(opened, lock) {
  const secrets = new Map();
  const add = (value, what) => {
    if (typeof value === "string" && value.length >= 16) secrets.set(value, [...(secrets.get(value) ?? []), what]);
  };
  add(opened.key, "the database key");
  for (const name of ["salt", "hash", "wrapped"]) add(lock.pin[name], `the PIN record's ${name}`);

  // Public keys and ids may reach the page; a ratchet value equal to one is not counted.
  const publicValues = new Set();
  const collectPublic = (node) => {
    if (Array.isArray(node)) return node.forEach(collectPublic);
    if (!node || typeof node !== "object") return;
    for (const [k, v] of Object.entries(node)) {
      publicValues.add(k);
      if (/^(pub|myPub|theirPub|id|invitePub|requesterPub|from)$/.test(k) && typeof v === "string") publicValues.add(v);
      collectPublic(v);
    }
  };
  collectPublic(opened.state);

  const hexUnder = (node, what) => {
    if (typeof node === "string") {
      if (/^[0-9a-f]{32,}$/.test(node) && !publicValues.has(node)) add(node, what);
    } else if (node && typeof node === "object") {
      for (const v of Object.values(node)) hexUnder(v, what);
    }
  };
  const walk = (node, where) => {
    if (Array.isArray(node)) return node.forEach((v, i) => walk(v, `${where}[${i}]`));
    if (!node || typeof node !== "object") return;
    for (const [k, v] of Object.entries(node)) {
      const here = `${where}.${k}`;
      if (/priv$/i.test(k)) add(v, here);
      else if (k === "ratchet") hexUnder(v, here);
      else if (k === "secret" && node.status !== "pending") add(v, here);
      else walk(v, here);
    }
  };
  walk(opened.state, "state");
  for (const id of opened.state.seen ?? []) add(id, "a handled event id");
  for (const entry of opened.state.outbox ?? []) hexUnder(entry, "the outbox");
  return secrets;
}

describe("the lock in the real program", () => {
  test("first start: the lock screen asks for a new PIN, with its rules and messages", async () => {
    app = await start();
    peer = await startInstance({ relay });
    const first = await waitFor(async () => {
      const s = await lockScreen(app);
      return s?.title === "Choose a PIN" ? s : null;
    }, { timeoutMs: 30000, what: "the lock screen" });
    assert.equal(first.hint, "4 digits. Only this computer knows it.");
    assert.equal(first.dots, 4);
    assert.deepEqual(await readLockFile(dataHome), {}, "nothing stored before a PIN is chosen");

    // A long PIN needs 6 to 8 digits; five are refused and stay entered.
    await press(app, "button", "Use a longer PIN");
    await pressDigits(app, "12345");
    await press(app, "button", "Done");
    assert.equal(await lockMessage(app, /./), "Use 6 to 8 digits.");
    const refused = await lockScreen(app);
    assert.equal(refused.hint, "6 to 8 digits, then press Enter. Only this computer knows it.");
    assert.equal(refused.entered, 5);
    for (let i = 0; i < 5; i++) await press(app, "button", "Delete");
    await waitFor(async () => (await lockScreen(app)).entered === 0, { what: "the entry cleared" });

    // Four digits submit themselves; a confirmation that differs starts over.
    await press(app, "button", "Use 4 digits");
    await pressDigits(app, "1234");
    await waitFor(async () => (await lockScreen(app)).title === "Enter the PIN again", { what: "confirm" });
    assert.equal((await lockScreen(app)).hint, "Type the same PIN to make sure.");
    await pressDigits(app, "1243");
    assert.equal(await lockMessage(app, /match/), "The PINs didn't match. Choose one again.");
    assert.equal((await lockScreen(app)).title, "Choose a PIN");
    assert.deepEqual(await readLockFile(dataHome), {}, "still nothing stored");

    await Promise.all([choosePin(app, PIN), choosePin(peer)]);
    const lock = await readLockFile(dataHome);
    assert.equal(lock.pin.v, 2);
    assert.equal(lock.pin.len, PIN.length);
    assert.equal(lock.pin.iterations, 10000);
    assert.equal(lock.pin.fails, 0);
    assert.equal(lock.events[0].kind, "pin-set");
    assert.ok(await app.findByRole("heading", "Private chat"), "the empty home screen");
    assert.notEqual(await view(app), null, "the engine runs");
  });

  test("a paired contact and its messages are sealed, and no secret reaches the page", async () => {
    aliases = await pair(app, peer);
    await sendText(peer, aliases.guestAlias, "first words", app);
    const opened = await savedState(
      PIN,
      (s) => Object.values(s.contacts).some((c) => c.messages.some((m) => m.text === "first words")),
      "the contact and message saved",
    );
    const lock = await readLockFile(dataHome);
    const secrets = secretsOf(opened, lock);
    const kinds = [...secrets.values()].flat().join("\n");
    assert.match(kinds, /myPriv/, "the contact's private key was found");
    assert.match(kinds, /ratchet/, "ratchet values were found");

    const shown = {
      view: JSON.stringify(await view(app)),
      lockState: JSON.stringify(await app.invoke("lock_state", {})),
      lockEvents: JSON.stringify(await app.invoke("lock_events", {})),
      page: await app.execute(
        `return document.documentElement.outerHTML + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })`,
      ),
    };
    assert.match(shown.view, /first words/, "the view carries the conversation");
    for (const [where, text] of Object.entries(shown)) {
      for (const [secret, what] of secrets) {
        assert.ok(!text.includes(secret), `${what.join(", ")} appears in the ${where}`);
      }
      assert.ok(!text.includes(`"${PIN}"`), `the PIN appears in the ${where}`);
    }
  });

  test("the page relocks after its minute away, and unlocking brings the data back", async () => {
    // A blur followed by a focus cancels the timer: still unlocked.
    await app.execute(`
      const real = window.setTimeout;
      window.setTimeout = function (fn, ms, ...rest) { return real.call(window, fn, ms === 60000 ? 300 : ms, ...rest); };
      try {
        dispatchEvent(new FocusEvent("blur"));
        dispatchEvent(new FocusEvent("focus"));
      } finally {
        window.setTimeout = real;
      }`);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await lockScreen(app), null, "a focus in time keeps it open");
    assert.notEqual(await view(app), null);

    await relockAfterBlur(app);
    const locked = await lockScreen(app);
    assert.equal(locked.hint, "Orvanel is locked.");
    assert.equal(locked.dots, PIN.length, "as many dots as the stored PIN has digits");
    const refused = await app.invoke("invite_create", {});
    assert.deepEqual(refused, { ok: false, error: "locked" });

    await unlock(app, PIN);
    assert.deepEqual(await homeContacts(app), [aliases.hostAlias]);
    assert.deepEqual(await messageTexts(app), ["first words"]);

    // Back after more than a minute hidden: locked at once.
    await relockAfterAbsence(app);
    await unlock(app, PIN);
    assert.deepEqual(await homeContacts(app), [aliases.hostAlias]);
  });

  test("wrong PINs: the tries left, then a wait that holds across a restart and refuses even the right PIN", async () => {
    await relockAfterBlur(app);
    const wrong = "111111";
    const expected = [
      "Wrong PIN. 4 more tries before a wait.",
      "Wrong PIN. 3 more tries before a wait.",
      "Wrong PIN. 2 more tries before a wait.",
      "Wrong PIN. 1 more try before a wait.",
      "Wrong PIN. Wait 30 s before trying again.",
    ];
    for (const message of expected) {
      const s = await enterPin(app, wrong);
      assert.equal(s?.message, message);
    }
    let lock = await readLockFile(dataHome);
    assert.equal(lock.pin.fails, 5);
    assert.ok(lock.pin.waitUntil > Date.now());
    assert.equal(lock.events.filter((e) => e.kind === "wait-started").length, 1);

    // A normal restart: the program is closed and started again on the same data.
    await app.stop();
    app = await start();
    const reopened = await lockMessage(app, /^Too many wrong tries\./);
    const seconds = Number(/^Too many wrong tries\. Wait (\d+) s\.$/.exec(reopened)?.[1]);
    assert.ok(seconds > 0 && seconds <= 30, reopened);

    // During the wait even the right PIN is refused, and nothing is derived or counted.
    const during = await enterPin(app, PIN);
    assert.match(during?.message ?? "", /^Wrong PIN\. Wait \d+ s before trying again\.$/);
    lock = await readLockFile(dataHome);
    assert.equal(lock.pin.fails, 5);

    // Once the wait has passed the right PIN opens the data kept over the restart.
    await waitFor(async () => Date.now() > (await readLockFile(dataHome)).pin.waitUntil + 200, {
      timeoutMs: 40000,
      intervalMs: 500,
      what: "the end of the wait",
    });
    await unlock(app, PIN);
    assert.deepEqual(await homeContacts(app), [aliases.hostAlias]);
    assert.deepEqual(await messageTexts(app), ["first words"]);
    lock = await readLockFile(dataHome);
    assert.equal(lock.pin.fails, 0);
    assert.equal(lock.pin.waitUntil, 0);
  });

  test("a state saved while unlocked survives a SIGKILL of the program", async () => {
    await sendText(peer, aliases.guestAlias, "just before the crash", app);
    await savedState(
      PIN,
      (s) => Object.values(s.contacts).some((c) => c.messages.some((m) => m.text === "just before the crash")),
      "the message saved",
    );
    await killProgram(app);
    app = await start();
    await unlock(app, PIN);
    assert.deepEqual(await homeContacts(app), [aliases.hostAlias]);
    assert.deepEqual((await messageTexts(app)).sort(), ["first words", "just before the crash"]);
    // The peer has done its part.
    await peer.stop();
    peer = null;
  });

  test("changing the PIN in Settings keeps the data and its key", async () => {
    const before = await openSealedState(dataHome, PIN);
    const lockBefore = await readLockFile(dataHome);
    await press(app, "button", "Settings");
    await press(app, "button", "Change PIN");
    await enterNewPin(app, NEW_PIN);
    // Back on Settings, whose lock events list the change first once they are
    // read again (the list read before the change may show for a moment).
    const events = await waitFor(
      async () => {
        const rows = await app.execute(
          `return [...document.querySelectorAll('[aria-label="Recent lock events"] tbody tr td:first-child')]
             .map((td) => td.textContent);`,
        );
        return rows[0] === "PIN changed" ? rows : null;
      },
      { what: "the change first in the lock events" },
    );
    assert.equal(events[0], "PIN changed");
    const lock = await readLockFile(dataHome);
    assert.equal(lock.pin.len, NEW_PIN.length);
    assert.notEqual(lock.pin.wrapped, lockBefore.pin.wrapped);
    const after = await openSealedState(dataHome, NEW_PIN);
    assert.equal(after.key, before.key, "the same database key, wrapped under the new PIN");
    await goHome(app);

    await relockAfterBlur(app);
    assert.equal((await lockScreen(app)).dots, NEW_PIN.length);
    const old = await enterPin(app, PIN);
    assert.equal(old?.message, "Wrong PIN. 4 more tries before a wait.");
    await unlock(app, NEW_PIN);
    assert.deepEqual(await homeContacts(app), [aliases.hostAlias]);
  });

  test("a forgotten PIN: reset deletes everything and the program starts afresh", async () => {
    await relockAfterBlur(app);
    // The physical keyboard types into the entry while no dialog is open.
    // A key press, then two animation frames so that its effect is drawn.
    const key = (name) =>
      app.execute(
        `dispatchEvent(new KeyboardEvent("keydown", { key: arguments[0], bubbles: true }));
         return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`,
        name,
      );
    await key("5");
    assert.equal((await lockScreen(app)).entered, 1);
    await key("Backspace");
    assert.equal((await lockScreen(app)).entered, 0);
    await press(app, "button", "Forgot PIN?");
    await waitFor(async () => (await lockScreen(app)).dialog === "Forgot your PIN?", { what: "the forgot dialog" });
    const texts = await app.execute(
      `return [...document.querySelectorAll('[role="dialog"][aria-labelledby] p')].filter((p) => p.getClientRects().length).map((p) => p.textContent)`,
    );
    assert.deepEqual(texts, [
      "This computer has no owner check Orvanel can use (or it wasn't set up when you last unlocked), so it can't open your chats without the PIN. You can reset Orvanel instead.",
      "Reset Orvanel deletes every contact, group and message on this computer. You would pair with people again.",
    ]);
    assert.equal(await app.findByRole("button", "Use your computer's owner check"), null, "no owner check here");

    // Digits typed while the dialog is open do not reach the entry.
    await key("5");
    assert.equal((await lockScreen(app)).entered, 0);

    await press(app, "button", "Reset Orvanel");
    await waitFor(async () => (await lockScreen(app)).dialog === "Reset Orvanel?", { what: "the reset dialog" });
    await press(app, "button", "Reset and delete everything");
    assert.equal(await lockMessage(app, /reset/), "Orvanel was reset. Choose a PIN to start again.");
    assert.equal((await lockScreen(app)).title, "Choose a PIN");

    const lock = await readLockFile(dataHome);
    assert.deepEqual(Object.keys(lock), ["events"], "only the event log is left");
    assert.equal(lock.events[0].kind, "app-reset");
    await assert.rejects(stat(path.join(dataDir(dataHome), "state.enc")), { code: "ENOENT" });

    await choosePin(app, "8080");
    assert.ok(await app.findByRole("heading", "Private chat"), "the empty home screen");
    const fresh = await view(app);
    assert.deepEqual([fresh.contacts, fresh.groups, fresh.invites], [[], [], []]);
    const events = (await readLockFile(dataHome)).events.map((e) => e.kind);
    assert.deepEqual(events.slice(0, 2), ["pin-set", "app-reset"]);
  });
});
