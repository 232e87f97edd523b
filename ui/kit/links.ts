// Opening links in the user's browser. Links leave the application only
// through the host, which opens the few addresses it allows.

import { openLink } from '../bridge';

/**
 * Asks the host to open `url` in the user's browser. The returned promise
 * fails when the host refuses or cannot open it; callers ignore that unless
 * they have something to say about it.
 */
export async function openURL(url: string): Promise<void> {
  await openLink(url);
}
