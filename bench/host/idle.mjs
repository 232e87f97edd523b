// The program at rest beside a bare WebKitGTK window, in one run: the
// program unlocked on its home screen with one relay and nothing arriving,
// the bare window showing one static page. Over the same period it prints
// each one's CPU (all its processes, in % of one core, from /proc/<pid>/stat)
// and the PSS of its processes (from smaps_rollup).
//
//   node bench/host/idle.mjs <orvanel> <bare-webview> [seconds]
import { spawn } from "node:child_process";
import { readFile, readdir } from "node:fs/promises";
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
          cpu: ((end[i][k] - start[i][k]) / TICKS / seconds) * 100,
          pss: (await pssKiB(p.pid)) / 1024,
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
} finally {
  bareProcess.kill("SIGTERM");
  xvfb.process.kill("SIGTERM");
  await app.stop();
  await relay.stop?.();
}
