// The settings page in the real program: what it shows on this computer, a
// sound switch that is stored and heard after a relock, reply-clears switched
// off, a PIN change that keeps the data, the lock events table, and the colour
// mode across a restart. Ann works through the page; Ben, paired with her
// over the local relay, sends the messages she keeps.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { waitFor } from "./lib/app.mjs";
import {
  choosePin,
  enterPin,
  goHome,
  lockScreen,
  openContact,
  pair,
  pressDigits,
  startInstance,
  unlock,
} from "./lib/flows.mjs";
import { startRelay } from "./lib/relay.mjs";
import {
  buttonStartingWith,
  cardShown,
  control,
  listenForSounds,
  pageBackground,
  press,
  relock,
  screenText,
  setColourMode,
  shows,
  snap,
  soundsPlayed,
  switchOn,
} from "./lib/groups.mjs";

const product = JSON.parse(
  await readFile(path.join(path.dirname(fileURLToPath(import.meta.url)), "../../product.json"), "utf8"),
);
const FIRST_PIN = "123456";
const NEW_PIN = "975312";
// The screen colour of the light and the dark palette.
const LIGHT_BG = "rgb(247, 248, 251)";
const DARK_BG = "rgb(15, 19, 27)";
const SOUND_LABELS = [
  "Message received",
  "Message sent",
  "Message dissolves",
  "Contact paired",
  "Invite code expired",
  "SOS received",
  "Help request received",
];

let tmp;
let relay;
let ann;
let ben;
let annHome;
// How each lists the other.
let benAlias;
let annAlias;

const lockFile = async () =>
  JSON.parse(await readFile(path.join(annHome, product.identifier, "lock.json"), "utf8"));

// Ben sends a text to Ann (replying clears his screen, so he keeps no copy).
async function fromBen(text) {
  await openContact(ben, annAlias);
  const field = await control(ben, "textbox", "Message");
  await ben.type(field, text);
  await press(ben, "button", "Send");
  await waitFor(async () => (await ben.execute("return arguments[0].value", field)) === "", { what: "the text sent" });
}

async function openSettings(app) {
  await goHome(app);
  await press(app, "button", "Settings");
  await control(app, "heading", "Settings");
}

/** The lock events table's rows as [label, when]. */
function lockTable(app) {
  return app.execute(
    `const t = document.querySelector('table[aria-label="Recent lock events"]');
     if (!t) return null;
     return {
       head: [...t.querySelectorAll('thead th')].map((c) => c.textContent),
       rows: [...t.querySelectorAll('tbody tr')].map((r) => [...r.children].map((c) => c.textContent)),
     };`,
  );
}

before(async () => {
  tmp = await mkdtemp(path.join(os.tmpdir(), "orvanel-settings-"));
  annHome = path.join(tmp, "ann");
  relay = await startRelay();
  ann = await startInstance({ relay, dataHome: annHome });
  ben = await startInstance({ relay });
  await choosePin(ann, FIRST_PIN);
  await choosePin(ben);
  ({ hostAlias: benAlias, guestAlias: annAlias } = await pair(ann, ben));
  await listenForSounds(ann);
  await fromBen("Before the PIN change");
  await goHome(ann);
  await buttonStartingWith(ann, `Open chat with ${benAlias}, 1 unread`);
});

after(async () => {
  await ann?.stop();
  await ben?.stop();
  await relay?.stop();
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

describe("settings", () => {
  test("lists its sections as this computer has them", async () => {
    await openSettings(ann);
    assert.equal(await pageBackground(ann), LIGHT_BG);
    await shows(ann, "System: follows your computer. Tap to switch System, Light, Dark.");
    assert.equal(await switchOn(ann, "Replying clears the screen"), true);

    // No owner check here: the hint ends with the reset sentence and there is no switch for it.
    await shows(
      ann,
      "This computer has no owner check Orvanel can use, so without the PIN the only way back in is Reset Orvanel. " +
        "Anyone who copies Orvanel's files can try PINs without the waits, so a longer PIN protects you better here.",
    );
    assert.equal(await ann.findByRole("switch", "Unlock with your computer's owner check"), null);

    // The host reports that Linux can't block capture.
    await shows(
      ann,
      "Linux can't block screenshots: any app on this computer, or anyone using it, can capture Orvanel's window. " +
        "Keep that in mind before you open a chat.",
    );
    const headings = await ann.execute("return [...document.querySelectorAll('h2')].map((h) => h.textContent)");
    assert.deepEqual(headings, [
      "Appearance",
      "Conversation",
      "Sounds",
      "Notifications",
      "App lock",
      "Screenshots",
      "Network",
      "Updates",
      "Support Orvanel",
    ]);

    // A build without an update key says so when asked.
    await press(ann, "button", "Check now");
    await shows(
      ann,
      `Version ${product.version}. This build can't update itself: download new versions from the store.`,
    );
    await control(ann, "switch", "Check for updates when Orvanel opens");

    await shows(ann, `you can leave a one-off tip on ${product.makerSite}.`);
    await control(ann, "button", "Leave a tip");
    await ann.findByLabel("Developer signature").then((el) => assert.ok(el, "the signature link"));

    // The table lists the PIN chosen at the start, with its local time.
    const [event] = (await ann.invoke("lock_events", {})).value;
    assert.equal(event.kind, "pin-set");
    const when = await ann.execute("return new Date(arguments[0]).toLocaleString()", event.at);
    assert.deepEqual(await waitFor(() => lockTable(ann), { what: "the lock events table" }), {
      head: ["LOCK EVENT", "WHEN"],
      rows: [["PIN chosen", when]],
    });
    await shows(ann, "Kept only on this computer, so you can see if someone reset the lock.");
    await snap(ann, "settings-light-lock");
    await ann.execute("document.querySelector('h2').scrollIntoView()");
    await snap(ann, "settings-light");
  });

  test("a play button sounds while its switch is off; a switch is stored, survives a relock and is heard", async () => {
    // Ben's first message arrived while every sound was off.
    assert.deepEqual(await soundsPlayed(ann), []);
    for (const label of SOUND_LABELS) assert.equal(await switchOn(ann, `${label} sound`), false, label);

    await press(ann, "button", "Play the message received sound");
    await press(ann, "button", "Play the help request received sound");
    const heard = [];
    await waitFor(async () => heard.push(...(await soundsPlayed(ann))) >= 2, { what: "the two sounds" });
    assert.deepEqual(heard.sort(), ["help", "message"]);

    await press(ann, "switch", "Message received sound");
    await waitFor(() => switchOn(ann, "Message received sound"), { what: "the switch on" });
    const stored = async () => JSON.parse((await ann.invoke("setting_get", { name: "sounds" })).value);
    assert.deepEqual(await stored(), {
      message: true,
      sent: false,
      dissolve: false,
      paired: false,
      expired: false,
      sos: false,
      help: false,
    });

    await relock(ann);
    await unlock(ann, FIRST_PIN);
    await openSettings(ann);
    // The page shows every sound off until the stored switches are read.
    await waitFor(() => switchOn(ann, "Message received sound"), { what: "the stored switch shown on" });
    assert.equal(await switchOn(ann, "Message sent sound"), false);
    assert.equal((await stored()).message, true);

    // The next message is heard.
    assert.deepEqual(await soundsPlayed(ann), []);
    await fromBen("After the relock");
    await waitFor(async () => (await soundsPlayed(ann)).includes("message"), { what: "the message sound" });
  });

  test("reply-clears switched off keeps both the answered message and my own, and stays off", async () => {
    await press(ann, "switch", "Replying clears the screen");
    await waitFor(async () => !(await switchOn(ann, "Replying clears the screen")), { what: "the switch off" });
    assert.deepEqual(await ann.invoke("setting_get", { name: "replyClears" }), { ok: true, value: "0" });

    await openContact(ann, benAlias);
    await cardShown(ann, benAlias, "After the relock");
    // Read once fully shown.
    await shows(ann, "Deletes in ");
    await ann.type(await control(ann, "textbox", "Message"), "An answer I keep");
    await press(ann, "button", "Send");
    await cardShown(ann, "you", "An answer I keep");
    // Ben's two messages are still underneath, the one before still unread.
    await shows(ann, "2 underneath · 1 unread");
    assert.ok(!(await screenText(ann)).includes("Sent. No copy is kept on your computer."));
    await openSettings(ann);
  });

  test("changing the PIN keeps the data key and lists the change", async () => {
    const before = (await lockFile()).pin;
    await press(ann, "button", "Change PIN");
    await waitFor(async () => (await lockScreen(ann))?.title === "Choose a PIN", { what: "the set flow" });
    await press(ann, "button", "Use a longer PIN");
    await pressDigits(ann, NEW_PIN);
    await press(ann, "button", "Done");
    await waitFor(async () => (await lockScreen(ann))?.title === "Enter the PIN again", { what: "the confirmation" });
    await pressDigits(ann, NEW_PIN);
    await control(ann, "heading", "Settings");
    assert.equal(await lockScreen(ann), null);

    const pin = (await lockFile()).pin;
    assert.equal(pin.len, NEW_PIN.length);
    assert.notEqual(pin.wrapped, before.wrapped);
    assert.notEqual(pin.salt, before.salt);
    await waitFor(async () => (await lockTable(ann))?.rows[0]?.[0] === "PIN changed", {
      what: "the PIN change listed",
    });
    assert.deepEqual(
      (await lockTable(ann)).rows.map((r) => r[0]),
      ["PIN changed", "PIN chosen"],
    );

    // The table lists the newest ten, and a kind without a label as it is.
    for (let i = 0; i < 9; i++) await ann.invoke("lock_record_event", { kind: "wait-started" });
    await ann.invoke("lock_record_event", { kind: "kind-from-a-newer-version" });
    await openSettings(ann);
    const table = await waitFor(() => lockTable(ann), { what: "the lock events table" });
    assert.deepEqual(
      table.rows.map((r) => r[0]),
      ["kind-from-a-newer-version", ...Array(9).fill("Wrong PINs: wait started")],
    );
  });

  test("the colour mode survives a restart, and the new PIN opens the same data", async () => {
    await setColourMode(ann, "Dark");
    await shows(ann, "Dark. Tap to switch System, Light, Dark.");
    assert.equal(await pageBackground(ann), DARK_BG);
    await snap(ann, "settings-dark");

    await ann.stop();
    ann = await startInstance({ relay, dataHome: annHome });
    await waitFor(async () => (await lockScreen(ann))?.title === "Enter your PIN", { what: "the lock screen" });
    assert.equal(await pageBackground(ann), DARK_BG, "the lock screen is dark before unlock");
    await snap(ann, "settings-lock-dark");

    const refused = await enterPin(ann, FIRST_PIN);
    assert.ok(refused && refused.message.startsWith("Wrong PIN"), JSON.stringify(refused));
    await unlock(ann, NEW_PIN);

    // Ben, his messages and the answer kept are still here.
    await buttonStartingWith(ann, `Open chat with ${benAlias}`);
    await openContact(ann, benAlias);
    await cardShown(ann, "you", "An answer I keep");
    await shows(ann, "2 underneath · 1 unread");

    await openSettings(ann);
    await shows(ann, "Dark. Tap to switch System, Light, Dark.");
    await buttonStartingWith(ann, "Theme: Dark (tap for System)");
    await waitFor(() => switchOn(ann, "Message received sound"), { what: "the sound switch still on" });
    await waitFor(async () => !(await switchOn(ann, "Replying clears the screen")), { what: "reply-clears still off" });
  });
});
