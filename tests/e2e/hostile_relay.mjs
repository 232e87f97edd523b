#!/usr/bin/env node
// A relay that plays whatever a test tells it to its subscribers: garbage
// frames, forged events, floods. It answers REQ with EOSE and every EVENT
// with OK true, and stores nothing.
//
//   node hostile_relay.mjs [--port N] [--log FILE]
//
// A test drives it over plain HTTP on the same port:
//
//   POST /play   body: frames, one per line. In each line "{{sub}}" is
//                replaced by the JSON text of a subscription id, and the
//                line is sent once to every open subscription (probes
//                excluded); a line without it is sent once per connection
//                that has a subscription. Special lines:
//                  !huge N    an EVENT frame of N bytes (once per subscription)
//                  !binary    a binary frame
//                  !badutf8   a text frame that is not UTF-8
//                The answer is "played FRAMES SUBSCRIPTIONS" once everything
//                has been queued for sending.
//   GET /subs    the ids of the open subscriptions (probes excluded), in
//                the order they were opened, separated by spaces.
//
// --log FILE gets "open" per connection and "recv MESSAGE" (cut to 200
// characters) per message received. The first line on stdout is
// "listening 127.0.0.1:PORT".
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { WebSocketServer } from 'ws';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(option('--port', '0'));
const logFile = option('--log', '');
function log(line) {
  if (logFile) appendFileSync(logFile, line.replace(/\n/g, ' ').slice(0, 200) + '\n');
}

// Open subscriptions: socket -> Map(subscription id -> filter).
const subscriptions = new Map();

function isProbe(filter) {
  return filter && Array.isArray(filter.ids) && !filter['#p'];
}

function targets() {
  const out = [];
  for (const [ws, subs] of subscriptions) {
    if (ws.readyState !== ws.OPEN) continue;
    const ids = [...subs].filter(([, f]) => !isProbe(f)).map(([id]) => id);
    if (ids.length > 0) out.push({ ws, ids });
  }
  return out;
}

function play(body) {
  const lines = body.split('\n').filter((l) => l.length > 0);
  const all = targets();
  let frames = 0;
  for (const { ws, ids } of all) {
    for (const line of lines) {
      if (line === '!binary') {
        ws.send(Buffer.from([0, 1, 2, 3, 255]), { binary: true });
        frames += 1;
      } else if (line === '!badutf8') {
        ws.send(Buffer.from([0x5b, 0x22, 0xff, 0xfe, 0x22, 0x5d]), { binary: false });
        frames += 1;
      } else if (line.startsWith('!huge ')) {
        const size = Number(line.slice(6));
        for (const id of ids) {
          const head = `["EVENT",${JSON.stringify(id)},{"content":"`;
          const tail = '"}]';
          ws.send(head + 'x'.repeat(Math.max(0, size - head.length - tail.length)) + tail);
          frames += 1;
        }
      } else if (line.includes('{{sub}}')) {
        for (const id of ids) {
          ws.send(line.split('{{sub}}').join(JSON.stringify(id)));
          frames += 1;
        }
      } else {
        ws.send(line);
        frames += 1;
      }
    }
  }
  return `played ${frames} ${all.reduce((n, t) => n + t.ids.length, 0)}`;
}

const http = createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/play') {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const answer = play(Buffer.concat(chunks).toString('utf8'));
      res.writeHead(200, { 'content-type': 'text/plain', connection: 'close' });
      res.end(answer);
    });
    return;
  }
  if (req.method === 'GET' && req.url === '/subs') {
    res.writeHead(200, { 'content-type': 'text/plain', connection: 'close' });
    res.end(targets().flatMap((t) => t.ids).join(' '));
    return;
  }
  res.writeHead(404, { connection: 'close' });
  res.end('not found');
});

const server = new WebSocketServer({ server: http, maxPayload: 64 * 1024 * 1024 });
server.on('connection', (ws) => {
  log('open');
  subscriptions.set(ws, new Map());
  ws.on('error', () => {});
  ws.on('close', () => subscriptions.delete(ws));
  ws.on('message', (data) => {
    const text = data.toString();
    log('recv ' + text);
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!Array.isArray(msg)) return;
    const send = (m) => {
      if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(m));
    };
    const subs = subscriptions.get(ws);
    if (msg[0] === 'REQ' && typeof msg[1] === 'string') {
      subs.set(msg[1], msg[2]);
      send(['EOSE', msg[1]]);
    } else if (msg[0] === 'CLOSE' && typeof msg[1] === 'string') {
      subs.delete(msg[1]);
    } else if (msg[0] === 'EVENT' && msg[1] && typeof msg[1].id === 'string') {
      send(['OK', msg[1].id, true, '']);
    }
  });
});

http.on('listening', () => {
  process.stdout.write(`listening 127.0.0.1:${http.address().port}\n`);
});
http.on('error', (error) => {
  console.error(`hostile relay: ${error.message}`);
  process.exit(1);
});
http.listen(port, '127.0.0.1');

const stop = () => {
  for (const client of server.clients) client.terminate();
  server.close();
  http.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
