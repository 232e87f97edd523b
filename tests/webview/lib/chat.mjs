// Helpers of the conversation tests in the real program:
//   - conversation(app): what the conversation screen shows (card, lines,
//     photo bar, banner, toasts), read from the page as drawn;
//   - doubleTap(app, element): two real pointer clicks through WebDriver;
//   - PhonePeer: a second engine on the relay, the phone edition's side of a
//     pairing and a conversation, whose every message is sealed and opened
//     by the engine's own code through orvanel-tool;
//   - linkRecorder(): a default web browser for the program's environment
//     that only records the links handed to it.
import { execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { WebSocket } from "ws";
import { waitFor } from "./app.mjs";
import { control, goHome, press } from "./flows.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// ---- The conversation screen ----------------------------------------------

/**
 * The conversation screen as drawn, or null when none is open:
 *   title, appearAs, banner, stackLine, status (the line under the card),
 *   card: the shown card {label, text, background, image} or null,
 *   leaving: whether a card is leaving, empty: the empty-stage text or null,
 *   photos: the photo bar's text or null, toasts: [text].
 */
export function conversation(app) {
  return app.execute(`
    const field = document.querySelector('input[aria-label="Message"]');
    const form = field && field.closest("form");
    if (!form) return null;
    const root = form.parentElement;
    const [header, banner, stage] = root.children;
    const [stackLine, area, statusLine, bar] = stage.children;
    const line = (el) => (el ? el.textContent.replace(/\\u00a0/g, "").trim() : "");
    const cardOf = (button) => {
      if (!button) return null;
      const texts = [...button.children].filter((c) => c.tagName === "DIV" && c.getAttribute("aria-hidden") === "true");
      const img = button.querySelector("img");
      return {
        label: button.getAttribute("aria-label"),
        text: texts.length ? texts[texts.length - 1].textContent : null,
        title: texts.length > 1 ? texts[0].textContent : null,
        sender: button.querySelector("span[aria-hidden]")?.textContent ?? null,
        background: getComputedStyle(button).backgroundColor,
        location: button.querySelector(":scope > div:not([aria-hidden]) > div")?.textContent ?? null,
        image: img ? { src: img.getAttribute("src"), alt: img.alt, complete: img.complete,
                       naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight } : null,
      };
    };
    const buttons = [...area.querySelectorAll('[role="button"]')];
    const shown = buttons.find((b) => b.tabIndex === 0) ?? null;
    const leaving = buttons.some((b) => b.tabIndex === -1);
    const names = header.querySelectorAll("div > div");
    return {
      title: names[0]?.textContent ?? "",
      appearAs: names[1]?.textContent ?? "",
      banner: banner.textContent,
      stackLine: line(stackLine),
      status: line(statusLine),
      card: cardOf(shown),
      leaving,
      empty: buttons.length ? null : line(area),
      photos: bar ? bar.firstElementChild.textContent : null,
      toasts: [...root.querySelectorAll('[role="status"]')].map((t) => t.textContent),
    };`);
}

/** Waits until the conversation screen satisfies test(screen); answers it. */
export async function waitForScreen(app, test, what, timeoutMs = 20000) {
  let last = null;
  try {
    return await waitFor(
      async () => {
        last = await conversation(app);
        return last && test(last) ? last : null;
      },
      { timeoutMs, intervalMs: 100, what },
    );
  } catch (e) {
    e.message += `\nlast seen: ${JSON.stringify(last)}`;
    throw e;
  }
}

/** Through the settings screen, turns "Replying clears the screen" on or off; leaves settings open. */
export async function setReplyClears(app, on) {
  await goHome(app);
  await press(app, "button", "Settings");
  const shown = async () => {
    const reply = await control(app, "switch", "Replying clears the screen");
    return { reply, on: (await app.execute("return arguments[0].getAttribute('aria-checked')", reply)) === "true" };
  };
  const stored = async () => {
    const r = await app.invoke("setting_get", { name: "replyClears" });
    return r.value === null ? true : r.value === "1";
  };
  // The switch shows its default until the stored value has been read.
  const was = await stored();
  await waitFor(async () => (await shown()).on === was, { what: "the stored reply setting shown" });
  if (was !== on) await app.click((await shown()).reply);
  await waitFor(async () => (await shown()).on === on && (await stored()) === on, {
    what: `replying clears ${on ? "on" : "off"}`,
  });
}

/** Types a text into the composer and presses Send. */
export async function sendText(app, text) {
  await app.type(await control(app, "textbox", "Message"), text);
  await press(app, "button", "Send");
}

/** The shown card's element (the one button that is not leaving). */
export function shownCard(app) {
  return app.execute(
    `return [...document.querySelectorAll('[role="button"][aria-label]')]
       .find((b) => b.tabIndex === 0 && /^(Message|Photo) from /.test(b.getAttribute("aria-label"))) ?? null;`,
  );
}

async function webdriver(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  const json = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(`${method} ${url}: ${json.value?.error ?? response.status} ${json.value?.message ?? ""}`);
  return json.value;
}

/**
 * Two clicks of the mouse `gapMs` apart on the element, as real input
 * through WebDriver's actions, at (dx, dy) from the element's centre.
 */
export async function doubleTap(app, element, { gapMs = 60, dx = 0, dy = 0 } = {}) {
  const origin = { [ELEMENT]: element[ELEMENT] };
  await webdriver("POST", `${app.session}/actions`, {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin, x: Math.round(dx), y: Math.round(dy), duration: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
          { type: "pause", duration: gapMs },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  await webdriver("DELETE", `${app.session}/actions`);
}

/** Sets the files of an <input type=file> through WebDriver (its file chooser answer). */
export function chooseFile(app, input, file) {
  return webdriver("POST", `${app.session}/element/${input[ELEMENT]}/value`, { text: file, value: [...file] });
}

/** Navigates the program's window to a URL on its own scheme. */
export function navigate(app, url) {
  return webdriver("POST", `${app.session}/url`, { url });
}

/** Minimises the window; waits until the page is hidden. */
export async function minimize(app) {
  await webdriver("POST", `${app.session}/window/minimize`, {});
  await waitFor(async () => (await app.execute("return document.visibilityState")) === "hidden", {
    what: "the page hidden",
  });
}

/** Shows the minimised window again at its size; waits until the page is visible. */
export async function restore(app, { width = 460, height = 820 } = {}) {
  await webdriver("POST", `${app.session}/window/rect`, { x: 0, y: 0, width, height });
  await waitFor(async () => (await app.execute("return document.visibilityState")) === "visible", {
    what: "the page visible",
  });
}

/**
 * Gives the window the keyboard focus, as a window manager does with a window
 * the user brings back (the bare X server has none). The host counts a window
 * that had the focus and lost it as away, and locks it a minute later.
 */
export async function giveFocus(app) {
  await new Promise((resolve, reject) =>
    execFile(
      "xdotool",
      ["search", "--sync", "--onlyvisible", "--name", "^Orvanel$", "windowfocus", "--sync"],
      { env: { ...process.env, DISPLAY: app.display } },
      (e, _out, err) => (e ? reject(new Error(`xdotool: ${err || e.message}`)) : resolve()),
    ),
  );
}

/** The element's computed style properties named in `names`. */
export function styleOf(app, element, names) {
  return app.execute(
    `const s = getComputedStyle(arguments[0]);
     return Object.fromEntries(arguments[1].map((n) => [n, s.getPropertyValue(n)]));`,
    element,
    names,
  );
}

/** Two animation frames: what the page rendered has been painted. */
export function painted(app) {
  return app.execute("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
}

// ---- orvanel-tool -----------------------------------------------------------

/** The orvanel-tool of the same build as the program (or $ORVANEL_TOOL). */
export function toolPath(binary = process.env.ORVANEL_BINARY) {
  const candidates = [
    process.env.ORVANEL_TOOL,
    binary && path.join(path.dirname(binary), "..", "tools", "orvanel-tool"),
  ].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`orvanel-tool not found (tried ${candidates.join(", ")}); set ORVANEL_TOOL`);
  return found;
}

function tool(exe, args, input = "") {
  return new Promise((resolve, reject) => {
    const child = execFile(exe, args, { maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`orvanel-tool ${args[0]}: ${stderr || error.message}`));
      else resolve(stdout.trim());
    });
    // A subcommand that reads no input may exit before taking it.
    child.stdin.on("error", () => {});
    child.stdin.end(input);
  });
}

const toolJson = async (exe, args, input) => JSON.parse(await tool(exe, args, input));

// ---- A second engine on the relay -------------------------------------------

/** A message id as engines make them: 12 random bytes in hex. */
export const newId = () => randomBytes(12).toString("hex");

/**
 * The phone edition's side of one contact, on the relay: it scans an invite
 * code, is accepted, and then sends and opens inner messages sealed with the
 * contact's ratchet exactly as an engine does (orvanel-tool contact-seal and
 * contact-open). Every event addressed to it is opened in arrival order and
 * kept in `inbox` as {inner, at}.
 */
export class PhonePeer {
  constructor({ relay, tool: exe = toolPath() }) {
    this.url = typeof relay === "string" ? relay : relay.url;
    this.exe = exe;
    this.contact = null;
    this.inbox = [];
    this.seen = new Set();
    this.queue = Promise.resolve();
    this.socket = null;
    this.pending = new Map();
  }

  async connect() {
    const socket = new WebSocket(this.url);
    await new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
    });
    socket.on("message", (data) => this.onMessage(JSON.parse(String(data))));
    this.socket = socket;
  }

  close() {
    this.socket?.close();
    this.socket = null;
  }

  onMessage(message) {
    const [type, ...rest] = message;
    if (type === "OK") {
      const [id, ok, reason] = rest;
      this.pending.get(id)?.({ ok, reason });
      this.pending.delete(id);
    } else if (type === "EVENT") {
      const event = rest[1];
      // The test relay hands live events to every subscription whatever its
      // tag filter; like an engine, the peer routes by the "p" tag.
      const to = event?.tags?.find((t) => t[0] === "p")?.[1];
      if (!this.keys || to !== this.keys.pub || this.seen.has(event.id)) return;
      this.seen.add(event.id);
      // One at a time: each opening advances the stored ratchet.
      this.queue = this.queue
        .then(() => this.open(event))
        .catch((e) => this.inbox.push({ error: `${e.message} (event ${JSON.stringify(event).slice(0, 400)}, paired ${!!this.contact})` }));
    }
  }

  /** Publishes an event and waits for the relay's OK. */
  async publish(event) {
    const answer = new Promise((resolve) => this.pending.set(event.id, resolve));
    this.socket.send(JSON.stringify(["EVENT", event]));
    const { ok, reason } = await answer;
    if (!ok) throw new Error(`the relay refused the event: ${reason}`);
  }

  /**
   * Scans an invite link or code as the guest of a pairing: sends "pair"
   * with the code's secret from a fresh key. Answers the four safety symbols.
   */
  async scan(link) {
    const code = await tool(this.exe, ["invite-extract"], link);
    const decoded = await toolJson(this.exe, ["invite-decode", "--now", String(Date.now())], code);
    if (!decoded.ok) throw new Error(`the code does not decode: ${decoded.reason}`);
    const invite = decoded.invite;
    this.keys = await toolJson(this.exe, ["keypair"]);
    this.socket.send(JSON.stringify(["REQ", "peer", { kinds: [1059], "#p": [this.keys.pub] }]));
    const now = Date.now();
    const pair = JSON.stringify({ t: "pair", s: invite.s });
    const event = JSON.parse(
      await tool(
        this.exe,
        ["wrap", "--from", this.keys.priv, "--to", invite.k, "--now", String(now), "--expires", String(invite.e)],
        pair,
      ),
    );
    await this.publish(event);
    return toolJson(this.exe, ["safety", invite.k, this.keys.pub]);
  }

  async open(event) {
    const at = Date.now();
    if (!this.contact) {
      const opened = await toolJson(this.exe, ["unwrap", "--key", this.keys.priv], JSON.stringify(event));
      const inner = JSON.parse(opened.content);
      if (inner.t === "accept") {
        this.contact = JSON.parse(
          await tool(this.exe, ["contact-new", "--priv", this.keys.priv, "--their", opened.sender, "--now", String(at)]),
        );
      }
      this.inbox.push({ inner, at });
      return;
    }
    const out = await toolJson(this.exe, ["contact-open"], JSON.stringify({ contact: this.contact, event }));
    this.contact = out.contact;
    this.inbox.push({ inner: JSON.parse(out.inner), at });
  }

  /** Waits until the host's "accept" has made the contact. */
  async paired(timeoutMs = 30000) {
    await waitFor(() => this.contact, { timeoutMs, what: "the accept of the pairing" });
  }

  /** Seals an inner message with the contact's ratchet and publishes it. */
  async send(inner) {
    await this.queue;
    const out = await toolJson(
      this.exe,
      ["contact-seal"],
      JSON.stringify({ contact: this.contact, inner, now: Date.now() }),
    );
    this.contact = out.contact;
    await this.publish(out.event);
  }

  /** Waits for an inner message that satisfies test; answers it. */
  received(test, what = "a message from the program", timeoutMs = 20000) {
    return waitFor(
      () => {
        const failed = this.inbox.find((m) => m.error);
        if (failed) throw new Error(failed.error);
        return this.inbox.find((m) => m.inner && test(m.inner))?.inner;
      },
      { timeoutMs, what },
    );
  }
}

// ---- The desktop's web browser ----------------------------------------------

/**
 * A default handler for https links in the program's desktop environment
 * that writes each link it is given to a file. Answers {env, links(),
 * dispose()}: start the program with `env` (its own data and config homes)
 * and read the links handed over so far with links().
 */
export async function linkRecorder() {
  const root = await mkdtemp(path.join(os.tmpdir(), "orvanel-links-"));
  const data = path.join(root, "data");
  const config = path.join(root, "config");
  const log = path.join(root, "links.txt");
  const script = path.join(root, "record-link");
  await mkdir(path.join(data, "applications"), { recursive: true });
  await mkdir(config, { recursive: true });
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  await chmod(script, 0o755);
  await writeFile(
    path.join(data, "applications", "orvanel-test-browser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Link recorder",
      `Exec=${script} %u`,
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;",
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  await writeFile(
    path.join(config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=orvanel-test-browser.desktop\nx-scheme-handler/http=orvanel-test-browser.desktop\n",
  );
  return {
    dataHome: data,
    env: { XDG_CONFIG_HOME: config, XDG_DATA_DIRS: `${data}:/usr/share` },
    async links() {
      return existsSync(log) ? (await readFile(log, "utf8")).split("\n").filter(Boolean) : [];
    },
    dispose: () => rm(root, { recursive: true, force: true }),
  };
}
