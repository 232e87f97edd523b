// Settings › Network in the real program: two instances on the local relay,
// Bea's through a real SOCKS5 proxy (microsocks). Pairing and texts work
// through the proxy while the relay sees only the proxy's connections and
// Bea's process holds none to the relay; with the proxy stopped her rows say
// so and nothing reaches the relay around it; switched off she goes direct.
// Adding, refusing, removing and restoring relays, and the list and the
// switch across a relock and a restart.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile, readdir, readlink, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { waitFor } from "./lib/app.mjs";
import {
  choosePin,
  goHome,
  openContact,
  pair,
  programPid,
  relockAfterBlur,
  startInstance,
  unlock,
  view,
} from "./lib/flows.mjs";
import { startRelay } from "./lib/relay.mjs";
import { PROXY_OUT_ADDRESS, startSocks } from "./lib/socks.mjs";
import { cardShown, control, press, pressInDialog, shows, snap, switchOn } from "./lib/groups.mjs";

let tmp;
let relay;
let spare;
let relayLog;
let spareLog;
let proxy;
let ada;
let bea;
let beaHome;
let adaAlias;

/** The peer address of every connection the relay logged, in order. */
async function peers(log) {
  const text = await readFile(log, "utf8").catch(() => "");
  return text
    .split("\n")
    .filter((l) => l.startsWith("from "))
    .map((l) => l.slice(5).replace(/^::ffff:/, ""));
}

/** Established TCP connections of the program's process to a port on this computer. */
async function socketsTo(app, port) {
  const pid = await programPid(app);
  const inodes = new Set();
  for (const fd of await readdir(`/proc/${pid}/fd`)) {
    const target = await readlink(`/proc/${pid}/fd/${fd}`).catch(() => "");
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m) inodes.add(m[1]);
  }
  let n = 0;
  for (const table of ["tcp", "tcp6"]) {
    const lines = (await readFile(`/proc/${pid}/net/${table}`, "utf8")).split("\n").slice(1);
    for (const line of lines) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const remotePort = parseInt(f[2].split(":")[1], 16);
      if (f[3] === "01" && remotePort === port && inodes.has(f[9])) n++;
    }
  }
  return n;
}

async function openNetwork(app) {
  await goHome(app);
  await press(app, "button", "Settings");
  await control(app, "heading", "Network");
}

/** The relay rows as [address, state text]. */
function rows(app) {
  return app.execute(
    `const list = document.querySelector('ul[aria-label="Relays"]');
     if (!list) return null;
     return [...list.children].map((li) => [li.getAttribute('aria-label'), li.querySelector('p').textContent]);`,
  );
}

async function rowSays(app, url, text, timeoutMs = 45000) {
  await waitFor(async () => (await rows(app))?.some(([u, s]) => u === url && s === text), {
    timeoutMs,
    what: `the row of ${url} saying "${text}"`,
  }).catch(async (e) => {
    e.message += `\nrows: ${JSON.stringify(await rows(app))}`;
    throw e;
  });
}

async function typeInto(app, label, text) {
  const field = await control(app, "textbox", label);
  await app.execute("arguments[0].value = ''; arguments[0].dispatchEvent(new Event('input', { bubbles: true }))", field);
  await app.type(field, text);
}

async function addRelay(app, url) {
  await typeInto(app, "Relay address", url);
  await press(app, "button", "Add a relay");
}

async function sendText(app, alias, text) {
  await openContact(app, alias);
  const field = await control(app, "textbox", "Message");
  await app.type(field, text);
  await press(app, "button", "Send");
  await waitFor(async () => (await app.execute("return arguments[0].value", field)) === "", { what: "the text sent" });
}

before(async () => {
  tmp = await mkdtemp(path.join(os.tmpdir(), "orvanel-network-"));
  relayLog = path.join(tmp, "relay.log");
  spareLog = path.join(tmp, "spare.log");
  beaHome = path.join(tmp, "bea");
  relay = await startRelay({ log: relayLog });
  spare = await startRelay({ log: spareLog });
  proxy = await startSocks();
  ada = await startInstance({ relay });
  bea = await startInstance({ relay, dataHome: beaHome });
  await choosePin(ada);
  await choosePin(bea);
});

after(async () => {
  await ada?.stop();
  await bea?.stop();
  await proxy?.close();
  await relay?.stop();
  await spare?.stop();
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

describe("network", () => {
  test("through the proxy, pairing and texts work and the relay sees only the proxy", async () => {
    await openNetwork(bea);
    await shows(bea, "Tor must be running on this computer.");
    assert.equal(await switchOn(bea, "Connect through Tor"), false);
    await typeInto(bea, "Proxy address", "localhost:port");
    await press(bea, "button", "Use this proxy");
    await shows(bea, "Write the proxy's address as host and port, such as 127.0.0.1:9050.");
    await typeInto(bea, "Proxy address", proxy.address);
    await press(bea, "switch", "Connect through Tor");
    await waitFor(() => switchOn(bea, "Connect through Tor"), { what: "the switch on" });

    // Ada lists Bea as beaAlias, Bea lists Ada as adaAlias.
    const { hostAlias: beaAlias, guestAlias } = await pair(ada, bea);
    adaAlias = guestAlias;
    await sendText(bea, adaAlias, "Through the proxy");
    await openContact(ada, beaAlias);
    await cardShown(ada, beaAlias, "Through the proxy");
    await sendText(ada, beaAlias, "Back to you");
    await cardShown(bea, adaAlias, "Back to you");

    // Ada connects directly; every connection of Bea's came through the proxy.
    const seen = await peers(relayLog);
    assert.ok(seen.includes(PROXY_OUT_ADDRESS), `peers: ${seen}`);
    assert.equal(await socketsTo(bea, relay.port), 0);
    assert.ok((await socketsTo(bea, proxy.port)) >= 1);
    assert.ok((await socketsTo(ada, relay.port)) >= 1);
  });

  test("relays are added, refused with a line, removed and restored", async () => {
    await openNetwork(bea);
    await rowSays(bea, relay.url, "Connected");
    await addRelay(bea, `ws://127.0.0.1:${spare.port}/`);
    await rowSays(bea, spare.url, "Connected");
    assert.deepEqual(await peers(spareLog), [PROXY_OUT_ADDRESS]);

    await addRelay(bea, "ws://relay.example.com");
    await shows(bea, "ws:// works only for a relay on this computer. Use wss://.");
    await addRelay(bea, `${relay.url}/`);
    await shows(bea, "That relay is already on your list.");
    await addRelay(bea, "not a relay at all");
    await shows(bea, "That isn't a relay address. Relay addresses start with wss://.");
    await bea.execute(`document.querySelector('ul[aria-label="Relays"]').scrollIntoView()`);
    await snap(bea, "network-settings");

    // Removing asks once; the last relay has no remove button.
    await press(bea, "button", `Remove ${relay.url}`);
    await pressInDialog(bea, "Remove this relay?", "Remove relay");
    await waitFor(async () => (await rows(bea))?.length === 1, { what: "one row left" });
    assert.equal(await bea.findByRole("button", `Remove ${spare.url}`), null);
    await waitFor(async () => (await socketsTo(bea, proxy.port)) === 1, { what: "the removed relay closed" });

    await press(bea, "button", "Use the default relays");
    await waitFor(async () => JSON.stringify((await rows(bea))?.map(([u]) => u)) === JSON.stringify([relay.url]), {
      what: "the default relays back",
    });
    await rowSays(bea, relay.url, "Connected");
  });

  test("with the proxy stopped nothing goes around it; switched off it goes direct", async () => {
    const directBefore = (await peers(relayLog)).filter((p) => p !== PROXY_OUT_ADDRESS).length;
    await proxy.stop();
    await rowSays(bea, relay.url, "Failed: proxy unreachable");
    assert.equal(await socketsTo(bea, relay.port), 0);
    assert.equal((await peers(relayLog)).filter((p) => p !== PROXY_OUT_ADDRESS).length, directBefore);

    await press(bea, "switch", "Connect through Tor");
    await waitFor(async () => !(await switchOn(bea, "Connect through Tor")), { what: "the switch off" });
    await rowSays(bea, relay.url, "Connected");
    assert.ok((await socketsTo(bea, relay.port)) >= 1);
    await sendText(bea, adaAlias, "Directly now");
    await proxy.start();
  });

  test("the list and the switch survive a relock and a restart", async () => {
    await openNetwork(bea);
    await addRelay(bea, spare.url);
    await press(bea, "switch", "Connect through Tor");
    await waitFor(() => switchOn(bea, "Connect through Tor"), { what: "the switch on" });

    await relockAfterBlur(bea);
    await unlock(bea);
    // The route applies from unlock: no connection of Bea's goes direct.
    await waitFor(async () => (await view(bea))?.relays.connected === 2, { timeoutMs: 45000, what: "two relays" });
    assert.equal(await socketsTo(bea, relay.port), 0);
    await openNetwork(bea);
    assert.equal(await switchOn(bea, "Connect through Tor"), true);
    assert.deepEqual((await rows(bea)).map(([u]) => u), [relay.url, spare.url]);

    await bea.stop();
    bea = await startInstance({ relay, dataHome: beaHome });
    await unlock(bea);
    await openNetwork(bea);
    assert.equal(await switchOn(bea, "Connect through Tor"), true);
    await rowSays(bea, spare.url, "Connected");
    assert.deepEqual((await rows(bea)).map(([u]) => u), [relay.url, spare.url]);
    assert.equal(await socketsTo(bea, relay.port), 0);
    assert.equal(await socketsTo(bea, spare.port), 0);
  });
});
