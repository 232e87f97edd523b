// Cross-implementation checks of the envelope: wraps made by orvanel-tool open
// with nostr-tools, wraps made by nostr-tools open with orvanel-tool, and both
// agree on NIP-44 version 2 conversation keys and payloads.
//
// ORVANEL_TOOL names the orvanel-tool binary.
import { execFileSync, spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as nip44 from 'nostr-tools/nip44';
import * as nip59 from 'nostr-tools/nip59';
import {
  finalizeEvent,
  generateSecretKey,
  getEventHash,
  getPublicKey,
  verifyEvent,
} from 'nostr-tools/pure';
import { bytesToHex, hexToBytes } from 'nostr-tools/utils';

const TOOL = process.env.ORVANEL_TOOL;
if (!TOOL) throw new Error('ORVANEL_TOOL must name the orvanel-tool binary');

function tool(args, input = '') {
  const r = spawnSync(TOOL, args, { input, encoding: 'utf8' });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function toolKeyPair() {
  return JSON.parse(execFileSync(TOOL, ['keypair'], { encoding: 'utf8' }));
}

function jsKeyPair() {
  const sk = generateSecretKey();
  return { sk, priv: bytesToHex(sk), pub: getPublicKey(sk) };
}

// Texts whose JSON escaping differs between careless implementations.
const CONTENTS = [
  '{"t":"msg","body":"hello"}',
  '',
  'quote " backslash \\ slash / <>&\'',
  'controls \b\f\n\r\t \u0000 \u0001 \u001f del \u007f',
  'separators \u2028 \u2029 and bom \ufeff',
  'accents éü, cjk 漢字, emoji 🦄👩‍👩‍👧',
  'x'.repeat(20000),
];

test('a wrap from orvanel-tool opens with nostr-tools', () => {
  const sender = toolKeyPair();
  const recipient = jsKeyPair();
  for (const content of CONTENTS) {
    const out = tool(
      ['wrap', '--from', sender.priv, '--to', recipient.pub, '--now', '1700000000999',
        '--expires', '1700000900500'],
      content,
    );
    assert.equal(out.status, 0, out.stderr);
    const wrap = JSON.parse(out.stdout);
    assert.equal(wrap.kind, 1059);
    assert.equal(wrap.created_at, 1700000000);
    assert.deepEqual(wrap.tags, [['p', recipient.pub], ['expiration', '1700000900']]);
    assert.ok(verifyEvent(wrap), 'wrap id and signature verify');
    assert.notEqual(wrap.pubkey, sender.pub);

    const rumor = nip59.unwrapEvent(wrap, recipient.sk);
    assert.equal(rumor.pubkey, sender.pub);
    assert.equal(rumor.content, content);
    assert.equal(rumor.kind, 14);
    assert.equal(rumor.created_at, 1700000000);
    assert.deepEqual(rumor.tags, []);
    assert.equal(getEventHash(rumor), rumor.id, 'rumor id agrees');
    assert.equal(rumor.sig, undefined);

    // The seal, opened by hand: signed by the sender, same time, no tags.
    const seal = JSON.parse(
      nip44.decrypt(wrap.content, nip44.getConversationKey(recipient.sk, wrap.pubkey)),
    );
    assert.deepEqual(Object.keys(seal), ['kind', 'tags', 'content', 'created_at', 'pubkey', 'id', 'sig']);
    assert.equal(seal.kind, 13);
    assert.equal(seal.pubkey, sender.pub);
    assert.equal(seal.created_at, 1700000000);
    assert.deepEqual(seal.tags, []);
    assert.ok(verifyEvent(seal), 'seal id and signature verify');
  }
});

test('a wrap from nostr-tools opens with orvanel-tool', () => {
  const sender = jsKeyPair();
  const recipient = toolKeyPair();
  for (const content of CONTENTS) {
    const wrap = nip59.wrapEvent({ kind: 14, content, tags: [] }, sender.sk, recipient.pub);
    const out = tool(['unwrap', '--key', recipient.priv], JSON.stringify(wrap));
    assert.equal(out.status, 0, out.stderr);
    const opened = JSON.parse(out.stdout);
    assert.equal(opened.sender, sender.pub);
    assert.equal(opened.content, content);
    assert.equal(typeof opened.createdAt, 'number');

    // Nobody else opens it.
    const other = toolKeyPair();
    assert.equal(tool(['unwrap', '--key', other.priv], JSON.stringify(wrap)).status, 1);
  }
});

test('nostr-tools wraps that break the envelope rules do not open', () => {
  const sender = jsKeyPair();
  const recipient = toolKeyPair();
  const refuse = (event, why) =>
    assert.equal(tool(['unwrap', '--key', recipient.priv], JSON.stringify(event)).status, 1, why);

  refuse(nip59.wrapEvent({ kind: 1, content: 'x', tags: [] }, sender.sk, recipient.pub),
    'rumor of kind 1');
  const good = nip59.wrapEvent({ kind: 14, content: 'x', tags: [] }, sender.sk, recipient.pub);
  refuse({ ...good, sig: good.sig.replace(/^./, (c) => (c === '0' ? '1' : '0')) }, 'outer sig');
  refuse({ ...good, created_at: good.created_at + 1 }, 'outer id');
  refuse({ ...good, kind: 1058 }, 'outer kind');
  refuse({ ...good, content: 'A'.repeat(65537) }, 'oversize');

  // A seal signed by the sender around a rumor that claims another author.
  const mallory = jsKeyPair();
  const rumor = { kind: 14, content: 'forged', tags: [], created_at: 1, pubkey: mallory.pub };
  rumor.id = getEventHash(rumor);
  const seal = nip59.createSeal(rumor, sender.sk, recipient.pub);
  refuse(nip59.createWrap(seal, recipient.pub), 'rumor pubkey differs from the seal');

  // A seal whose kind is 14, correctly signed.
  const badSeal = finalizeEvent(
    { kind: 14, tags: [], created_at: 1,
      content: nip44.encrypt(JSON.stringify({ ...rumor, pubkey: sender.pub }),
        nip44.getConversationKey(sender.sk, recipient.pub)) },
    sender.sk,
  );
  refuse(nip59.createWrap(badSeal, recipient.pub), 'seal of kind 14');
});

test('NIP-44 conversation keys and payloads agree both ways', () => {
  for (let i = 0; i < 8; i++) {
    const a = toolKeyPair();
    const b = jsKeyPair();
    const ck = tool(['conversation-key', '--key', a.priv, '--pub', b.pub]);
    assert.equal(ck.status, 0, ck.stderr);
    assert.equal(ck.stdout.trim(), bytesToHex(nip44.getConversationKey(b.sk, a.pub)));
    assert.equal(ck.stdout.trim(), bytesToHex(nip44.getConversationKey(hexToBytes(a.priv), b.pub)));

    const text = CONTENTS[i % CONTENTS.length] || 'not empty';
    // orvanel-tool encrypts, nostr-tools decrypts.
    const enc = tool(['nip44-encrypt', '--key', a.priv, '--pub', b.pub], text);
    assert.equal(enc.status, 0, enc.stderr);
    assert.equal(nip44.decrypt(enc.stdout.trim(), nip44.getConversationKey(b.sk, a.pub)), text);
    // nostr-tools encrypts, orvanel-tool decrypts.
    const payload = nip44.encrypt(text, nip44.getConversationKey(b.sk, a.pub));
    const dec = tool(['nip44-decrypt', '--key', a.priv, '--pub', b.pub], payload);
    assert.equal(dec.status, 0, dec.stderr);
    assert.equal(dec.stdout, text);
    // A payload for another pair does not decrypt.
    const c = jsKeyPair();
    const foreign = nip44.encrypt(text, nip44.getConversationKey(c.sk, a.pub));
    assert.equal(tool(['nip44-decrypt', '--key', a.priv, '--pub', b.pub], foreign).status, 1);
  }
});
