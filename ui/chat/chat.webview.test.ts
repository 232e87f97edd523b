/// <reference types="node" />
// The conversation screen and the alert overlay in a real WebKitGTK web
// view over the in-memory host: a message arrives, decodes, is read, counts
// down and dissolves; a reply clears the shown message; an alert covers the
// window and waits in the conversation.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { openPage, waitFor, type WebView } from '../kit/testing/webkit';

vi.setConfig({ testTimeout: 90000, hookTimeout: 120000 });

const page = path.join(path.dirname(fileURLToPath(import.meta.url)), 'testing', 'chat-page.tsx');

const FIND = `
  const [role, name] = arguments;
  const implied = (el) => el.tagName === 'BUTTON' ? 'button' : /^H[1-6]$/.test(el.tagName) ? 'heading'
    : el.tagName === 'INPUT' ? 'textbox' : null;
  for (const el of document.querySelectorAll('*')) {
    if ((el.getAttribute('role') || implied(el)) !== role) continue;
    const label = el.getAttribute('aria-label') ?? (el.textContent || '').trim();
    if (name === null || label === name) return el;
  }
  return null;`;

let view: WebView;
const find = (role: string, name: string | null) =>
  waitFor(() => view.element(FIND, role, name), `${role} "${name ?? ''}"`, 15000);
const text = () => view.execute<string>('return document.body.innerText');
const has = (fragment: string) => waitFor(async () => (await text()).includes(fragment), `"${fragment}"`, 15000);
const sounds = () =>
  view.execute<string[]>("return window.kitEvents.filter(e => e.what === 'sound').map(e => e.value)");
const calls = (name: string) =>
  view.execute<Record<string, unknown>[]>(`return window.fakeHost.calls.filter(c => c.name === '${name}').map(c => c.args)`);
const snap = async (name: string) => {
  const dir = process.env.KIT_SCREENSHOTS;
  if (!dir) return;
  await view.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
  await view.screenshot(path.join(dir, `chat-${name}.png`));
};
let contactId = '';

beforeAll(async () => {
  view = await openPage(page);
}, 120000);

afterAll(async () => {
  await view?.stop();
});

describe('the conversation screen in a real web view', () => {
  it('opens an empty conversation from home', async () => {
    await find('heading', 'Enter your PIN');
    await view.keys('1', '2', '3', '4');
    await find('heading', 'Private chat');
    contactId = await view.execute<string>(
      "const id = window.fakeHost.addContact('Amber Fox 12', 'Calm Heron 40'); window.fakeHost.contacts.get(id).ttl = 30000; window.fakeHost.advance(0); return id;",
    );
    await view.click(await find('button', 'Open chat with Amber Fox 12'));
    await has("One message at a time. The newest fills this space.");
    expect(await text()).toContain("Messages delete 30 s after they're read · double-tap to delete now");
    expect(await text()).toContain('You appear as Calm Heron 40');
    await snap('empty');
  });

  it('a message arrives, decodes, is read and counts down', async () => {
    await view.execute(`window.fakeHost.peerMessages(arguments[0], 1, 'Meet me at the station')`, contactId);
    const card = await find('button', 'Message from Amber Fox 12: Meet me at the station');
    expect(card).toBeTruthy();
    // Read once fully shown, with the page visible.
    await waitFor(async () => (await calls('mark_read')).length === 1, 'the read');
    await has('Deletes in 30s');
    await has('Deletes in 2');
    expect(await text()).toContain('Meet me at the station');
    expect(await view.execute('return document.querySelector("svg rect[stroke-dasharray]") !== null')).toBe(true);
    await snap('read');
  });

  it('the read message dissolves when its time is over and the stage empties', async () => {
    await view.execute('window.clockAhead = 31000');
    await waitFor(async () => (await sounds()).includes('dissolve'), 'the dissolve sound');
    await snap('dissolving');
    await has('One message at a time.');
    expect(await view.execute(`return window.fakeHost.contacts.get(arguments[0]).messages.length`, contactId)).toBe(0);
  });

  it('a reply clears the shown message of theirs and keeps no copy', async () => {
    await view.execute(`window.fakeHost.peerMessages(arguments[0], 2, 'Are you there?')`, contactId);
    await has('1 underneath · 1 unread');
    await find('button', 'Message from Amber Fox 12: Are you there?');
    const field = await find('textbox', 'Message');
    await view.click(field);
    await view.keys('O', 'n', ' ', 'm', 'y', ' ', 'w', 'a', 'y');
    await view.click(await find('button', 'Send'));
    await has('Sent. No copy is kept on your computer.');
    const sent = await calls('send');
    expect(sent.at(-1)).toMatchObject({ contactId, text: 'On my way', keepCopy: false });
    expect((await calls('delete_now')).length).toBe(1);
    // The one underneath rises after the dissolve; the stack line empties.
    await waitFor(async () => !(await text()).includes('underneath'), 'the stack line to clear');
    const remaining = () =>
      view.execute<{ id: string; readAt: number | null }[]>(
        'return window.fakeHost.contacts.get(arguments[0]).messages.map((m) => ({ id: m.id, readAt: m.readAt }))',
        contactId,
      );
    await waitFor(async () => {
      const left = await remaining();
      return left.length === 1 && left[0]!.readAt !== null;
    }, 'the risen message read');
    const [risen] = await remaining();
    expect((await calls('mark_read')).some((c) => c.msgId === risen!.id)).toBe(true);
    await snap('after-reply');
  });

  it('the disappearing-time dialog sets the time', async () => {
    await view.click(await find('button', 'Disappearing messages'));
    await find('heading', 'Disappearing messages');
    await view.click(await find('radio', '1 h'));
    await has("Messages delete 1 h after they're read");
    expect((await calls('set_ttl')).at(-1)).toMatchObject({ contactId, ttl: 3600000 });
    await snap('ttl-dialog');
    await view.click(await find('button', 'Done'));
  });

  it('an alert covers the window, closes on Escape and waits in the conversation', async () => {
    await view.execute(
      `window.fakeHost.peerAlert(arguments[0], 'sos', { lat: -33.8688197, lon: 151.2092955, acc: 12.4, at: window.fakeHost.time - 180000 })`,
      contactId,
    );
    await find('dialog', 'SOS from Amber Fox 12');
    await has('from Amber Fox 12');
    await has('-33.86882, 151.20930 · within 12 m · 3 min ago');
    expect(await text()).toContain("If they're in danger, call your local emergency number (000 in Australia).");
    expect((await sounds()).at(-1)).toBe('sos');
    const background = await view.execute<string>(
      "return getComputedStyle(document.querySelector('[role=dialog][aria-label^=SOS]')).backgroundColor",
    );
    expect(background).toBe('rgb(179, 38, 30)');
    await new Promise((r) => setTimeout(r, 400));
    await snap('alert-overlay');
    await view.keys('\uE00C');
    await waitFor(async () => (await view.element(FIND, 'dialog', 'SOS from Amber Fox 12')) === null, 'the overlay to close');
    await find('button', 'Message from Amber Fox 12: SOS: I need help now.');
    await has('Kept until you dismiss it · double-tap to dismiss');
    await find('button', 'Open the location in maps');
    await new Promise((r) => setTimeout(r, 1200));
    await snap('alert-card');
  });
});
