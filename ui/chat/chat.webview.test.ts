/// <reference types="node" />
// The conversation screen and the alert overlay in a real WebKitGTK web
// view over the in-memory host: a message arrives, decodes, is read, counts
// down and dissolves; a reply clears the shown message; an alert covers the
// window and waits in the conversation.

import { describe, expect, it } from 'vitest';
import { waitFor } from '../kit/testing/webkit';
import { pageUnderTest } from './testing/web-page';

const { view, find, gone, text, has, calls, snap } = pageUnderTest(new URL('testing/chat-page.tsx', import.meta.url), 'chat');
const sounds = () =>
  view.execute<string[]>("return window.kitEvents.filter(e => e.what === 'sound').map(e => e.value)");
/** Whether any particle is painted on the page's particle canvas. */
const particles = () =>
  view.execute<boolean>(`
    const c = document.querySelector('canvas[data-particles]');
    if (!c || c.width === 0 || c.height === 0) return false;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) return true;
    return false;`);
let contactId = '';

/** The opacity a card is drawn with: its own times that of the boxes around it. */
const cardOpacity = (name: string) =>
  view.execute<number>(
    `const card = [...document.querySelectorAll('[role=button]')].find((e) => e.getAttribute('aria-label') === arguments[0]);
     let o = 1;
     for (let e = card; e && e !== document.body; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
     return card ? o : -1;`,
    name,
  );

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
    await new Promise((r) => setTimeout(r, 500));
    await snap('arriving');
    const card = await find('button', 'Message from Amber Fox 12: Meet me at the station');
    expect(card).toBeTruthy();
    // The root gave the notice its sound even though this screen empties the list.
    await waitFor(async () => (await sounds()).includes('message'), 'the message sound');
    // Read once fully shown, with the page visible.
    await waitFor(async () => (await calls('mark_read')).length === 1, 'the read');
    // The countdown runs down from the 30 s disappearing time.
    const left = async () => Number(/Deletes in (\d+)s/.exec(await text())?.[1] ?? NaN);
    const first = await waitFor(async () => {
      const n = await left();
      return n >= 0 && n <= 30 ? n : 0;
    }, 'the countdown');
    await waitFor(async () => (await left()) < first, 'the countdown to move');
    expect(await text()).toContain('Meet me at the station');
    expect(await view.execute('return document.querySelector("svg rect[stroke-dasharray]") !== null')).toBe(true);
    await snap('read');
  });

  it('the read message dissolves when its time is over and the stage empties', async () => {
    // In the last 4.5 s of 30 the card pulses.
    await view.execute('window.clockAhead = 26000');
    await waitFor(
      () =>
        view.execute<boolean>(
          // Between the card's 0.85 and 0.7 of it, on its way.
          `return [...document.querySelectorAll('div')].some((e) => { const o = Number(e.style.opacity); return e.style.opacity !== '' && o > 0.6 && o < 0.84; })`,
        ),
      'the pulse',
    );
    await view.execute('window.clockAhead = 31000');
    await waitFor(async () => (await sounds()).includes('dissolve'), 'the dissolve sound');
    await snap('dissolving');
    await waitFor(particles, 'the particles');
    await snap('dissolving-particles');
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
    // The other side's change and screenshot attempt arrive as notices and show as toasts.
    await view.execute(`window.fakeHost.raise({ type: 'ttl-changed', contactId: arguments[0], ttl: 300000 })`, contactId);
    await has('Amber Fox 12 set their messages to delete 5 min after reading.');
    await view.execute(`window.fakeHost.raise({ type: 'screenshot', contactId: arguments[0] })`, contactId);
    await has('Amber Fox 12 tried to take a screenshot. It was blocked.');
    expect(await text()).toContain('Amber Fox 12 set their messages to delete 5 min after reading.');
    await snap('notice-toasts');
  });

  it('an alert covers the window, closes on Escape and waits in the conversation', async () => {
    // A dialog left open under the overlay stays open when Escape closes the overlay.
    await view.click(await find('button', 'SOS or Help'));
    await find('heading', 'Alert Amber Fox 12');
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
    await gone('dialog', 'SOS from Amber Fox 12');
    await find('heading', 'Alert Amber Fox 12');
    expect(await text()).toContain('SOS and Help are sent from the Orvanel app on your phone');
    await snap('alert-dialog');
    await view.keys('\uE00C');
    await gone('heading', 'Alert Amber Fox 12');
    await find('button', 'Message from Amber Fox 12: SOS: I need help now.');
    await has('Kept until you dismiss it · double-tap to dismiss');
    await find('button', 'Open the location in maps');
    await new Promise((r) => setTimeout(r, 1200));
    await snap('alert-card');
  });

  it('a chosen photo is scaled to 1280 and re-encoded without its metadata', async () => {
    const result = await view.execute<{ w: number; h: number; head: string; exif: boolean; secret: boolean; size: number }>(`
      const canvas = document.createElement('canvas');
      canvas.width = 3000;
      canvas.height = 2000;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#2b5cff';
      ctx.fillRect(0, 0, 3000, 2000);
      ctx.fillStyle = '#f2a43a';
      ctx.fillRect(600, 400, 1800, 1200);
      const plain = new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.9))).arrayBuffer());
      // An APP1 segment with EXIF and a location-like text, right after the start marker.
      const body = new TextEncoder().encode('Exif\\0\\0GPS-SECRET-LOCATION');
      const app1 = new Uint8Array(4 + body.length);
      app1.set([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 255]);
      app1.set(body, 4);
      const tagged = new Blob([plain.slice(0, 2), app1, plain.slice(2)], { type: 'image/jpeg' });
      const photo = await window.preparePhoto(tagged);
      const bytes = Uint8Array.from(atob(photo.data), (c) => c.charCodeAt(0));
      const latin = Array.from(bytes, (b) => String.fromCharCode(b)).join('');
      return { w: photo.w, h: photo.h, head: bytes[0].toString(16) + bytes[1].toString(16),
        exif: latin.includes('Exif'), secret: latin.includes('GPS-SECRET'), size: photo.data.length };`);
    expect(result).toMatchObject({ w: 1280, h: 853, head: 'ffd8', exif: false, secret: false });
    expect(result.size).toBeLessThanOrEqual(640000);
    await expect(view.execute('return window.preparePhoto(new Blob([new Uint8Array([1, 2, 3])], { type: "image/jpeg" })).then(() => "ok", (e) => e.message)')).resolves.toBe(
      "That photo couldn't be opened. Try another one.",
    );
  });

  it('photos queue behind the one on screen; "Show next photo" brings the next', async () => {
    const url = await view.execute<string>(`
      const canvas = document.createElement('canvas');
      canvas.width = 400;
      canvas.height = 300;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#2fb36b';
      ctx.fillRect(0, 0, 400, 300);
      return canvas.toDataURL('image/jpeg');`);
    await view.execute('window.fakeHost.peerPhoto(arguments[0], arguments[1], 400, 300)', contactId, url);
    await find('button', 'Photo from Amber Fox 12');
    await view.execute('window.fakeHost.peerPhoto(arguments[0], arguments[1], 400, 300)', contactId, url);
    await has('1 photo waiting');
    expect(await text()).toContain('the photo on screen is deleted for both of you');
    // The bar takes room from the stage: the card, long since arrived, stays drawn.
    await waitFor(async () => (await cardOpacity('Photo from Amber Fox 12')) === 1, 'the photo card drawn');
    await snap('photo-waiting');
    await view.click(await find('button', 'Show next photo'));
    await waitFor(async () => !(await text()).includes('photo waiting'), 'the bar to go');
    expect((await calls('show_next_image')).length).toBe(1);
    await find('button', 'Photo from Amber Fox 12');
  });

  it('a double tap deletes the shown message on both sides', async () => {
    await view.execute(`window.fakeHost.peerMessages(arguments[0], 1, 'Tap tap')`, contactId);
    const card = await find('button', 'Message from Amber Fox 12: Tap tap');
    const before = (await calls('delete_now')).length;
    // One tap only records its time.
    await view.execute('arguments[0].click()', card);
    await new Promise((r) => setTimeout(r, 400));
    expect((await calls('delete_now')).length).toBe(before);
    await view.execute('arguments[0].click(); arguments[0].click();', card);
    await waitFor(async () => (await calls('delete_now')).length === before + 1, 'the delete');
    expect((await calls('delete_now')).at(-1)).toMatchObject({ contactId });
    await gone('button', 'Message from Amber Fox 12: Tap tap');
  });

  it('a message that arrives while the window is hidden is read only once it is shown again', async () => {
    await view.execute(`
      window.pageHidden = true;
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => window.pageHidden ? 'hidden' : 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));`);
    const id = await view.execute<string>(
      `window.fakeHost.peerMessages(arguments[0], 1, 'While you were away'); return window.fakeHost.contacts.get(arguments[0]).messages.at(-1).id`,
      contactId,
    );
    await find('button', 'Message from Amber Fox 12: While you were away');
    await has('While you were away');
    // Fully revealed, but not read while hidden.
    await new Promise((r) => setTimeout(r, 800));
    expect((await calls('mark_read')).some((c) => c.msgId === id)).toBe(false);
    await view.execute(`window.pageHidden = false; document.dispatchEvent(new Event('visibilitychange'));`);
    await waitFor(async () => (await calls('mark_read')).some((c) => c.msgId === id), 'the read on return');
  });

  it('with reduce-motion on, nothing scrambles or breaks up: cards fade in and out', async () => {
    // The setting is read when the screen opens: turn it on and open the conversation again.
    await view.execute(`
      const real = window.matchMedia.bind(window);
      window.matchMedia = (q) => q.includes('prefers-reduced-motion')
        ? { matches: true, media: q, addEventListener() {}, removeEventListener() {} }
        : real(q);`);
    await view.click(await find('button', 'Back to contacts'));
    const row = await waitFor(
      () => view.element(`for (const b of document.querySelectorAll('button')) if ((b.getAttribute('aria-label') || '').startsWith('Open chat with Amber Fox 12')) return b; return null;`),
      'the contact row',
      15000,
    );
    await view.click(row);
    await view.execute(`window.fakeHost.peerMessages(arguments[0], 1, 'Quiet please')`, contactId);
    const card = await find('button', 'Message from Amber Fox 12: Quiet please');
    const shown = await view.execute<string>('return arguments[0].innerText', card);
    expect(shown).toContain('Quiet please');
    expect(await particles()).toBe(false);
    await waitFor(async () => (await calls('mark_read')).length > 0 && (await text()).includes('Deletes in'), 'the read');
    await view.execute('arguments[0].click(); arguments[0].click();', card);
    const seen: boolean[] = [];
    for (let i = 0; i < 8; i++) {
      seen.push(await particles());
      await new Promise((r) => setTimeout(r, 50));
    }
    expect(seen.every((x) => x === false)).toBe(true);
    await gone('button', 'Message from Amber Fox 12: Quiet please');
  });

  it('an Escape pressed in the task that draws an alert closes the alert, not the dialog under it', async () => {
    await view.click(await find('button', 'SOS or Help'));
    await find('heading', 'Alert Amber Fox 12');
    await view.execute(
      `const escapeOnShow = new MutationObserver(() => {
         if (!document.querySelector('[role=dialog][aria-label^="Help from"]')) return;
         escapeOnShow.disconnect();
         (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
         window.escapedAlert = true;
       });
       escapeOnShow.observe(document.body, { childList: true, subtree: true });
       window.fakeHost.peerAlert(arguments[0], 'help', null);`,
      contactId,
    );
    await waitFor(() => view.execute('return window.escapedAlert === true'), 'the alert');
    await gone('dialog', 'Help from Amber Fox 12');
    // Longer than the dialog's fade: it would be gone by now had the Escape closed it.
    await new Promise((r) => setTimeout(r, 500));
    await find('heading', 'Alert Amber Fox 12');
    await view.keys('\uE00C');
    await gone('heading', 'Alert Amber Fox 12');
  });
});
