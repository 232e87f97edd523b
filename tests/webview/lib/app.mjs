// Runs the real program under a private X server and drives it with
// WebKitWebDriver. Every interface and end-to-end test starts the program
// through startApp() and ends with app.stop().
//
//   const app = await startApp({ binary });
//   const button = await app.findByRole("button", "Unlock");
//   await app.click(button);
//   await app.stop();
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";

/** A free TCP port on the loopback interface. */
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits until fn() answers a truthy value; throws after timeoutMs. */
export async function waitFor(fn, { timeoutMs = 20000, intervalMs = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      lastError = e;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ""}`);
}

/** Starts Xvfb on a display it picks itself; answers { display, process }. */
export async function startXvfb() {
  const xvfb = track(
    spawn(
      "Xvfb",
      ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
      { stdio: ["ignore", "ignore", "pipe", "pipe"] },
    ),
  );
  let stderr = "";
  xvfb.stderr.on("data", (d) => (stderr += d));
  const number = await new Promise((resolve, reject) => {
    let out = "";
    xvfb.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.trim());
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb exited (${code}): ${stderr}`)));
  });
  return { display: `:${number}`, process: xvfb };
}

// Children still running when the test process ends are stopped with it; the
// program itself ends when its X server goes away.
const live = new Set();
process.on("exit", () => {
  for (const child of live) child.kill("SIGKILL");
});
function track(child) {
  live.add(child);
  child.once("exit", () => live.delete(child));
  return child;
}

function kill(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
    }, 3000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

async function request(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  const json = await response.json().catch(() => ({}));
  if (!response.ok) {
    const v = json.value ?? {};
    throw new Error(`${method} ${url}: ${v.error ?? response.status} ${v.message ?? ""}`);
  }
  return json.value;
}

/**
 * Starts the program under a new X server and WebKitWebDriver.
 *   binary  the program to start (default: $ORVANEL_BINARY)
 *   env     more environment for the program
 *   dataHome  an XDG data home to use (default: a fresh temporary directory,
 *             removed by stop())
 */
export async function startApp({ binary = process.env.ORVANEL_BINARY, env = {}, dataHome } = {}) {
  if (!binary) throw new Error("no program: pass binary or set ORVANEL_BINARY");
  const cleanup = [];
  const app = { cleanup };
  try {
    const ownHome = !dataHome;
    const tempRoot = await mkdtemp(path.join(os.tmpdir(), "orvanel-webview-"));
    cleanup.push(() => rm(tempRoot, { recursive: true, force: true }));
    app.dataHome = dataHome ?? path.join(tempRoot, "data");
    app.ownHome = ownHome;

    const xvfb = await startXvfb();
    cleanup.push(() => kill(xvfb.process));
    app.display = xvfb.display;

    // GStreamer's own tracer logs every buffer of the sounds the program plays
    // (lib/sounds.mjs reads it); one file per process.
    app.soundLog = path.join(tempRoot, "gstreamer");
    await mkdir(app.soundLog);

    const port = await freePort();
    let driverLog = "";
    const driver = track(spawn(DRIVER, [`--port=${port}`, "--host=127.0.0.1"], {
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        ...process.env,
        DISPLAY: xvfb.display,
        XDG_DATA_HOME: app.dataHome,
        XDG_CONFIG_HOME: path.join(tempRoot, "config"),
        XDG_CACHE_HOME: path.join(tempRoot, "cache"),
        GST_TRACERS: "stats",
        GST_DEBUG: "GST_TRACER:7",
        GST_DEBUG_NO_COLOR: "1",
        GST_DEBUG_FILE: path.join(app.soundLog, "%p.log"),
        ...env,
      },
    }));
    driver.stdout.on("data", (d) => (driverLog += d));
    driver.stderr.on("data", (d) => (driverLog += d));
    cleanup.push(() => kill(driver));
    app.driverLog = () => driverLog;

    const base = `http://127.0.0.1:${port}`;
    await waitFor(
      async () => (await fetch(`${base}/status`).then((r) => r.json())).value?.ready,
      { what: "WebKitWebDriver" },
    );
    const session = await request("POST", `${base}/session`, {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary, args: [] } },
      },
    });
    app.session = `${base}/session/${session.sessionId}`;
    cleanup.push(() =>
      request("DELETE", app.session).catch(() => {
        /* the program may be gone already */
      }),
    );
    Object.assign(app, methods(app));
    await waitFor(
      () => app.execute("return document.readyState === 'complete' && location.href"),
      { what: "the page" },
    );
    return app;
  } catch (e) {
    await stopAll(cleanup);
    const log = app.driverLog?.().trim();
    if (log) e.message += `\n--- WebKitWebDriver and program output ---\n${log.slice(-4000)}`;
    throw e;
  }
}

async function stopAll(cleanup) {
  // Last started, first stopped: session, driver, X server, temporary files.
  while (cleanup.length) {
    const step = cleanup.pop();
    try {
      await step();
    } catch {
      // keep stopping the rest
    }
  }
}

function methods(app) {
  const s = app.session;
  const ref = (element) => {
    const id = element?.[ELEMENT];
    if (!id) throw new Error("not an element reference");
    return id;
  };
  return {
    /** Runs a script in the page (a function body); promises are awaited. */
    execute: (script, ...args) => request("POST", `${s}/execute/sync`, { script, args }),

    /** The first element that matches a CSS selector, or null. */
    async find(css) {
      const found = await request("POST", `${s}/elements`, { using: "css selector", value: css });
      return found[0] ?? null;
    },

    /**
     * The first visible element with the role (explicit or implied by its
     * tag) and, when name is given, that accessible name: aria-label,
     * aria-labelledby, an associated label, placeholder or the text.
     */
    async findByRole(role, name) {
      return app.execute(
        `const [role, name] = arguments;
         const implied = (el) => {
           const t = el.tagName.toLowerCase();
           if (t === "button") return "button";
           if (t === "a" && el.hasAttribute("href")) return "link";
           if (/^h[1-6]$/.test(t)) return "heading";
           if (t === "textarea") return "textbox";
           if (t === "input") {
             const type = (el.getAttribute("type") || "text").toLowerCase();
             if (type === "checkbox") return "checkbox";
             if (type === "radio") return "radio";
             if (["button", "submit", "reset"].includes(type)) return "button";
             return "textbox";
           }
           if (["main", "nav", "dialog"].includes(t)) return t === "nav" ? "navigation" : t;
           return null;
         };
         const accessibleName = (el) => {
           const label = el.getAttribute("aria-label");
           if (label) return label.trim();
           const by = el.getAttribute("aria-labelledby");
           if (by) return by.split(/\\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ").trim();
           if (el.labels && el.labels.length) return el.labels[0].textContent.trim();
           if (el.getAttribute("placeholder")) return el.getAttribute("placeholder").trim();
           return (el.textContent || "").replace(/\\s+/g, " ").trim();
         };
         for (const el of document.querySelectorAll("*")) {
           const r = el.getAttribute("role") || implied(el);
           if (r !== role) continue;
           if (name !== undefined && name !== null && accessibleName(el) !== name) continue;
           if (!el.getClientRects().length) continue;
           return el;
         }
         return null;`,
        role,
        name ?? null,
      );
    },

    /** The first visible element whose aria-label is name. */
    findByLabel(name) {
      return app.execute(
        `for (const el of document.querySelectorAll("[aria-label]"))
           if (el.getAttribute("aria-label") === arguments[0] && el.getClientRects().length) return el;
         return null;`,
        name,
      );
    },

    click: (element) => request("POST", `${s}/element/${ref(element)}/click`, {}),

    /**
     * Types text into an element as the user would: focuses it and inserts
     * the text through the page's editing command, which raises the same
     * beforeinput and input events as typing. (WebKitGTK's WebDriver keyboard
     * sends digits as keypad keys that insert nothing under Xvfb.)
     */
    async type(element, text) {
      await app.execute(
        `const [el, text] = arguments;
         el.focus();
         if (!document.execCommand("insertText", false, text)) throw new Error("not editable");`,
        element,
        text,
      );
    },

    /** Sends keys through WebDriver's keyboard (e.g. "\uE007" for Enter). */
    sendKeys: (element, text) => request("POST", `${s}/element/${ref(element)}/value`, { text }),

    text: (element) => request("GET", `${s}/element/${ref(element)}/text`),

    /** Calls a host command through the page's bridge; answers {ok, value|error}. */
    invoke: (name, args) =>
      app.execute(
        `return window.orvanelHost.invoke(arguments[0], arguments[1]).then(
           (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));`,
        name,
        args,
      ),

    windowRect: () => request("GET", `${s}/window/rect`),
    setWindowRect: (rect) => request("POST", `${s}/window/rect`, rect),

    /**
     * Saves a PNG of the window's page to file; answers the PNG bytes.
     * WebKit answers a screenshot once the view has shown a new frame, and a
     * page painted without the GL compositor (as the program paints) shows
     * one only when something on it changes: until the screenshot is taken,
     * the page's root changes its transparent outline's width every frame.
     */
    async screenshot(file) {
      await app
        .execute(
          `const root = document.documentElement;
           let wide = false;
           const step = () => {
             if (!window.__shooting) return root.style.removeProperty("outline");
             wide = !wide;
             root.style.outline = (wide ? "2px" : "1px") + " solid transparent";
             requestAnimationFrame(step);
           };
           window.__shooting = true;
           requestAnimationFrame(step);`,
        )
        .catch(() => {});
      try {
        const png = Buffer.from(await request("GET", `${s}/screenshot`), "base64");
        if (file) await writeFile(file, png);
        return png;
      } finally {
        await app.execute("window.__shooting = false").catch(() => {});
      }
    },

    /** Ends the session and stops everything startApp started. */
    stop: () => stopAll(app.cleanup),
  };
}
