// The texts of the settings screen's Network section.

import type { NetworkRefusal } from '../app/client';
import type { RelayRow } from '../app/types';

export const NETWORK_HINT =
  "Your messages travel through these relays. Each relay you connect to directly sees your computer's network address.";

export const TOR_LABEL = 'Connect through Tor';

export const TOR_HINT =
  "Tor must be running on this computer. While this is on, Orvanel reaches relays and looks for updates only through it, never around it. Tor Browser's address is 127.0.0.1:9150.";

export const REMOVE_TITLE = 'Remove this relay?';

export function removeText(url: string): string {
  return `${url} is taken off your list. Your messages go on through the other relays.`;
}

/** The line under a field for an address the host refused. */
export const REFUSAL_TEXTS: Readonly<Record<NetworkRefusal, string>> = Object.freeze({
  malformed: "That isn't a relay address. Relay addresses start with wss://.",
  'not-local': 'ws:// works only for a relay on this computer. Use wss://.',
  'needs-tor': 'A .onion address works only through Tor. Switch on Connect through Tor first.',
  duplicate: 'That relay is already on your list.',
  'proxy-address': "Write the proxy's address as host and port, such as 127.0.0.1:9050.",
});

/** A relay's live state as its row shows it. */
export function relayStateText(row: RelayRow): string {
  switch (row.state) {
    case 'connected':
      return 'Connected';
    case 'connecting':
      return 'Connecting…';
    case 'failed':
      return row.reason ? `Failed: ${row.reason}` : 'Failed';
    default:
      return 'Not in use yet';
  }
}
