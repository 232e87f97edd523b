// The program at rest beside a bare WebKitGTK window, in one run: the
// program unlocked on its home screen with one relay and nothing arriving,
// the bare window showing one static page. Over the same period it prints
// each one's CPU (all its processes, in % of one core, from /proc/<pid>/stat)
// and the PSS of its processes (from smaps_rollup), then where that memory
// is: each process's PSS by kind of mapping (from smaps), beside the bare
// window's process of the same role.
//
//   node bench/host/idle.mjs <orvanel> <bare-webview> [seconds]
import { spawn } from "node:child_process";
import { readFile, readdir } from "node:fs/promises";
import os from "node:os";
import { startApp, startXvfb } from "../../tests/webview/lib/app.mjs";
import { choosePin, programPid } from "../../tests/webview/lib/flows.mjs";
import { startRelay } from "../../tests/webview/lib/relay.mjs";

const [orvanel, bare, secondsArg] = process.argv.slice(2);
if (!orvanel || !bare) {
  console.error("usage: idle.mjs <orvanel> <bare-webview> [seconds]");
  process.exit(2);
}
const seconds = Number(secondsArg ?? 60);
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat on Linux

/** The process and all its descendants: [{pid, name}]. */
async function tree(root) {
  const parents = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "latin1");
      const close = stat.lastIndexOf(")");
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      parents.set(Number(entry), { ppid, name: stat.slice(stat.indexOf("(") + 1, close) });
    } catch {
      // gone meanwhile
    }
  }
  const out = [{ pid: root, name: parents.get(root)?.name ?? "?" }];
  for (let i = 0; i < out.length; i++) {
    for (const [pid, p] of parents) if (p.ppid === out[i].pid) out.push({ pid, name: p.name });
  }
  return out;
}

async function cpuTicks(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "latin1");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(f[11]) + Number(f[12]); // utime + stime
  } catch {
    return 0;
  }
}

async function pssKiB(pid) {
  try {
    const text = await readFile(`/proc/${pid}/smaps_rollup`, "latin1");
    return Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// Kinds of mapping, by the name smaps gives them; the first that matches.
// Anonymous memory holds the script heap, WebKit's and the C library's
// allocators and the painted buffers; smaps cannot tell them apart.
const KINDS = [
  ["anonymous (heaps, painting)", (name) => name === "" || name === "[heap]" || name.startsWith("[stack")],
  ["WebKit and JavaScriptCore code", (name) => /libwebkit2gtk|libjavascriptcoregtk/.test(name)],
  ["GL (Mesa, LLVM)", (name) => /libLLVM|_dri\.so|libgallium|libGL|libEGL|libgbm|libepoxy|libglapi/.test(name)],
  ["shared buffers", (name) => /^\/memfd:|^\/dev\/shm\/|^\/SYSV|^\/dev\/dri\//.test(name)],
  ["fonts", (name) => /\/fonts\/|fontconfig/.test(name)],
  ["other libraries and files", (name) => name.startsWith("/")],
  ["other", () => true],
];

/** PSS in KiB per kind of mapping, from /proc/<pid>/smaps. */
async function pssByKind(pid) {
  const out = new Map(KINDS.map(([kind]) => [kind, 0]));
  let text;
  try {
    text = await readFile(`/proc/${pid}/smaps`, "latin1");
  } catch {
    return out;
  }
  let kind = "other";
  for (const line of text.split("\n")) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const name = head[1].trim();
      kind = KINDS.find(([, test]) => test(name))[0];
      continue;
    }
    const pss = /^Pss:\s+(\d+)/.exec(line);
    if (pss) out.set(kind, out.get(kind) + Number(pss[1]));
  }
  return out;
}

/** The role a process plays: the program itself, or one of WebKit's. */
function roleOf(name, isRoot) {
  if (isRoot) return "program";
  if (name.startsWith("WebKitWebProces")) return "web process";
  if (name.startsWith("WebKitNetworkPr")) return "network process";
  return name;
}

/** CPU % of one core over the window and PSS at its end, per process of the tree. */
async function measureAll(trees) {
  const start = await Promise.all(trees.map((t) => Promise.all(t.map((p) => cpuTicks(p.pid)))));
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const end = await Promise.all(trees.map((t) => Promise.all(t.map((p) => cpuTicks(p.pid)))));
  return Promise.all(
    trees.map(async (t, i) =>
      Promise.all(
        t.map(async (p, k) => ({
          name: p.name,
          role: roleOf(p.name, k === 0),
          cpu: ((end[i][k] - start[i][k]) / TICKS / seconds) * 100,
          pss: (await pssKiB(p.pid)) / 1024,
          kinds: await pssByKind(p.pid),
        })),
      ),
    ),
  );
}

const relay = await startRelay();
const app = await startApp({ binary: orvanel, env: { ORVANEL_RELAYS: relay.url } });
const xvfb = await startXvfb();
const bareProcess = spawn(bare, [], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: "ignore" });
try {
  await choosePin(app);
  // Let both settle: start-up work, the first relay connection, caches.
  await new Promise((r) => setTimeout(r, 10000));
  const program = await tree(await programPid(app, orvanel));
  const window = await tree(bareProcess.pid);
  const [p, b] = await measureAll([program.filter((x) => x.name !== "bwrap" && x.name !== "xdg-dbus-proxy"), window]);
  const total = (rows) => rows.reduce((s, r) => ({ cpu: s.cpu + r.cpu, pss: s.pss + r.pss }), { cpu: 0, pss: 0 });
  const line = (label, r) => `  ${label.padEnd(28)} ${r.pss.toFixed(1).padStart(8)} ${r.cpu.toFixed(2).padStart(8)}`;
  console.log(`at rest over ${seconds} s: PSS MiB and CPU % of one core, in one run`);
  console.log(`  ${"process".padEnd(28)} ${"PSS".padStart(8)} ${"CPU".padStart(8)}`);
  for (const r of p) console.log(line(`orvanel: ${r.name}`, r));
  for (const r of b) console.log(line(`bare: ${r.name}`, r));
  const tp = total(p);
  const tb = total(b);
  console.log(line("orvanel total", tp));
  console.log(line("bare window total", tb));
  console.log(`  difference: PSS ${(tp.pss - tb.pss).toFixed(1)} MiB, CPU ${(tp.cpu - tb.cpu).toFixed(2)} % of a core`);
  // Where the memory is: each role's PSS by kind of mapping, the program's
  // process beside the bare window's.
  const roles = [...new Set([...p, ...b].map((r) => r.role))];
  const at = (rows, role, kind) =>
    rows.filter((r) => r.role === role).reduce((sum, r) => sum + r.kinds.get(kind), 0) / 1024;
  console.log(`PSS by kind of mapping (MiB), orvanel / bare for each process`);
  console.log(
    `  ${"kind".padEnd(32)}` + roles.map((role) => role.padStart(18)).join("") + "  difference".padStart(12),
  );
  for (const [kind] of KINDS) {
    let difference = 0;
    const cells = roles.map((role) => {
      const [o, w] = [at(p, role, kind), at(b, role, kind)];
      difference += o - w;
      return `${o.toFixed(1)} / ${w.toFixed(1)}`.padStart(18);
    });
    console.log(`  ${kind.padEnd(32)}${cells.join("")}${difference.toFixed(1).padStart(12)}`);
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(", ");
  console.log(`load average at the end (1, 5, 15 min): ${load} on ${os.cpus().length} cores`);
} finally {
  bareProcess.kill("SIGTERM");
  xvfb.process.kill("SIGTERM");
  await app.stop();
  await relay.stop?.();
}
