// Wrap and unwrap throughput of the C++ envelope next to nostr-tools doing the
// same work (NIP-59 wrap of a kind-14 rumor; unwrap from JSON text with both
// signatures verified), in one run on the same machine.
//
//   node bench/envelope/compare.mjs [path/to/envelope_bench] [payload bytes]
//
// Figures are CPU time per operation, since the machine may be shared.
import { execFileSync } from 'node:child_process';

import * as nip59 from 'nostr-tools/nip59';
import { generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';

const bench = process.argv[2] ?? process.env.ENVELOPE_BENCH ?? 'build/bench/envelope/envelope_bench';
const size = Number(process.argv[3] ?? 300);
const sizes = [300, 21500];
if (!sizes.includes(size)) throw new Error(`payload size must be one of ${sizes.join(', ')}`);

// The same payload shape as the C++ benchmark: a ratchet message.
function payload(n) {
  let s = `{"v":2,"h":{"dh":"${'a'.repeat(64)}","pn":0,"n":1},"c":"`;
  while (s.length + 2 < n) s += 'Q';
  return s + '"}';
}

// Runs fn repeatedly for at least minSeconds of CPU time; microseconds per call.
function measure(fn, minSeconds = 2) {
  for (let i = 0; i < 20; i++) fn();  // warm up the JIT
  let iterations = 0;
  const start = process.cpuUsage();
  let used = 0;
  while (used < minSeconds * 1e6) {
    for (let i = 0; i < 20; i++) fn();
    iterations += 20;
    const d = process.cpuUsage(start);
    used = d.user + d.system;
  }
  return used / iterations;
}

const senderSk = generateSecretKey();
const recipientSk = generateSecretKey();
const recipientPk = getPublicKey(recipientSk);
const content = payload(size);

const jsWrapUs = measure(() => nip59.wrapEvent({ kind: 14, content, tags: [] }, senderSk, recipientPk));
const text = JSON.stringify(nip59.wrapEvent({ kind: 14, content, tags: [] }, senderSk, recipientPk));
const jsUnwrapUs = measure(() => {
  const event = JSON.parse(text);
  if (!verifyEvent(event)) throw new Error('wrap does not verify');
  const rumor = nip59.unwrapEvent(event, recipientSk);  // verifies the seal
  if (rumor.content !== content) throw new Error('wrong content');
});

const out = execFileSync(
  bench,
  [`--benchmark_filter=^BM_(Wrap|UnwrapText)/${size}$|^BM_UnwrapFloor$`, '--benchmark_format=json',
    '--benchmark_min_time=2'],
  { encoding: 'utf8', maxBuffer: 1 << 24 },
);
const cpp = {};
for (const b of JSON.parse(out).benchmarks) {
  const perUnit = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[b.time_unit];
  cpp[b.name.split('/')[0]] = b.cpu_time * perUnit;
}

const row = (name, us) => `${name.padEnd(34)} ${us.toFixed(1).padStart(9)} us  ${(1e6 / us).toFixed(0).padStart(7)} /s`;
console.log(`payload ${size} bytes, CPU time per operation`);
console.log(row('C++ wrap', cpp.BM_Wrap));
console.log(row('nostr-tools wrap', jsWrapUs));
console.log(row('C++ unwrap (from text)', cpp.BM_UnwrapText));
console.log(row('nostr-tools unwrap (from text)', jsUnwrapUs));
console.log(row('libsecp256k1 floor of an unwrap', cpp.BM_UnwrapFloor));
console.log(`wrap:   nostr-tools / C++ = ${(jsWrapUs / cpp.BM_Wrap).toFixed(2)}`);
console.log(`unwrap: nostr-tools / C++ = ${(jsUnwrapUs / cpp.BM_UnwrapText).toFixed(2)}`);
console.log(`unwrap: C++ / floor       = ${(cpp.BM_UnwrapText / cpp.BM_UnwrapFloor).toFixed(2)}`);
