// Helpers for tests that put the real program through faults and long runs:
// finding its processes, their resident memory, killing it hard, and sending
// or reading many messages through the bridge commands the page itself uses.
import { readdir, readFile, readlink } from "node:fs/promises";
import path from "node:path";
import { waitFor } from "./app.mjs";
import { view } from "./flows.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pids() {
  return (await readdir("/proc")).filter((n) => /^\d+$/.test(n)).map(Number);
}

async function readText(file) {
  try {
    return await readFile(file, "utf8");
  } catch {
    return null;
  }
}

/** The parent pid, command name and state of a process, or null when it is gone. */
export async function processInfo(pid) {
  const stat = await readText(`/proc/${pid}/stat`);
  if (!stat) return null;
  // The name is in parentheses and may itself hold spaces or parentheses.
  const open = stat.indexOf("(");
  const close = stat.lastIndexOf(")");
  const fields = stat.slice(close + 2).split(" ");
  return { pid, name: stat.slice(open + 1, close), state: fields[0], ppid: Number(fields[1]) };
}

/** Whether a process has ended (gone, or a zombie its parent has not reaped yet). */
export async function ended(pid) {
  const info = await processInfo(pid);
  return !info || info.state === "Z";
}

/**
 * The pid of the program an instance runs: the process of that executable
 * whose environment names the instance's X display and data home.
 */
export async function programPid(app, binary = process.env.ORVANEL_BINARY) {
  const exe = path.resolve(binary);
  return waitFor(
    async () => {
      for (const pid of await pids()) {
        let target;
        try {
          target = await readlink(`/proc/${pid}/exe`);
        } catch {
          continue;
        }
        if (target !== exe) continue;
        const env = (await readText(`/proc/${pid}/environ`))?.split("\0") ?? [];
        if (env.includes(`DISPLAY=${app.display}`) && env.includes(`XDG_DATA_HOME=${app.dataHome}`)) return pid;
      }
      return null;
    },
    { timeoutMs: 10000, what: "the program's process" },
  );
}

/** The children of a process with their names ({pid, name}). */
export async function childrenOf(pid) {
  const out = [];
  for (const p of await pids()) {
    const info = await processInfo(p);
    if (info && info.ppid === pid) out.push(info);
  }
  return out;
}

/** The pid of the process listening on a loopback TCP port, or null. */
export async function listenerPid(port) {
  const table = (await readText("/proc/net/tcp")) ?? "";
  const hexPort = port.toString(16).toUpperCase().padStart(4, "0");
  let inode = null;
  for (const line of table.split("\n").slice(1)) {
    const cols = line.trim().split(/\s+/);
    // local address, state 0A (listening), inode
    if (cols.length > 9 && cols[1].endsWith(`:${hexPort}`) && cols[3] === "0A") inode = cols[9];
  }
  if (!inode) return null;
  for (const pid of await pids()) {
    let fds;
    try {
      fds = await readdir(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        if ((await readlink(`/proc/${pid}/fd/${fd}`)) === `socket:[${inode}]`) return pid;
      } catch {
        // closed meanwhile
      }
    }
  }
  return null;
}

/** Resident memory of a process in KiB, or null when it is gone. */
export async function rssKiB(pid) {
  return (await rssParts(pid))?.total ?? null;
}

/**
 * Resident memory of a process in KiB and its parts: `anon` (heaps and
 * stacks), `file` (pages of mapped files, the libraries' code among them) and
 * `shmem` (shared memory); null when it is gone.
 */
export async function rssParts(pid) {
  const status = await readText(`/proc/${pid}/status`);
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB$`, "m").exec(status ?? "")?.[1] ?? NaN);
  const total = field("VmRSS");
  if (Number.isNaN(total)) return null;
  return { total, anon: field("RssAnon"), file: field("RssFile"), shmem: field("RssShmem") };
}

/**
 * The program of an instance and WebKit's processes under it:
 * [{role, pid}] with role "program", "web process", "network process".
 * The web process runs in WebKit's sandbox, a child of bwrap's.
 */
export async function instanceProcesses(app) {
  const pid = await programPid(app);
  const out = [{ role: "program", pid }];
  const below = await childrenOf(pid);
  for (let i = 0; i < below.length; i++) {
    const child = below[i];
    if (child.name.startsWith("WebKitWebProces")) out.push({ role: "web process", pid: child.pid });
    else if (child.name.startsWith("WebKitNetworkP")) out.push({ role: "network process", pid: child.pid });
    else below.push(...(await childrenOf(child.pid)));
  }
  return out;
}

/**
 * Ends the program of an instance with SIGKILL (no chance to write anything)
 * and then stops what the instance's test harness started around it.
 */
export async function killProgram(app) {
  const pid = await programPid(app);
  process.kill(pid, "SIGKILL");
  await waitFor(() => ended(pid), {
    timeoutMs: 10000,
    what: "the killed program to end",
  }).catch(() => {});
  await app.stop();
}

/** The one contact of an instance's view (the tests pair exactly two). */
export async function onlyContact(app) {
  const v = await waitFor(() => view(app), { what: "the unlocked view" });
  if (v.contacts.length !== 1) throw new Error(`expected one contact, the view has ${v.contacts.length}`);
  return v.contacts[0];
}

/** The messages of one contact in the view, or null while locked. */
export async function messagesWith(app, contactId) {
  const v = await view(app);
  if (!v) return null;
  return v.contacts.find((c) => c.id === contactId)?.messages ?? [];
}

/**
 * Sends texts one after another through the bridge's "send" (the command the
 * conversation screen calls), each waiting for the engine's answer; answers
 * the failures (there should be none).
 */
export async function sendAll(app, contactId, texts) {
  return app.execute(
    `const [contactId, texts] = arguments;
     const failures = [];
     for (const text of texts) {
       try {
         await window.orvanelHost.invoke("send", { contactId, text, keepCopy: true });
       } catch (e) {
         failures.push(String(e));
       }
     }
     return failures;`,
    contactId,
    texts,
  );
}

/**
 * Starts sending texts in the page, one every `gapMs`, without waiting for
 * it: the stream runs on while the test does other things. streamDone(app,
 * name) waits until every send has been answered (delivered, or failed and
 * queued in the outbox) and answers {sent, failed}.
 */
export async function startStream(app, name, contactId, texts, gapMs) {
  await app.execute(
    `const [name, contactId, texts, gapMs] = arguments;
     window.__streams ??= {};
     window.__streams[name] = { done: false, failed: 0, sent: 0, settled: 0 };
     const s = window.__streams[name];
     (async () => {
       for (const text of texts) {
         window.orvanelHost.invoke("send", { contactId, text, keepCopy: true }).then(
           () => { s.settled++; }, () => { s.failed++; s.settled++; });
         s.sent++;
         await new Promise((r) => setTimeout(r, gapMs));
       }
       s.done = true;
     })();`,
    name,
    contactId,
    texts,
    gapMs,
  );
}

export async function streamState(app, name) {
  return app.execute(`return window.__streams?.[arguments[0]] ?? null;`, name);
}

export async function streamDone(app, name, { timeoutMs = 120000 } = {}) {
  return waitFor(
    async () => {
      const s = await streamState(app, name);
      return s?.done && s.settled === s.sent ? s : null;
    },
    { timeoutMs, intervalMs: 200, what: `the stream ${name} to end` },
  );
}

/**
 * Waits until the contact's conversation holds every one of `texts` from the
 * other side, and answers the messages; fails at once when a text is there
 * twice.
 */
export async function waitForTexts(
  app,
  contactId,
  texts,
  { timeoutMs = 60000, side = "theirs", intervalMs = 250 } = {},
) {
  const wanted = new Set(texts);
  let last = [];
  try {
    return await waitFor(
      async () => {
        const messages = await messagesWith(app, contactId);
        if (!messages) return null;
        last = messages;
        const counts = countTexts(messages.filter((m) => m.side === side));
        for (const [text, n] of counts) {
          if (n > 1 && wanted.has(text)) throw new DuplicateError(text, n);
        }
        for (const text of wanted) if (!counts.has(text)) return null;
        return messages;
      },
      { timeoutMs, intervalMs, what: `${wanted.size} texts` },
    );
  } catch (e) {
    if (e instanceof DuplicateError) throw e;
    const have = new Set(last.filter((m) => m.side === side).map((m) => m.text));
    const missing = [...wanted].filter((t) => !have.has(t));
    e.message += ` (missing ${missing.length}: ${missing.slice(0, 5).join(", ")}${missing.length > 5 ? ", …" : ""})`;
    throw e;
  }
}

class DuplicateError extends Error {
  constructor(text, n) {
    super(`"${text}" arrived ${n} times`);
  }
}

/** Map of text → how often it occurs among the messages. */
export function countTexts(messages) {
  const counts = new Map();
  for (const m of messages) counts.set(m.text, (counts.get(m.text) ?? 0) + 1);
  return counts;
}

/**
 * Waits a little longer and checks that no text arrived a second time in the
 * meantime (a late duplicate from a retry would show up here).
 */
export async function settleWithoutDuplicates(app, contactId, { ms = 2000 } = {}) {
  await sleep(ms);
  const messages = (await messagesWith(app, contactId)) ?? [];
  const counts = countTexts(messages.filter((m) => m.side === "theirs"));
  const twice = [...counts].filter(([, n]) => n > 1).map(([t]) => t);
  if (twice.length) throw new Error(`arrived more than once: ${twice.join(", ")}`);
  return messages;
}

/**
 * The window leaves the foreground and comes back, as the page reports it
 * (minimising and restoring the window): the host retries the outbox and
 * renews the subscription.
 */
export async function hideAndShow(app) {
  for (const visible of [false, true]) {
    const r = await app.invoke("app_visibility", { visible });
    if (!r.ok) throw new Error(`app_visibility: ${r.error}`);
  }
}

/**
 * The page's own relock: a blur starts its relock timer, whose minute is
 * shortened here to nothing (the page's timer function answers the relock
 * delay with an immediate call); the lock screen then replaces the navigator
 * and the page asks the host to lock. Waits until the host is locked.
 */
export async function relockNow(app) {
  await app.execute(
    `const original = window.setTimeout;
     window.setTimeout = (fn, ms, ...rest) => original(fn, ms === 60000 ? 0 : ms, ...rest);
     try {
       window.dispatchEvent(new Event("blur"));
     } finally {
       window.setTimeout = original;
     }`,
  );
  await waitFor(async () => (await view(app)) === null, { what: "the host to lock" });
}

export { sleep };
