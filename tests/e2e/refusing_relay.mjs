#!/usr/bin/env node
// The real relay (@nostr-relay/core over an in-memory SQLite store, as in
// tools/relay.mjs) that refuses publications the way a busy public relay
// does: OK false with "rate-limited: ...".
//
//   node refusing_relay.mjs [--port N] [--log FILE]
//                           [--refuse-while FILE] [--refuse-every N] [--limit N/MS]
//
// --refuse-while FILE  refusals happen only while FILE exists (without it:
//                      always)
// --refuse-every N     of the EVENTs received while refusals happen, every
//                      N-th is refused with "rate-limited: slow down" (default
//                      1: every one; 0: none)
// --limit N/MS         @nostr-relay/throttler on EVENT: more than N events in
//                      a window of MS ms from one address are refused
//                      ("rate-limited: slow down there chief") for MS ms
// --log FILE           "recv ID" when an EVENT arrives and "done ID ACCEPTED"
//                      once it has been answered, in that order
//
// The first line on stdout is "listening 127.0.0.1:PORT".
import { appendFileSync, existsSync } from 'node:fs';
import { NostrRelay } from '@nostr-relay/core';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { Throttler } from '@nostr-relay/throttler';
import { Validator } from '@nostr-relay/validator';
import { WebSocketServer } from 'ws';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(option('--port', '0'));
const logFile = option('--log', '');
const refuseWhile = option('--refuse-while', '');
const refuseEvery = Number(option('--refuse-every', refuseWhile ? '1' : '0'));
const limit = option('--limit', '');
function log(line) {
  if (logFile) appendFileSync(logFile, line + '\n');
}

const repository = new EventRepositorySqlite(':memory:', { defaultLimit: 100000 });
await repository.init();
const quiet = { setLogLevel() {}, debug() {}, info() {}, warn() {}, error() {} };
const relay = new NostrRelay(repository, { logger: quiet, filterResultCacheTtl: 0 });
const validator = new Validator();

const SLOW_DOWN = 'rate-limited: slow down';
let received = 0;
relay.register({
  async handleMessage(ctx, message, next) {
    if (message[0] !== 'EVENT' || refuseEvery <= 0) return next();
    if (refuseWhile && !existsSync(refuseWhile)) return next();
    received += 1;
    if (received % refuseEvery !== 0) return next();
    ctx.sendMessage(['OK', message[1].id, false, SLOW_DOWN]);
    return { messageType: 'EVENT', success: false, message: SLOW_DOWN };
  },
});
if (limit) {
  const [count, ms] = limit.split('/').map(Number);
  relay.register(new Throttler({ EVENT: { limit: count, ttl: ms, blockDuration: ms } }));
}

const server = new WebSocketServer({ host: '127.0.0.1', port });
server.on('connection', (ws, req) => {
  relay.handleConnection(ws, req.socket.remoteAddress);
  ws.on('message', async (data) => {
    let id = null;
    try {
      const message = await validator.validateIncomingMessage(data);
      if (message[0] === 'EVENT') {
        id = message[1].id;
        log(`recv ${id}`);
      }
      const result = await relay.handleMessage(ws, message);
      if (id) log(`done ${id} ${result?.success === true}`);
    } catch (error) {
      if (id) log(`done ${id} false`);
      if (ws.readyState === ws.OPEN) {
        ws.send(JSON.stringify(['NOTICE', String(error?.message ?? error).slice(0, 200)]));
      }
    }
  });
  ws.on('close', () => relay.handleDisconnect(ws));
  ws.on('error', () => {});
});
server.on('listening', () => {
  process.stdout.write(`listening 127.0.0.1:${server.address().port}\n`);
});
server.on('error', (error) => {
  console.error(`refusing relay: ${error.message}`);
  process.exit(1);
});

async function stop() {
  for (const client of server.clients) client.terminate();
  server.close();
  try {
    await relay.destroy();
    await repository.destroy();
  } catch {
    // Closed either way.
  }
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
