#!/usr/bin/env node
// What a rate-limited relay accepts of a 40-chunk photo at different paces.
// The relay is the real relay library with its rate limiter
// (@nostr-relay/throttler, through tests/e2e/refusing_relay.mjs --limit):
// more than N events in a window of W ms from one address are refused with
// "rate-limited: ..." for W ms. The client sends 40 signed events of a
// chunk's size one after the other, each after the previous one's OK, the
// next one starting no earlier than the pace after the previous start, as
// the engine sends a photo.
//
//   node bench/transport/rate_limit.mjs
//
// Prints, per limit and pace, how many of the 40 were accepted and how long
// the 40 took.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';
import WebSocket from 'ws';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const CHUNKS = 40;
const CHUNK_CHARS = 16000;
const limits = ['5/1000', '10/1000', '20/1000', '30/10000'];
const paces = [0, 100, 200, 250, 334, 500];

function startRelay(limit) {
  return new Promise((resolve, reject) => {
    const child = spawn('node', [join(root, 'tests/e2e/refusing_relay.mjs'), '--limit', limit], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    child.stdout.once('data', (data) => {
      const m = /listening 127\.0\.0\.1:(\d+)/.exec(String(data));
      if (m) resolve({ child, port: Number(m[1]) });
      else reject(new Error(`relay said ${data}`));
    });
    child.once('exit', (code) => reject(new Error(`relay ended with ${code}`)));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function sendPhoto(port, paceMs) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}`);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const waiting = new Map();
  ws.on('message', (data) => {
    const msg = JSON.parse(String(data));
    if (msg[0] === 'OK' && waiting.has(msg[1])) {
      waiting.get(msg[1])(msg[2]);
      waiting.delete(msg[1]);
    }
  });
  const key = generateSecretKey();
  let accepted = 0;
  const begin = Date.now();
  for (let i = 0; i < CHUNKS; i += 1) {
    const started = Date.now();
    const event = finalizeEvent(
      {
        kind: 1059,
        created_at: Math.floor(Date.now() / 1000),
        tags: [['p', 'a'.repeat(64)]],
        content: `${i}:`.padEnd(CHUNK_CHARS, 'x'),
      },
      key,
    );
    const ok = new Promise((resolve) => waiting.set(event.id, resolve));
    ws.send(JSON.stringify(['EVENT', event]));
    if (await ok) accepted += 1;
    const spent = Date.now() - started;
    if (i + 1 < CHUNKS && spent < paceMs) await sleep(paceMs - spent);
  }
  const seconds = (Date.now() - begin) / 1000;
  ws.close();
  return { accepted, seconds };
}

console.log('limit (events/window ms)  pace ms  accepted of 40  seconds');
for (const limit of limits) {
  for (const pace of paces) {
    // A fresh relay per run: the limiter's window and block start clean.
    const { child, port } = await startRelay(limit);
    const { accepted, seconds } = await sendPhoto(port, pace);
    console.log(
      `${limit.padEnd(24)}  ${String(pace).padStart(7)}  ${String(accepted).padStart(14)}  ${seconds.toFixed(1).padStart(7)}`,
    );
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  }
}
