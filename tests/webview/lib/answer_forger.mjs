#!/usr/bin/env node
// What a hostile relay can do to a pairing: it watches what the clients of
// the local relay subscribe to (the relay's --log file, the same view a relay
// operator has) and, the moment a key appears in a subscription's "#p", sends
// its own "accept" and "reject" wrapped to that key from keys of its own: one
// of each without a proof and one of each with a made-up proof.
//
//   node answer_forger.mjs --log FILE --relay URL --tool ORVANEL_TOOL
//
// Prints "forged KEY ID ID ID ID" (the answers' event ids) once the relay has
// taken the four answers to KEY.
import { execFile } from "node:child_process";
import { open } from "node:fs/promises";
import { WebSocket } from "ws";

function option(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`answer_forger: needs ${name}`);
  return process.argv[i + 1];
}

const logFile = option("--log");
const relayUrl = option("--relay");
const exe = option("--tool");

function tool(args, input = "") {
  return new Promise((resolve, reject) => {
    const child = execFile(exe, args, (error, stdout, stderr) =>
      error ? reject(new Error(`orvanel-tool ${args[0]}: ${stderr || error.message}`)) : resolve(stdout.trim()),
    );
    child.stdin.on("error", () => {});
    child.stdin.end(input);
  });
}

const socket = new WebSocket(relayUrl);
await new Promise((resolve, reject) => {
  socket.once("open", resolve);
  socket.once("error", reject);
});
const pending = new Map();
socket.on("message", (data) => {
  const [type, id, ok] = JSON.parse(String(data));
  if (type === "OK") {
    pending.get(id)?.(ok);
    pending.delete(id);
  }
});

async function publish(event) {
  const ok = await new Promise((resolve) => {
    pending.set(event.id, resolve);
    socket.send(JSON.stringify(["EVENT", event]));
  });
  if (!ok) throw new Error("the relay refused a forged answer");
}

async function forge(key) {
  const now = Date.now();
  const ids = [];
  for (const content of [
    { t: "accept" },
    { t: "reject" },
    { t: "accept", p: "0".repeat(64) },
    { t: "reject", p: "0".repeat(64) },
  ]) {
    const mine = JSON.parse(await tool(["keypair"]));
    const args = ["wrap", "--from", mine.priv, "--to", key, "--now", String(now), "--expires", String(now + 900000)];
    const event = JSON.parse(await tool(args, JSON.stringify(content)));
    await publish(event);
    ids.push(event.id);
  }
  process.stdout.write(`forged ${key} ${ids.join(" ")}\n`);
}

// Follows the log as it grows; every key of every "#p" filter is answered once.
const answered = new Set();
let queue = Promise.resolve();
const log = await open(logFile, "a+");
let offset = 0;
let rest = "";
for (;;) {
  const { bytesRead, buffer } = await log.read({ buffer: Buffer.alloc(1 << 16), position: offset });
  if (bytesRead === 0) {
    await new Promise((r) => setTimeout(r, 10));
    continue;
  }
  offset += bytesRead;
  const lines = (rest + buffer.subarray(0, bytesRead).toString("utf8")).split("\n");
  rest = lines.pop();
  for (const line of lines) {
    if (!line.startsWith("recv ")) continue;
    let message;
    try {
      message = JSON.parse(line.slice(5));
    } catch {
      continue;
    }
    if (!Array.isArray(message) || message[0] !== "REQ") continue;
    for (const filter of message.slice(2)) {
      for (const key of filter?.["#p"] ?? []) {
        if (answered.has(key)) continue;
        answered.add(key);
        queue = queue.then(() => forge(key)).catch((e) => process.stderr.write(`${e.message}\n`));
      }
    }
  }
}
