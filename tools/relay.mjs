#!/usr/bin/env node
// A local Nostr relay for tests, benchmarks and development.
//
//   node tools/relay.mjs [--port N] [--db FILE] [--log FILE] [--limit N]
//                        [--max-event-bytes N] [--max-frame-bytes N]
//                        [--max-future-seconds N]
//
// Listens on 127.0.0.1. The port comes from --port, else RELAY_PORT, else 7777;
// port 0 picks a free one. The first line on stdout is always
// "listening 127.0.0.1:PORT". Events live in memory unless --db (or RELAY_DB)
// names an SQLite file, so that a relay that is stopped and started again on
// the same file keeps what it stored. --log FILE appends "open" and then
// "from ADDRESS" (the peer's address) for every connection and "recv MESSAGE"
// for every client message (for tests that check what a client sent and from
// where). SIGTERM and SIGINT stop it cleanly.
//
// It refuses what the most deployed relay software refuses in its default
// configuration, so that tests see the world as it is:
// - at most 500 stored events per filter (--limit, RELAY_LIMIT), whether the
//   filter asks for fewer, more or names no limit; the newest come first;
// - events whose JSON text is longer than 65536 bytes (--max-event-bytes),
//   answered with OK false;
// - WebSocket frames longer than 131072 bytes (--max-frame-bytes): the
//   connection is closed with code 1009;
// - events dated more than 900 seconds ahead of the relay's clock
//   (--max-future-seconds), answered with OK false.
// 0 turns a limit off. At most 20 subscriptions per connection (the
// library's default).
import { appendFileSync } from 'node:fs';
import { NostrRelay } from '@nostr-relay/core';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { Validator } from '@nostr-relay/validator';
import { WebSocketServer } from 'ws';

function option(name, envName, fallback) {
  const i = process.argv.indexOf(name);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (process.env[envName] !== undefined && process.env[envName] !== '') return process.env[envName];
  return fallback;
}

const port = Number(option('--port', 'RELAY_PORT', '7777'));
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`relay: bad port ${port}`);
  process.exit(2);
}
const dbFile = option('--db', 'RELAY_DB', ':memory:');
const logFile = option('--log', 'RELAY_LOG', '');
function limitOption(name, envName, fallback) {
  const value = Number(option(name, envName, String(fallback)));
  if (!Number.isInteger(value) || value < 0) {
    console.error(`relay: bad ${name} ${value}`);
    process.exit(2);
  }
  return value;
}
const resultLimit = limitOption('--limit', 'RELAY_LIMIT', 500);
const maxEventBytes = limitOption('--max-event-bytes', 'RELAY_MAX_EVENT_BYTES', 65536);
const maxFrameBytes = limitOption('--max-frame-bytes', 'RELAY_MAX_FRAME_BYTES', 131072);
const maxFutureSeconds = limitOption('--max-future-seconds', 'RELAY_MAX_FUTURE_SECONDS', 900);
function log(line) {
  if (logFile) appendFileSync(logFile, line.replace(/\n/g, ' ') + '\n');
}

// The library caps a filter without "limit" at defaultLimit and one with a
// larger "limit" at ten times that; deployed relays cap both alike.
const cap = resultLimit === 0 ? 1e9 : resultLimit;
const repository = new EventRepositorySqlite(dbFile, { defaultLimit: cap });
repository.maxLimit = cap;
await repository.init();
// stdout carries only the port line; the relay's own errors go to stderr.
const logger = {
  setLogLevel() {},
  debug() {},
  info() {},
  warn() {},
  error(message, ...args) {
    console.error('relay:', message, ...args);
  },
};
// No result cache: the library would answer a repeated filter for a second
// with what it found the first time, which no deployed relay does.
const relay = new NostrRelay(repository, { logger, filterResultCacheTtl: 0 });
const validator = new Validator();

// What the library does not check itself: an event's size and its date.
function refusal(message) {
  if (!Array.isArray(message) || message[0] !== 'EVENT') return null;
  const event = message[1];
  if (maxEventBytes > 0 && Buffer.byteLength(JSON.stringify(event)) > maxEventBytes) {
    return 'invalid: event too large';
  }
  if (maxFutureSeconds > 0 && event.created_at > Date.now() / 1000 + maxFutureSeconds) {
    return 'invalid: created_at too late';
  }
  return null;
}

const server = new WebSocketServer({
  host: '127.0.0.1',
  port,
  ...(maxFrameBytes > 0 ? { maxPayload: maxFrameBytes } : {}),
});
server.on('connection', (ws, req) => {
  relay.handleConnection(ws, req.socket.remoteAddress);
  log('open');
  log('from ' + req.socket.remoteAddress);
  ws.on('message', async (data) => {
    log('recv ' + data.toString());
    try {
      const message = await validator.validateIncomingMessage(data);
      const refused = refusal(message);
      if (refused) {
        ws.send(JSON.stringify(['OK', message[1].id, false, refused]));
        return;
      }
      await relay.handleMessage(ws, message);
    } catch (error) {
      if (ws.readyState === ws.OPEN) {
        ws.send(JSON.stringify(['NOTICE', String(error?.message ?? error).slice(0, 200)]));
      }
    }
  });
  ws.on('close', () => relay.handleDisconnect(ws));
  ws.on('error', () => {});
});

server.on('listening', () => {
  const address = server.address();
  process.stdout.write(`listening 127.0.0.1:${address.port}\n`);
});
server.on('error', (error) => {
  console.error(`relay: ${error.message}`);
  process.exit(1);
});

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  for (const client of server.clients) client.terminate();
  server.close();
  try {
    await relay.destroy();
    await repository.destroy();
  } catch {
    // Nothing left to save: the store is closed either way.
  }
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
