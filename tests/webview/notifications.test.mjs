// Desktop notifications in the real program: two instances paired through the
// local relay and a phone (a second engine on the relay), on a private
// session bus with Debian's dunst as the notification service. dbus-monitor
// records every call to the service and its answers. Switched off, nothing is
// sent; switched on (and through a relock), a text to the minimised window
// gives one "New message" that names no one and quotes nothing, an SOS
// replaces it with the critical "An alert arrived", the window's urgency hint
// is set until it is focused, focusing withdraws the notification, activating
// one raises and focuses the window, and without the service nothing fails.
// The bare X server has no window manager: xdotool gives the window the focus
// as the user's click would, and xprop reads its hints.
import { spawn, execFile } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "./lib/app.mjs";
import { PhonePeer, minimize, newId, restore, toolPath } from "./lib/chat.mjs";
import {
  choosePin,
  control,
  copyInviteLink,
  goHome,
  pair,
  relockAfterBlur,
  shownSymbols,
  startInstance,
  unlock,
  view,
} from "./lib/flows.mjs";
import { press } from "./lib/groups.mjs";
import { startRelay } from "./lib/relay.mjs";

const SWITCH = "Show a notification when something arrives";
const HINT = "It says only that something arrived, never who sent it or what it says.";

let work;
let bus; // { address, process }
let monitor; // { calls(), process }
let dunst;
let relay;
let ann; // receives, with notifications switched on later
let ben; // sends texts
let peer; // a phone that sends the SOS
let annId; // ann's contact id on ben
let benAlias; // how ann lists ben
let peerAlias; // how ann lists the phone

const children = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});
function launch(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  children.add(child);
  child.once("exit", () => children.delete(child));
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  child.log = () => log;
  return child;
}
function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}

/**
 * A session bus of its own: no service directories, so nothing is started
 * on demand, and only this user may connect.
 */
async function startBus(dir) {
  const config = path.join(dir, "bus.conf");
  await writeFile(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const child = launch("dbus-daemon", ["--config-file", config, "--nofork", "--print-address=1"]);
  const address = await waitFor(() => child.log().split("\n")[0].trim().startsWith("unix:") && child.log().split("\n")[0].trim(), {
    what: "the session bus address",
  });
  return { address, process: child };
}

/**
 * dbus-monitor on the bus, keeping the calls to the notification service and
 * the service's answers. calls() parses what it printed so far into
 * {member, args: [text], reply?} records in order; `text` is everything
 * printed for the call, to look for what must not be there.
 */
function startMonitor(address) {
  const child = launch("dbus-monitor", ["--address", address, "destination='org.freedesktop.Notifications'", "type='method_return'"]);
  const calls = () => {
    const blocks = [];
    for (const line of child.log().split("\n")) {
      if (/^(method call|method return|signal|error)\b/.test(line)) blocks.push({ head: line, body: [] });
      else if (blocks.length && line.trim()) blocks.at(-1).body.push(line.trim());
    }
    const out = [];
    const bySerial = new Map();
    for (const b of blocks) {
      if (b.head.startsWith("method call") && b.head.includes("interface=org.freedesktop.Notifications;")) {
        const member = /member=(\w+)/.exec(b.head)[1];
        const serial = /serial=(\d+)/.exec(b.head)[1];
        const sender = /sender=(\S+)/.exec(b.head)[1];
        const call = { member, args: b.body, text: b.body.join("\n") };
        bySerial.set(`${sender}/${serial}`, call);
        out.push(call);
      } else if (b.head.startsWith("method return")) {
        const replyTo = /reply_serial=(\d+)/.exec(b.head)?.[1];
        const dest = /destination=(\S+)/.exec(b.head)?.[1];
        const call = bySerial.get(`${dest}/${replyTo}`);
        if (call) call.reply = b.body.join("\n");
      }
    }
    return out;
  };
  return { process: child, calls };
}

/** The Notify calls made so far, read as the service's arguments. */
function notifies() {
  return monitor
    .calls()
    .filter((c) => c.member === "Notify")
    .map((c) => {
      const [appName, replaces, icon, summary, body] = c.args.slice(0, 5).map((a) => /^\w+ "?(.*?)"?$/.exec(a)[1]);
      const urgency = /string "urgency"\s*\n?\s*variant\s+byte (\d+)/.exec(c.text)?.[1];
      const id = c.reply ? /uint32 (\d+)/.exec(c.reply)?.[1] : undefined;
      return { appName, replaces, icon, summary, body, urgency, id, text: c.text };
    });
}
const closes = () =>
  monitor
    .calls()
    .filter((c) => c.member === "CloseNotification")
    .map((c) => /uint32 (\d+)/.exec(c.text)[1]);

function dunstctl(...args) {
  return new Promise((resolve, reject) =>
    execFile("dunstctl", args, { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } }, (e, out, err) =>
      e ? reject(new Error(`dunstctl ${args.join(" ")}: ${err || e.message}`)) : resolve(out.trim()),
    ),
  );
}
const displayed = async () => Number(await dunstctl("count", "displayed"));

async function benSends(text) {
  const r = await ben.invoke("send", { contactId: annId, text, keepCopy: true });
  assert.equal(r.ok, true, r.error);
  await waitFor(async () => (await view(ann)).contacts.some((c) => c.messages.some((m) => m.text === text)), {
    what: `"${text}" on ann`,
  });
}

/**
 * Shows the minimised window again and gives it the keyboard focus, as the
 * user clicking it would (the bare X server has no window manager to do it).
 */
async function bringBack(app) {
  await restore(app);
  await focusWindow(app);
}

async function focusWindow(app) {
  await onDisplay(app, "xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Orvanel$", "windowfocus", "--sync"]);
  await waitFor(() => focused(app), { what: "the window focused" });
}

/** Runs an X client on the app's display; answers what it printed. */
function onDisplay(app, command, args) {
  return new Promise((resolve, reject) =>
    execFile(command, args, { env: { ...process.env, DISPLAY: app.display } }, (e, out, err) =>
      e ? reject(new Error(`${command}: ${err || e.message}`)) : resolve(out),
    ),
  );
}

/**
 * Whether the window's urgency hint is set. GTK names its hidden group
 * leader like the window, so every window of that name is asked.
 */
async function urgent(app) {
  const ids = (await onDisplay(app, "xdotool", ["search", "--name", "^Orvanel$"])).trim().split("\n");
  for (const id of ids) {
    if ((await onDisplay(app, "xprop", ["-id", id, "WM_HINTS"])).includes("The urgency hint bit is set")) return true;
  }
  return false;
}

const focused = (app) => app.execute("return document.hasFocus() && document.visibilityState === 'visible'");
const quiet = (ms) => new Promise((r) => setTimeout(r, ms));

describe("desktop notifications", { timeout: 600000 }, () => {
  before(async () => {
    work = await mkdtemp(path.join(os.tmpdir(), "orvanel-notify-"));
    bus = await startBus(work);
    monitor = startMonitor(bus.address);
    relay = await startRelay();
    const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
    [ann, ben] = await Promise.all([startInstance({ relay, env }), startInstance({ relay, env })]);
    // The notification service draws on ann's display.
    dunst = launch("dunst", [], {
      DISPLAY: ann.display,
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      XDG_CONFIG_HOME: path.join(work, "config"),
    });
    await waitFor(() => dunstctl("is-paused").then((a) => a === "false"), { what: "dunst on the bus" });
    await choosePin(ann);
    await choosePin(ben);
    ({ hostAlias: benAlias } = await pair(ann, ben));
    annId = (await view(ben)).contacts[0].id;

    peer = new PhonePeer({ relay, tool: toolPath() });
    await peer.connect();
    await goHome(ann);
    await press(ann, "button", "Show invite code");
    const symbols = await peer.scan(await copyInviteLink(ann));
    assert.deepEqual(await shownSymbols(ann), symbols);
    await press(ann, "button", "They match, accept");
    await peer.paired();
    await goHome(ann);
    peerAlias = (await view(ann)).contacts.find((c) => c.alias !== benAlias)?.alias;
    assert.ok(peerAlias);
  });

  after(async () => {
    peer?.close();
    await Promise.all([ann?.stop(), ben?.stop()]);
    await relay?.stop();
    await stop(dunst);
    await stop(monitor?.process);
    await stop(bus?.process);
    if (work) await rm(work, { recursive: true, force: true });
  });

  test("switched off (the default), an arrival sends nothing", async () => {
    await minimize(ann);
    assert.equal(await focused(ann), false);
    await benSends("Nobody is told of this one");
    await quiet(1500);
    await restore(ann);
    assert.equal(await urgent(ann), false);
    await focusWindow(ann);
    assert.deepEqual(notifies(), []);
    assert.equal(await displayed(), 0);
  });

  test("the switch in Settings, after Sounds, is stored and survives a relock", async () => {
    await press(ann, "button", "Settings");
    const headings = await ann.execute("return [...document.querySelectorAll('h2')].map((h) => h.textContent)");
    assert.equal(headings[headings.indexOf("Sounds") + 1], "Notifications");
    const state = async () =>
      ann.execute("return arguments[0].getAttribute('aria-checked')", await control(ann, "switch", SWITCH));
    await waitFor(async () => (await state()) === "false", { what: "the switch shown off" });
    assert.ok(await ann.execute("return document.body.innerText.includes(arguments[0])", HINT));
    await press(ann, "switch", SWITCH);
    await waitFor(async () => (await state()) === "true", { what: "the switch on" });
    await waitFor(async () => (await ann.invoke("setting_get", { name: "notify" })).value === "1", {
      what: "the sealed setting",
    });
    await goHome(ann);

    await relockAfterBlur(ann);
    await unlock(ann);
    await goHome(ann);
    await press(ann, "button", "Settings");
    await waitFor(async () => (await state()) === "true", { what: "the switch still on after the relock" });
    await goHome(ann);
    assert.deepEqual(notifies(), []);
  });

  test("a text to the minimised window: one notification that names no one and quotes nothing", async () => {
    await minimize(ann);
    const secret = "Meet me at the old mill at nine";
    await benSends(secret);
    const [shown] = await waitFor(async () => {
      const n = notifies();
      return n.length === 1 && n[0].id && n;
    }, { what: "one Notify answered" });
    assert.equal(shown.appName, "Orvanel");
    assert.equal(shown.summary, "Orvanel");
    assert.equal(shown.body, "New message");
    assert.equal(shown.urgency, "1");
    for (const word of [benAlias, peerAlias, secret, "mill", annId]) {
      assert.ok(!shown.text.includes(word), `the notification holds "${word}":\n${shown.text}`);
    }
    await quiet(1000);
    assert.equal(notifies().length, 1, "exactly one notification for one text");
    assert.equal(await displayed(), 1);
  });

  test("an SOS replaces it with the critical one; focusing the window withdraws it", async () => {
    const first = notifies()[0];
    const now = Date.now();
    await peer.send({ t: "alert", id: newId(), level: "sos", loc: null, shared: false, text: "SOS: I need help now.", at: now });
    const sos = await waitFor(() => notifies()[1]?.id && notifies()[1], { what: "the alert's Notify" });
    assert.equal(sos.summary, "Orvanel");
    assert.equal(sos.body, "An alert arrived");
    assert.equal(sos.urgency, "2");
    assert.equal(sos.replaces, first.id, "the alert replaces the shown notification");
    assert.equal(sos.id, first.id);
    assert.ok(!sos.text.includes(peerAlias) && !sos.text.includes("SOS: I need help now."));
    assert.equal(await displayed(), 1);

    // A later text keeps the alert's wording.
    await benSends("Another one");
    const third = await waitFor(() => notifies()[2]?.id && notifies()[2], { what: "the third Notify" });
    assert.deepEqual([third.body, third.urgency, third.replaces], ["An alert arrived", "2", first.id]);

    // Shown again but not yet focused, the window asks for attention.
    await restore(ann);
    assert.equal(await urgent(ann), true, "the urgency hint is set while unfocused");
    assert.equal(closes().length, 0);
    await focusWindow(ann);
    await waitFor(() => closes().includes(first.id), { what: "CloseNotification of the shown one" });
    await waitFor(async () => (await displayed()) === 0, { what: "dunst showing nothing" });
    assert.equal(await urgent(ann), false, "focus clears the urgency hint");
    // The alert itself waits in the window, over everything, until closed.
    await control(ann, "dialog", `SOS from ${peerAlias}`);
    await press(ann, "button", "Close");
  });

  test("activating the notification raises and focuses the window", async () => {
    const before = notifies().length;
    await minimize(ann);
    await benSends("Open me");
    const shown = await waitFor(() => notifies()[before]?.id && notifies()[before], { what: "a new Notify" });
    assert.equal(shown.replaces, "0", "a withdrawn notification is not replaced but made anew");
    assert.equal(shown.body, "New message");
    await waitFor(async () => (await displayed()) === 1, { what: "dunst showing it" });
    await dunstctl("action", "0");
    await waitFor(() => focused(ann), { what: "the window raised and focused" });
    await waitFor(async () => (await displayed()) === 0, { what: "the notification gone" });
    assert.equal(notifies().length, before + 1);
  });

  test("without a notification service nothing fails", async () => {
    await stop(dunst);
    const before = notifies().length;
    await minimize(ann);
    await benSends("Nobody listens");
    await waitFor(() => notifies().length === before + 1, { what: "the Notify that finds no service" });
    await bringBack(ann);
    await benSends("Still here");
    assert.equal(notifies().length, before + 1, "a focused window is not notified");
  });

  test("switched off again, nothing more is sent", async () => {
    await press(ann, "button", "Settings");
    await press(ann, "switch", SWITCH);
    await waitFor(async () => (await ann.invoke("setting_get", { name: "notify" })).value === "0", {
      what: "the sealed setting off",
    });
    await goHome(ann);
    const count = notifies().length;
    await minimize(ann);
    await benSends("Silence again");
    await quiet(1500);
    await bringBack(ann);
    assert.equal(notifies().length, count);
  });
});
