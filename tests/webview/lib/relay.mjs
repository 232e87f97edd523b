// The local relay (tools/relay.mjs) as a child process for real-program tests.
//
//   const relay = await startRelay();            // events in memory
//   const relay = await startRelay({ db: file }); // events kept in an SQLite file
//   const relay = await startRelay({ log: file }); // connections and messages logged (tools/relay.mjs --log)
//   relay.url      "ws://127.0.0.1:PORT"
//   relay.stop()   SIGTERM, resolves once it has exited
//   relay.kill()   SIGKILL, resolves once it has exited
//   relay.restart() starts it again on the same port (and the same file)
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const SCRIPT = path.join(ROOT, "tools", "relay.mjs");

// Relays still running when the test process ends are stopped with it.
const live = new Set();
process.on("exit", () => {
  for (const child of live) child.kill("SIGKILL");
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Starts one relay process on `port` (0: a free one); answers { child, port }. */
function launch(port, db, log) {
  const args = [SCRIPT, "--port", String(port)];
  if (db) args.push("--db", db);
  if (log) args.push("--log", log);
  const child = spawn(process.execPath, args, { cwd: ROOT, stdio: ["ignore", "pipe", "pipe"] });
  live.add(child);
  child.once("exit", () => live.delete(child));
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the relay did not start within 20 s: ${stderr}`));
    }, 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^listening 127\.0\.0\.1:(\d+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the relay exited (${code ?? signal}): ${stderr.trim()}`));
    });
  });
}

function end(child, signal) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = signal === "SIGTERM" ? setTimeout(() => child.kill("SIGKILL"), 5000) : null;
    child.once("exit", () => {
      if (timer) clearTimeout(timer);
      resolve();
    });
    child.kill(signal);
  });
}

/**
 * Starts the local relay on a free loopback port. With `db` its events are
 * kept in that SQLite file, so a restart keeps what it stored.
 */
export async function startRelay({ db, log } = {}) {
  let current = await launch(0, db, log);
  const port = current.port;
  const relay = {
    url: `ws://127.0.0.1:${port}`,
    port,
    stop: () => end(current.child, "SIGTERM"),
    kill: () => end(current.child, "SIGKILL"),
    /** Starts it again on the same port and file (stopping it first if it runs). */
    async restart() {
      await end(current.child, "SIGTERM");
      // The port was just released; another process may hold it for a moment.
      let lastError;
      for (let attempt = 0; attempt < 20; attempt++) {
        try {
          current = await launch(port, db, log);
          return relay;
        } catch (e) {
          lastError = e;
          await sleep(250);
        }
      }
      throw lastError;
    },
  };
  return relay;
}
