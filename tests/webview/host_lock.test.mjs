// The host locks by itself, without the page: when the web process ends
// (crashed or killed, so nothing of the page can relock) and when the window
// stays away for a minute while the page's own timers do nothing.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { waitFor } from "./lib/app.mjs";
import { choosePin, lockScreen, onHome, startInstance, unlock, view, webProcesses } from "./lib/flows.mjs";

const PIN = "864209";
let app;

before(async () => {
  app = await startInstance();
  await choosePin(app, PIN);
});
after(async () => {
  await app?.stop();
});

async function lockedAndOnTheLockScreen() {
  await waitFor(async () => (await lockScreen(app))?.title === "Enter your PIN", {
    timeoutMs: 30000,
    what: 'the lock screen "Enter your PIN"',
  });
  assert.equal(await view(app), null, "the engine still runs");
}

const xdotool = (...args) =>
  promisify(execFile)("xdotool", args, { env: { ...process.env, DISPLAY: app.display } });

describe("the host's own lock", () => {
  test("a killed web process locks the program and the lock screen comes back", async () => {
    assert.ok(await onHome(app));
    assert.notEqual(await view(app), null);
    const before = await webProcesses(app);
    assert.ok(before.length >= 1, "no web process found");
    for (const pid of before) process.kill(pid, "SIGKILL");
    await lockedAndOnTheLockScreen();
    const now = await webProcesses(app);
    assert.ok(now.every((pid) => !before.includes(pid)), "the old web process is still there");
    await unlock(app, PIN);
  });

  test("a window hidden for 61 s while the page's timers do nothing is locked by the host", async () => {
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
    const { stdout } = await xdotool("search", "--name", "^Orvanel$");
    const window = stdout.trim().split("\n")[0];
    assert.match(window, /^\d+$/);
    await xdotool("windowunmap", window);
    try {
      await new Promise((r) => setTimeout(r, 61000));
    } finally {
      await xdotool("windowmap", window);
    }
    await lockedAndOnTheLockScreen();
    assert.equal(await app.execute("return window.pageStopped === true"), false, "the page was not reloaded");
  });
});
