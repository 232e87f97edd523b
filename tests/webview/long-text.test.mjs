// The longest text a message may hold, read whole in the real program at the
// window's smallest and default sizes: it scrolls inside its card by wheel and
// keyboard, the sender's name and the line under the card stay clear of it,
// a scrolled card still deletes on a double tap, and a drag that scrolls is
// not a tap. Direct and group conversations, the received card and the
// sender's own copy. A short text is drawn as before: its card is compared
// with reference images (tests/webview/data/short-text-*.png), written anew
// by running this file with ORVANEL_WRITE_REFERENCES=1.
import { readFile, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "./lib/app.mjs";
import { doubleTap, painted, sendText, setReplyClears, shownCard } from "./lib/chat.mjs";
import { choosePin, goHome, openContact, pair, press, startInstance, view } from "./lib/flows.mjs";
import { cardShown, headerBecomes, openFirstGroup, sendToGroup, shows } from "./lib/groups.mjs";
import { cropPng, decodePng } from "./lib/png.mjs";
import { startRelay } from "./lib/relay.mjs";

const SHOTS = process.env.ORVANEL_SCREENSHOT_DIR ?? os.tmpdir();
const DATA = path.join(path.dirname(fileURLToPath(import.meta.url)), "data");
const WRITE_REFERENCES = process.env.ORVANEL_WRITE_REFERENCES === "1";
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const SIZES = [
  { width: 380, height: 600 },
  { width: 460, height: 820 },
];
// A long text fades out over its last 24 px at an edge it goes on past; a
// word counts as read only clear of that.
const FADE = 24;
const KEY = { pageDown: "\uE00F", pageUp: "\uE00E", end: "\uE010", home: "\uE011", down: "\uE015", up: "\uE013" };

/** "w0000 w0001 …" cut at 2000 characters, the longest text a message may hold. */
const LONG = Array.from({ length: 334 }, (_, i) => `w${String(i).padStart(4, "0")}`)
  .join(" ")
  .slice(0, 2000);
const WORDS = LONG.split(" ");

let relay;
let ann; // pairs as the host, creates the group
let ben;
let benAtAnn; // how Ann lists Ben
let annAtBen; // how Ben lists Ann

async function shot(app, name) {
  await painted(app);
  await app.screenshot(path.join(SHOTS, `long-text-${name}.png`));
}

/** Sets the window to this size and waits until the page has it. */
async function resize(app, { width, height }) {
  await app.setWindowRect({ width, height });
  await waitFor(
    async () => (await app.execute("return [innerWidth, innerHeight]")).join("x") === `${width}x${height}`,
    { what: `the page at ${width}×${height}` },
  );
  await painted(app);
}

async function webdriver(app, body) {
  const response = await fetch(`${app.session}/actions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  if (!response.ok) throw new Error(`actions: ${JSON.stringify((await response.json()).value)}`);
  await fetch(`${app.session}/actions`, { method: "DELETE", signal: AbortSignal.timeout(60000) });
}

/** One turn of the mouse wheel (deltaY 120 is one notch down) over the element's centre. */
function wheel(app, element, deltaY) {
  return webdriver(app, {
    actions: [
      {
        type: "wheel",
        id: "wheel",
        actions: [{ type: "scroll", origin: { [ELEMENT]: element[ELEMENT] }, x: 0, y: 0, deltaX: 0, deltaY }],
      },
    ],
  });
}

/**
 * The shown card as laid out: its box, the sender's name, the line under
 * the stage, the box the text scrolls in (null when it has none), the
 * indexes of the words wholly in view and clear of a faded edge, and the
 * card's accessible name.
 */
function layout(app) {
  return app.execute(`
    const card = [...document.querySelectorAll('[role="button"][aria-label^="Message from "]')].find((b) => b.tabIndex === 0);
    if (!card) return null;
    const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    let area = card;
    while (area && getComputedStyle(area).position !== "relative") area = area.parentElement;
    const status = area.nextElementSibling;
    const name = card.querySelector("span[aria-hidden]");
    const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    const texts = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (!name.contains(n)) texts.push(n);
    const text = texts.find((n) => /^w0000 /.test(n.data)) ?? null;
    let scroller = text?.parentElement ?? null;
    while (scroller && scroller !== card && !/^(auto|scroll)$/.test(getComputedStyle(scroller).overflowY)) {
      scroller = scroller.parentElement;
    }
    if (scroller === card) scroller = null;
    let view = null;
    const seen = [];
    if (scroller) {
      const r = scroller.getBoundingClientRect();
      view = { left: r.left + scroller.clientLeft, top: r.top + scroller.clientTop };
      view.right = view.left + scroller.clientWidth;
      view.bottom = view.top + scroller.clientHeight;
      const fade = arguments[0];
      const clear = {
        left: view.left,
        right: view.right,
        top: view.top + (scroller.scrollTop > 0 ? fade : 0),
        bottom: view.bottom - (scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1 ? fade : 0),
      };
      const range = document.createRange();
      let index = 0;
      for (const m of text.data.matchAll(/\\S+/g)) {
        range.setStart(text, m.index);
        range.setEnd(text, m.index + m[0].length);
        // The word's own boxes: a word that begins a line may also report
        // an empty box at the end of the line before.
        const boxes = [...range.getClientRects()].filter((w) => w.width > 1 && w.height > 0);
        const shows = (w) => w.top >= clear.top - 0.5 && w.bottom <= clear.bottom + 0.5 && w.left >= clear.left - 0.5 && w.right <= clear.right + 0.5;
        if (boxes.length && boxes.every(shows)) seen.push(index);
        index++;
      }
    }
    return {
      label: card.getAttribute("aria-label"),
      text: text?.data ?? null,
      card: box(card.getBoundingClientRect()),
      name: box(name.getBoundingClientRect()),
      status: box(status.getBoundingClientRect()),
      view,
      scroll: scroller ? { top: scroller.scrollTop, height: scroller.scrollHeight, client: scroller.clientHeight } : null,
      scrollbar: scroller ? scroller.offsetWidth - scroller.clientWidth - scroller.clientLeft * 2 : 0,
      seen,
    };`, FADE);
}

const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const inside = (a, b) => a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom;

/** Checks that the text's visible box stays inside the card and clear of the name and the status line. */
function assertClear(l, where) {
  assert.ok(l.view, `${where}: the text has a box of its own to scroll in`);
  assert.ok(inside(l.view, l.card), `${where}: the text's box ${JSON.stringify(l.view)} lies in the card ${JSON.stringify(l.card)}`);
  assert.ok(!meets(l.view, l.name), `${where}: the text's box ${JSON.stringify(l.view)} meets the sender's name ${JSON.stringify(l.name)}`);
  assert.ok(!meets(l.view, l.status), `${where}: the text's box meets the status line`);
  assert.ok(!meets(l.card, l.status), `${where}: the card meets the status line`);
}

/**
 * Scrolls the shown card's text from its top to its end with `step` and
 * answers the words seen on the way, checking at every stop that the text
 * stays clear of the name and the status line.
 */
async function readThrough(app, step, where) {
  const seen = new Set();
  const atEnd = (l) => l.scroll.top + l.scroll.client >= l.scroll.height - 1;
  let last = await layout(app);
  assertClear(last, where);
  for (let i = 0; i < 200; i++) {
    for (const w of last.seen) seen.add(w);
    if (atEnd(last)) return seen;
    const moved = async () => {
      const l = await layout(app);
      return l.scroll.top !== last.scroll.top ? l : null;
    };
    await step();
    // On a busy machine a step now and then lands late; a second one is
    // tried before the text counts as stuck.
    const next =
      (await waitFor(moved, { timeoutMs: 3000, intervalMs: 50 }).catch(() => null)) ??
      (await step(), await waitFor(moved, { timeoutMs: 5000, intervalMs: 50, what: `${where}: the text to move from ${last.scroll.top}` }));
    assertClear(next, `${where} at ${next.scroll.top}`);
    assert.ok(next.scroll.top > last.scroll.top, `${where}: scrolled down, not up (${last.scroll.top} → ${next.scroll.top})`);
    last = next;
  }
  throw new Error(`${where}: no end after 200 steps`);
}

/** The words never seen, as text. */
const missing = (seen) => WORDS.filter((_, i) => !seen.has(i)).join(" ");

/**
 * The long text is on `app`'s shown card from `from`: checks, at both window
 * sizes, that all of it is named to screen readers, that it overflows the
 * card and that every word can be scrolled into view with Page Down, clear
 * of the sender's name and the status line; with `keysAndWheel` also the
 * other keys, and every word again with the wheel.
 */
async function assertReadable(app, from, where, { keysAndWheel = true } = {}) {
  for (const size of SIZES) {
    await resize(app, size);
    const at = `${where} at ${size.width}×${size.height}`;
    const card = await waitFor(() => cardShown(app, from, LONG), { what: `${at}: the card` });
    const top = await waitFor(
      async () => {
        const l = await layout(app);
        return l?.text === LONG ? l : null;
      },
      { what: `${at}: the plain text` },
    );
    assert.equal(top.label, `Message from ${from}: ${LONG}`, `${at}: the accessible name holds the whole text`);
    assertClear(top, at);
    assert.ok(top.scroll.height > top.scroll.client * 2, `${at}: the text is taller than its box ${JSON.stringify(top.scroll)}`);
    assert.equal(top.scroll.top, 0, `${at}: the text starts at its top`);
    assert.ok(top.seen.includes(0) && !top.seen.includes(WORDS.length - 1), `${at}: the first word in view, the last one not`);
    await shot(app, `${where.replace(/\W+/g, "-")}-${size.width}x${size.height}-top`);

    // The keyboard: Page Down through to the end, End and Home, arrows.
    const byPage = await readThrough(app, () => app.sendKeys(card, KEY.pageDown), `${at}, Page Down`);
    assert.equal(missing(byPage), "", `${at}: words never in view with Page Down`);
    const bottom = await layout(app);
    assert.ok(bottom.seen.includes(WORDS.length - 1), `${at}: the last word in view at the end`);
    assert.ok(bottom.scroll.top + bottom.scroll.client >= bottom.scroll.height - 1, `${at}: at the end`);
    await shot(app, `${where.replace(/\W+/g, "-")}-${size.width}x${size.height}-end`);
    await app.sendKeys(card, KEY.home);
    await waitFor(async () => (await layout(app)).scroll.top === 0, { what: `${at}: Home back at the top` });
    if (!keysAndWheel) continue;
    await app.sendKeys(card, KEY.down);
    const down = await waitFor(async () => (await layout(app)).scroll.top || null, { what: `${at}: Arrow Down moves` });
    assert.ok(down < top.scroll.client / 2, `${at}: Arrow Down moves a little, ${down}`);
    await app.sendKeys(card, KEY.end);
    await waitFor(async () => (await layout(app)).seen.includes(WORDS.length - 1), { what: `${at}: End at the last word` });
    await app.sendKeys(card, KEY.pageUp);
    await waitFor(async () => !(await layout(app)).seen.includes(WORDS.length - 1), { what: `${at}: Page Up moves up` });
    await app.sendKeys(card, KEY.home);
    await waitFor(async () => (await layout(app)).scroll.top === 0, { what: `${at}: Home at the top` });

    // The wheel, notch by notch.
    const byWheel = await readThrough(app, () => wheel(app, card, 120), `${at}, wheel`);
    assert.equal(missing(byWheel), "", `${at}: words never in view with the wheel`);
    await wheel(app, card, -120 * 200);
    await waitFor(async () => (await layout(app)).scroll.top === 0, { what: `${at}: wheeled back to the top` });
  }
}

/** Scrolls the shown card's text to about its middle with the wheel; answers the position. */
async function scrollToMiddle(app, card) {
  const l = await layout(app);
  const middle = (l.scroll.height - l.scroll.client) / 2;
  return waitFor(
    async () => {
      const now = (await layout(app)).scroll.top;
      if (now >= middle) return now;
      await wheel(app, card, 120);
      return null;
    },
    { what: "the text scrolled to its middle" },
  );
}

before(async () => {
  relay = await startRelay();
  ann = await startInstance({ relay });
  ben = await startInstance({ relay });
  await Promise.all([choosePin(ann), choosePin(ben)]);
  ({ hostAlias: benAtAnn, guestAlias: annAtBen } = await pair(ann, ben));
  // Ben keeps a copy of what he sends.
  await setReplyClears(ben, false);
});

after(async () => {
  await Promise.all([ann?.stop(), ben?.stop()]);
  await relay?.stop();
});

describe("the longest text on a card", () => {
  test("a short text is drawn as before at both window sizes", async () => {
    await openContact(ann, benAtAnn);
    await openContact(ben, annAtBen);
    const text = "See you soon";
    await sendText(ben, text);
    await shows(ann, "Deletes in ");
    await shows(ben, "Read · deletes in ");
    for (const size of SIZES) {
      for (const [app, side] of [
        [ann, "theirs"],
        [ben, "mine"],
      ]) {
        await resize(app, size);
        // The entrance and its particles are over, the text still and plain.
        await new Promise((r) => setTimeout(r, 1500));
        const card = await shownCard(app);
        const rect = await app.execute(
          "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round);",
          card,
        );
        // The card less the band of the sender's name (an alias drawn at
        // random) and its edge, where the expiry ring runs down.
        const [left, top, width, height] = rect;
        const part = { x: left + 14, y: top + 34, width: width - 28, height: height - 48 };
        await painted(app);
        const shown = cropPng(decodePng(await app.screenshot()), part);
        const name = `short-text-${side}-${size.width}x${size.height}.png`;
        await writeFile(path.join(SHOTS, `long-text-${name}`), shown);
        if (WRITE_REFERENCES) {
          await writeFile(path.join(DATA, name), shown);
          continue;
        }
        const [a, b] = [decodePng(await readFile(path.join(DATA, name))), decodePng(shown)];
        assert.deepEqual([b.width, b.height], [a.width, a.height], `${name}: the card's size`);
        // Equal pixels, but for a few of the text's edge, which the renderer
        // may shade a shade differently from one run to the next.
        let differ = 0;
        for (let y = 0; y < a.height; y++) {
          for (let x = 0; x < a.width; x++) {
            const [p, q] = [a.pixel(x, y), b.pixel(x, y)];
            if (p.some((v, k) => Math.abs(v - q[k]) > 24)) differ++;
          }
        }
        assert.ok(differ <= 0.001 * a.width * a.height, `${name}: ${differ} pixels differ from the reference`);
      }
    }
    await doubleTap(ann, await shownCard(ann));
    await waitFor(async () => (await view(ben)).contacts[0].messages.length === 0, { what: "the short text deleted" });
  });

  test("in a direct conversation, every word can be scrolled into view on both sides", async () => {
    await openContact(ann, benAtAnn);
    await openContact(ben, annAtBen);
    await sendText(ben, LONG);
    // Read when fully revealed, before and whatever any scrolling.
    await shows(ann, "Deletes in ");
    await assertReadable(ann, benAtAnn, "direct received");
    await assertReadable(ben, "you", "direct sent", { keysAndWheel: false });
  });

  test("a drag that scrolls is not a tap, and a scrolled card still deletes on a double tap", async () => {
    await resize(ann, SIZES[0]);
    const card = await cardShown(ann, benAtAnn, LONG);
    const l = await layout(ann);
    {
      // Twice in quick succession, the scrollbar's thumb dragged down: it
      // lies over the right edge of the text's box, or beside it.
      const x = Math.round(l.scrollbar > 0 ? l.view.right + l.scrollbar / 2 : l.view.right - 3);
      const y = Math.round(l.view.top + 20);
      const drag = (from, to) => [
        { type: "pointerMove", x, y: from, duration: 0 },
        { type: "pointerDown", button: 0 },
        { type: "pointerMove", x, y: to, duration: 100 },
        { type: "pointerUp", button: 0 },
      ];
      await webdriver(ann, {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [...drag(y, y + 40), ...drag(y + 40, y + 80)] }],
      });
      const dragged = await layout(ann);
      assert.ok(dragged.scroll.top > 0, "the drags scrolled the text");
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal((await layout(ann))?.label, l.label, "two drags did not delete the message");
    }
    const at = await scrollToMiddle(ann, card);
    await shot(ann, "scrolled-to-middle");
    await doubleTap(ann, card);
    await waitFor(async () => (await view(ben)).contacts[0].messages.length === 0, {
      what: `the message scrolled to ${at} deleted on both sides`,
    });
    assert.equal((await view(ann)).contacts[0].messages.length, 0);
  });

  test("in a group, every word can be scrolled into view on both sides", async () => {
    await goHome(ann);
    await press(ann, "button", "New group");
    await press(ann, "switch", `Add ${benAtAnn} to the group`);
    await press(ann, "button", "Create group");
    await goHome(ben);
    await shows(ben, "You were added to a group. Find it under Groups.");
    await openFirstGroup(ben);
    // Of two, each names the group after the other.
    const annInGroup = (await headerBecomes(ben, (h) => h.line.startsWith("2 people"), "the group of two at Ben")).name;
    await headerBecomes(ann, (h) => h.line.startsWith("2 people"), "the group of two at Ann");
    await sendToGroup(ann, LONG);
    await shows(ben, "Deletes in ");
    await assertReadable(ben, annInGroup, "group received");
    await assertReadable(ann, "you", "group sent", { keysAndWheel: false });
    const card = await cardShown(ben, annInGroup, LONG);
    await scrollToMiddle(ben, card);
    await doubleTap(ben, card);
    await shows(ben, "Deleted from your phone. Only the sender can delete it for everyone.");
  });
});
