#!/usr/bin/env node
// A relay that misbehaves on purpose, for the relay client's tests.
//
//   node odd_relay.mjs --mode MODE [--port N] [--log FILE] [--events FILE]
//                      [--delay MS] [--drop-after MS]
//
// Modes:
//   silent  accepts connections and never answers anything
//   no-ok   answers REQ with EOSE and never answers EVENT
//   accept  answers EVENT with OK true after --delay ms, REQ with EOSE
//   refuse  answers EVENT with OK false, REQ with EOSE
//   closed  answers REQ with CLOSED
//   serve   answers REQ with every line of --events (a JSON event is sent as
//           ["EVENT", sub, event]; a line starting "raw " is sent as it is),
//           then EOSE; answers EVENT with OK true; with --pace MS, one
//           line every MS ms
// --drop-after MS cuts every connection MS after it opened. --tls-cert FILE
// and --tls-key FILE serve wss: instead of ws:. --log FILE gets
// "open" per connection and "recv MESSAGE" per message received. The first
// line on stdout is "listening 127.0.0.1:PORT".
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { WebSocketServer } from 'ws';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const mode = option('--mode', 'silent');
const port = Number(option('--port', '0'));
const logFile = option('--log', '');
const eventsFile = option('--events', '');
const delay = Number(option('--delay', '0'));
const dropAfter = Number(option('--drop-after', '0'));
const pace = Number(option('--pace', '0'));

function log(line) {
  if (logFile) appendFileSync(logFile, line.replace(/\n/g, ' ') + '\n');
}

const served = eventsFile
  ? readFileSync(eventsFile, 'utf8').split('\n').filter((l) => l.length > 0)
  : [];

const tlsCert = option('--tls-cert', '');
const tlsKey = option('--tls-key', '');
let server;
let listener;
if (tlsCert && tlsKey) {
  listener = createServer({ cert: readFileSync(tlsCert), key: readFileSync(tlsKey) });
  listener.on('tlsClientError', () => {});
  server = new WebSocketServer({ server: listener });
  listener.listen(port, '127.0.0.1');
} else {
  server = new WebSocketServer({ host: '127.0.0.1', port });
  listener = server;
}
server.on('connection', (ws) => {
  log('open');
  if (dropAfter > 0) setTimeout(() => ws.terminate(), dropAfter);
  ws.on('error', () => {});
  ws.on('message', (data) => {
    const text = data.toString();
    log('recv ' + text);
    if (mode === 'silent') return;
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!Array.isArray(msg)) return;
    const send = (m) => {
      if (ws.readyState === ws.OPEN) ws.send(typeof m === 'string' ? m : JSON.stringify(m));
    };
    if (msg[0] === 'REQ') {
      const sub = msg[1];
      if (mode === 'closed') return send(['CLOSED', sub, 'blocked: not for you']);
      const lines = mode === 'serve' ? served : [];
      const serveLine = (line) => {
        if (line.startsWith('raw ')) send(line.slice(4));
        else send(`["EVENT",${JSON.stringify(sub)},${line}]`);
      };
      if (pace > 0) {
        lines.forEach((line, i) => setTimeout(() => serveLine(line), pace * (i + 1)));
        setTimeout(() => send(['EOSE', sub]), pace * (lines.length + 1));
        return;
      }
      for (const line of lines) serveLine(line);
      send(['EOSE', sub]);
    } else if (msg[0] === 'EVENT') {
      const id = msg[1] && msg[1].id;
      if (mode === 'accept' || mode === 'serve') {
        setTimeout(() => send(['OK', id, true, '']), delay);
      } else if (mode === 'refuse') {
        send(['OK', id, false, 'blocked: test relay refuses']);
      }
    }
  });
});
listener.on('listening', () => {
  process.stdout.write(`listening 127.0.0.1:${listener.address().port}\n`);
});
listener.on('error', (error) => {
  console.error(`odd relay: ${error.message}`);
  process.exit(1);
});
const stop = () => {
  for (const client of server.clients) client.terminate();
  server.close();
  if (listener !== server) listener.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
