// tools/release-sign.mjs against the minisign tool: keys made by minisign,
// signatures checked by minisign, and the manifest the updater reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const script = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'release-sign.mjs');

function setup() {
  const dir = mkdtempSync(join(tmpdir(), 'orvanel-release-'));
  execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'k.pub'), '-s', join(dir, 'k.sec')], {
    stdio: 'ignore',
  });
  execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'o.pub'), '-s', join(dir, 'o.sec')], {
    stdio: 'ignore',
  });
  writeFileSync(join(dir, 'orvanel_0.2.0_amd64.deb'), 'a package');
  writeFileSync(join(dir, 'orvanel.AppImage.tar.gz'), 'an image');
  return dir;
}

function signer(dir, env, args) {
  return spawnSync('node', [script, ...args], {
    env: { PATH: process.env.PATH, ...env },
    encoding: 'utf8',
  });
}

function args(dir, version, target, file) {
  return ['--version', version, '--target', target, '--url', `https://apps.example/orvanel/desktop/${file}`,
    '--manifest', join(dir, 'latest.json'), join(dir, file)];
}

function minisignVerifies(dir, pub, file, sigText) {
  writeFileSync(join(dir, 'check.minisig'), sigText);
  return spawnSync('minisign', ['-V', '-q', '-p', join(dir, pub), '-x', join(dir, 'check.minisig'), '-m', join(dir, file)])
    .status === 0;
}

test('signs packages into one manifest that minisign verifies', () => {
  const dir = setup();
  try {
    const secret = readFileSync(join(dir, 'k.sec'), 'utf8');
    const publicLine = Buffer.from(readFileSync(join(dir, 'k.pub'))).toString('base64');
    // The key as Base64 text, checked against the build's public key.
    const env = { ORVANEL_UPDATE_SECRET_KEY: Buffer.from(secret).toString('base64'), ORVANEL_UPDATE_PUBLIC_KEY: publicLine };
    writeFileSync(join(dir, 'notes.txt'), 'Faster pairing.\n');
    let r = signer(dir, env, [...args(dir, '0.2.0', 'linux-x86_64-deb', 'orvanel_0.2.0_amd64.deb'),
      '--notes-file', join(dir, 'notes.txt'), '--pub-date', '2026-12-01T10:00:00Z']);
    assert.equal(r.status, 0, r.stderr);
    // The key as text, for the second package of the same release.
    r = signer(dir, { ORVANEL_UPDATE_SECRET_KEY: secret }, args(dir, '0.2.0', 'linux-x86_64-appimage', 'orvanel.AppImage.tar.gz'));
    assert.equal(r.status, 0, r.stderr);

    const manifest = JSON.parse(readFileSync(join(dir, 'latest.json'), 'utf8'));
    assert.deepEqual(Object.keys(manifest), ['version', 'notes', 'pub_date', 'platforms']);
    assert.equal(manifest.version, '0.2.0');
    assert.equal(manifest.notes, 'Faster pairing.');
    assert.equal(manifest.pub_date, '2026-12-01T10:00:00Z');
    assert.deepEqual(Object.keys(manifest.platforms), ['linux-x86_64-deb', 'linux-x86_64-appimage']);
    const deb = manifest.platforms['linux-x86_64-deb'];
    assert.equal(deb.url, 'https://apps.example/orvanel/desktop/orvanel_0.2.0_amd64.deb');
    const sigText = Buffer.from(deb.signature, 'base64').toString('utf8');
    assert.equal(sigText, readFileSync(join(dir, 'orvanel_0.2.0_amd64.deb.minisig'), 'utf8'));
    assert.match(sigText.split('\n')[2], /^trusted comment: timestamp:\d+\tfile:orvanel_0\.2\.0_amd64\.deb\tversion:0\.2\.0$/);
    assert.ok(minisignVerifies(dir, 'k.pub', 'orvanel_0.2.0_amd64.deb', sigText));
    assert.ok(!minisignVerifies(dir, 'o.pub', 'orvanel_0.2.0_amd64.deb', sigText));
    assert.ok(!minisignVerifies(dir, 'k.pub', 'orvanel.AppImage.tar.gz', sigText));
    const image = Buffer.from(manifest.platforms['linux-x86_64-appimage'].signature, 'base64').toString('utf8');
    assert.ok(minisignVerifies(dir, 'k.pub', 'orvanel.AppImage.tar.gz', image));

    // A new version starts a new manifest.
    r = signer(dir, { ORVANEL_UPDATE_SECRET_KEY: secret }, args(dir, '0.3.0', 'linux-x86_64-deb', 'orvanel_0.2.0_amd64.deb'));
    assert.equal(r.status, 0, r.stderr);
    const next = JSON.parse(readFileSync(join(dir, 'latest.json'), 'utf8'));
    assert.equal(next.version, '0.3.0');
    assert.deepEqual(Object.keys(next.platforms), ['linux-x86_64-deb']);
    assert.equal(next.notes, undefined);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('refuses a key of another build, bad versions, addresses and keys', () => {
  const dir = setup();
  try {
    const secret = readFileSync(join(dir, 'k.sec'), 'utf8');
    const otherPublic = Buffer.from(readFileSync(join(dir, 'o.pub'))).toString('base64');
    const cases = [
      [{ ORVANEL_UPDATE_SECRET_KEY: secret, ORVANEL_UPDATE_PUBLIC_KEY: otherPublic },
        args(dir, '0.2.0', 'linux-x86_64-deb', 'orvanel_0.2.0_amd64.deb'), /does not belong/],
      [{ ORVANEL_UPDATE_SECRET_KEY: secret }, args(dir, 'v0.2.0', 'linux-x86_64-deb', 'orvanel_0.2.0_amd64.deb'), /not a semantic version/],
      [{ ORVANEL_UPDATE_SECRET_KEY: secret },
        ['--version', '0.2.0', '--target', 'linux-x86_64-deb', '--url', 'http://apps.example/p.deb',
          '--manifest', join(dir, 'latest.json'), join(dir, 'orvanel_0.2.0_amd64.deb')], /https/],
      [{}, args(dir, '0.2.0', 'linux-x86_64-deb', 'orvanel_0.2.0_amd64.deb'), /set ORVANEL_UPDATE_SECRET_KEY/],
      [{ ORVANEL_UPDATE_SECRET_KEY: 'not a key' }, args(dir, '0.2.0', 'linux-x86_64-deb', 'orvanel_0.2.0_amd64.deb'), /not a minisign secret key/],
    ];
    for (const [env, a, message] of cases) {
      const r = signer(dir, env, a);
      assert.notEqual(r.status, 0);
      assert.match(r.stderr, message);
    }
    assert.throws(() => readFileSync(join(dir, 'latest.json')));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
