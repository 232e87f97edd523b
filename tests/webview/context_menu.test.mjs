// A right-click in the real program, on a link and on the page, shows no menu
// (WebKit's own would offer Back, Reload, "Download Linked File" ...) and
// downloads nothing.
//
// The clicks are the X server's own input (xdotool, through XTEST), as a
// person's mouse would make them: WebKitGTK's WebDriver right button reaches
// the page's events but never opens WebKit's menu, with or without the
// program's handler, so a test with it could not fail.
import { execFile } from "node:child_process";
import { mkdtemp, readdir, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { promisify } from "node:util";
import { startApp, waitFor } from "./lib/app.mjs";

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let app;
let home;
let x;

before(async () => {
  // A download without a folder of its own would land in the home folder.
  home = await mkdtemp(path.join(os.tmpdir(), "orvanel-home-"));
  app = await startApp({ env: { HOME: home } });
  const env = { ...process.env, DISPLAY: app.display };
  x = async (program, args) => (await run(program, args, { env })).stdout;
});
after(async () => {
  await app?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

// The windows of the X server that are shown now: a menu is one more.
async function shownWindows() {
  const tree = await x("xwininfo", ["-root", "-tree"]);
  const shown = [];
  for (const [, id] of tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    const info = await x("xwininfo", ["-id", id]).catch(() => "");
    if (/Map State: IsViewable/.test(info)) shown.push(id);
  }
  return shown.sort();
}

// Right-clicks the middle of the element, then presses Down three times and
// Enter: in WebKit's link menu that chooses "Download Linked File".
async function rightClickAndChoose(element) {
  const [window] = (await x("xdotool", ["search", "--onlyvisible", "--name", "^Orvanel$"])).trim().split("\n");
  const geometry = Object.fromEntries(
    (await x("xdotool", ["getwindowgeometry", "--shell", window])).trim().split("\n").map((l) => l.split("=")),
  );
  const box = await app.execute(
    "const r = arguments[0].getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]",
    element,
  );
  const before = await shownWindows();
  await x("xdotool", ["mousemove", String(Number(geometry.X) + box[0]), String(Number(geometry.Y) + box[1]), "click", "3"]);
  await sleep(1000);
  const during = await shownWindows();
  for (const key of ["Down", "Down", "Down", "Return"]) await x("xdotool", ["key", key]);
  await sleep(1500);
  return { before, during };
}

test("a right-click on a link or on the page shows no menu and downloads nothing", async () => {
  await waitFor(() => app.findByLabel("1"), { what: "the lock screen" });
  // A link to a file that WebKit would download, and a count of the page's
  // own right-click events, which show that each click arrived.
  const link = await app.execute(`
    window.rightClicks = 0;
    addEventListener("contextmenu", () => window.rightClicks++);
    const a = document.createElement("a");
    a.href = "data:text/plain,downloaded";
    a.textContent = "a file";
    a.style = "position: fixed; left: 40px; top: 40px; font-size: 30px; z-index: 10";
    a.addEventListener("click", (e) => e.preventDefault());
    document.body.append(a);
    return a;`);
  const page = await app.execute("return document.body");
  const homeBefore = await readdir(home, { recursive: true });

  for (const [what, element] of [
    ["a link", link],
    ["the page", page],
  ]) {
    const clicks = await app.execute("return window.rightClicks");
    const { before, during } = await rightClickAndChoose(element);
    assert.equal(await app.execute("return window.rightClicks"), clicks + 1, `the right-click on ${what} arrived`);
    assert.deepEqual(during, before, `a window appeared after the right-click on ${what}`);
  }
  assert.deepEqual(await readdir(home, { recursive: true }), homeBefore);
  assert.equal(await app.execute("return location.href"), "orvanel://app/index.html");
});
