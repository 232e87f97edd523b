/// <reference types="node" />
// One test page of the interface in a real web view for a test file: opened
// before the file's tests and stopped after them, with the look-ups the
// screen tests share (controls by role and name, the page's text, the
// commands the in-memory host received, screenshots).

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, vi } from 'vitest';
import { openPage, waitFor, type ElementRef, type WebView } from '../../kit/testing/webkit';

// A browser on a busy machine takes its time; these limits only catch a hang.
vi.setConfig({ testTimeout: 90000, hookTimeout: 120000 });

// The first element with this role (given or implied by its tag) whose
// accessible name is `name`; any name when it is null.
const FIND = `
  const [role, name] = arguments;
  const implied = (el) => el.tagName === 'BUTTON' ? 'button' : /^H[1-6]$/.test(el.tagName) ? 'heading'
    : el.tagName === 'INPUT' ? 'textbox' : el.tagName === 'TABLE' ? 'table' : null;
  for (const el of document.querySelectorAll('*')) {
    if ((el.getAttribute('role') || implied(el)) !== role) continue;
    const label = el.getAttribute('aria-label') ?? (el.textContent || '').trim();
    if (name === null || label === name) return el;
  }
  return null;`;

/**
 * Opens the page `entry` (a TSX file's URL) for the tests of this file.
 * `shots` prefixes the screenshots saved under $KIT_SCREENSHOTS.
 */
export function pageUnderTest(entry: URL, shots: string) {
  let opened: WebView | null = null;
  beforeAll(async () => {
    opened = await openPage(fileURLToPath(entry));
  }, 120000);
  afterAll(async () => {
    await opened?.stop();
  });
  const page = () => {
    if (!opened) throw new Error('the page is not open');
    return opened;
  };
  // The open page, usable before it opens.
  const view: WebView = {
    execute: <T>(script: string, ...args: unknown[]) => page().execute<T>(script, ...args),
    element: (script: string, ...args: unknown[]) => page().element(script, ...args),
    click: (el: ElementRef) => page().click(el),
    keys: (...keys: string[]) => page().keys(...keys),
    screenshot: (file: string) => page().screenshot(file),
    stop: () => page().stop(),
  };
  const text = () => view.execute<string>('return document.body.innerText');
  // A wait that times out says what the page showed then, so a failure in CI
  // can be read from its log.
  const waitOnPage = <T>(fn: () => Promise<T>, what: string) =>
    waitFor(fn, what, 15000).catch(async (e: Error) => {
      const shown = await text().catch(() => '(the page did not answer)');
      throw new Error(`${e.message}; the page showed: ${JSON.stringify(shown.slice(0, 600))}`);
    });
  return {
    view,
    text,
    find: (role: string, name: string | null) =>
      waitOnPage(() => view.element(FIND, role, name), `${role} "${name ?? ''}"`),
    gone: (role: string, name: string) =>
      waitOnPage(async () => (await view.element(FIND, role, name)) === null, `no ${role} "${name}"`),
    has: (fragment: string) => waitOnPage(async () => (await text()).includes(fragment), `"${fragment}"`),
    /** The arguments of every call of this command the in-memory host received. */
    calls: (name: string) =>
      view.execute<Record<string, unknown>[]>(
        `return window.fakeHost.calls.filter(c => c.name === '${name}').map(c => c.args)`,
      ),
    /** Saves a screenshot once the page has painted, when $KIT_SCREENSHOTS names a folder. */
    snap: async (name: string) => {
      const dir = process.env.KIT_SCREENSHOTS;
      if (!dir) return;
      await view.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
      await view.screenshot(path.join(dir, `${shots}-${name}.png`));
    },
  };
}
