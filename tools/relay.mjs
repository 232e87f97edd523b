#!/usr/bin/env node
// A local Nostr relay for tests, benchmarks and development.
//
//   node tools/relay.mjs [--port N] [--db FILE] [--log FILE]
//
// Listens on 127.0.0.1. The port comes from --port, else RELAY_PORT, else 7777;
// port 0 picks a free one. The first line on stdout is always
// "listening 127.0.0.1:PORT". Events live in memory unless --db (or RELAY_DB)
// names an SQLite file, so that a relay that is stopped and started again on
// the same file keeps what it stored. --log FILE appends "open" and then
// "from ADDRESS" (the peer's address) for every connection and "recv MESSAGE"
// for every client message (for tests that check what a client sent and from
// where). SIGTERM and SIGINT stop it cleanly.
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
function log(line) {
  if (logFile) appendFileSync(logFile, line.replace(/\n/g, ' ') + '\n');
}

// A large default limit: a subscription without "limit" gets every stored match.
const repository = new EventRepositorySqlite(dbFile, { defaultLimit: 100000 });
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
const relay = new NostrRelay(repository, { logger, filterResultCacheTtl: 0 });
const validator = new Validator();

const server = new WebSocketServer({ host: '127.0.0.1', port });
server.on('connection', (ws, req) => {
  relay.handleConnection(ws, req.socket.remoteAddress);
  log('open');
  log('from ' + req.socket.remoteAddress);
  ws.on('message', async (data) => {
    log('recv ' + data.toString());
    try {
      const message = await validator.validateIncomingMessage(data);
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
