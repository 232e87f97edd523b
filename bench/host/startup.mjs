// Start-up benchmark of the desktop program beside a bare WebKitGTK window:
// time from process start to the page's first paint, and the resident memory
// of the program with its WebKit processes once the page is shown. Prints
// the medians and the ratio of the two programs.
//
//   node bench/host/startup.mjs <orvanel> <bare-webview> <paint-probe> [runs]
import { execFile } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { startXvfb } from "../../tests/webview/lib/app.mjs";

const [orvanel, bare, probe, runsArg] = process.argv.slice(2);
if (!orvanel || !bare || !probe) {
  console.error("usage: startup.mjs <orvanel> <bare-webview> <paint-probe> [runs]");
  process.exit(2);
}
const runs = Number(runsArg ?? 7);
// The bare page's colour; the program's first screen is sampled once at the
// start, so the figure follows whatever the interface shows first.
const BARE_COLOUR = "f6f7fb";
const SETTLE_MS = 1500;

const xvfb = await startXvfb();
const home = await mkdtemp(path.join(os.tmpdir(), "orvanel-bench-"));
const run = promisify(execFile);

const env = { ...process.env, DISPLAY: xvfb.display, XDG_DATA_HOME: home };

async function measure(program, colour) {
  const { stdout } = await run(probe, ["20", "20", colour, String(SETTLE_MS), program], { env });
  const [paintMs, kib] = stdout.trim().split(/\s+/).map(Number);
  return { paintMs, kib };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

try {
  const results = { orvanel: [], bare: [] };
  await measure(bare, BARE_COLOUR); // warm the file cache once before counting
  // Long enough for the page to have drawn even on a busy machine (else the
  // window's own grey would be sampled).
  const sampled = (await run(probe, ["20", "20", "sample", "10000", orvanel], { env })).stdout.trim();
  console.log(`program's first screen colour at (20, 20): #${sampled}`);
  for (let i = 0; i < runs; i++) {
    // Alternate the order so neither program always runs on a warmer cache.
    const order = i % 2 ? ["bare", "orvanel"] : ["orvanel", "bare"];
    for (const name of order) {
      results[name].push(
        await (name === "bare" ? measure(bare, BARE_COLOUR) : measure(orvanel, sampled)),
      );
    }
  }
  const row = (name) => {
    const r = results[name];
    return {
      paint: median(r.map((x) => x.paintMs)),
      min: Math.min(...r.map((x) => x.paintMs)),
      max: Math.max(...r.map((x) => x.paintMs)),
      mib: median(r.map((x) => x.kib)) / 1024,
    };
  };
  const o = row("orvanel");
  const b = row("bare");
  console.log(`start-up to first paint and resident memory, median of ${runs} runs`);
  console.log(`  program          first paint ms (min-max)     resident MiB`);
  const line = (label, r) =>
    `  ${label.padEnd(16)} ${r.paint.toFixed(0).padStart(6)} (${r.min.toFixed(0)}-${r.max.toFixed(0)})`.padEnd(47) +
    r.mib.toFixed(1).padStart(8);
  console.log(line("orvanel", o));
  console.log(line("bare webview", b));
  console.log(`  ratio orvanel / bare: first paint ${(o.paint / b.paint).toFixed(2)}, memory ${(o.mib / b.mib).toFixed(2)}`);
  const load = os.loadavg().map((x) => x.toFixed(2)).join(", ");
  console.log(`load average at the end (1, 5, 15 min): ${load} on ${os.cpus().length} cores`);
} finally {
  xvfb.process.kill("SIGTERM");
  await rm(home, { recursive: true, force: true });
}
