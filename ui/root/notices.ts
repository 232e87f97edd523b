// The navigator's response to the engine's notices: one pass over them in
// order, every matching row applied, giving the sounds to play, the new
// screen and overlay, the toast, and whether the notices are left for the
// conversation screen.

import type { SoundKey } from '../kit';
import type { Notice } from '../app/types';
import { HOME, type Overlay, type Screen } from './screens';

export const TOAST_GROUP_ADDED = 'You were added to a group. Find it under Groups.';
export const TOAST_INVITE_EXPIRED = 'Your invite code expired. Show a new one.';
export const TOAST_REJECTED = 'The other phone rejected the pairing.';

export interface PassResult {
  readonly screen: Screen;
  readonly overlay: Overlay | null;
  /** The last toast text of the pass (each replaces the one before), or null. */
  readonly toast: string | null;
  readonly sounds: readonly SoundKey[];
  /** True when the pass began and ended on the same conversation: that screen gets the notices too. */
  readonly forConversation: boolean;
}

export function noticePass(
  start: Screen,
  overlay: Overlay | null,
  notices: readonly Notice[],
  sharedInvites: ReadonlySet<string>,
): PassResult {
  let screen = start;
  let toast: string | null = null;
  const sounds: SoundKey[] = [];
  for (const n of notices) {
    switch (n.type) {
      case 'message':
      case 'group-message':
        sounds.push('message');
        break;
      case 'group-added':
        sounds.push('paired');
        toast = TOAST_GROUP_ADDED;
        break;
      case 'paired':
        sounds.push('paired');
        screen =
          screen.name === 'verify'
            ? { ...screen, outcome: 'paired', contactId: n.contactId }
            : { name: 'chat', id: n.contactId };
        break;
      case 'pair-expired':
        sounds.push('expired');
        if (screen.name === 'verify' && screen.outcome === 'pending') screen = { ...screen, outcome: 'expired' };
        break;
      case 'invite-expired':
        sounds.push('expired');
        if (start.name === 'invite') {
          screen = HOME;
          toast = TOAST_INVITE_EXPIRED;
          }
        break;
      case 'alert':
        sounds.push(n.level === 'sos' ? 'sos' : 'help');
        overlay = { contactId: n.contactId, msgId: n.msgId };
        break;
      case 'pair-request':
        if (start.name === 'invite') {
          screen = {
            name: 'verify',
            role: 'host',
            safety: n.safety,
            invitePub: n.invitePub,
            expiresAt: n.expiresAt,
            outcome: 'pending',
            remote: sharedInvites.has(n.invitePub),
          };
          }
        break;
      case 'rejected':
        screen = HOME;
        toast = TOAST_REJECTED;
        break;
      default:
        // "ttl-changed" and "screenshot" are the conversation screen's; "waiting-accept" needs nothing.
        break;
    }
  }
  return { screen, overlay, toast, sounds, forConversation: start.name === 'chat' && screen === start };
}
