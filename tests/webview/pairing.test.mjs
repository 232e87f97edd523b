// Pairing two instances of the real program through the local relay,
// entirely through their interfaces, with screenshots of the lock screen,
// home, invite and verify screens in both palettes.
import assert from "node:assert/strict";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { waitFor } from "./lib/app.mjs";
import {
  choosePin,
  control,
  copyInviteLink,
  goHome,
  homeContacts,
  lockScreen,
  paste,
  press,
  relockAfterBlur,
  shownSymbols,
  startInstance,
  unlock,
  view,
} from "./lib/flows.mjs";
import { decodePng } from "./lib/png.mjs";
import { startRelay } from "./lib/relay.mjs";

const SHOTS = process.env.ORVANEL_SCREENSHOT_DIR ?? os.tmpdir();
const ADVICE_REMOTE =
  "Not together? Call them and read the 4 symbols out loud. Accept only if all 4 match: if they don't, someone else used the link.";
const ADVICE_TOGETHER =
  "You're next to each other: glance at the other phone. Both must show the same 4 symbols. If they don't, someone else scanned the code.";

let relay;
let one; // the instance that shows the first invite
let two; // the instance that shows the second
const shots = new Map(); // "light/lock" → decoded image

before(async () => {
  relay = await startRelay();
  [one, two] = await Promise.all([startInstance({ relay }), startInstance({ relay })]);
});
after(async () => {
  await one?.stop();
  await two?.stop();
  await relay?.stop();
});

/** Saves a screenshot of what the app shows now as `palette`-`name`.png and keeps it decoded. */
async function shot(app, palette, name) {
  // Two animation frames: the page has painted what it rendered.
  await app.execute("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const png = await app.screenshot(path.join(SHOTS, `pairing-${palette}-${name}.png`));
  shots.set(`${palette}/${name}`, decodePng(png));
}

/** The palette the page draws with now, from its background. */
const background = (app) =>
  app.execute("return getComputedStyle(document.querySelector('main')).backgroundColor");

/** Presses the colour-mode button until it reads `mode` ("Light" or "Dark"). */
async function chooseMode(app, mode) {
  await waitFor(
    async () => {
      const label = await app.execute(
        `const b = [...document.querySelectorAll("button[aria-label^='Theme: ']")].find((e) => e.getClientRects().length);
         return b ? b.getAttribute("aria-label") : null;`,
      );
      if (!label) return false;
      if (label.startsWith(`Theme: ${mode} `)) return true;
      await app.click(await app.findByLabel(label));
      return false;
    },
    { what: `the ${mode} mode` },
  );
}

/** The text under each contact on the home screen, by the contact's alias. */
function homeLines(app) {
  return app.execute(
    `const out = {};
     for (const b of document.querySelectorAll("button[aria-label^='Open chat with ']")) {
       const spans = b.querySelectorAll("span span");
       out[spans[0].textContent] = spans[1].textContent;
     }
     return out;`,
  );
}

/** The text of the first visible paragraph that starts with `start`. */
const paragraph = (app, start) =>
  app.execute(
    `return [...document.querySelectorAll("p")].find((p) => p.getClientRects().length && p.textContent.startsWith(arguments[0]))?.textContent ?? null;`,
    start,
  );

/**
 * One pairing through the interfaces: `host` shows an invite, the guest
 * pastes it (the copied link, or the code text alone when `link` is false),
 * both verify screens are photographed and compared, and the host accepts.
 */
async function pairOnScreen(host, guest, palette, { link }) {
  const hostBefore = new Set(await homeContacts(host));
  const guestBefore = new Set(await homeContacts(guest));
  await press(host, "button", "Show invite code");
  await control(host, "img", "Single-use invite code");
  assert.match(await paragraph(host, "Expires in "), /^Expires in (10:00|9:[0-5]\d)$/);
  const code = await waitFor(() => paragraph(host, "orvanel:1:"), { what: "the code text" });
  let text = code;
  if (link) {
    text = await copyInviteLink(host);
    assert.ok(text.endsWith(`#${code}`) || text.endsWith(code), `the link ${text} carries the code`);
    assert.match(text, /^https:\/\//);
  }
  await shot(host, palette, "invite");

  await press(guest, "button", "Paste a code");
  const field = await control(guest, "textbox", "Invite code");
  await paste(guest, field, link ? `Here is my link: ${text} see you` : text);
  await press(guest, "button", "Use code");

  const guestSymbols = await shownSymbols(guest);
  const hostSymbols = await shownSymbols(host);
  assert.equal(hostSymbols.length, 4);
  assert.deepEqual(guestSymbols, hostSymbols, "both show the same four symbols");
  await control(host, "button", "They match, accept");
  assert.match(await paragraph(host, "Accept within "), /^Accept within \d+:\d\d$/);
  assert.match(
    await paragraph(guest, "Waiting for the other phone to accept · "),
    /^Waiting for the other phone to accept · \d+:\d\d$/,
  );
  assert.ok(await paragraph(guest, ADVICE_REMOTE), "the guest pasted a code: the remote advice");
  assert.ok(
    await paragraph(host, link ? ADVICE_REMOTE : ADVICE_TOGETHER),
    link ? "a host who copied the link gets the remote advice" : "a host who only showed the code gets the together advice",
  );
  assert.equal(await guest.findByRole("button", "They match, accept"), null, "the guest has no button");
  await shot(host, palette, "verify-host");
  await shot(guest, palette, "verify-guest");

  await press(host, "button", "They match, accept");
  // Both play the paired animation and open the new conversation.
  await control(host, "button", "Back to contacts", { timeoutMs: 30000 });
  await control(guest, "button", "Back to contacts", { timeoutMs: 30000 });
  await goHome(host);
  await goHome(guest);
  const added = async (app, known) =>
    waitFor(
      async () => {
        const fresh = (await homeContacts(app)).filter((a) => !known.has(a));
        return fresh.length === 1 ? fresh[0] : null;
      },
      { what: "the new contact on the home screen" },
    );
  const hostAlias = await added(host, hostBefore);
  const guestAlias = await added(guest, guestBefore);
  // Each side appears to the other under the alias the other lists it by.
  assert.equal((await homeLines(host))[hostAlias], `No messages · You appear as ${guestAlias}`);
  assert.equal((await homeLines(guest))[guestAlias], `No messages · You appear as ${hostAlias}`);
  const hostView = await view(host);
  assert.deepEqual(hostView.invites.filter((i) => i.status === "pending"), [], "the invite is used up");
  return { symbols: hostSymbols, hostAlias, guestAlias };
}

describe("pairing two instances through the local relay", () => {
  test("in the light palette: choose PINs, pair with a copied link, both homes list each other", async () => {
    await waitFor(async () => (await lockScreen(one))?.title === "Choose a PIN", { what: "the lock screen" });
    await shot(one, "light", "lock-set");
    await Promise.all([choosePin(one), choosePin(two)]);
    await chooseMode(one, "Light");
    await chooseMode(two, "Light");
    assert.ok(await one.findByRole("heading", "Private chat"));
    await shot(one, "light", "home-empty");

    const first = await pairOnScreen(one, two, "light", { link: true });
    assert.deepEqual(await homeContacts(one), [first.hostAlias]);
    assert.deepEqual(await homeContacts(two), [first.guestAlias]);
    await shot(one, "light", "home");

    await relockAfterBlur(one);
    await shot(one, "light", "lock");
    await unlock(one);
  });

  test("in the dark palette: the other way round, with the code text alone", async () => {
    await chooseMode(one, "Dark");
    await chooseMode(two, "Dark");
    assert.equal(await background(one), await background(two));
    const second = await pairOnScreen(two, one, "dark", { link: false });
    assert.equal((await homeContacts(one)).length, 2);
    assert.equal((await homeContacts(two)).length, 2);
    assert.equal((await homeContacts(two))[0], second.hostAlias, "newest pairing first");
    await shot(two, "dark", "home");

    // The mode lives for the whole run: the lock screen is dark too.
    await relockAfterBlur(one);
    await shot(one, "dark", "lock");
    await unlock(one);
    await shot(one, "dark", "home-two");
  });

  test("the screenshots are drawn, and the two palettes differ", () => {
    const names = ["lock", "home", "invite", "verify-host", "verify-guest"];
    for (const palette of ["light", "dark"]) {
      for (const name of names) {
        const image = shots.get(`${palette}/${name}`);
        assert.ok(image, `${palette} ${name} was taken`);
        const colours = new Set();
        for (let y = 0; y < image.height; y += 4) {
          for (let x = 0; x < image.width; x += 2) colours.add(image.pixel(x, y).slice(0, 3).join());
        }
        assert.ok(colours.size > 8, `${palette} ${name}: only ${colours.size} colours, a blank window`);
      }
    }
    const luminance = (image) => {
      let sum = 0;
      let n = 0;
      for (let y = 0; y < image.height; y += 8) {
        for (let x = 0; x < image.width; x += 8) {
          const [r, g, b] = image.pixel(x, y);
          sum += 0.2126 * r + 0.7152 * g + 0.0722 * b;
          n++;
        }
      }
      return sum / n;
    };
    for (const name of names) {
      const light = luminance(shots.get(`light/${name}`));
      const dark = luminance(shots.get(`dark/${name}`));
      assert.ok(dark + 60 < light, `${name}: dark ${dark.toFixed(0)} is not darker than light ${light.toFixed(0)}`);
    }
  });
});
