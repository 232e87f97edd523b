/// <reference types="node" />
// Shows a page in a real WebKitGTK web view (the MiniBrowser that comes with
// WebKitGTK) under a private X server, driven through WebKitWebDriver. Used by
// the kit's tests to exercise the controls where they really run.

import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import * as esbuild from 'esbuild';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
const BROWSER =
  process.env.WEBKIT_MINIBROWSER ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

export type ElementRef = { [ELEMENT]: string };

export const KEY = { escape: '\uE00C', tab: '\uE004', shift: '\uE008', right: '\uE014' };

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function freePort(): Promise<number> {
  const server = net.createServer();
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve());
  });
  const { port } = server.address() as net.AddressInfo;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** Waits until fn() answers a truthy value; throws after timeoutMs (a failure guard). */
export async function waitFor<T>(fn: () => Promise<T> | T, what: string, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  while (Date.now() < deadline) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
}

function stopProcess(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const hard = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => {
      clearTimeout(hard);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

async function request(method: string, url: string, body?: unknown): Promise<unknown> {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  const json = (await response.json().catch(() => ({}))) as {
    value?: { error?: string; message?: string } | unknown;
  };
  const value = json.value as { error?: string; message?: string } | undefined;
  if (!response.ok || (value && typeof value === 'object' && value.error)) {
    throw new Error(`${method} ${url}: ${value?.error ?? response.status} ${value?.message ?? ''}`);
  }
  return json.value;
}

/** Bundles a page entry (TSX) with its assets into `dir`; answers the page's file URL. */
export async function buildPage(entry: string, dir: string): Promise<string> {
  await esbuild.build({
    entryPoints: { page: entry },
    outdir: dir,
    bundle: true,
    format: 'iife',
    target: 'es2022',
    platform: 'browser',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    assetNames: '[name]-[hash]',
    logLevel: 'silent',
  });
  const html =
    '<!doctype html><html><head><meta charset="utf-8"><title>Kit</title>' +
    '<style>html,body,#root{margin:0;height:100%}</style></head>' +
    '<body><div id="root"></div><script src="page.js"></script></body></html>';
  await writeFile(path.join(dir, 'index.html'), html);
  return pathToFileURL(path.join(dir, 'index.html')).href;
}

export interface WebView {
  execute<T = unknown>(script: string, ...args: unknown[]): Promise<T>;
  /** The first element a script answers, or null. */
  element(script: string, ...args: unknown[]): Promise<ElementRef | null>;
  click(el: ElementRef): Promise<void>;
  /** Presses keys on whatever has the focus. */
  keys(...keys: string[]): Promise<void>;
  screenshot(file: string): Promise<void>;
  stop(): Promise<void>;
}

/**
 * Opens `entry` (a TSX page) in MiniBrowser under a new X server. `darkMode`
 * starts the browser with the desktop's dark colour scheme; `browserArgs` are
 * further MiniBrowser options.
 */
export async function openPage(
  entry: string,
  { darkMode = false, browserArgs = [] as string[] } = {},
): Promise<WebView> {
  const cleanup: (() => Promise<unknown> | void)[] = [];
  const stop = async () => {
    while (cleanup.length) {
      try {
        await cleanup.pop()!();
      } catch {
        // keep stopping the rest
      }
    }
  };
  try {
    const temp = await mkdtemp(path.join(os.tmpdir(), 'orvanel-kit-'));
    cleanup.push(() => rm(temp, { recursive: true, force: true }));
    const url = await buildPage(entry, path.join(temp, 'page'));

    const xvfb = spawn(
      'Xvfb',
      ['-displayfd', '3', '-screen', '0', '1024x900x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] },
    );
    cleanup.push(() => stopProcess(xvfb));
    const display = await new Promise<string>((resolve, reject) => {
      let out = '';
      (xvfb.stdio[3] as NodeJS.ReadableStream).on('data', (d) => {
        out += String(d);
        if (out.includes('\n')) resolve(`:${out.trim()}`);
      });
      xvfb.once('exit', (code) => reject(new Error(`Xvfb exited (${String(code)})`)));
    });

    const port = await freePort();
    const driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], {
      stdio: 'ignore',
      env: {
        ...process.env,
        DISPLAY: display,
        XDG_CONFIG_HOME: path.join(temp, 'config'),
        XDG_CACHE_HOME: path.join(temp, 'cache'),
        XDG_DATA_HOME: path.join(temp, 'data'),
      },
    });
    cleanup.push(() => stopProcess(driver));
    const base = `http://127.0.0.1:${port}`;
    await waitFor(
      async () => ((await request('GET', `${base}/status`)) as { ready?: boolean }).ready,
      'WebKitWebDriver',
    );
    const args = ['--automation', ...(darkMode ? ['--dark-mode'] : []), ...browserArgs];
    const session = (await request('POST', `${base}/session`, {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: BROWSER, args } } },
    })) as { sessionId: string };
    const s = `${base}/session/${session.sessionId}`;
    cleanup.push(() => request('DELETE', s).catch(() => {}));
    await request('POST', `${s}/window/rect`, { width: 480, height: 820 }).catch(() => {});
    await request('POST', `${s}/url`, { url });

    const execute = <T>(script: string, ...scriptArgs: unknown[]) =>
      request('POST', `${s}/execute/sync`, { script, args: scriptArgs }) as Promise<T>;
    await waitFor(() => execute('return !!window.kitEvents'), 'the page');
    return {
      execute,
      element: (script, ...a) => execute<ElementRef | null>(script, ...a),
      click: async (el) => {
        await request('POST', `${s}/element/${el[ELEMENT]}/click`, {});
      },
      keys: async (...keys) => {
        const actions = keys.flatMap((value) => [
          { type: 'keyDown', value },
          { type: 'keyUp', value },
        ]);
        await request('POST', `${s}/actions`, {
          actions: [{ type: 'key', id: 'keyboard', actions }],
        });
      },
      screenshot: async (file) => {
        const png = (await request('GET', `${s}/screenshot`)) as string;
        await writeFile(file, Buffer.from(png, 'base64'));
      },
      stop,
    };
  } catch (e) {
    await stop();
    throw e;
  }
}
