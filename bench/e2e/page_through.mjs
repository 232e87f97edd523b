// The floor of fetching: a bare WebSocket client that pages backwards through
// what a relay stored for one filter, as the program's relay client does
// (until = the oldest created_at received, inclusive; repeats by id; a second
// of a full page that brings nothing new steps until down by one second),
// with no verification and no decryption. Prints one JSON line: the events
// received, the pages asked for and the time from the connection's start to
// the last page's end. With --out FILE it also writes the events, one JSON
// text a line, oldest first.
//
//   node bench/e2e/page_through.mjs URL FILTER-JSON [--out FILE]
import { writeFileSync } from 'node:fs';
import WebSocket from 'ws';

const [url, filterText] = process.argv.slice(2);
const outIndex = process.argv.indexOf('--out');
const outFile = outIndex > 0 ? process.argv[outIndex + 1] : '';
const filter = JSON.parse(filterText);

const start = performance.now();
const ws = new WebSocket(url);
const events = new Map();
let pages = 0;

function request(until) {
  return new Promise((resolve) => {
    const id = `page:${++pages}`;
    let count = 0;
    let fresh = 0;
    let oldest = Infinity;
    const onMessage = (data) => {
      const message = JSON.parse(data.toString());
      if (message[1] !== id) return;
      if (message[0] === 'EVENT') {
        const event = message[2];
        count++;
        if (!events.has(event.id)) {
          events.set(event.id, event);
          fresh++;
        }
        oldest = Math.min(oldest, event.created_at);
      } else if (message[0] === 'EOSE' || message[0] === 'CLOSED') {
        ws.off('message', onMessage);
        if (message[0] === 'EOSE') ws.send(JSON.stringify(['CLOSE', id]));
        resolve({ count, fresh, oldest });
      }
    };
    ws.on('message', onMessage);
    const f = until === undefined ? filter : { ...filter, until };
    ws.send(JSON.stringify(['REQ', id, f]));
  });
}

ws.on('open', async () => {
  let until;
  let fullest = 0;
  let steppedDown = false;
  let oldest = Infinity;
  for (;;) {
    const page = await request(until);
    oldest = Math.min(oldest, page.oldest);
    let next;
    if (page.count > 0 && page.fresh > 0) {
      next = oldest;
      steppedDown = false;
    } else if (page.count > 0 && page.count >= fullest && !steppedDown && until !== undefined) {
      next = until - 1;
      steppedDown = true;
    }
    fullest = Math.max(fullest, page.count);
    if (next === undefined || (filter.since !== undefined && next < filter.since)) break;
    until = next;
  }
  const ms = performance.now() - start;
  ws.close();
  if (outFile) {
    const sorted = [...events.values()].sort((a, b) => a.created_at - b.created_at);
    writeFileSync(outFile, sorted.map((e) => JSON.stringify(e)).join('\n') + '\n');
  }
  process.stdout.write(JSON.stringify({ events: events.size, pages, ms }) + '\n');
});
ws.on('error', (error) => {
  console.error(`page_through: ${error.message}`);
  process.exit(1);
});
