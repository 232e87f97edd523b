// The whole interface over an in-memory host, for tests in a real web view:
// a PIN (1234 unless told otherwise), light or dark colours, every sound on
// and recorded in `window.kitEvents`, and the host's clock stepping like the
// engine's, `window.clockAhead` ms ahead of the page's.

import { render } from 'preact';
import { makeClient } from '../client';
import { SOUNDS, setSoundOutput } from '../../kit';
import { App, type AppProps } from '../../root/app';
import type { FakeHost } from './fake-host';

/** Mounts the interface with `app`'s screens over `host`; `globals` are set on `window` for the test. */
export function mountTestPage(
  host: FakeHost,
  app: Omit<AppProps, 'client' | 'startAddress'>,
  globals: Record<string, unknown> = {},
  { pin = '1234' as string | null, colorMode = 'light' } = {},
): void {
  const events: { what: string; value?: unknown; at: number }[] = [];
  host.pin = pin;
  host.device.set('colorMode', colorMode);
  host.sealed.set('sounds', JSON.stringify(Object.fromEntries(SOUNDS.map((s) => [s.key, true]))));
  setSoundOutput((key) => void events.push({ what: 'sound', value: key, at: Date.now() }));
  const page = window as unknown as { clockAhead: number };
  page.clockAhead = 0;
  host.time = Date.now();
  setInterval(() => host.advance(Date.now() + page.clockAhead - host.time), 500);

  Object.assign(window, { fakeHost: host, kitEvents: events, ...globals });
  const root = document.getElementById('root');
  if (root) render(<App client={makeClient(host.invoke)} startAddress="orvanel://app/index.html" {...app} />, root);
}
