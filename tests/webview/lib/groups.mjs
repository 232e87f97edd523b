// Small steps the group and settings tests share on top of app.mjs and
// flows.mjs: finding controls and texts on the screen, the group screens'
// header, stage and composer, the colour mode, the sounds the page starts,
// screenshots, a relock after a minute away, and what the local relay holds.
import os from "node:os";
import path from "node:path";
import WebSocket from "ws";
import { waitFor } from "./app.mjs";
import { lockScreen } from "./flows.mjs";

/** Waits for a visible control with this role and accessible name. */
export function control(app, role, name, timeoutMs = 30000) {
  return waitFor(() => app.findByRole(role, name), { timeoutMs, what: `${role} "${name}"` });
}

/** Clicks a control once it is there. */
export async function press(app, role, name, timeoutMs) {
  const el = await control(app, role, name, timeoutMs);
  try {
    await app.click(el);
  } catch (e) {
    // What covered the control, for the failure message.
    const over = await app
      .execute(
        `const r = arguments[0].getBoundingClientRect();
         const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
         return top ? top.outerHTML.slice(0, 300) : null;`,
        el,
      )
      .catch(() => null);
    await snap(app, `press-failed-${name.replace(/\W+/g, "-")}`).catch(() => {});
    e.message += `\nat its centre: ${over}`;
    throw e;
  }
}

/**
 * Presses a button inside the open dialog titled `title` (the screen under a
 * dialog may hold a button of the same name).
 */
export async function pressInDialog(app, title, name, timeoutMs = 30000) {
  const button = await waitFor(
    () =>
      app.execute(
        `const [title, name] = arguments;
         for (const d of document.querySelectorAll('[role="dialog"][aria-labelledby]')) {
           if (!d.getClientRects().length) continue;
           if (document.getElementById(d.getAttribute('aria-labelledby'))?.textContent !== title) continue;
           for (const b of d.querySelectorAll('button')) {
             const label = b.getAttribute('aria-label') || b.textContent.trim();
             if (label === name && b.getClientRects().length) return b;
           }
         }
         return null;`,
        title,
        name,
      ),
    { timeoutMs, what: `"${name}" in the dialog "${title}"` },
  );
  await app.click(button);
}

/** Waits until no visible control has this role and name. */
export function noControl(app, role, name, timeoutMs = 30000) {
  return waitFor(async () => (await app.findByRole(role, name)) === null, {
    timeoutMs,
    what: `no ${role} "${name}"`,
  });
}

/** The text the window shows. */
export function screenText(app) {
  return app.execute("return document.body.innerText");
}

/** Waits until the window shows this text. */
export async function shows(app, fragment, timeoutMs = 30000) {
  try {
    return await waitFor(async () => (await screenText(app)).includes(fragment), {
      timeoutMs,
      what: `"${fragment}" on the screen`,
    });
  } catch (e) {
    const text = await screenText(app).catch(() => "(unreadable)");
    e.message += `\nthe screen reads: ${text.replace(/\s+/g, " ").slice(0, 600)}`;
    throw e;
  }
}

/** Whether a switch is on (its aria-checked). */
export async function switchOn(app, name) {
  const el = await control(app, "switch", name);
  return (await app.execute("return arguments[0].getAttribute('aria-checked')", el)) === "true";
}

/** Whether a control is disabled. */
export async function disabled(app, role, name) {
  const el = await control(app, role, name);
  return app.execute("return arguments[0].disabled === true", el);
}

/**
 * The first visible button whose accessible name starts with prefix; waits
 * for it.
 */
export function buttonStartingWith(app, prefix, timeoutMs = 30000) {
  return waitFor(
    () =>
      app.execute(
        `for (const el of document.querySelectorAll('button[aria-label], [role=button][aria-label]')) {
           if (el.getAttribute('aria-label').startsWith(arguments[0]) && el.getClientRects().length) return el;
         }
         return null;`,
        prefix,
      ),
    { timeoutMs, what: `a button named "${prefix}…"` },
  );
}

/** The accessible names of the visible buttons that start with prefix. */
export function buttonNames(app, prefix) {
  return app.execute(
    `return [...document.querySelectorAll('button[aria-label], [role=button][aria-label]')]
       .filter((el) => el.getClientRects().length)
       .map((el) => el.getAttribute('aria-label'))
       .filter((name) => name.startsWith(arguments[0]));`,
    prefix,
  );
}

/** The group conversation's header: its name line and the line under it. */
export function groupHeader(app) {
  return app.execute(
    `const back = [...document.querySelectorAll('header button[aria-label="Back to contacts"]')]
       .find((b) => b.getClientRects().length);
     if (!back) return null;
     const header = back.closest('header');
     const lines = header.querySelector(':scope > div');
     if (!lines || !lines.children[1]) return null;
     return { name: lines.children[0].textContent, line: lines.children[1].textContent };`,
  );
}

/** Waits until the group header satisfies test(header). */
export function headerBecomes(app, test, what, timeoutMs = 30000) {
  return waitFor(
    async () => {
      const h = await groupHeader(app);
      return h && test(h) ? h : null;
    },
    { timeoutMs, what },
  );
}

/** Opens the first group listed on the home screen. */
export async function openFirstGroup(app) {
  await app.click(await buttonStartingWith(app, "Open group "));
  await control(app, "button", "Disappearing messages");
}

/** The alias this device has in the open group ("You appear as …"). */
export async function myGroupAlias(app) {
  const h = await headerBecomes(app, (x) => x.line.includes("You appear as "), "the group header");
  return h.line.split("You appear as ")[1];
}

/** Types a text into the group composer and sends it with the send button. */
export async function sendToGroup(app, text) {
  await app.type(await control(app, "textbox", "Message the group"), text);
  await press(app, "button", "Send");
}

/** Waits for the card of a message from alias with this text. */
export function cardShown(app, from, text, timeoutMs = 30000) {
  const name = `Message from ${from}: ${text}`;
  return waitFor(() => app.findByLabel(name), { timeoutMs, what: `the card "${name}"` });
}

/** Cycles the colour mode button until it reads the wanted mode ("System", "Light", "Dark"). */
export async function setColourMode(app, mode) {
  for (let i = 0; i < 3; i++) {
    const names = await buttonNames(app, "Theme: ");
    if (names.some((n) => n.startsWith(`Theme: ${mode} `))) return;
    await app.click(await buttonStartingWith(app, "Theme: "));
    await new Promise((r) => setTimeout(r, 200));
  }
  await buttonStartingWith(app, `Theme: ${mode} `);
}

/** The page's background colour, as the computed style gives it. */
export function pageBackground(app) {
  return app.execute(
    "return getComputedStyle(document.querySelector('#root > *') || document.body).backgroundColor",
  );
}

/** Saves a screenshot under the test's screenshot folder once the page has painted. */
export async function snap(app, name) {
  const dir = process.env.ORVANEL_SCREENSHOT_DIR ?? os.tmpdir();
  await app.execute("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const file = path.join(dir, `${name}.png`);
  await app.screenshot(file);
  return file;
}

export { listenForSounds, soundsPlayed } from "./sounds.mjs";

/** Every wrapped event the relay holds: [{id, p}], p being the first "p" tag. */
export async function relayEvents(relay) {
  const ws = new WebSocket(relay.url);
  try {
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
    const events = [];
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the relay sent no EOSE")), 10000);
      ws.on("message", (data) => {
        const msg = JSON.parse(data.toString());
        if (msg[0] === "EVENT" && msg[1] === "all") {
          const p = msg[2].tags.find((t) => t[0] === "p");
          events.push({ id: msg[2].id, p: p ? p[1] : null });
        } else if (msg[0] === "EOSE" && msg[1] === "all") {
          clearTimeout(timer);
          resolve();
        }
      });
      ws.send(JSON.stringify(["REQ", "all", { kinds: [1059] }]));
    });
    return events;
  } finally {
    ws.close();
  }
}

/** The recipient keys of the events that arrived at the relay since `before` (a relayEvents list). */
export async function newRecipients(relay, before) {
  const seen = new Set(before.map((e) => e.id));
  return new Set((await relayEvents(relay)).filter((e) => !seen.has(e.id)).map((e) => e.p));
}

/**
 * Minimises the window and waits until the program has locked itself again
 * (a minute away), then shows the window again: the lock screen asks for the
 * PIN.
 */
export async function relock(app) {
  const minimised = await fetch(`${app.session}/window/minimize`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: "{}",
  });
  if (!minimised.ok) throw new Error(`minimize: ${minimised.status}`);
  await waitFor(() => app.execute("return document.visibilityState === 'hidden'"), {
    timeoutMs: 10000,
    what: "the page hidden",
  });
  await waitFor(async () => (await lockScreen(app))?.title === "Enter your PIN", {
    timeoutMs: 120000,
    intervalMs: 1000,
    what: "the lock screen after a minute away",
  });
  await app.setWindowRect({ width: 460, height: 820 });
  await waitFor(() => app.execute("return document.visibilityState === 'visible'"), {
    timeoutMs: 10000,
    what: "the page shown again",
  });
}
