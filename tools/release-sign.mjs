#!/usr/bin/env node
// Signs a release package and writes the release manifest that the desktop
// program's updater reads.
//
//   ORVANEL_UPDATE_SECRET_KEY=...  ORVANEL_UPDATE_KEY_PASSWORD=... \
//   node tools/release-sign.mjs --version 0.2.0 --target linux-x86_64-deb \
//     --url https://<app site>/orvanel/desktop/orvanel_0.2.0_amd64.deb \
//     --manifest out/latest.json [--notes-file notes.txt] [--pub-date 2026-12-01T10:00:00Z] \
//     out/orvanel_0.2.0_amd64.deb
//
// The secret key is the minisign secret key file (as made by `minisign -G`),
// given in the environment as its text or as that text in Base64; it is never
// read from or written to the repository. ORVANEL_UPDATE_KEY_PASSWORD is its
// password (leave it unset for a key made with -W). When ORVANEL_UPDATE_PUBLIC_KEY
// is set (the build setting: the public key file as one line of Base64), the
// secret key must belong to it.
//
// Writes PACKAGE.minisig (the signature file) and adds the package's entry to
// the manifest: a manifest of the same version keeps its other entries, one
// of another version is replaced. The trusted comment names the version as
// "version:X", which the updater requires to equal the manifest's version.
import { createHash, createPrivateKey, createPublicKey, sign, verify, scryptSync } from 'node:crypto';
import { readFileSync, writeFileSync, existsSync, createReadStream, renameSync } from 'node:fs';
import { basename } from 'node:path';

function fail(message) {
  console.error(`release-sign: ${message}`);
  process.exit(1);
}

function parseArgs(argv) {
  const options = {};
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a.startsWith('--')) {
      if (i + 1 >= argv.length) fail(`${a} needs a value`);
      options[a.slice(2)] = argv[++i];
    } else {
      rest.push(a);
    }
  }
  return { options, rest };
}

// Semantic version 2.0 without a leading "v".
const SEMVER =
  /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$/;

// libsodium's choice of scrypt parameters from minisign's opslimit and memlimit.
function scryptParams(opslimit, memlimit) {
  if (opslimit < 32768n) opslimit = 32768n;
  const r = 8n;
  let nLog2;
  let p;
  const firstPower = (maxN) => {
    let n = 1n;
    for (; n < 63n; n++) if (1n << n > maxN / 2n) break;
    return n;
  };
  if (opslimit < memlimit / 32n) {
    p = 1n;
    nLog2 = firstPower(opslimit / (r * 4n));
  } else {
    nLog2 = firstPower(memlimit / (r * 128n));
    let maxrp = opslimit / 4n / (1n << nLog2);
    if (maxrp > 0x3fffffffn) maxrp = 0x3fffffffn;
    p = maxrp / r;
  }
  return { N: Number(1n << nLog2), r: Number(r), p: Number(p) };
}

function secretKeyText(value) {
  const text = value.trim();
  if (text.startsWith('untrusted comment:')) return text;
  const decoded = Buffer.from(text, 'base64').toString('utf8');
  if (!decoded.startsWith('untrusted comment:')) fail('ORVANEL_UPDATE_SECRET_KEY is not a minisign secret key');
  return decoded;
}

function loadSecretKey(text, password) {
  const lines = text.split('\n').map((l) => l.replace(/\r$/, ''));
  const raw = Buffer.from(lines[1] ?? '', 'base64');
  if (raw.length !== 158 || raw.subarray(0, 2).toString('latin1') !== 'Ed') {
    fail('ORVANEL_UPDATE_SECRET_KEY is not a minisign Ed25519 secret key');
  }
  const kdf = raw.subarray(2, 4).toString('latin1');
  const salt = raw.subarray(6, 38);
  const opslimit = raw.readBigUInt64LE(38);
  const memlimit = raw.readBigUInt64LE(46);
  const keynum = Buffer.from(raw.subarray(54, 158));
  if (kdf === 'Sc') {
    if (password === undefined) fail('the secret key is encrypted: set ORVANEL_UPDATE_KEY_PASSWORD');
    const { N, r, p } = scryptParams(opslimit, memlimit);
    const stream = scryptSync(Buffer.from(password, 'utf8'), salt, keynum.length, {
      N, r, p, maxmem: 128 * N * r * 2 + 1024 * 1024,
    });
    for (let i = 0; i < keynum.length; i++) keynum[i] ^= stream[i];
  } else if (kdf !== '\0\0') {
    fail('the secret key uses an unknown key derivation');
  }
  const keyId = keynum.subarray(0, 8);
  const seed = keynum.subarray(8, 40);
  const publicKey = keynum.subarray(40, 72);
  const privateKey = createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]),
    format: 'der',
    type: 'pkcs8',
  });
  // The key file holds the public half beside the seed; a wrong password
  // gives a seed that does not match it.
  const derived = createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(12);
  if (!derived.equals(publicKey)) fail('wrong password for the secret key, or a damaged key');
  return { keyId: Buffer.from(keyId), publicKey: Buffer.from(publicKey), privateKey };
}

function checkAgainstBuildKey(key, oneLine) {
  const file = Buffer.from(oneLine.trim(), 'base64').toString('utf8').split('\n');
  const raw = Buffer.from(file[1] ?? '', 'base64');
  if (raw.length !== 42) fail('ORVANEL_UPDATE_PUBLIC_KEY is not a minisign public key');
  if (!raw.subarray(2, 10).equals(key.keyId) || !raw.subarray(10).equals(key.publicKey)) {
    fail('the secret key does not belong to ORVANEL_UPDATE_PUBLIC_KEY');
  }
}

async function blake2b512(path) {
  const hash = createHash('blake2b512');
  for await (const chunk of createReadStream(path)) hash.update(chunk);
  return hash.digest();
}

async function main() {
  const { options, rest } = parseArgs(process.argv.slice(2));
  if (rest.length !== 1) fail('give exactly one package file');
  const pkg = rest[0];
  for (const name of ['version', 'target', 'url', 'manifest']) {
    if (!options[name]) fail(`--${name} is required`);
  }
  const { version, target, url, manifest } = options;
  if (!SEMVER.test(version)) fail(`${version} is not a semantic version`);
  if (!/^https:\/\/[^/?#@\s]+\/[^\s]*$/.test(url)) fail('--url must be an https address');
  if (!/^[a-z0-9_]+-[a-z0-9_]+(-[a-z0-9]+)?$/.test(target)) fail(`${target} is not a target name`);
  if (!existsSync(pkg)) fail(`${pkg} does not exist`);
  if (!process.env.ORVANEL_UPDATE_SECRET_KEY) fail('set ORVANEL_UPDATE_SECRET_KEY');

  const key = loadSecretKey(
    secretKeyText(process.env.ORVANEL_UPDATE_SECRET_KEY),
    process.env.ORVANEL_UPDATE_KEY_PASSWORD,
  );
  if (process.env.ORVANEL_UPDATE_PUBLIC_KEY) checkAgainstBuildKey(key, process.env.ORVANEL_UPDATE_PUBLIC_KEY);

  const digest = await blake2b512(pkg);
  const signature = sign(null, digest, key.privateKey);
  const timestamp = Math.floor(Date.now() / 1000);
  const trusted = `timestamp:${timestamp}\tfile:${basename(pkg).replace(/\s/g, '_')}\tversion:${version}`;
  const global = sign(null, Buffer.concat([signature, Buffer.from(trusted, 'utf8')]), key.privateKey);
  if (!verify(null, digest, createPublicKey(key.privateKey), signature)) fail('the signature does not verify');

  const sigFile =
    `untrusted comment: signature from the ${basename(pkg)} release key\n` +
    `${Buffer.concat([Buffer.from('ED', 'latin1'), key.keyId, signature]).toString('base64')}\n` +
    `trusted comment: ${trusted}\n` +
    `${global.toString('base64')}\n`;
  writeFileSync(`${pkg}.minisig`, sigFile);

  let doc = { version, platforms: {} };
  if (existsSync(manifest)) {
    const old = JSON.parse(readFileSync(manifest, 'utf8'));
    if (old.version === version) doc = old;
  }
  const out = { version };
  const notes = options['notes-file'] ? readFileSync(options['notes-file'], 'utf8').trim() : doc.notes;
  if (notes !== undefined) out.notes = notes;
  const pubDate = options['pub-date'] ?? doc.pub_date ?? new Date(timestamp * 1000).toISOString();
  out.pub_date = pubDate;
  out.platforms = { ...(doc.platforms ?? {}) };
  out.platforms[target] = { url, signature: Buffer.from(sigFile, 'utf8').toString('base64') };
  writeFileSync(`${manifest}.tmp`, `${JSON.stringify(out, null, 2)}\n`);
  renameSync(`${manifest}.tmp`, manifest);
  console.log(`signed ${pkg} for version ${version} (${target}); manifest ${manifest}`);
}

await main();
