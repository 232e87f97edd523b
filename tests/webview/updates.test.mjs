// The updates panel in the real program. The product build has no update key:
// it says so and contacts nothing. The test build (orvanel-update-test, the
// same program with update settings of its own) asks a local HTTPS server,
// reached through a local proxy, for a manifest signed with a key made here;
// it offers the newer version after unlock and in Settings, refuses every
// wrongly signed one without touching the application image, and installs the
// right one by replacing the image and starting it as a new process. Like an
// image's runtime, the test runs the program from inside the directory that
// APPDIR names; a program outside it that merely inherited APPIMAGE leaves
// that image alone.
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmod, copyFile, mkdir, mkdtemp, readFile, readdir, readlink, rm, stat, writeFile } from 'node:fs/promises';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, waitFor } from './lib/app.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');
const product = JSON.parse(await readFile(path.join(root, 'product.json'), 'utf8'));
const IDENTIFIER = product.identifier;
const CURRENT = product.version;
const NEWER = '0.2.0';
const PIN = ['1', '2', '3', '4'];
const BINARY = process.env.ORVANEL_BINARY;
const TEST_BINARY = process.env.ORVANEL_UPDATE_TEST_BINARY ?? path.join(path.dirname(BINARY ?? '.'), 'orvanel-update-test');
const SHOTS = process.env.ORVANEL_SCREENSHOT_DIR ?? os.tmpdir();
const TARGET = `linux-${{ x64: 'x86_64', arm64: 'aarch64', ia32: 'i686', arm: 'armv7', riscv64: 'riscv64' }[process.arch]}-appimage`;

const HINT =
  `Orvanel asks one fixed address on ${product.appSite} whether there's a newer version. It sends nothing about ` +
  'you or this computer: the store only sees that a computer asked, like any web page would. A new version installs ' +
  `only if its signature proves it came from ${product.maker}, and only when you press Install. Your contacts and messages stay.`;
const LINES = {
  noKey: `Version ${CURRENT}. This build can't update itself: download new versions from the store.`,
  latest: `Version ${CURRENT}. You have the latest version.`,
  ready: `Version ${NEWER} is ready (you have ${CURRENT}).`,
  installing: "Downloading and installing. Orvanel restarts when it's done.",
  error: "Couldn't reach the update address. Check your connection, or download the new version yourself.",
};
const TOAST = `Orvanel ${NEWER} is ready. Install it from Settings › Updates.`;

// update_check's answer in the page as sorted [member, value] pairs: the
// web view's reply channel from the host to the page does not keep the order
// of an object's members.
const checkEntries = (app) =>
  app.execute('return window.orvanelHost.invoke("update_check", {}).then((v) => Object.entries(v).sort())');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An HTTP proxy that records every destination it is asked for and tunnels
// only the given host names, each to a local port; everything else is refused,
// so nothing leaves the machine.
async function startProxy(routes) {
  const asked = [];
  const server = net.createServer((client) => {
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      client.off('data', onData);
      const [method, target] = head.subarray(0, end).toString('latin1').split(' ');
      asked.push(`${method} ${target}`);
      const port = method === 'CONNECT' ? routes[target] : undefined;
      if (!port) {
        client.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      const upstream = net.connect(port, '127.0.0.1', () => {
        client.write('HTTP/1.1 200 Connection established\r\n\r\n');
        const rest = head.subarray(end + 4);
        if (rest.length) upstream.write(rest);
        client.pipe(upstream).pipe(client);
      });
      upstream.on('error', () => client.destroy());
      client.on('error', () => upstream.destroy());
    };
    client.on('data', onData);
    client.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    asked,
    routes,
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
    server,
  };
}

// The environment that sends the program's HTTPS connections through a proxy;
// the web driver's own loopback connection to the program stays direct.
const viaProxy = (proxy) => ({
  https_proxy: proxy.url,
  HTTPS_PROXY: proxy.url,
  http_proxy: proxy.url,
  HTTP_PROXY: proxy.url,
  no_proxy: '127.0.0.1,localhost',
  NO_PROXY: '127.0.0.1,localhost',
});

// Chooses the PIN on a fresh data home (twice) or enters it (once).
async function enterPin(app, times) {
  for (let i = 0; i < times; i++) {
    await waitFor(() => app.findByLabel('1'), { what: 'the PIN pad' });
    for (const digit of PIN) await app.click(await app.findByLabel(digit));
    if (i + 1 < times) await waitFor(() => app.findByRole('dialog', 'Enter the PIN again'), { what: 'the second PIN' });
  }
  await waitFor(() => app.findByLabel('Settings'), { what: 'the home screen' });
}

// What the updates panel shows: its hint, status line, buttons and notes.
const panel = (app) =>
  app.execute(`
    const hint = [...document.querySelectorAll('p')].find((p) => p.textContent.startsWith('Orvanel asks one fixed address'));
    if (!hint) return null;
    const box = hint.parentElement;
    const status = box.querySelector('[role=status]');
    return {
      hint: hint.textContent,
      status: status.textContent,
      live: status.getAttribute('aria-live'),
      buttons: [...box.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') || b.textContent.trim()),
      texts: [...box.querySelectorAll(':scope > p')].map((p) => p.textContent),
      switchOn: box.querySelector('[role=switch]')?.getAttribute('aria-checked'),
    };`);

const statusIs = (app, line) =>
  waitFor(async () => (await panel(app))?.status === line, { what: `the status line "${line}"`, intervalMs: 50 });

async function openSettings(app) {
  await app.click(await app.findByLabel('Settings'));
  await waitFor(() => panel(app), { what: 'the updates panel' });
}

async function clickButton(app, name) {
  const button = await waitFor(() => app.findByRole('button', name), { what: `the button "${name}"` });
  await app.execute('arguments[0].scrollIntoView({ block: "center" })', button);
  await app.click(button);
}

async function shot(app, name) {
  await app.execute(`[...document.querySelectorAll('p')]
    .find((p) => p.textContent.startsWith('Orvanel asks one fixed address'))
    ?.scrollIntoView({ block: 'center' })`);
  await app.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
  await app.screenshot(path.join(SHOTS, `${name}.png`));
}

const toastShown = (app, text) =>
  waitFor(
    () => app.execute('return [...document.querySelectorAll("[role=status]")].some((e) => e.textContent === arguments[0])', text),
    { what: `the toast "${text}"`, intervalMs: 50 },
  );

async function deviceSetting(dataHome, name) {
  try {
    return JSON.parse(await readFile(path.join(dataHome, IDENTIFIER, 'device.json'), 'utf8'))[name];
  } catch {
    return undefined;
  }
}

describe('a build without an update key', () => {
  let proxy;
  let app;
  before(async () => {
    proxy = await startProxy({});
    app = await startApp({ binary: BINARY, env: viaProxy(proxy) });
    await enterPin(app, 2);
  });
  after(async () => {
    await app?.stop();
    await proxy?.close();
  });

  test('says it cannot update itself, offers no install, and contacts nothing', async () => {
    await openSettings(app);
    await statusIs(app, LINES.noKey);
    const shown = await panel(app);
    assert.equal(shown.hint, HINT);
    assert.equal(shown.live, 'polite');
    assert.deepEqual(shown.buttons, ['Check now', 'Check for updates when Orvanel opens', 'Open the store page']);
    assert.equal(shown.switchOn, 'true');
    await shot(app, 'updates-no-key');

    await clickButton(app, 'Check now');
    await statusIs(app, LINES.noKey);

    assert.deepEqual(await checkEntries(app), [['configured', false], ['current', CURRENT]]);
    assert.deepEqual(await app.invoke('update_install', {}), { ok: false, error: "this build can't update itself" });

    // Every HTTPS connection of the program goes through the proxy (the test
    // build below shows that): none was asked for the update address's host.
    const updateHost = new URL(product.updateUrl).hostname;
    assert.deepEqual(proxy.asked.filter((a) => a.includes(updateHost)), []);
  });
});

describe('the test build against a local update server', () => {
  let settings;
  let work;
  let server;
  let proxy;
  let app;
  let image;
  let mounted;
  let dataHome;
  const requests = [];
  const served = {};
  const manifests = {};
  let packageDelayMs = 0;

  before(async () => {
    settings = JSON.parse(await readFile(`${TEST_BINARY}.json`, 'utf8'));
    const updateUrl = new URL(settings.url);
    work = await mkdtemp(path.join(os.tmpdir(), 'orvanel-updates-'));
    const at = (...p) => path.join(work, ...p);

    // A certificate authority and the update host's certificate, both new.
    await writeFile(at('san.ext'), `subjectAltName=DNS:${updateUrl.hostname}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
    await run('openssl', ['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=Orvanel update test authority', '-keyout', at('ca.key'), '-out', at('ca.pem')]);
    await run('openssl', ['req', ...ec, '-subj', `/CN=${updateUrl.hostname}`, '-keyout', at('server.key'), '-out', at('server.csr')]);
    await run('openssl', ['x509', '-req', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial', '-days', '2', '-extfile', at('san.ext'), '-out', at('server.pem')]);

    // The update key and another key, both made with the minisign tool.
    for (const name of ['key', 'other']) {
      await run('minisign', ['-G', '-W', '-p', at(`${name}.pub`), '-s', at(`${name}.sec`)]);
    }
    const publicLine = (await readFile(at('key.pub'))).toString('base64');

    // What the test build reads when it starts: its key and its authority.
    await mkdir(path.dirname(settings.keyFile), { recursive: true });
    await mkdir(path.dirname(settings.authoritiesFile), { recursive: true });
    await writeFile(settings.keyFile, `${publicLine}\n`);
    await copyFile(at('ca.pem'), settings.authoritiesFile);

    // The running application image: a file that the runtime's variable names.
    await mkdir(at('apps'));
    image = at('apps', 'Orvanel-x86_64.AppImage');
    await writeFile(image, 'the application image of version 0.1.0\n', { mode: 0o755 });

    // The new version: the test build itself, packed as a release packs an
    // image, so that its start after the install can be seen.
    await mkdir(at('new'));
    await run('strip', ['-o', at('new', 'Orvanel-x86_64.AppImage'), TEST_BINARY]);
    // The mounted image that the program runs from: the same build, inside
    // the directory that APPDIR names.
    await mkdir(at('mount', 'usr', 'bin'), { recursive: true });
    mounted = at('mount', 'usr', 'bin', 'orvanel');
    await copyFile(at('new', 'Orvanel-x86_64.AppImage'), mounted);
    await chmod(mounted, 0o755);
    await run('tar', ['czf', at('package.tar.gz'), '-C', at('new'), 'Orvanel-x86_64.AppImage']);
    served['/desktop/orvanel-0.2.0.tar.gz'] = await readFile(at('package.tar.gz'));
    served['/desktop/tampered.tar.gz'] = Buffer.concat([served['/desktop/orvanel-0.2.0.tar.gz'], Buffer.from('x')]);
    await writeFile(at('notes.txt'), 'Faster start.\n');

    const sign = async (secret, version, file, name, extra = []) => {
      const manifest = at(`${name}.json`);
      await run(process.execPath, [path.join(root, 'tools', 'release-sign.mjs'), '--version', version, '--target', TARGET,
        '--url', `https://${updateUrl.host}/desktop/${file}`, '--manifest', manifest, ...extra, at('package.tar.gz')],
      { env: { PATH: process.env.PATH, ORVANEL_UPDATE_SECRET_KEY: await readFile(at(`${secret}.sec`), 'utf8') } });
      return JSON.parse(await readFile(manifest, 'utf8'));
    };
    manifests.good = await sign('key', NEWER, 'orvanel-0.2.0.tar.gz', 'good', ['--notes-file', at('notes.txt')]);
    manifests.otherKey = await sign('other', NEWER, 'orvanel-0.2.0.tar.gz', 'other-key');
    // Signed for 0.3.0 but announced as 0.2.0.
    manifests.otherVersion = { ...(await sign('key', '0.3.0', 'orvanel-0.2.0.tar.gz', 'other-version')), version: NEWER };
    // The right signature, but the address names a package that differs in one byte.
    manifests.tampered = structuredClone(manifests.good);
    manifests.tampered.platforms[TARGET].url = `https://${updateUrl.host}/desktop/tampered.tar.gz`;
    manifests.equal = { ...manifests.good, version: CURRENT };
    // The same release also offered to copies that are no image.
    manifests.general = structuredClone(manifests.good);
    manifests.general.platforms[TARGET.replace(/-appimage$/, '')] = manifests.good.platforms[TARGET];
    served[updateUrl.pathname] = manifests.good;

    server = https.createServer(
      { key: await readFile(at('server.key')), cert: await readFile(at('server.pem')) },
      async (req, res) => {
        requests.push({ method: req.method, url: req.url, headers: req.headers });
        const body = served[req.url];
        if (body === undefined) {
          res.writeHead(404).end();
          return;
        }
        if (Buffer.isBuffer(body)) {
          // Held back a moment when asked, so that the installing line can be seen.
          if (packageDelayMs) await sleep(packageDelayMs);
          res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length }).end(body);
        } else {
          res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body));
        }
      },
    );
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    proxy = await startProxy({ [`${updateUrl.hostname}:${updateUrl.port || 443}`]: server.address().port });

    dataHome = at('data');
    app = await startApp({ binary: mounted, dataHome, env: { ...viaProxy(proxy), APPIMAGE: image, APPDIR: at('mount') } });
  });

  after(async () => {
    for (const pid of await programs(image)) process.kill(pid, 'SIGKILL');
    await app?.stop();
    await proxy?.close();
    server?.closeAllConnections();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    if (work) await rm(work, { recursive: true, force: true });
    if (settings) await rm(path.dirname(settings.keyFile), { recursive: true, force: true });
  });

  const manifestRequests = () => requests.filter((r) => r.url === new URL(settings.url).pathname);
  const serve = (name) => {
    served[new URL(settings.url).pathname] = manifests[name];
  };
  // The image's bytes, inode and the directory beside it.
  const imageState = async () => ({
    hash: createHash('sha256').update(await readFile(image)).digest('hex'),
    ino: (await stat(image)).ino,
    dir: (await readdir(path.dirname(image))).sort(),
  });

  test('after unlock, checks the fixed address plainly and shows the toast for the newer version', async () => {
    await enterPin(app, 2);
    await toastShown(app, TOAST);
    assert.equal(manifestRequests().length, 1);
    const [request] = manifestRequests();
    assert.equal(request.method, 'GET');
    assert.equal(request.headers['user-agent'], `orvanel-updater/${CURRENT}`);
    for (const header of ['cookie', 'referer', 'accept-language', 'authorization']) {
      assert.equal(request.headers[header], undefined, header);
    }
    assert.ok(proxy.asked.includes(`CONNECT ${new URL(settings.url).host}:443`), proxy.asked.join('\n'));
  });

  test('the panel offers the newer version with its notes and install button', async () => {
    await openSettings(app);
    await statusIs(app, LINES.ready);
    const shown = await panel(app);
    assert.deepEqual(shown.buttons, [`Install version ${NEWER}`, 'Check now', 'Check for updates when Orvanel opens', 'Open the store page']);
    assert.deepEqual(shown.texts, [HINT, 'Faster start.']);
    await shot(app, 'updates-ready');
    assert.deepEqual(await checkEntries(app), [['configured', true], ['current', CURRENT], ['notes', 'Faster start.'], ['version', NEWER]]);
  });

  test('offline the check shows the error line; online again, an equal version is the latest one', async () => {
    const routes = proxy.routes;
    const saved = { ...routes };
    for (const name of Object.keys(routes)) delete routes[name];
    await clickButton(app, 'Check now');
    await statusIs(app, LINES.error);
    Object.assign(routes, saved);

    serve('equal');
    await clickButton(app, 'Check now');
    await statusIs(app, LINES.latest);
    assert.ok(!(await panel(app)).buttons.some((b) => b.startsWith('Install')));
    assert.deepEqual(await app.invoke('update_install', {}), { ok: false, error: 'no newer version' });
  });

  test('the switch saves the device setting as "0" and "1"', async () => {
    const toggle = await app.findByRole('switch', 'Check for updates when Orvanel opens');
    for (const [value, checked] of [['0', 'false'], ['1', 'true'], ['0', 'false']]) {
      await app.click(toggle);
      await waitFor(async () => (await deviceSetting(dataHome, 'updateCheck')) === value, { what: `updateCheck "${value}"` });
      assert.equal((await panel(app)).switchOn, checked);
    }
  });

  test('a wrongly signed or altered release is refused and the image stays as it was', async () => {
    const before = await imageState();
    for (const name of ['otherKey', 'otherVersion', 'tampered']) {
      serve(name);
      const downloads = requests.filter((r) => r.url.endsWith('.tar.gz')).length;
      const answer = await app.invoke('update_install', {});
      assert.equal(answer.ok, false, name);
      assert.ok(answer.error.length > 0, name);
      // The package was fetched: the refusal is the signature's.
      assert.equal(requests.filter((r) => r.url.endsWith('.tar.gz')).length, downloads + 1, name);
      assert.deepEqual(await imageState(), before, name);
    }

    // The same through the panel: the error line, and the program keeps running.
    serve('otherVersion');
    await clickButton(app, 'Check now');
    await statusIs(app, LINES.ready);
    await clickButton(app, `Install version ${NEWER}`);
    await statusIs(app, LINES.error);
    await shot(app, 'updates-refused');
    assert.deepEqual(await imageState(), before);
    assert.equal((await programs(image)).length, 1);
  });

  test('the right release replaces the image atomically and the new image starts as a new process', async () => {
    serve('good');
    const [old] = await programs(image);
    assert.ok(old, 'the program runs');
    const before = await imageState();
    await clickButton(app, 'Check now');
    await statusIs(app, LINES.ready);
    packageDelayMs = 1500;
    await clickButton(app, `Install version ${NEWER}`);
    await statusIs(app, LINES.installing);
    assert.equal((await panel(app)).buttons.some((b) => b.startsWith('Install')), false);

    // A new process runs the replaced image; the old one has ended.
    const started = await waitFor(
      async () => {
        for (const pid of await programs(image)) {
          if (pid !== old && (await readlink(`/proc/${pid}/exe`).catch(() => '')) === image) return pid;
        }
        return null;
      },
      { what: 'the new version to start', timeoutMs: 60000 },
    );
    await waitFor(async () => !(await alive(old)), { what: 'the old process to end' });

    const after = await imageState();
    assert.notEqual(after.ino, before.ino, 'the image was renamed into place, not written over');
    assert.equal(after.hash, createHash('sha256').update(await readFile(path.join(work, 'new', 'Orvanel-x86_64.AppImage'))).digest('hex'));
    assert.deepEqual(after.dir, before.dir, 'nothing is left beside the image');
    assert.ok(((await stat(image)).mode & 0o111) !== 0, 'the new image is executable');
    process.kill(started, 'SIGTERM');
    await waitFor(async () => !(await alive(started)), { what: 'the new version to stop' });
  });

  test('a program that inherited APPIMAGE from another image does not replace that image', async () => {
    // The build tree's program, started with the variables of an image that
    // it is not part of: it runs from outside APPDIR.
    await app.stop();
    app = await startApp({ binary: TEST_BINARY, dataHome, env: { ...viaProxy(proxy), APPIMAGE: image, APPDIR: path.join(work, 'mount') } });
    await enterPin(app, 1);
    serve('general');
    const before = await imageState();
    assert.deepEqual(await app.invoke('update_install', {}), {
      ok: false,
      error: "this copy can't replace itself: it was installed neither from the package nor as an application image",
    });
    assert.deepEqual(await imageState(), before);
    serve('good');
  });

  test('the installed image runs, and with automatic checks off its unlock asks nothing', async () => {
    await app.stop();
    app = await startApp({ binary: image, dataHome, env: { ...viaProxy(proxy), APPIMAGE: image, APPDIR: path.dirname(image) } });
    const before = manifestRequests().length;
    await enterPin(app, 1);
    await openSettings(app);
    await statusIs(app, LINES.ready);
    // Only the panel's own check reached the server: the unlock, which came
    // first, asked nothing.
    assert.equal(manifestRequests().length, before + 1);
    assert.equal((await panel(app)).switchOn, 'false');
  });
});

// The program's processes started with this application image (the web view's
// helper processes, which inherit the variable, are left out).
async function programs(image) {
  if (!image) return [];
  const found = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const pid = Number(entry);
    if (pid === process.pid) continue;
    try {
      const environ = (await readFile(`/proc/${pid}/environ`, 'latin1')).split('\0');
      if (!environ.includes(`APPIMAGE=${image}`)) continue;
      const exe = await readlink(`/proc/${pid}/exe`);
      // The web process and the sandbox's helpers around it inherit the variable too.
      if (/WebKit|\/bwrap$|xdg-dbus-proxy/.test(exe)) continue;
      if (!(await alive(pid))) continue;
      found.push(pid);
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// A process that has ended but was not yet reaped counts as ended.
async function alive(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, 'latin1');
    return !/^\d+ \(.*\) Z/s.test(stat);
  } catch {
    return false;
  }
}
