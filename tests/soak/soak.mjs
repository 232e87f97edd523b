#!/usr/bin/env node
// The soak: two instances of the real program, paired through their
// interfaces over the local relay, exchange messages in both directions with
// a 30 s disappearing time. Each conversation is open on both sides, so the
// page itself reveals and reads the newest message of every batch; the rest
// are read through "mark_read", the command the page calls. Read receipts
// must bring every sent message to "read", and expiry must finally empty both
// conversations. Nothing may be lost or arrive twice; anything else fails the
// run.
//
// It prints figures, and asserts none of them: the time taken, the latency
// from send to reveal (the receiving page's read time minus the sender's send
// time, both on this machine's clock), the resident memory of every process
// at the start and at the end, and each web process's PSS after the first
// 200 messages and at the end, beside the PSS of a bare WebKitGTK window's
// web process measured at the same moments (when ORVANEL_BARE_WEBVIEW names
// the bare window's program, bench/host/bare_webview.c).
//
//   ORVANEL_BINARY=build/host/orvanel [ORVANEL_BARE_WEBVIEW=build/bench/host/bench_bare_webview] \
//     node tests/soak/soak.mjs [--messages N] [--batch K] [--singles S]
//
// N (default 200) counts both directions together. The first S (default 20)
// go one at a time, each answered before the next, for the latency figure;
// then K (default 10) messages go one way before the other side answers with
// as many.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { startXvfb, waitFor } from "../webview/lib/app.mjs";
import {
  childrenOf,
  instanceProcesses,
  listenerPid,
  messagesWith,
  onlyContact,
  rssKiB,
  rssParts,
  sendAll,
} from "../webview/lib/faults.mjs";
import { choosePin, openContact, pair, startInstance } from "../webview/lib/flows.mjs";
import { startRelay } from "../webview/lib/relay.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  if (i < 0) return fallback;
  const n = Number(process.argv[i + 1]);
  if (!Number.isInteger(n) || n <= 0) throw new Error(`${name} needs a positive whole number`);
  return n;
}

const TOTAL = option("--messages", 200);
const BATCH = option("--batch", 10);
const SINGLES = option("--singles", 20);
const TTL = 30000;
// The web processes' PSS is taken once this many messages have been
// exchanged (or all of them, if fewer), and again at the end.
const REST_AFTER = 200;

const sides = [{ name: "A" }, { name: "B" }];
const [A, B] = sides;
let relay;
let dir;
let bare;

/** PSS of a process in KiB (from smaps_rollup), or null when it is gone. */
async function pssKiB(pid) {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(await readFile(`/proc/${pid}/smaps_rollup`, "latin1"))[1]);
  } catch {
    return null;
  }
}

/** A bare WebKitGTK window on an X server of its own: {web} is its web process's pid. */
async function startBare(program) {
  const xvfb = await startXvfb();
  const window = spawn(program, [], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: "ignore" });
  const web = await waitFor(
    async () => (await childrenOf(window.pid)).find((c) => c.name.startsWith("WebKitWebProces"))?.pid,
    { timeoutMs: 30000, what: "the bare window's web process" },
  );
  return {
    web,
    stop: () => {
      window.kill("SIGTERM");
      xvfb.process.kill("SIGTERM");
    },
  };
}

/** PSS (KiB) of both web processes and of the bare window's, at this moment. */
async function webPss() {
  const rows = [];
  for (const side of sides) {
    for (const p of await instanceProcesses(side.app)) {
      if (p.role === "web process") rows.push({ who: `${side.name} web process`, pid: p.pid });
    }
  }
  if (bare) rows.push({ who: "bare window's web process", pid: bare.web });
  for (const row of rows) row.kib = await pssKiB(row.pid);
  return rows;
}

async function memory() {
  const rows = [];
  for (const side of sides) {
    for (const p of await instanceProcesses(side.app)) rows.push({ who: `${side.name} ${p.role}`, pid: p.pid });
  }
  rows.push({ who: "relay", pid: await listenerPid(relay.port) });
  for (const row of rows) row.kib = row.pid ? await rssKiB(row.pid) : null;
  return rows;
}

/** How many elements each page holds, and of them media and canvas elements. */
async function pageElements() {
  const out = {};
  for (const side of sides) {
    out[side.name] = await side.app.execute(
      `return { all: document.getElementsByTagName("*").length,
                media: document.querySelectorAll("audio, video").length,
                canvas: document.getElementsByTagName("canvas").length };`,
    );
  }
  return out;
}

const mib = (kib) => (kib === null || kib === undefined ? "-" : (kib / 1024).toFixed(1));

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

/**
 * One batch from `from` to `to`: sent back to back, all arrive exactly once,
 * the receiving page reads the newest, the rest are marked read, and the
 * receipts turn every sent copy to "read". Answers the page's latency sample.
 */
async function batch(from, to, texts, seen) {
  assert.deepEqual(await sendAll(from.app, from.contact, texts), [], "every send answered");
  const wanted = new Set(texts);
  const arrived = await waitFor(
    async () => {
      const messages = await messagesWith(to.app, to.contact);
      const got = messages.filter((m) => m.side === "theirs" && wanted.has(m.text));
      for (const m of got) {
        const first = seen.get(m.text);
        if (first && first !== m.id) throw new Error(`"${m.text}" arrived twice`);
        seen.set(m.text, m.id);
      }
      return got.length === wanted.size ? messages : null;
    },
    { timeoutMs: 60000, intervalMs: 100, what: `${texts.length} messages at ${to.name}` },
  );
  // The page shows the conversation's top and reads it once it is revealed.
  const top = [...arrived].sort((x, y) => x.order - y.order).pop();
  assert.equal(top.side, "theirs", "the newest message is the one that just arrived");
  const read = await waitFor(
    async () => (await messagesWith(to.app, to.contact)).find((m) => m.id === top.id && m.readAt !== null),
    { timeoutMs: 30000, intervalMs: 50, what: `${to.name}'s page to reveal "${top.text}"` },
  );
  const sample = read.readAt - top.sentAt;
  for (const m of arrived) {
    if (m.side !== "theirs" || m.readAt !== null || m.id === top.id || !wanted.has(m.text)) continue;
    const r = await to.app.invoke("mark_read", { contactId: to.contact, msgId: m.id });
    assert.ok(r.ok, `mark_read: ${r.error}`);
  }
  await waitFor(
    async () => {
      const mine = (await messagesWith(from.app, from.contact)).filter((m) => m.side === "mine" && wanted.has(m.text));
      return mine.length === wanted.size && mine.every((m) => m.status === "read");
    },
    { timeoutMs: 30000, intervalMs: 100, what: `the receipts of ${from.name}'s batch` },
  );
  return sample;
}

async function main() {
  if (!process.env.ORVANEL_BINARY) throw new Error("set ORVANEL_BINARY to the program");
  dir = await mkdtemp(path.join(os.tmpdir(), "orvanel-soak-"));
  relay = await startRelay({ db: path.join(dir, "relay.db") });
  if (process.env.ORVANEL_BARE_WEBVIEW) bare = await startBare(process.env.ORVANEL_BARE_WEBVIEW);
  for (const side of sides) {
    side.app = await startInstance({ relay, dataHome: path.join(dir, side.name) });
    await choosePin(side.app);
  }
  const paired = await pair(A.app, B.app);
  A.alias = paired.hostAlias;
  B.alias = paired.guestAlias;
  for (const side of sides) {
    side.contact = (await onlyContact(side.app)).id;
    const r = await side.app.invoke("set_ttl", { contactId: side.contact, ttl: TTL });
    assert.ok(r.ok, `set_ttl: ${r.error}`);
    await openContact(side.app, side.alias);
  }

  const before = await memory();
  const elementsBefore = await pageElements();
  const seen = new Map();
  const singles = [];
  const tops = [];
  const started = Date.now();
  let sent = 0;
  let round = 0;
  // The programs' and web processes' resident size after every tenth of the
  // messages: growth that levels off is caches filling, growth that keeps on is a leak.
  // Each is split into its anonymous, file-backed and shared parts: code of
  // the libraries paged in as new paths run shows as file pages, not as heap.
  const tracked = (rows) => rows.filter((r) => r.who.endsWith("web process") || r.who.endsWith("program"));
  const track = await Promise.all(
    tracked(before).map(async (r) => ({ who: r.who, pid: r.pid, parts: [await rssParts(r.pid)] })),
  );
  const step = Math.max(1, Math.ceil(TOTAL / 10));
  let next = step;
  let atRest = null;
  while (sent < TOTAL) {
    const [from, to] = round % 2 === 0 ? [A, B] : [B, A];
    const single = round < SINGLES;
    const n = Math.min(single ? 1 : BATCH, TOTAL - sent);
    const texts = Array.from({ length: n }, (_, i) => `soak ${from.name} ${round} ${i + 1}`);
    (single ? singles : tops).push(await batch(from, to, texts, seen));
    sent += n;
    round += 1;
    if (!atRest && sent >= Math.min(REST_AFTER, TOTAL)) atRest = { sent, rows: await webPss() };
    if (sent >= next || sent === TOTAL) {
      for (const t of track) t.parts.push(await rssParts(t.pid));
      next += step;
    }
  }
  const exchanged = Date.now() - started;
  assert.equal(seen.size, TOTAL, "every message arrived");

  // Expiry: every message was read, so both conversations empty themselves.
  await waitFor(
    async () => {
      for (const side of sides) if ((await messagesWith(side.app, side.contact)).length) return false;
      return true;
    },
    { timeoutMs: TTL + 30000, intervalMs: 500, what: "every message to expire on both sides" },
  );
  const total = Date.now() - started;
  const after = await memory();
  const atEnd = await webPss();
  const elementsAfter = await pageElements();

  console.log(
    `soak: ${TOTAL} messages (${BATCH} per batch, both directions) exchanged in ${(exchanged / 1000).toFixed(1)} s, ` +
      `all expired after ${(total / 1000).toFixed(1)} s; nothing lost, nothing twice, every one read`,
  );
  for (const [what, samples] of [
    ["one message at a time", singles],
    ["the newest of a batch", tops],
  ]) {
    if (!samples.length) continue;
    const sorted = [...samples].sort((x, y) => x - y);
    console.log(
      `latency send → reveal, ${what} (${sorted.length} samples): median ${percentile(sorted, 50)} ms, ` +
        `p95 ${percentile(sorted, 95)} ms, min ${sorted[0]} ms, max ${sorted[sorted.length - 1]} ms`,
    );
  }
  for (const side of sides) {
    const [b, e] = [elementsBefore[side.name], elementsAfter[side.name]];
    console.log(
      `${side.name} page elements: ${b.all} at the start, ${e.all} at the end ` +
        `(media ${b.media} → ${e.media}, canvas ${b.canvas} → ${e.canvas})`,
    );
  }
  console.log(`resident (MiB) at the start and after every ${step} messages:`);
  for (const t of track) {
    for (const part of ["total", "anon", "file", "shmem"]) {
      const label = part === "total" ? t.who : `  ${part}`;
      console.log(`${label.padEnd(22)} ${t.parts.map((p) => mib(p?.[part])).join(" ")}`);
    }
  }
  console.log(`web processes' PSS (MiB)     after ${atRest.sent} messages   at the end   change`);
  for (const row of atRest.rows) {
    const end = atEnd.find((r) => r.pid === row.pid);
    const change = end?.kib != null && row.kib != null ? mib(end.kib - row.kib) : "-";
    console.log(
      `${row.who.padEnd(28)} ${mib(row.kib).padStart(18)} ${mib(end?.kib).padStart(12)} ${change.padStart(8)}`,
    );
  }
  if (!bare) console.log("(no bare window: set ORVANEL_BARE_WEBVIEW to print its web process beside them)");
  console.log("resident memory (MiB)      start      end   change");
  for (const row of before) {
    const end = after.find((r) => r.who === row.who && r.pid === row.pid);
    const change = end?.kib != null && row.kib != null ? mib(end.kib - row.kib) : "-";
    console.log(`${row.who.padEnd(22)} ${mib(row.kib).padStart(9)} ${mib(end?.kib).padStart(8)} ${change.padStart(8)}`);
  }
}

try {
  await main();
} finally {
  for (const side of sides) await side.app?.stop();
  await relay?.stop();
  bare?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
}
