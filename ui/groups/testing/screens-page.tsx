// The whole interface with the group screens and settings over the in-memory
// host, for tests in a real web view. `window.fakeHost` lets the test act as
// the other members, `window.shim` sets the bridge's update and capture
// answers, and `window.kitEvents` records the sounds,
// `window.clockAhead` moves the host's clock ahead of the page's.

import { control, host } from './host-shim';
import { render } from 'preact';
import { makeClient } from '../../app/client';
import { SOUNDS, setPlayerFactory } from '../../kit';
import { App } from '../../root/app';
import { Settings } from '../../settings/settings';
import { startupUpdateCheck } from '../../updates/startup-check';
import { GroupChat } from '../group-chat';
import { NewGroup } from '../new-group';

const events: { what: string; value?: unknown }[] = [];
host.pin = '1234';
host.device.set('colorMode', 'light');
host.sealed.set('sounds', JSON.stringify(Object.fromEntries(SOUNDS.map((s) => [s.key, true]))));
setPlayerFactory((url) => ({
  currentTime: 0,
  play() {
    events.push({ what: 'sound', value: SOUNDS.find((s) => s.url === url)?.key });
  },
}));
const page = window as unknown as { clockAhead: number };
page.clockAhead = 0;
host.time = Date.now();
setInterval(() => host.advance(Date.now() + page.clockAhead - host.time), 500);

Object.assign(window, { fakeHost: host, shim: control, kitEvents: events });
const root = document.getElementById('root');
if (root) {
  render(
    <App
      client={makeClient(host.invoke)}
      screens={{ Settings, GroupChat, NewGroup }}
      onNavigatorStart={startupUpdateCheck}
      startAddress="orvanel://app/index.html"
    />,
    root,
  );
}
