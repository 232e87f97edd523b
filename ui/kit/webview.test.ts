/// <reference types="node" />
// The kit's controls in a real WebKitGTK web view.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { DARK, LIGHT } from './theme';
import { KEY, openPage, waitFor, type WebView } from './testing/webkit';

// Driving a browser takes its time on a busy machine; these limits only catch a hang.
vi.setConfig({ testTimeout: 60000, hookTimeout: 120000 });

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

const gallery = path.join(path.dirname(fileURLToPath(import.meta.url)), 'testing', 'gallery.tsx');

/** Finds an element by role and accessible name (aria-label or its text). */
const BY_ROLE = `
  const [role, name] = arguments;
  const implied = (el) => el.tagName === 'BUTTON' ? 'button' : /^H[1-6]$/.test(el.tagName) ? 'heading' : null;
  for (const el of document.querySelectorAll('*')) {
    if ((el.getAttribute('role') || implied(el)) !== role) continue;
    const label = el.getAttribute('aria-label') ?? (el.textContent || '').trim();
    if (name === null || label === name) return el;
  }
  return null;`;

type Events = { what: string; value?: unknown; at: number }[];

let view: WebView;

/** Waits for the element with that role and name (a failure guard, not a timing check). */
const byRole = (role: string, name: string | null = null) =>
  waitFor(() => view.element(BY_ROLE, role, name), `${role} "${name ?? ''}"`, 10000);
const events = () => view.execute<Events>('return window.kitEvents');
const eventCount = async (what: string) => (await events()).filter((e) => e.what === what).length;
/** Saves a screenshot to look at when KIT_SCREENSHOTS names a directory. */
const snap = async (name: string) => {
  const dir = process.env.KIT_SCREENSHOTS;
  if (!dir) return;
  // Let the page paint what it has rendered.
  await view.execute(
    'return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))',
  );
  await view.screenshot(path.join(dir, `${name}.png`));
};
/** Polls until the value equals `expected` (re-rendering is asynchronous). */
const settles = async <T>(read: () => Promise<T>, expected: T) => {
  let last: T | undefined;
  await waitFor(
    async () => {
      last = await read();
      return JSON.stringify(last) === JSON.stringify(expected);
    },
    `${JSON.stringify(expected)}`,
    10000,
  ).catch(() => {});
  expect(last).toEqual(expected);
};
const palette = () =>
  view.execute<string>("return document.querySelector('[data-palette]').dataset.palette");

beforeAll(async () => {
  view = await openPage(gallery, { darkMode: true });
}, 120000);

afterAll(async () => {
  await view?.stop();
});

describe('in a real web view', () => {
  it('the colour-mode button cycles the mode and the palette follows; "system" takes the desktop scheme', async () => {
    // The browser runs with the desktop's dark scheme.
    expect(await palette()).toBe(DARK.screen);
    await snap('kit-dark');
    const steps = [
      ['Theme: System (tap for Light)', LIGHT.screen],
      ['Theme: Light (tap for Dark)', DARK.screen],
      ['Theme: Dark (tap for System)', DARK.screen],
    ] as const;
    for (const [label, after] of steps) {
      await view.click(await byRole('button', label));
      await settles(palette, after);
      if (after === LIGHT.screen) await snap('kit-light');
    }
    await byRole('button', 'Theme: System (tap for Light)');
  });

  it('a disabled button delivers no press and is drawn at 45% opacity', async () => {
    const disabled = await byRole('button', 'Disabled');
    await view.click(disabled).catch(() => {}); // the driver may refuse outright
    await view.click(await byRole('button', 'Show invite code'));
    expect(await eventCount('disabled')).toBe(0);
    expect(await eventCount('primary')).toBe(1);
    expect(await view.execute('return getComputedStyle(arguments[0]).opacity', disabled)).toBe(
      '0.45',
    );
  });

  it('lengths reach the page with their units', async () => {
    const style = await view.execute<Record<string, string>>(
      `const s = getComputedStyle(arguments[0]);
       return { radius: s.borderTopLeftRadius, minHeight: s.minHeight, font: s.fontSize, pad: s.paddingLeft };`,
      await byRole('button', 'Show invite code'),
    );
    expect(style).toEqual({ radius: '12px', minHeight: '46px', font: '15px', pad: '18px' });
  });

  it('pills form a radio group: pressing one selects it and reports, also when already selected', async () => {
    const group = await byRole('radiogroup', 'Delete after reading');
    const checked = () =>
      view.execute<string[]>(
        "return [...arguments[0].querySelectorAll('[role=radio]')].map(r => r.getAttribute('aria-checked'))",
        group,
      );
    expect(await checked()).toEqual(['false', 'false', 'true', 'false', 'false']);
    await view.click(await byRole('radio', '1 h'));
    await settles(checked, ['false', 'false', 'false', 'true', 'false']);
    await view.click(await byRole('radio', '1 h'));
    // Arrow keys move the choice, wrapping at the end.
    await view.keys(KEY.right);
    await settles(checked, ['false', 'false', 'false', 'false', 'true']);
    await view.keys(KEY.right);
    await settles(checked, ['true', 'false', 'false', 'false', 'false']);
    expect(await view.execute('return document.activeElement.textContent')).toBe('Off');
    const pills = (await events()).filter((e) => e.what === 'pill').map((e) => e.value);
    expect(pills).toEqual([3600000, 3600000, 86400000, 0]);
  });

  it('a switch flips with each press and reports the new value; a disabled one stays put', async () => {
    const sw = await byRole('switch', 'Message received sound');
    const state = () =>
      view.execute<string>('return arguments[0].getAttribute("aria-checked")', sw);
    expect(await state()).toBe('false');
    await view.click(sw);
    await settles(state, 'true');
    await view.click(sw);
    await settles(state, 'false');
    await view.click(await byRole('switch', 'Locked switch')).catch(() => {});
    const log = (await events()).filter((e) => e.what.endsWith('switch')).map((e) => e.value);
    expect(log).toEqual([true, false]);
  });

  it('an icon button answers a press a little outside its square', async () => {
    const gear = await byRole('button', 'Settings');
    await view.execute(
      `const r = arguments[0].getBoundingClientRect();
       document.elementFromPoint(r.left - 4, r.top + r.height / 2).closest('button').click();
       document.elementFromPoint(r.left + r.width / 2, r.bottom + 4).closest('button').click();`,
      gear,
    );
    expect(await eventCount('settings')).toBe(2);
    const size = await view.execute(
      'const r = arguments[0].getBoundingClientRect(); return [r.width, r.height]',
      gear,
    );
    expect(size).toEqual([40, 40]);
  });

  it('an unknown glyph takes its space and draws nothing', async () => {
    const box = await view.execute<{ w: number; h: number; children: number }>(
      `const svg = document.querySelector('[data-icon=unknown] svg');
       const r = svg.getBoundingClientRect();
       return { w: r.width, h: r.height, children: svg.childElementCount };`,
    );
    expect(box).toEqual({ w: 24, h: 24, children: 0 });
  });

  it('the dialog: focus moves in and is kept there, Escape and the layer close it, the sheet does not', async () => {
    const opener = await byRole('button', 'Open dialog');
    const isOpen = () => view.execute<boolean>("return !!document.querySelector('[role=dialog]')");
    const focusInside = () =>
      view.execute<boolean>("return !!document.activeElement.closest('[role=dialog]')");

    await view.click(opener);
    const dialog = await byRole('dialog');
    expect(await view.execute('return arguments[0].getAttribute("aria-modal")', dialog)).toBe(
      'true',
    );
    await byRole('heading', 'Remove this contact?');
    await snap('kit-dialog');
    expect(await focusInside()).toBe(true);
    for (let i = 0; i < 4; i++) {
      await view.keys(KEY.tab); // two buttons in the sheet: Tab wraps around inside
      expect(await focusInside()).toBe(true);
    }

    await view.keys(KEY.escape);
    await waitFor(async () => !(await isOpen()), 'the dialog to close');
    expect(await eventCount('dialog-close')).toBe(1);
    expect(await view.execute('return document.activeElement === arguments[0]', opener)).toBe(true);

    await view.click(opener);
    await byRole('dialog');
    await view.click(await byRole('heading', 'Remove this contact?')); // a tap on the sheet
    expect(await isOpen()).toBe(true);
    expect(await eventCount('dialog-close')).toBe(1);
    // A tap on the dimmed layer above the sheet.
    const layer = await byRole('button', 'Close');
    await view.execute(
      `const r = arguments[0].getBoundingClientRect();
       document.elementFromPoint(r.left + 20, r.top + 20).click();`,
      layer,
    );
    await waitFor(async () => !(await isOpen()), 'the dialog to close');
    expect(await eventCount('dialog-close')).toBe(2);
  });

  it('a toast is a polite live region that lets touches through and ends 3.1 s after it first showed', async () => {
    await view.execute("window.kitShowToast('Sent. No copy is kept on your computer.')");
    const toast = await byRole('status');
    expect(await view.execute('return arguments[0].getAttribute("aria-live")', toast)).toBe(
      'polite',
    );
    const through = await view.execute<boolean>(
      `const r = arguments[0].getBoundingClientRect();
       const under = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return !arguments[0].contains(under);`,
      toast,
    );
    expect(through).toBe(true);
    // A new text does not restart the timing.
    await new Promise((r) => setTimeout(r, 1500));
    await snap('kit-toast');
    await view.execute("window.kitShowToast('Photo sent. No copy is kept on your computer.')");
    await waitFor(async () => (await eventCount('toast-done')) === 1, 'the toast to end', 15000);
    const log = await events();
    const shown = log.find((e) => e.what === 'toast-shown')!.at;
    const done = log.find((e) => e.what === 'toast-done')!.at;
    expect(done - shown).toBeGreaterThanOrEqual(3100);
    // Restarting on the text change would have ended it 1.5 s later than this.
    expect(done - shown).toBeLessThan(4600);
    expect(await view.execute("return document.querySelector('[role=status]')")).toBeNull();
  });
});

describe('sounds in a real web view', () => {
  it('a sound asked for without a host is swallowed', async () => {
    await view.execute("window.kitPlay('sos', true); window.kitPlay('sos', true)");
    await sleep(300);
    expect(await eventCount('unhandled')).toBe(0);
  });
});
