import { describe, expect, it } from 'vitest';
import type { Notice } from '../app/types';
import { TOAST_GROUP_ADDED, TOAST_INVITE_EXPIRED, TOAST_REJECTED, noticePass } from './notices';
import { HOME, type Overlay, type Screen } from './screens';

type In = Notice extends infer N ? (N extends Notice ? Omit<N, 'seq'> : never) : never;
const list = (...ns: In[]): Notice[] => ns.map((n, i) => ({ ...n, seq: i + 1 }) as Notice);

const S = ['🦊', '🐳', '🌵', '🍋'];
const verify = (outcome: 'pending' | 'paired' | 'expired' = 'pending'): Screen => ({
  name: 'verify',
  role: 'guest',
  safety: S,
  expiresAt: 5,
  outcome,
  remote: true,
});
const chat: Screen = { name: 'chat', id: 'c1' };
const invite: Screen = { name: 'invite' };
const alertOverlay: Overlay = { contactId: 'c9', msgId: 'm9' };

describe('one pass over the notices', () => {
  it.each<[string, Screen, In[], Partial<ReturnType<typeof noticePass>>]>([
    ['a message on home plays its sound only', HOME, [{ type: 'message', contactId: 'c1' }], { screen: HOME, sounds: ['message'], toast: null, forConversation: false }],
    ['a message in that chat is left for the chat', chat, [{ type: 'message', contactId: 'c1' }], { screen: chat, forConversation: true }],
    ['a group message in a chat is left too', chat, [{ type: 'group-message', groupId: 'g' }], { sounds: ['message'], forConversation: true }],
    ['a ttl change on home is dropped', HOME, [{ type: 'ttl-changed', contactId: 'c1', ttl: 0 }], { screen: HOME, sounds: [], forConversation: false }],
    ['a ttl change on chat is left', chat, [{ type: 'ttl-changed', contactId: 'c1', ttl: 0 }], { forConversation: true }],
    ['group-added toasts and plays paired', chat, [{ type: 'group-added', groupId: 'g' }], { screen: chat, toast: TOAST_GROUP_ADDED, sounds: ['paired'], forConversation: true }],
    ['rejected on a chat goes home: nothing is left for the chat', chat, [{ type: 'ttl-changed', contactId: 'c1', ttl: 0 }, { type: 'rejected' }], { screen: HOME, forConversation: false }],
    ['paired with someone else on a chat opens their chat: nothing is left for the old one', chat, [{ type: 'paired', contactId: 'new' }], { screen: { name: 'chat', id: 'new' }, forConversation: false }],
    ['paired on home opens the chat', HOME, [{ type: 'paired', contactId: 'new' }], { screen: { name: 'chat', id: 'new' }, sounds: ['paired'] }],
    ['paired on verify sets the outcome', verify(), [{ type: 'paired', contactId: 'new' }], { screen: { ...verify('paired'), contactId: 'new' } as Screen }],
    ['pair-expired on a pending verify expires it', verify(), [{ type: 'pair-expired', safety: S }], { screen: verify('expired'), sounds: ['expired'] }],
    ['pair-expired on a paired verify changes nothing', verify('paired'), [{ type: 'pair-expired', safety: S }], { screen: verify('paired'), sounds: ['expired'] }],
    ['pair-expired on home only sounds', HOME, [{ type: 'pair-expired', safety: S }], { screen: HOME, sounds: ['expired'] }],
    ['invite-expired off the invite screen only sounds', chat, [{ type: 'invite-expired' }], { screen: chat, toast: null, sounds: ['expired'], forConversation: true }],
    ['invite-expired on the invite screen goes home with a toast', invite, [{ type: 'invite-expired' }], { screen: HOME, toast: TOAST_INVITE_EXPIRED, sounds: ['expired'] }],
    ['an sos alert shows the overlay', HOME, [{ type: 'alert', contactId: 'c2', msgId: 'm2', level: 'sos' }], { overlay: { contactId: 'c2', msgId: 'm2' }, sounds: ['sos'] }],
    ['a help alert plays help', HOME, [{ type: 'alert', contactId: 'c2', msgId: 'm2', level: 'help' }], { sounds: ['help'] }],
    ['two alerts: the second shows', HOME, [{ type: 'alert', contactId: 'a', msgId: '1', level: 'sos' }, { type: 'alert', contactId: 'b', msgId: '2', level: 'help' }], { overlay: { contactId: 'b', msgId: '2' }, sounds: ['sos', 'help'] }],
    ['a pair-request on home causes nothing', HOME, [{ type: 'pair-request', invitePub: 'i', safety: S, expiresAt: 9 }], { screen: HOME, sounds: [], forConversation: false }],
    ['a pair-request on the invite screen opens verify as host', invite, [{ type: 'pair-request', invitePub: 'i', safety: S, expiresAt: 9 }], { screen: { name: 'verify', role: 'host', safety: S, invitePub: 'i', expiresAt: 9, outcome: 'pending', remote: false }, sounds: [] }],
    ['a pair-request then paired in one pass ends on verify, paired', invite, [{ type: 'pair-request', invitePub: 'i', safety: S, expiresAt: 9 }, { type: 'paired', contactId: 'k' }], { screen: { name: 'verify', role: 'host', safety: S, invitePub: 'i', expiresAt: 9, outcome: 'paired', remote: false, contactId: 'k' } }],
    ['paired then invite-expired tests the screen as the pass began', invite, [{ type: 'paired', contactId: 'k' }, { type: 'invite-expired' }], { screen: HOME, toast: TOAST_INVITE_EXPIRED, sounds: ['paired', 'expired'] }],
    ['rejected goes home with a toast', verify(), [{ type: 'rejected' }], { screen: HOME, toast: TOAST_REJECTED, sounds: [] }],
    ['waiting-accept does nothing', HOME, [{ type: 'waiting-accept', safety: S, expiresAt: 1 }], { screen: HOME, sounds: [], forConversation: false }],
    ['the last toast of a pass wins', HOME, [{ type: 'group-added', groupId: 'g' }, { type: 'rejected' }], { toast: TOAST_REJECTED }],
  ])('%s', (_, screen, notices, expected) => {
    const result = noticePass(screen, null, list(...notices), new Set());
    expect(result).toMatchObject(expected);
  });

  it('a host whose invite left as a link is told the pairing is remote', () => {
    const result = noticePass(invite, null, list({ type: 'pair-request', invitePub: 'i', safety: S, expiresAt: 9 }), new Set(['i']));
    expect(result.screen).toMatchObject({ name: 'verify', remote: true });
  });

  it('keeps the shown overlay when no alert arrives', () => {
    expect(noticePass(HOME, alertOverlay, list({ type: 'message', contactId: 'c' }), new Set()).overlay).toBe(alertOverlay);
  });
});
