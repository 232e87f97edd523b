// The real program in the real web view: the page served from the asset
// table, the bridge and its commands, and what the page's policy allows.
import { execFile } from "node:child_process";
import net from "node:net";
import { readdir, readFile, readlink, stat } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { promisify } from "node:util";
import { startApp, waitFor } from "./lib/app.mjs";
import { choosePin, dataDir, programPid, webProcesses } from "./lib/flows.mjs";
import { decodePng } from "./lib/png.mjs";

const IDENTIFIER = "com.tarvenix.orvanel.desktop";
let app;

before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

// Runs fn (a page function body) with violations recorded: resolves with
// { result, violations } once fn's promise settles and `expected` violations
// arrived, or after waitMs more when fewer came.
async function withViolations(body, { expected = 0, waitMs = 1500 } = {}) {
  return app.execute(
    `const violations = [];
     const record = (e) => violations.push({
       directive: e.effectiveDirective,
       blocked: e.blockedURI,
     });
     document.addEventListener("securitypolicyviolation", record);
     const result = await (async () => { ${body} })();
     const deadline = Date.now() + ${waitMs};
     while (violations.length < ${expected} && Date.now() < deadline) {
       await new Promise((r) => setTimeout(r, 50));
     }
     if (${expected} === 0 || violations.length < ${expected}) {
       await new Promise((r) => setTimeout(r, 300));
     }
     document.removeEventListener("securitypolicyviolation", record);
     return { result, violations };`.replace(/^/, "return (async () => {") + "})();",
  );
}

describe("the page", () => {
  test("loads from the asset table on the private scheme as a secure context", async () => {
    const page = await app.execute(`return {
      href: location.href,
      title: document.title,
      secure: isSecureContext,
      scripts: [...document.scripts].map((s) => s.getAttribute("src")),
      width: innerWidth,
      height: innerHeight,
    }`);
    assert.equal(page.href, "orvanel://app/index.html");
    assert.equal(page.title, "Orvanel");
    assert.equal(page.secure, true);
    assert.equal(page.scripts.length, 1);
    assert.match(page.scripts[0], /^\/main-[A-Z0-9]{8}\.js$/);
    assert.equal(page.width, 460);
    assert.equal(page.height, 820);
    assert.ok(await app.findByRole("main", "Orvanel"), "the interface rendered");
  });

  test("takes a screenshot of the window", async () => {
    const dir = process.env.ORVANEL_SCREENSHOT_DIR ?? os.tmpdir();
    const file = path.join(dir, "host-window.png");
    // Two animation frames: the page has painted what it rendered.
    await app.execute("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    const png = await app.screenshot(file);
    assert.equal(png.subarray(1, 4).toString(), "PNG");
    assert.equal(png.readUInt32BE(16), 460);
    assert.equal(png.readUInt32BE(20), 820);
    assert.equal((await stat(file)).size, png.length);
    // The page painted: its background in the corner and something drawn on it.
    const image = decodePng(png);
    const corner = image.pixel(5, 5);
    const colours = new Set();
    for (let y = 0; y < image.height; y += 4) {
      for (let x = 0; x < image.width; x += 2) colours.add(image.pixel(x, y).join());
    }
    assert.ok(colours.size > 2, `only ${colours.size} colours: a blank window`);
    const background = await app.execute(
      "return getComputedStyle(document.querySelector('#root > *') || document.body).backgroundColor");
    assert.equal(`rgb(${corner.slice(0, 3).join(", ")})`, background);
  });

  test("the window is titled Orvanel and can't shrink below 380 × 600", async (t) => {
    const tree = await promisify(execFile)("xwininfo", ["-root", "-tree"], {
      env: { ...process.env, DISPLAY: app.display },
    }).catch(() => null);
    if (tree) {
      assert.match(tree.stdout, /"Orvanel": \("com\.tarvenix\.orvanel\.desktop" [^)]*\)\s+460x820/);
    } else {
      t.diagnostic("xwininfo not available; window title not checked");
    }
    await app.setWindowRect({ width: 200, height: 200 });
    const small = await waitFor(
      () => app.execute("return innerWidth !== 460 || innerHeight !== 820 ? [innerWidth, innerHeight] : null"),
      { timeoutMs: 5000, what: "a resize" },
    ).catch(() => app.execute("return [innerWidth, innerHeight]"));
    assert.ok(small[0] >= 380 && small[1] >= 600, `shrunk to ${small}`);
    await app.setWindowRect({ width: 460, height: 820 });
    await waitFor(() => app.execute("return innerWidth === 460 && innerHeight === 820"), {
      timeoutMs: 5000,
      what: "the size back",
    });
  });

  test("serves its icon and answers not found for other paths", async () => {
    const r = await app.execute(`
      const load = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve("error");
        img.src = src;
      });
      return Promise.all([load("/favicon.ico"), load("/missing.ico"), load("/index")]);`);
    // The project's icon (assets/icon/favicon.ico), decoded at its largest size.
    assert.deepEqual(r, [256, "error", "error"]);
  });

});

describe("the driving library", () => {
  test("finds controls by role and name, clicks and types", async () => {
    await app.execute(`
      const form = document.createElement("div");
      form.id = "probe";
      form.style.cssText = "position: fixed; top: 10px; left: 10px; z-index: 10; background: #fff";
      form.innerHTML = '<label for="probe-pin">PIN</label><input id="probe-pin">' +
        '<button aria-label="Unlock now">Go</button><span id="probe-out"></span>';
      document.body.appendChild(form);
      form.querySelector("button").addEventListener("click", () => {
        document.getElementById("probe-out").textContent = "clicked " + form.querySelector("input").value;
      });
      form.querySelector("input").addEventListener("keydown", (e) => {
        if (e.key === "Enter") document.getElementById("probe-out").textContent = "entered";
      });`);
    try {
      const input = await app.findByRole("textbox", "PIN");
      assert.ok(input, "the text box by its label");
      await app.type(input, "1234");
      assert.equal(await app.findByRole("button", "Go"), null, "the accessible name is the aria-label");
      await app.click(await app.findByRole("button", "Unlock now"));
      assert.equal(await app.text(await app.find("#probe-out")), "clicked 1234");
      assert.ok(await app.findByLabel("Unlock now"));
      await app.sendKeys(input, "\uE007");
      assert.equal(await app.text(await app.find("#probe-out")), "entered");
      assert.equal(await app.find("#nothing-here"), null);
    } finally {
      await app.execute("document.getElementById('probe').remove()");
    }
  });
});

describe("the bridge", () => {
  test("is one frozen global whose invoke answers the host's commands", async () => {
    const shape = await app.execute(`
      try { window.orvanelHost = null; } catch {}
      return {
        type: typeof window.orvanelHost,
        frozen: Object.isFrozen(window.orvanelHost),
        keys: Object.keys(window.orvanelHost),
      };`);
    assert.deepEqual(shape, { type: "object", frozen: true, keys: ["invoke"] });
    assert.deepEqual(await app.invoke("desktop_info", {}), {
      ok: true,
      value: { os: "linux", captureBlocked: false },
    });
  });

  test("rejects with the error text", async () => {
    const cases = [
      ["open_link", { url: "https://example.com/" }, "not one of Orvanel's links"],
      ["update_install", {}, "this build can't update itself"],
    ];
    for (const [name, args, error] of cases) {
      assert.deepEqual(await app.invoke(name, args), { ok: false, error }, name);
    }
    for (const [name, args, named] of [
      ["no_such_command", {}, "no_such_command"],
      ["open_link", {}, "url"],
      ["desktop_info", [1, 2], "desktop_info"],
    ]) {
      const r = await app.invoke(name, args);
      assert.equal(r.ok, false, name);
      assert.equal(typeof r.error, "string");
      assert.ok(r.error.includes(named), `${name}: ${r.error}`);
    }
  });

  test("answers the update check", async () => {
    for (const [name, args, value] of [
      ["update_check", {}, { configured: false, current: "0.1.0" }],
    ]) {
      assert.deepEqual(await app.invoke(name, args), { ok: true, value }, name);
    }
  });

  test("many calls in flight each get their own answer", async () => {
    const answers = await app.execute(`
      const calls = [];
      for (let i = 0; i < 40; i++) {
        calls.push(i % 2
          ? window.orvanelHost.invoke("desktop_info", { n: i })
          : window.orvanelHost.invoke("open_link", { url: "nope" + i }).catch((e) => e));
      }
      return Promise.all(calls);`);
    answers.forEach((a, i) => {
      if (i % 2) assert.deepEqual(a, { os: "linux", captureBlocked: false });
      else assert.equal(a, "not one of Orvanel's links");
    });
  });
});

describe("the page's policy", () => {
  test("refuses inline scripts and eval but applies styles set at run time", async () => {
    const { result, violations } = await withViolations(
      `const s = document.createElement("script");
       s.textContent = "window.inlineRan = true";
       document.head.appendChild(s);
       let evalRefused = false;
       try { new Function("return 1")(); } catch { evalRefused = true; }
       const el = document.createElement("div");
       el.id = "styled";
       el.setAttribute("style", "color: rgb(1, 2, 3)");
       el.style.marginLeft = "7px";
       document.body.appendChild(el);
       const sheet = document.createElement("style");
       sheet.textContent = "#styled { width: 33px }";
       document.head.appendChild(sheet);
       const cs = getComputedStyle(el);
       const r = { ran: window.inlineRan === true, evalRefused, color: cs.color,
                   margin: cs.marginLeft, width: cs.width };
       el.remove(); sheet.remove(); s.remove();
       return r;`,
      { expected: 2 },
    );
    assert.deepEqual(result, {
      ran: false,
      evalRefused: true,
      color: "rgb(1, 2, 3)",
      margin: "7px",
      width: "33px",
    });
    const directives = violations.map((v) => v.directive).sort();
    assert.ok(directives.every((d) => d.startsWith("script-src")), JSON.stringify(violations));
    assert.ok(directives.length >= 1, "the refused inline script is reported");
  });

  test("opens no connection: WebSockets and http requests to a listening port are refused", async () => {
    // A listener on loopback counts every connection that reaches it; it
    // would answer a WebSocket handshake's bytes if one arrived.
    const server = net.createServer((socket) => {
      server.hits += 1;
      socket.destroy();
    });
    server.hits = 0;
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const port = server.address().port;
    const sockets = [`ws://127.0.0.1:${port}/`, `wss://127.0.0.1:${port}/`, `ws://localhost:${port}/`];
    try {
      const { result, violations } = await withViolations(
        `const [sockets, port] = arguments;
         const opened = sockets.map((url) => new Promise((resolve) => {
           try {
             const ws = new WebSocket(url);
             ws.onopen = () => resolve("open");
             ws.onerror = () => resolve("refused");
           } catch {
             resolve("refused");
           }
         }));
         const fetched = fetch("https://127.0.0.1:" + port + "/data").then(() => "answered", () => "refused");
         const xhr = new Promise((resolve) => {
           const q = new XMLHttpRequest();
           q.open("GET", "http://127.0.0.1:" + port + "/xhr");
           q.onload = () => resolve("answered");
           q.onerror = () => resolve("refused");
           q.send();
         });
         const img = new Promise((resolve) => {
           const i = new Image();
           i.onload = () => resolve("loaded");
           i.onerror = () => resolve("refused");
           i.src = "https://127.0.0.1:" + port + "/picture.png";
         });
         return Promise.all([...opened, fetched, xhr, img]);`.replace(
          "const [sockets, port] = arguments;",
          `const sockets = ${JSON.stringify(sockets)}; const port = ${port};`,
        ),
        { expected: sockets.length, waitMs: 5000 },
      );
      assert.deepEqual(result, Array(sockets.length + 3).fill("refused"));
      const refused = violations.filter((v) => v.directive === "connect-src").map((v) => v.blocked);
      for (const url of sockets) {
        assert.ok(refused.some((b) => b.startsWith(url.replace(/\/$/, ""))), `${url}: ${JSON.stringify(violations)}`);
      }
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(server.hits, 0, "a connection reached the listener");
    } finally {
      server.close();
    }
  });

  test("the page can't navigate away or open windows", async () => {
    await app.execute(`
      window.open("https://127.0.0.1:9/popup");
      location.href = "https://127.0.0.1:9/elsewhere";`);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await app.execute("return location.href"), "orvanel://app/index.html");
    const handles = await fetch(`${app.session}/window/handles`).then((r) => r.json());
    assert.equal(handles.value.length, 1);
  });
});

describe("the web process", () => {
  test("runs in a mount namespace of its own in which the data directory does not exist", async () => {
    const program = await programPid(app);
    // The data directory exists: the page has run, the program made it.
    const dir = dataDir(app.dataHome);
    await waitFor(() => stat(dir), { what: "the data directory" });
    const web = await webProcesses(app);
    assert.ok(web.length >= 1, "no web process found");
    const ns = (pid) => readlink(`/proc/${pid}/ns/mnt`);
    for (const pid of web) {
      assert.notEqual(await ns(pid), await ns(program), `web process ${pid} shares the program's mounts`);
      // The file system as the web process sees it.
      await assert.rejects(stat(`/proc/${pid}/root${dir}`), { code: "ENOENT" }, `web process ${pid} sees ${dir}`);
      await assert.rejects(stat(`/proc/${pid}/root${app.dataHome}`), { code: "ENOENT" });
    }
  });
});

describe("start-up", () => {
  test("without a display the program says why and exits with an error", async () => {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const result = await promisify(execFile)(process.env.ORVANEL_BINARY, [], { env, timeout: 30000 }).then(
      () => ({ code: 0, stderr: "" }),
      (e) => ({ code: e.code, stderr: e.stderr }),
    );
    assert.notEqual(result.code, 0);
    assert.match(result.stderr, /^error while running Orvanel: \S/);
  });
});

// Last: it chooses a PIN, so the program is no longer on its first start.
describe("the page's reach", () => {
  test("reaches no stored file and no vault: the commands are unknown and the files unchanged", async () => {
    await choosePin(app, "135790");
    const dir = dataDir(app.dataHome);
    // A change for the store to seal: a new invite.
    assert.equal((await app.invoke("invite_create", {})).ok, true);
    await waitFor(() => stat(path.join(dir, "state.enc")), { what: "the sealed state" });
    // Locked, the store has written what it held and writes nothing more.
    assert.deepEqual(await app.invoke("lock_now", {}), { ok: true, value: true });
    const files = ["lock.json", "state.enc"];
    const before = await Promise.all(files.map((f) => readFile(path.join(dir, f))));
    assert.ok(JSON.parse(before[0]).pin?.salt, "lock.json holds the PIN record");
    const attempts = [
      ["store_read", { name: "lock.json" }],
      ["store_read", { name: "state.enc" }],
      ["store_write", { name: "state.enc", data: "orvanel-store:1:00" }],
      ["store_write", { name: "lock.json", data: '{"pin":{"fails":0,"waitUntil":0}}' }],
      ["store_remove", { name: "lock.json" }],
      ["vault_available", {}],
      ["vault_has", {}],
      ["vault_seal", { secret: "00" }],
      ["vault_open", { reason: "Unlock" }],
      ["vault_clear", {}],
    ];
    for (const [name, args] of attempts) {
      assert.deepEqual(await app.invoke(name, args), { ok: false, error: `unknown command: ${name}` }, name);
    }
    const after = await Promise.all(files.map((f) => readFile(path.join(dir, f))));
    files.forEach((f, i) => assert.ok(after[i].equals(before[i]), `${f} changed`));
  });

  test("keeps its memory and its files to itself: no core file, an owner-only data directory", async () => {
    const limits = await readFile(`/proc/${await programPid(app)}/limits`, "utf8");
    assert.match(limits, /^Max core file size\s+0\s+0\s/m);
    assert.equal((await stat(dataDir(app.dataHome))).mode & 0o777, 0o700);
  });
});
