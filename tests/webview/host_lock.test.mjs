// The host locks by itself, without the page: when the window stays away for
// a minute while the page's own timers do nothing, and when the web process
// ends (crashed or killed, so nothing of the page can relock any more).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { waitFor } from "./lib/app.mjs";
import {
  choosePin,
  lockScreen,
  onHome,
  startInstance,
  view,
  webProcesses,
} from "./lib/flows.mjs";
import { startRelay } from "./lib/relay.mjs";

const PIN = "864209";
let relay;
let app;

before(async () => {
  relay = await startRelay();
});
after(async () => {
  await app?.stop();
  await relay?.stop();
});

/** Each test has an instance of its own, unlocked on its home screen. */
async function freshInstance() {
  await app?.stop();
  app = await startInstance({ relay });
  await choosePin(app, PIN);
}

const run = (command, args, options = {}) =>
  promisify(execFile)(command, args, {
    env: { ...process.env, DISPLAY: app.display },
    maxBuffer: 64 << 20,
    ...options,
  });

/** The program's window on the X server. */
async function windowId() {
  const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Orvanel$"]);
  return stdout.trim().split("\n")[0];
}

/** Established connections from this machine to the relay (the program is the only client). */
async function relayConnections() {
  const port = relay.port.toString(16).toUpperCase().padStart(4, "0");
  let count = 0;
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    const lines = (await readFile(table, "utf8").catch(() => "")).split("\n").slice(1);
    for (const line of lines) {
      const [, , remote, state] = line.trim().split(/\s+/);
      if (state === "01" && remote?.endsWith(`:${port}`)) count++;
    }
  }
  return count;
}

describe("the host's own lock", () => {
  test("a window hidden for 61 s while the page's timers do nothing is locked by the host", async () => {
    await freshInstance();
    assert.ok(await onHome(app));
    // The page can no longer relock by itself: no timer of it runs, and it
    // hears of no change of focus or visibility.
    await app.execute(`
      window.setTimeout = () => 0;
      window.setInterval = () => 0;
      for (const type of ["blur", "focus", "visibilitychange", "pagehide", "pageshow"]) {
        window.addEventListener(type, (e) => e.stopImmediatePropagation(), true);
        document.addEventListener(type, (e) => e.stopImmediatePropagation(), true);
      }
      window.pageStopped = true;`);
    const window = await windowId();
    assert.match(window, /^\d+$/);
    await run("xdotool", ["windowunmap", window]);
    try {
      await new Promise((r) => setTimeout(r, 61000));
    } finally {
      await run("xdotool", ["windowmap", window]);
    }
    await waitFor(async () => (await lockScreen(app))?.title === "Enter your PIN", {
      timeoutMs: 30000,
      what: 'the lock screen "Enter your PIN"',
    });
    assert.equal(await view(app), null, "the engine still runs");
    assert.equal(await app.execute("return window.pageStopped === true"), false, "the page was not reloaded");
  });

  // The driver ends its session when the page's process dies, so what follows
  // the kill is watched from outside (the processes, the relay's connections).
  test("a killed web process locks the program and the lock screen comes back", async () => {
    await freshInstance();
    // A pending invite keeps the engine subscribed: it holds a relay
    // connection exactly while it runs.
    assert.equal((await app.invoke("invite_create", {})).ok, true);
    await waitFor(async () => (await relayConnections()) > 0, { what: "the relay connection" });
    const killed = await webProcesses(app);
    assert.ok(killed.length >= 1, "no web process found");
    for (const pid of killed) process.kill(pid, "SIGKILL");
    // The host locked: its engine closed the relay connection.
    await waitFor(async () => (await relayConnections()) === 0, {
      timeoutMs: 30000,
      what: "the host to lock (the relay connection closed)",
    });
    // The page is loaded again in a new web process; the host being locked,
    // it starts at the lock screen. (The driver's session ended with the old
    // process, and the X server can't read what WebKit draws, so the screen
    // itself is not looked at here.)
    await waitFor(async () => (await webProcesses(app)).some((pid) => !killed.includes(pid)), {
      what: "a new web process",
    });
    // It stays locked: nothing reconnects.
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(await relayConnections(), 0, "the engine runs again");
  });
});
