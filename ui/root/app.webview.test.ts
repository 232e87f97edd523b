/// <reference types="node" />
// The interface over the in-memory host in a real WebKitGTK web view: the
// first PIN, home, an invite answered by the other phone, pairing, the new
// contact, its removal, and the paste form.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { DARK } from '../kit/theme';
import { openPage, waitFor, type WebView } from '../kit/testing/webkit';

// A browser on a busy machine takes its time; these limits only catch a hang.
vi.setConfig({ testTimeout: 90000, hookTimeout: 120000 });

const page = path.join(path.dirname(fileURLToPath(import.meta.url)), 'testing', 'app-page.tsx');

const FIND = `
  const [role, name, scope] = arguments;
  const root = scope ? document.querySelector(scope) : document;
  if (!root) return null;
  const implied = (el) => el.tagName === 'BUTTON' ? 'button' : /^H[1-6]$/.test(el.tagName) ? 'heading'
    : el.tagName === 'TEXTAREA' ? 'textbox' : null;
  for (const el of root.querySelectorAll('*')) {
    if ((el.getAttribute('role') || implied(el)) !== role) continue;
    const label = el.getAttribute('aria-label') ?? (el.textContent || '').trim();
    if (name === null || label === name) return el;
  }
  return null;`;

let view: WebView;
const find = (role: string, name: string | null, scope: string | null = null) =>
  waitFor(() => view.element(FIND, role, name, scope), `${role} "${name ?? ''}"`, 15000);
const gone = (role: string, name: string) =>
  waitFor(async () => (await view.element(FIND, role, name, null)) === null, `no ${role} "${name}"`, 15000);
const text = () => view.execute<string>('return document.body.innerText');
const sounds = () =>
  view.execute<string[]>("return window.kitEvents.filter(e => e.what === 'sound').map(e => e.value)");
const snap = async (name: string) => {
  const dir = process.env.KIT_SCREENSHOTS;
  if (!dir) return;
  // Let the page paint what it has rendered.
  await view.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
  await view.screenshot(path.join(dir, `${name}.png`));
};

beforeAll(async () => {
  view = await openPage(page);
}, 120000);

afterAll(async () => {
  await view?.stop();
});

describe('the interface in a real web view', () => {
  it('starts dark on the lock screen and sets the first PIN from the keyboard', async () => {
    await find('heading', 'Choose a PIN');
    const background = await view.execute<string>(
      "return getComputedStyle(document.querySelector('[aria-modal=true]')).backgroundColor",
    );
    expect(background).toBe('rgb(15, 19, 27)'); // DARK.screen
    expect(DARK.screen).toBe('#0f131b');
    await snap('lock-set');
    // Digits typed into a text field stay in that field.
    await view.execute(`
      const field = document.createElement('input');
      field.id = 'probe';
      document.body.appendChild(field);
      field.focus();`);
    await view.keys('1', '2');
    expect(await view.execute("return document.getElementById('probe').value")).toBe('12');
    await find('img', '0 digits entered');
    await view.execute("document.getElementById('probe').remove()");
    await view.keys('1', '2', '3', '4');
    await find('heading', 'Enter the PIN again');
    await view.keys('1', '2', '3', '4');
    await find('heading', 'Private chat');
    expect(await view.execute('return window.fakeHost.pin')).toBe('1234');
    await snap('home-empty');
  });

  it('shows an invite, moves to verify when the other phone asks, and pairs on accept', async () => {
    await view.click(await find('button', 'Show invite code'));
    await find('img', 'Single-use invite code');
    expect(await text()).toMatch(/Expires in (10:00|9:5\d)/);
    await snap('invite');
    await view.click(await find('radio', '1 hour'));
    await waitFor(async () => (await text()).includes('Expires in 59:') || (await text()).includes('Expires in 1:00:00'), 'a longer lifetime');
    await view.execute(
      'const i = [...window.fakeHost.invites.values()][0]; window.fakeHost.peerRequest(i.pub);',
    );
    await find('heading', 'Check the symbols');
    expect(await text()).toContain("You're next to each other");
    await snap('verify-host');
    await view.click(await find('button', 'They match, accept'));
    await find('heading', 'Paired');
    // The conversation screen is not part of this page; the root still opens it.
    await find('button', 'Back');
    expect(await sounds()).toContain('paired');
  });

  it('lists the new contact at home and removes it through the dialog', async () => {
    await view.click(await find('button', 'Back'));
    const row = await find('button', null);
    expect(row).toBeTruthy();
    await waitFor(async () => (await text()).includes('No messages · You appear as'), 'the contact row');
    await view.execute('const [id] = window.fakeHost.contacts.keys(); window.fakeHost.peerMessages(id, 150);');
    await waitFor(async () => (await text()).includes('150 unread · You appear as'), 'the unread line');
    expect(await text()).toContain('99+');
    await find('button', `Open chat with ${await view.execute<string>('return [...window.fakeHost.contacts.values()][0].alias')}, 150 unread`);
    await snap('home-badge');
    await view.click(await find('button', 'Remove contact'));
    await find('heading', 'Remove this contact?');
    await snap('home-remove');
    const confirm = await view.element(
      `for (const b of document.querySelectorAll('[role=dialog] button')) if (b.textContent.trim() === 'Remove contact') return b; return null;`,
    );
    expect(confirm).not.toBeNull();
    await view.click(confirm!);
    await find('heading', 'Private chat');
    expect(await view.execute('return window.fakeHost.contacts.size')).toBe(0);
  });

  it('a host who copied the link is told to call; rejecting goes home', async () => {
    await view.click(await find('button', 'Show invite code'));
    await view.click(await find('button', 'Copy invite link'));
    await find('button', 'Link copied');
    await view.execute(
      "const i = [...window.fakeHost.invites.values()].find((x) => x.status === 'pending'); window.fakeHost.peerRequest(i.pub);",
    );
    await find('heading', 'Check the symbols');
    expect(await text()).toContain('Not together? Call them and read the 4 symbols out loud.');
    await view.click(await find('button', "Don't match, reject"));
    await find('heading', 'Private chat');
    expect(await view.execute("return window.fakeHost.calls.filter(c => c.name === 'request_reject').length")).toBe(1);
  });

  it('an invite that cannot be made leaves the screen for home', async () => {
    const creates = () =>
      view.execute<number>("return window.fakeHost.calls.filter(c => c.name === 'invite_create').length");
    const before = await creates();
    await view.execute("window.fakeHost.failOnce.add('invite_create')");
    await view.click(await find('button', 'Show invite code'));
    await waitFor(async () => (await creates()) === before + 1, 'the refused invite');
    await find('heading', 'Private chat');
    await gone('heading', 'Invite code');
  });

  it('ends a group its user created through the end dialog', async () => {
    await view.execute(
      "window.fakeHost.addGroup({ creator: true, members: [{ alias: 'Me', me: true }, { alias: 'Amber Fox 12', me: false }] })",
    );
    await find('button', 'Open group Amber Fox 12');
    // No contacts: the groups section without "+" and without the alerts note.
    expect(await view.element(FIND, 'button', 'New group', null)).toBeNull();
    expect(await text()).not.toContain('SOS and Help are sent');
    await view.click(await find('button', 'End group'));
    await find('heading', 'End this group?');
    const confirm = await view.element(
      `for (const b of document.querySelectorAll('[role=dialog] button')) if (b.textContent.trim() === 'End group') return b; return null;`,
    );
    await view.click(confirm!);
    await find('heading', 'Private chat');
    expect(await view.execute("return window.fakeHost.calls.filter(c => c.name === 'group_leave').length")).toBe(1);
  });

  it('pastes a code and waits as the guest', async () => {
    await view.click(await find('button', 'Paste a code'));
    const field = await find('textbox', 'Invite code');
    await view.execute(
      `const f = arguments[0];
       f.value = 'see https://tarvenix.com/orvanel/i#' + window.fakeHost.constructor.foreignCode(Date.now() + 300000) + ' bye';
       f.dispatchEvent(new Event('input', { bubbles: true }));`,
      field,
    );
    await view.click(await find('button', 'Use code'));
    await find('heading', 'Check the symbols');
    await waitFor(async () => (await text()).includes('Waiting for the other phone to accept · 4:5'), 'the guest countdown');
    expect(await text()).toContain('Not together? Call them');
    await snap('verify-guest');
    await view.execute("window.fakeHost.raise({ type: 'rejected' })");
    await find('heading', 'Private chat');
    await waitFor(async () => (await text()).includes('The other phone rejected the pairing.'), 'the toast');
  });

  it('an expired pairing bursts its symbols and goes home with a toast', async () => {
    await view.click(await find('button', 'Paste a code'));
    const field = await find('textbox', 'Invite code');
    await view.execute(
      `const f = arguments[0];
       f.value = window.fakeHost.constructor.foreignCode(Date.now() + 300000);
       f.dispatchEvent(new Event('input', { bubbles: true }));`,
      field,
    );
    await view.click(await find('button', 'Use code'));
    await find('heading', 'Check the symbols');
    await view.execute("window.fakeHost.raise({ type: 'pair-expired', safety: ['a', 'b', 'c', 'd'] })");
    await find('heading', 'Code expired');
    expect(await text()).toContain('Nobody accepted before the code expired');
    await snap('verify-expired');
    await find('heading', 'Private chat');
    await waitFor(
      async () => (await text()).includes('The code expired before the pairing was accepted.'),
      'the toast',
    );
    expect((await sounds()).at(-1)).toBe('expired');
  });

  it('locks again when the page comes back more than a minute after it was hidden, and unlocks to home', async () => {
    await view.click(await find('button', 'Show invite code'));
    await find('heading', 'Invite code');
    // A wrong PIN typed in the very task that draws the lock screen, before
    // the next frame: no key pressed as soon as the screen shows is lost.
    await view.execute(`
      const typeOnShow = new MutationObserver(() => {
        if (![...document.querySelectorAll('h1')].some((h) => h.textContent === 'Enter your PIN')) return;
        typeOnShow.disconnect();
        for (const key of '1111') dispatchEvent(new KeyboardEvent('keydown', { key }));
      });
      typeOnShow.observe(document.body, { childList: true, subtree: true });
      window.pageHidden = true;
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => window.pageHidden ? 'hidden' : 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
      const realNow = Date.now;
      Date.now = () => realNow() + 61000;
      window.pageHidden = false;
      document.dispatchEvent(new Event('visibilitychange'));`);
    await find('heading', 'Enter your PIN');
    await waitFor(() => view.execute('return window.fakeHost.unlocked === false'), 'the store locked');
    expect(await view.execute("return window.fakeHost.calls.filter(c => c.name === 'app_visibility').map(c => c.args.visible)")).toEqual([false, true]);
    await snap('lock-unlock');
    await waitFor(async () => (await text()).includes('Wrong PIN. 4 more tries before a wait.'), 'the tries message');
    // The forgot dialog: no owner check here, and the keyboard does not reach the entry.
    await view.click(await find('button', 'Forgot PIN?'));
    await find('heading', 'Forgot your PIN?');
    expect(await text()).toContain('This computer has no owner check Orvanel can use');
    await view.keys('5', '5');
    await find('img', '0 digits entered');
    await new Promise((r) => setTimeout(r, 600)); // the sheet's fade, for the picture
    await snap('lock-forgot');
    await view.click(await find('button', 'Cancel'));
    await gone('heading', 'Forgot your PIN?');
    // The on-screen keypad.
    for (const key of ['1', '2', '9', 'Delete', '3']) await view.click(await find('button', key));
    await find('img', '3 digits entered');
    await view.click(await find('button', '4'));
    // Navigation does not survive a relock: the navigator starts on home.
    await find('heading', 'Private chat');
  });
});
