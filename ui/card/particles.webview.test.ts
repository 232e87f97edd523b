/// <reference types="node" />
// The particles of a dissolving card in a real web view: they belong to the
// card's layer, so what is drawn over the card (here the alert overlay, which
// fills the window) is drawn over them too. Over the in-memory host.

import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { waitFor } from '../kit/testing/webkit';
import { pageUnderTest } from '../chat/testing/web-page';

const { view, find, has, calls } = pageUnderTest(new URL('../chat/testing/chat-page.tsx', import.meta.url), 'particles');

/** Whether particles are being painted: the canvas is in the page and holds a visible pixel. */
const painting = () =>
  view.execute<boolean>(`
    const c = document.querySelector('canvas[data-particles]');
    if (!c || !c.isConnected || c.width === 0 || c.height === 0) return false;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) return true;
    return false;`);

const overlayOpaque = () =>
  view.execute<boolean>(
    `const o = document.querySelector('[role=dialog][aria-label^="SOS from"]');
     return !!o && getComputedStyle(o).opacity === '1';`,
  );

let shots = '';
afterAll(async () => {
  if (shots) await rm(shots, { recursive: true, force: true });
});

/** The window as the web view shows it, as PNG bytes. */
async function screen(name: string): Promise<Buffer> {
  if (!shots) shots = await mkdtemp(path.join(os.tmpdir(), 'orvanel-particles-'));
  await view.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
  const file = path.join(shots, `${name}.png`);
  await view.screenshot(file);
  return readFile(file);
}

describe('particles in a real web view', () => {
  it('a card dissolving under an SOS overlay paints nothing over the overlay', async () => {
    await find('heading', 'Enter your PIN');
    await view.keys('1', '2', '3', '4');
    await find('heading', 'Private chat');
    // On a busy machine the overlay may take longer to show than the dissolve
    // lasts: then the round is tried again with another contact.
    for (let round = 1; ; round++) {
      const alias = `Amber Fox ${10 + round}`;
      const contactId = await view.execute<string>(
        "const id = window.fakeHost.addContact(arguments[0], 'Calm Heron 40'); window.fakeHost.contacts.get(id).ttl = 30000; window.fakeHost.advance(0); return id;",
        alias,
      );
      await view.click(await find('button', `Open chat with ${alias}`));
      const reads = (await calls('mark_read')).length;
      await view.execute(`window.fakeHost.peerMessages(arguments[0], 1, 'Soon gone')`, contactId);
      await find('button', `Message from ${alias}: Soon gone`);
      await waitFor(async () => (await calls('mark_read')).length > reads, 'the read');
      await has('Deletes in');
      // Its time runs out; as it dissolves, an SOS arrives and covers the window.
      await view.execute('window.clockAhead += 31000');
      await waitFor(painting, 'the particles');
      await view.execute(`window.fakeHost.peerAlert(arguments[0], 'sos', null)`, contactId);
      await waitFor(overlayOpaque, 'the SOS overlay');
      const during = await screen(`during-${round}`);
      const stillPainting = await painting();
      await waitFor(async () => !(await painting()), 'the particles to end');
      const after = await screen(`after-${round}`);
      if (stillPainting) {
        // The overlay fills the window: the same picture, particles under it or not.
        expect(during.equals(after), 'the window while particles paint under the overlay').toBe(true);
        return;
      }
      expect(round, 'the overlay came after the particles in every round').toBeLessThan(4);
      await view.keys('\uE00C');
      await waitFor(async () => !(await overlayOpaque()), 'the overlay to close');
      await view.click(await find('button', 'Back to contacts'));
    }
  });
});
