// The whole interface with the conversation screen and the alert overlay,
// over the in-memory host, for tests in a real web view. `window.fakeHost`
// lets the test act as the other phone, `window.clockAhead` moves the host's
// clock ahead of the page's, and `window.kitEvents` records the sounds.

import { render } from 'preact';
import { makeClient } from '../../app/client';
import { FakeHost } from '../../app/testing/fake-host';
import { SOUNDS, setPlayerFactory } from '../../kit';
import { App } from '../../root/app';
import { AlertOverlay } from '../../alerts/alerts';
import { Chat } from '../chat';
import { preparePhoto } from '../photo';

const events: { what: string; value?: unknown; at: number }[] = [];
const host = new FakeHost();
host.pin = '1234';
host.device.set('colorMode', 'light');
host.sealed.set('sounds', JSON.stringify(Object.fromEntries(SOUNDS.map((s) => [s.key, true]))));
setPlayerFactory((url) => ({
  currentTime: 0,
  play() {
    events.push({ what: 'sound', value: SOUNDS.find((s) => s.url === url)?.key, at: Date.now() });
  },
}));
const page = window as unknown as { clockAhead: number };
page.clockAhead = 0;
host.time = Date.now();
setInterval(() => host.advance(Date.now() + page.clockAhead - host.time), 500);

Object.assign(window, { fakeHost: host, kitEvents: events, preparePhoto });
const root = document.getElementById('root');
if (root) {
  render(
    <App client={makeClient(host.invoke)} screens={{ Chat, AlertOverlay }} startAddress="orvanel://app/index.html" />,
    root,
  );
}
