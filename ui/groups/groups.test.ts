import { describe, expect, it } from 'vitest';
import type { ContactView, GroupView, MemberView, MessageView } from '../app/types';
import { groupName } from '../home/group-name';
import {
  DELETED_HERE_TOAST,
  EMPTY_GROUP_STAGE,
  ENDED_BANNER,
  PICK_LIMIT,
  WAITING_STAGE,
  createLabel,
  doubleTapToast,
  emptyStageText,
  endsGroup,
  enterStyle,
  groupBanner,
  groupSubtitle,
  leaveDialog,
  newGroupBanner,
  pickDisabled,
  pickerContacts,
  readable,
  replyDeletes,
  senderName,
  togglePick,
} from './group-logic';

const member = (alias: string, me = false): MemberView => ({ alias, avatar: { hue: 0, cells: [] }, me });

function group(over: Partial<GroupView> = {}): GroupView {
  return {
    id: 'g'.repeat(48),
    avatar: { hue: 0, cells: [] },
    members: [member('Calm Heron 40', true)],
    myAlias: 'Calm Heron 40',
    creator: true,
    ended: false,
    ttl: 300000,
    createdAt: 1,
    messages: [],
    ...over,
  };
}

const msg = (over: Partial<MessageView>): MessageView => ({
  id: 'm1',
  side: 'theirs',
  text: 'hi',
  ttl: 0,
  sentAt: 1,
  order: 1,
  status: 'received',
  readAt: null,
  eff: null,
  expiresAt: null,
  ...over,
});

describe('picking members', () => {
  it('allows seven picks, then disables every unpicked switch until one is unpicked', () => {
    const ids = Array.from({ length: 9 }, (_, i) => `c${i}`);
    let picked: string[] = [];
    for (const id of ids) picked = togglePick(picked, id, true);
    expect(PICK_LIMIT).toBe(7);
    expect(picked).toEqual(ids.slice(0, 7));
    expect(ids.filter((id) => pickDisabled(picked, id))).toEqual(['c7', 'c8']);
    expect(picked.every((id) => !pickDisabled(picked, id))).toBe(true);
    picked = togglePick(picked, 'c3', false);
    expect(ids.some((id) => pickDisabled(picked, id))).toBe(false);
    picked = togglePick(picked, 'c8', true);
    expect(picked).toEqual(['c0', 'c1', 'c2', 'c4', 'c5', 'c6', 'c8']);
  });

  it('ignores a second pick of the same contact and keeps the order picked', () => {
    expect(togglePick(togglePick(['b'], 'a', true), 'a', true)).toEqual(['b', 'a']);
    expect(togglePick(['b', 'a'], 'x', false)).toEqual(['b', 'a']);
  });

  it('lists contacts newest pairing first', () => {
    const c = (id: string, pairedAt: number) => ({ id, pairedAt }) as ContactView;
    expect(pickerContacts([c('a', 1), c('b', 3), c('c', 2)]).map((x) => x.id)).toEqual(['b', 'c', 'a']);
  });

  it('banner counts the picks and the button shows the busy state', () => {
    expect(newGroupBanner(3)).toMatch(/^Pick up to 7 contacts \(3 picked\)\. Each gets an invite/);
    expect(createLabel(false)).toBe('Create group');
    expect(createLabel(true)).toBe('Sending invites…');
  });
});

describe('the group conversation texts', () => {
  it('names a group nobody joined yet and shows the waiting text', () => {
    const g = group();
    expect(groupName(g)).toBe('Waiting for people to join');
    expect(emptyStageText(g)).toBe(WAITING_STAGE);
    expect(groupSubtitle(g)).toBe('1 people · You appear as Calm Heron 40');
    const joined = group({ members: [member('Calm Heron 40', true), member('Amber Fox 12')] });
    expect(groupName(joined)).toBe('Amber Fox 12');
    expect(emptyStageText(joined)).toBe(EMPTY_GROUP_STAGE);
  });

  it.each([
    [{ ended: false, ttl: 300000 }, "Messages delete 5 min after they're read · double-tap to delete"],
    [{ ended: false, ttl: 30000 }, "Messages delete 30 s after they're read · double-tap to delete"],
    [{ ended: false, ttl: 0 }, 'Messages you send are kept · double-tap to delete'],
    [{ ended: true, ttl: 300000 }, ENDED_BANNER],
  ])('banner for %j', (g, text) => {
    expect(groupBanner(g)).toBe(text);
  });

  it('the creator ends a running group; everyone else, and the creator of an ended one, leaves', () => {
    expect(endsGroup({ creator: true, ended: false })).toBe(true);
    expect(leaveDialog({ creator: true, ended: false }).button).toBe('End group');
    expect(leaveDialog({ creator: true, ended: false }).title).toBe('End this group?');
    for (const g of [{ creator: false, ended: false }, { creator: false, ended: true }, { creator: true, ended: true }]) {
      expect(endsGroup(g)).toBe(false);
      expect(leaveDialog(g)).toMatchObject({ title: 'Leave this group?', button: 'Leave group' });
    }
  });
});

describe('the stage rules', () => {
  it.each([
    [{ side: 'mine', readAt: null }, 'lift', 'You', false],
    [{ side: 'theirs', readAt: null }, 'arrive', 'Amber Fox 12', true],
    [{ side: 'theirs', readAt: 5 }, 'none', 'Amber Fox 12', false],
  ] as const)('%j enters %s as %s', (over, enter, from, toRead) => {
    const m = msg({ ...over, fromAlias: over.side === 'mine' ? 'Calm Heron 40' : 'Amber Fox 12' });
    expect(enterStyle(m)).toBe(enter);
    expect(senderName(m)).toBe(from);
    expect(readable(m)).toBe(toRead);
  });

  it('double tap on another member deletes only here with the toast; mine has none', () => {
    expect(doubleTapToast({ side: 'theirs' })).toBe(DELETED_HERE_TOAST);
    expect(doubleTapToast({ side: 'mine' })).toBeNull();
  });

  it('reply-clears deletes another member\'s top only', () => {
    expect(replyDeletes(msg({ id: 'x', side: 'theirs' }), true)).toBe('x');
    expect(replyDeletes(msg({ id: 'x', side: 'theirs' }), false)).toBeNull();
    expect(replyDeletes(msg({ id: 'x', side: 'mine' }), true)).toBeNull();
    expect(replyDeletes(null, true)).toBeNull();
  });
});
