// What a user does in the real program, step by step through its interface:
// choose a PIN, unlock, pair two instances, open a conversation, go home.
// Every flow clicks and types as a person would (lib/app.mjs) and waits for
// the screen it expects; view() reads the redacted view through the bridge.
//
//   const relay = await startRelay();
//   const host = await startInstance({ relay });
//   const guest = await startInstance({ relay });
//   await choosePin(host);
//   await choosePin(guest);
//   const { symbols, hostAlias, guestAlias } = await pair(host, guest);
//   await openContact(host, hostAlias);
import { execFile, spawn } from "node:child_process";
import { createDecipheriv, hkdfSync, pbkdf2Sync } from "node:crypto";
import { readdir, readFile, readlink, realpath } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startApp, waitFor } from "./app.mjs";

const product = JSON.parse(
  await readFile(path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../product.json"), "utf8"),
);

/**
 * Starts the program pointed at the relay (a relay object or a ws:// URL)
 * through ORVANEL_RELAYS, with its own XDG data directory: a fresh temporary
 * one unless `dataHome` is given (to stop and start again on the same data).
 */
export async function startInstance({ relay, dataHome, env = {} } = {}) {
  const url = typeof relay === "string" ? relay : relay?.url;
  return startApp({ dataHome, env: { ...(url ? { ORVANEL_RELAYS: url } : {}), ...env } });
}

// ---- What is on the screen --------------------------------------------------

/**
 * The lock screen as drawn, or null when none is shown: its title, the number
 * of digits entered, the line under the dots, whether it is busy ("Checking…"
 * or "Saving…"), the number of dots and which dialog is open.
 */
export function lockScreen(app) {
  return app.execute(`
    const screen = [...document.querySelectorAll('[role="dialog"][aria-modal="true"]')]
      .find((el) => el.querySelector('[role="img"][aria-label$=" digits entered"]'));
    if (!screen) return null;
    const dots = screen.querySelector('[role="img"][aria-label$=" digits entered"]');
    const live = screen.querySelector('[aria-live="polite"]');
    const busy = !!live?.querySelector('[role="progressbar"]');
    const sheets = [...document.querySelectorAll('[role="dialog"][aria-labelledby]')]
      .filter((el) => el.getClientRects().length)
      .map((el) => document.getElementById(el.getAttribute("aria-labelledby"))?.textContent ?? "");
    return {
      title: screen.querySelector("h1")?.textContent ?? "",
      entered: Number(dots.getAttribute("aria-label").split(" ")[0]),
      dots: dots.children.length,
      busy,
      message: (live?.textContent ?? "").trim(),
      hint: screen.querySelector("p")?.textContent ?? "",
      dialog: sheets[sheets.length - 1] ?? null,
    };`);
}

/** Whether the home screen is shown (its heading and its Settings button). */
export async function onHome(app) {
  if (await lockScreen(app)) return false;
  return !!(await app.findByRole("heading", "Orvanel")) && !!(await app.findByRole("button", "Settings"));
}

async function waitForHome(app, what = "the home screen") {
  await waitFor(() => onHome(app), { timeoutMs: 30000, what });
}

/** Waits for a visible control with that role and name and answers it. */
export function control(app, role, name, { timeoutMs = 20000 } = {}) {
  return waitFor(() => app.findByRole(role, name), { timeoutMs, what: `${role} "${name}"` });
}

/** Clicks the visible control with that role and name once it is there. */
export async function press(app, role, name) {
  await app.click(await control(app, role, name));
}

// ---- The lock screen --------------------------------------------------------

/** Presses the on-screen keypad's keys for these digits. */
export async function pressDigits(app, digits) {
  for (const d of digits) await press(app, "button", d);
}

/**
 * Enters a PIN on the lock screen in "unlock" mode through its keypad and
 * waits for the answer: answers the lock screen as it then stands, or null
 * when the screen went away (the PIN was right).
 */
export async function enterPin(app, pin) {
  const before = await waitFor(() => lockScreen(app), { what: "the lock screen" });
  if (before.title !== "Enter your PIN") throw new Error(`the lock screen reads "${before.title}"`);
  // The screen learns the stored PIN's length a moment after it opens; the
  // dots show it, and a PIN of that length is submitted by its last digit.
  if (pin.length !== 4) {
    await waitFor(async () => (await lockScreen(app))?.dots === pin.length, {
      timeoutMs: 5000,
      what: `${pin.length} dots`,
    }).catch(() => {});
  }
  await pressDigits(app, pin);
  let pressedDone = false;
  let settled = null;
  await waitFor(
    async () => {
      const s = await lockScreen(app);
      if (!s) return true;
      if (s.busy) return false;
      if (s.entered === pin.length && !pressedDone) {
        // Not submitted by itself (no stored length): press Done.
        pressedDone = true;
        await press(app, "button", "Done");
        return false;
      }
      if (s.entered === 0) {
        settled = s;
        return true;
      }
      return false;
    },
    { timeoutMs: 30000, what: "the PIN's answer" },
  );
  if (!settled) return null;
  // The screen stays only with a message (wrong PIN, a wait, a failure).
  return settled.message ? settled : (await lockScreen(app)) ?? null;
}

/**
 * On a lock screen in "set" mode (first start, after a reset, or Settings'
 * "Change PIN"): types the new PIN ("Use a longer PIN" for more than four
 * digits) and confirms it. Resolves once the confirmation is submitted.
 */
export async function enterNewPin(app, pin) {
  await waitFor(async () => (await lockScreen(app))?.title === "Choose a PIN", {
    timeoutMs: 30000,
    what: 'the lock screen "Choose a PIN"',
  });
  if (pin.length !== 4) {
    await press(app, "button", "Use a longer PIN");
    await waitFor(async () => (await lockScreen(app))?.hint.startsWith("6 to 8 digits"), {
      what: "the long PIN hint",
    });
  }
  await pressDigits(app, pin);
  if (pin.length !== 4) await press(app, "button", "Done");
  await waitFor(async () => (await lockScreen(app))?.title === "Enter the PIN again", {
    what: 'the lock screen "Enter the PIN again"',
  });
  // The confirmation is submitted by its last digit.
  await pressDigits(app, pin);
}

/** First start: chooses the PIN through the lock screen and waits for home. */
export async function choosePin(app, pin = "123456") {
  await enterNewPin(app, pin);
  await waitForHome(app, "the home screen after choosing the PIN");
}

/** Unlocks through the lock screen's keypad and waits for the home screen. */
export async function unlock(app, pin = "123456") {
  const left = await enterPin(app, pin);
  if (left) throw new Error(`still locked: "${left.message}"`);
  await waitForHome(app, "the home screen after unlocking");
}

// ---- Navigation -------------------------------------------------------------

/** Back to the home screen from any screen of the unlocked program. */
export async function goHome(app) {
  if (await onHome(app)) return;
  const backs = ["Back to contacts", "Back", "Cancel", "Cancel invite"];
  await waitFor(
    async () => {
      if (await onHome(app)) return true;
      for (const name of backs) {
        const el = (await app.findByLabel(name)) ?? (await app.findByRole("button", name));
        if (el) {
          await app.click(el).catch(() => {});
          return false;
        }
      }
      // A dialog without one of those buttons: its backdrop closes it.
      const close = await app.findByLabel("Close");
      if (close) await app.click(close).catch(() => {});
      return false;
    },
    { timeoutMs: 20000, intervalMs: 250, what: "the way home" },
  );
}

/** From home, opens the conversation with the contact listed as `alias`. */
export async function openContact(app, alias) {
  await goHome(app);
  const row = await waitFor(
    () =>
      app.execute(
        `for (const el of document.querySelectorAll("button[aria-label]")) {
           const name = el.getAttribute("aria-label");
           if (name === "Open chat with " + arguments[0] || name.startsWith("Open chat with " + arguments[0] + ", "))
             return el;
         }
         return null;`,
        alias,
      ),
    { what: `the row of ${alias}` },
  );
  await app.click(row);
  await control(app, "button", "Back to contacts");
}

/** The contacts the home screen lists, by alias, in its order. */
export function homeContacts(app) {
  return app.execute(
    `return [...document.querySelectorAll("button[aria-label^='Open chat with ']")]
       .map((el) => el.getAttribute("aria-label").slice("Open chat with ".length).replace(/, \\d+ unread$/, ""));`,
  );
}

// ---- The view ---------------------------------------------------------------

/**
 * The host's current redacted view as the page receives it ({version, view}
 * answered at once; the page's own outstanding call is left alone).
 */
export async function view(app) {
  const r = await app.invoke("view_wait", { after: -1 });
  if (!r.ok) throw new Error(`view_wait: ${r.error}`);
  return r.value.view;
}

// ---- Pairing ----------------------------------------------------------------

/** The safety symbols a verify screen shows, from its accessible name. */
export async function shownSymbols(app) {
  const label = await waitFor(
    () =>
      app.execute(
        `const el = document.querySelector('[role="img"][aria-label^="Safety code: "]');
         return el && el.getClientRects().length ? el.getAttribute("aria-label") : null;`,
      ),
    { timeoutMs: 30000, what: "the safety code" },
  );
  return label.slice("Safety code: ".length).split(" ");
}

// The system clipboard of an instance's own X display, through xclip: what a
// person copies in one program and pastes into another.

/** The text on the clipboard of the app's display. */
export async function readClipboard(app) {
  const { stdout } = await run("xclip", ["-selection", "clipboard", "-o"], app.display);
  return stdout;
}

/**
 * Puts text on the clipboard of the app's display. xclip keeps serving it
 * until the selection is taken over or the display ends; it is stopped with
 * the app.
 */
export async function writeClipboard(app, text) {
  const child = spawn("xclip", ["-selection", "clipboard", "-i", "-quiet"], {
    env: { ...process.env, DISPLAY: app.display },
    stdio: ["pipe", "ignore", "ignore"],
  });
  child.stdin.end(text);
  app.cleanup.push(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  });
  await waitFor(async () => (await readClipboard(app)) === text, { timeoutMs: 5000, what: "the clipboard" });
}

function run(command, args, display) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env: { ...process.env, DISPLAY: display }, timeout: 10000 }, (error, stdout, stderr) =>
      error ? reject(new Error(`${command}: ${error.message} ${stderr}`)) : resolve({ stdout, stderr }),
    );
  });
}

/** On the invite screen: presses "Copy invite link" and answers the copied link. */
export async function copyInviteLink(app) {
  await control(app, "img", "Single-use invite code", { timeoutMs: 30000 });
  await press(app, "button", "Copy invite link");
  await control(app, "button", "Link copied");
  return readClipboard(app);
}

/** Pastes text into a text field with Ctrl+V from the app's clipboard. */
export async function paste(app, field, text) {
  await writeClipboard(app, text);
  await app.execute("arguments[0].focus()", field);
  await app.sendKeys(field, "\uE009v\uE000");
  await waitFor(async () => (await app.execute("return arguments[0].value", field)).includes(text), {
    timeoutMs: 5000,
    what: "the pasted text",
  });
}

/**
 * Pairs two running, unlocked instances through their interfaces: the host
 * shows an invite and copies its link, the link is pasted into the guest's
 * code field, both verify screens show the same four symbols, the host
 * accepts, and both home screens list the new contact. Answers the symbols
 * and how each side lists the other.
 */
export async function pair(host, guest) {
  await goHome(host);
  await goHome(guest);
  const hostBefore = new Set(await homeContacts(host));
  const guestBefore = new Set(await homeContacts(guest));

  await press(host, "button", "Show invite code");
  const link = await copyInviteLink(host);

  await press(guest, "button", "Paste a code");
  const field = await control(guest, "textbox", "Invite code");
  await paste(guest, field, link);
  await press(guest, "button", "Use code");

  const guestSymbols = await shownSymbols(guest);
  const hostSymbols = await shownSymbols(host);
  if (hostSymbols.join(" ") !== guestSymbols.join(" ")) {
    throw new Error(`the safety codes differ: ${hostSymbols.join(" ")} / ${guestSymbols.join(" ")}`);
  }
  await press(host, "button", "They match, accept");

  // Each side plays its paired animation and opens the new conversation.
  for (const app of [host, guest]) {
    await control(app, "button", "Back to contacts", { timeoutMs: 30000 });
  }
  await goHome(host);
  await goHome(guest);
  const fresh = async (app, before) =>
    waitFor(
      async () => {
        const added = (await homeContacts(app)).filter((a) => !before.has(a));
        return added.length === 1 ? added[0] : null;
      },
      { what: "the new contact on the home screen" },
    );
  const hostAlias = await fresh(host, hostBefore);
  const guestAlias = await fresh(guest, guestBefore);
  return { symbols: hostSymbols, hostAlias, guestAlias };
}

// ---- Relocking --------------------------------------------------------------

/**
 * Relocks the way the page does after a minute with its window blurred: the
 * window's blur starts the page's own relock timer, whose minute is shortened
 * to 50 ms for this one timer. Waits for the lock screen and for the host to
 * have dropped the engine (the view turns null).
 */
export async function relockAfterBlur(app) {
  await app.execute(`
    const real = window.setTimeout;
    window.setTimeout = function (fn, ms, ...rest) {
      return real.call(window, fn, ms === 60000 ? 50 : ms, ...rest);
    };
    try {
      dispatchEvent(new FocusEvent("blur"));
    } finally {
      window.setTimeout = real;
    }`);
  await waitForLocked(app);
}

/**
 * Relocks the way the page does when it comes back after more than a minute
 * hidden (a minimised window): the page is reported hidden, the page's clock
 * moves on 61 s, and it is reported visible again.
 */
export async function relockAfterAbsence(app) {
  await app.execute(`
    const realNow = Date.now;
    const report = (state) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
      document.dispatchEvent(new Event("visibilitychange"));
    };
    try {
      report("hidden");
      Date.now = () => realNow.call(Date) + 61000;
      report("visible");
    } finally {
      Date.now = realNow;
      delete document.visibilityState;
    }`);
  await waitForLocked(app);
}

async function waitForLocked(app) {
  await waitFor(async () => (await lockScreen(app))?.title === "Enter your PIN", {
    what: 'the lock screen "Enter your PIN"',
  });
  await waitFor(async () => (await view(app)) === null, { what: "the engine to stop" });
}

// ---- The program's process and files ------------------------------------------

/** The process id of the program an app runs (found by its display). */
export async function programPid(app, binary = process.env.ORVANEL_BINARY) {
  const exe = await realpath(binary);
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if ((await readlink(`/proc/${entry}/exe`)) !== exe) continue;
      const env = (await readFile(`/proc/${entry}/environ`, "latin1")).split("\0");
      if (env.includes(`DISPLAY=${app.display}`)) return Number(entry);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  throw new Error(`no program running on ${app.display}`);
}

/** The process ids of the program's web processes (its descendants named WebKitWebProcess). */
export async function webProcesses(app) {
  const root = await programPid(app);
  const parents = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const [child, parent] of parents) {
      if (parent !== pid) continue;
      found.push(child);
      walk(child);
    }
  };
  walk(root);
  const web = [];
  for (const pid of found) {
    const comm = await readFile(`/proc/${pid}/comm`, "utf8").catch(() => "");
    if (comm.trim() === "WebKitWebProces") web.push(pid);
  }
  return web;
}

/** Kills the program with SIGKILL (no chance to write anything) and stops the rest of the app. */
export async function killProgram(app) {
  const pid = await programPid(app);
  process.kill(pid, "SIGKILL");
  await waitFor(
    async () => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    },
    { timeoutMs: 10000, what: "the program to end" },
  );
  await app.stop();
}

/** The program's data directory under an XDG data home. */
export function dataDir(dataHome) {
  return path.join(dataHome, product.identifier);
}

/** lock.json as stored ({} when absent). */
export async function readLockFile(dataHome) {
  try {
    return JSON.parse(await readFile(path.join(dataDir(dataHome), "lock.json"), "utf8"));
  } catch (e) {
    if (e.code === "ENOENT") return {};
    throw e;
  }
}

// The fixed labels with which the program derives the PIN's keys and seals
// its store; the test reads the files as a second, independent reader.
const WRAP_INFO = "orvanel-pin:wrap";
const STORE_AD = "orvanel-desktop-store-v1";
const STORE_PREFIX = "orvanel-store:1:";

/** The database key that lock.json's record wraps for this PIN. */
export function unwrapDatabaseKey(record, pin) {
  const pinKey = pbkdf2Sync(pin, Buffer.from(record.salt, "hex"), record.iterations, 32, "sha256");
  const wrapKey = Buffer.from(hkdfSync("sha256", pinKey, Buffer.alloc(32), WRAP_INFO, 32));
  const wrapped = Buffer.from(record.wrapped, "hex");
  const decipher = createDecipheriv("aes-256-gcm", wrapKey, wrapped.subarray(0, 12));
  decipher.setAuthTag(wrapped.subarray(44));
  return Buffer.concat([decipher.update(wrapped.subarray(12, 44)), decipher.final()]).toString("hex");
}

/**
 * Opens state.enc with the PIN: answers { key, store, state } (the store
 * object, and its engine state parsed), or null when there is no state.enc.
 */
export async function openSealedState(dataHome, pin) {
  let sealed;
  try {
    sealed = await readFile(path.join(dataDir(dataHome), "state.enc"), "utf8");
  } catch (e) {
    if (e.code === "ENOENT") return null;
    throw e;
  }
  const lock = await readLockFile(dataHome);
  const key = unwrapDatabaseKey(lock.pin, pin);
  sealed = sealed.trim();
  if (!sealed.startsWith(STORE_PREFIX)) throw new Error("state.enc lacks its prefix");
  const nonce = Buffer.from(sealed.slice(16, 40), "hex");
  const body = Buffer.from(sealed.slice(40), "hex");
  const decipher = createDecipheriv("aes-256-gcm", Buffer.from(key, "hex"), nonce);
  decipher.setAAD(Buffer.from(STORE_AD));
  decipher.setAuthTag(body.subarray(body.length - 16));
  const text = Buffer.concat([decipher.update(body.subarray(0, body.length - 16)), decipher.final()]).toString("utf8");
  const store = JSON.parse(text);
  return { key, store, state: store.state ? JSON.parse(store.state) : null };
}
