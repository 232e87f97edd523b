// The whole interface over the in-memory host, for tests in a real web view.
// `window.fakeHost` lets the test act as the other phone; `window.kitEvents`
// records the sounds played.

import { render } from 'preact';
import { makeClient } from '../../app/client';
import { FakeHost } from '../../app/testing/fake-host';
import { SOUNDS, setPlayerFactory } from '../../kit';
import { App } from '../app';

const events: { what: string; value?: unknown; at: number }[] = [];
const host = new FakeHost();
host.device.set('colorMode', 'dark');
host.sealed.set('sounds', JSON.stringify(Object.fromEntries(SOUNDS.map((s) => [s.key, true]))));
setPlayerFactory((url) => ({
  currentTime: 0,
  play() {
    events.push({ what: 'sound', value: SOUNDS.find((s) => s.url === url)?.key, at: Date.now() });
  },
}));
// The host's clock follows the page's, stepping like the engine's.
host.time = Date.now();
setInterval(() => host.advance(Date.now() - host.time), 500);

Object.assign(window, { fakeHost: host, kitEvents: events });
const root = document.getElementById('root');
if (root) render(<App client={makeClient(host.invoke)} startAddress="orvanel://app/index.html" />, root);
