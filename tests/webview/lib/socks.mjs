// A real SOCKS5 proxy for tests: Debian's microsocks on a free loopback port.
// It connects out from 127.0.0.2, so a relay's log tells its connections from
// direct ones (127.0.0.1), and resolves host names from a hosts file of its
// own (nss_wrapper), so a name only it knows is reachable only through it.
//
//   const proxy = await startSocks({ hosts: { "relay.proxy-only.test": "127.0.0.1" } });
//   proxy.address   "127.0.0.1:PORT"
//   proxy.stop() / proxy.start()
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { freePort, waitFor } from "./app.mjs";

export const PROXY_OUT_ADDRESS = "127.0.0.2";

const NSS_WRAPPER = ["/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so"].find(
  existsSync,
);

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

export async function startSocks({ hosts = {} } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "orvanel-socks-"));
  const hostsFile = path.join(dir, "hosts");
  await writeFile(hostsFile, Object.entries(hosts).map(([name, ip]) => `${ip} ${name}\n`).join(""));
  const port = await freePort();
  let child = null;
  const proxy = {
    port,
    address: `127.0.0.1:${port}`,
    async start() {
      child = spawn("microsocks", ["-i", "127.0.0.1", "-p", String(port), "-b", PROXY_OUT_ADDRESS], {
        stdio: "ignore",
        env: { ...process.env, ...(NSS_WRAPPER ? { LD_PRELOAD: NSS_WRAPPER, NSS_WRAPPER_HOSTS: hostsFile } : {}) },
      });
      process.once("exit", () => child?.kill("SIGKILL"));
      await waitFor(() => accepts(port), { timeoutMs: 10000, what: "microsocks" });
    },
    async stop() {
      if (!child || child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGKILL");
      await gone;
    },
    async close() {
      await proxy.stop();
      await rm(dir, { recursive: true, force: true });
    },
  };
  await proxy.start();
  return proxy;
}
