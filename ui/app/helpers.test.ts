import { describe, expect, it } from 'vitest';
import { badgeLabel, stackOf, unreadCounts } from './counts';
import { extractInviteCode, inviteCodeOfAddress } from './invite-code';
import { countdown, describeWait, inLastMinute, validPin } from './time-text';
import type { ContactView, GroupView, MessageView } from './types';

const CODE = 'orvanel:1:eyJrIjoiYWJjIn0-_x';

const msg = (over: Partial<MessageView>): MessageView => ({
  id: Math.random().toString(16).slice(2),
  side: 'theirs',
  text: 'hi',
  ttl: 0,
  sentAt: 0,
  order: 1,
  status: 'received',
  readAt: null,
  eff: null,
  expiresAt: null,
  ...over,
});
const avatar = { hue: 0, cells: [] };
const contact = (id: string, messages: MessageView[]): ContactView => ({
  id,
  alias: id,
  avatar,
  myAlias: 'me',
  ttl: 0,
  pairedAt: 0,
  messages,
});
const group = (id: string, ended: boolean, messages: MessageView[]): GroupView => ({
  id,
  avatar,
  members: [],
  myAlias: 'me',
  creator: false,
  ended,
  ttl: 0,
  createdAt: 0,
  messages,
});

describe('extractInviteCode', () => {
  it.each([
    ['a bare code', CODE, CODE],
    ['a code with white space around it', `  ${CODE}\n`, CODE],
    ['a link with words around it', `join me: https://tarvenix.com/orvanel/i#${CODE}. thanks`, CODE],
    ['a code ended by a space', `${CODE} and more`, CODE],
    ['a percent-encoded link', `https://tarvenix.com/orvanel/i#orvanel%3A1%3AeyJrIjoiYWJjIn0-_x`, CODE],
    ['a code with a capital prefix', 'Orvanel:1:abc', null],
    ['a stray % and no code', '100% sure', null],
    ['a malformed escape around a plain code still finds it', `%E0%A4%A ${CODE}`, CODE],
    ['nothing after the prefix', 'orvanel:1:', null],
    ['empty text', '', null],
    ['not a text', 42, null],
  ])('%s', (_, text, expected) => {
    expect(extractInviteCode(text)).toBe(expected);
  });

  it.each([
    ['orvanel://app/index.html', null],
    [`orvanel://app/index.html#${CODE}`, CODE],
    [`orvanel://app/index.html#x#${CODE}`, CODE],
    [`https://tarvenix.com/orvanel/i?c=${CODE}`, CODE],
  ])('the start address %s', (address, expected) => {
    expect(inviteCodeOfAddress(address)).toBe(expected);
  });
});

describe('countdowns and waits', () => {
  it.each([
    [61000, '1:01'],
    [3600000, '1:00:00'],
    [-5, '0:00'],
    [0, '0:00'],
    [1, '0:01'],
    [59001, '1:00'],
    [86100000, '23:55:00'],
    [NaN, '0:00'],
  ])('countdown(%s) is %s', (ms, text) => {
    expect(countdown(ms)).toBe(text);
  });

  it('is amber below one minute only', () => {
    expect(inLastMinute(59000)).toBe(true);
    expect(inLastMinute(60000)).toBe(false);
  });

  it.each([
    [29001, '30 s'],
    [59001, '1 min'],
    [61000, '2 min'],
    [900000, '15 min'],
    [30000, '30 s'],
  ])('describeWait(%s) is %s', (ms, text) => {
    expect(describeWait(ms)).toBe(text);
  });

  it.each([
    ['1234', true],
    ['12345678', true],
    ['0000', true],
    ['123', false],
    ['123456789', false],
    ['12a4', false],
    ['12 34', false],
    ['١٢٣٤', false],
  ])('validPin(%s) is %s', (pin, ok) => {
    expect(validPin(pin)).toBe(ok);
  });
});

describe('counting', () => {
  it.each([
    [0, ''],
    [-3, ''],
    [7, '7'],
    [99, '99'],
    [100, '99+'],
  ])('badgeLabel(%s) is "%s"', (n, label) => {
    expect(badgeLabel(n)).toBe(label);
  });

  it('counts unread received messages, queued images too, and nothing of ended groups', () => {
    const counts = unreadCounts({
      contacts: [
        contact('a', [msg({}), msg({ side: 'mine', status: 'sent' }), msg({ readAt: 5 })]),
        contact('b', [msg({ queued: true, order: 0 })]),
        contact('c', [msg({ readAt: 1 })]),
      ],
      groups: [group('g', false, [msg({}), msg({})]), group('ended', true, [msg({}), msg({})])],
    });
    expect(counts).toEqual({ byContact: { a: 1, b: 1 }, byGroup: { g: 2 }, total: 4 });
  });

  it('stacks by order, leaving queued images out', () => {
    const stack = stackOf({
      messages: [
        msg({ id: 'four', order: 4 }),
        msg({ id: 'nine', order: 9, readAt: 3 }),
        msg({ id: 'seven', order: 7, readAt: 2 }),
        msg({ id: 'q', order: 0, queued: true }),
      ],
    });
    expect(stack.top?.id).toBe('nine');
    expect(stack).toMatchObject({ under: 2, unreadUnder: 1, queuedImages: 1 });
    expect(stackOf({ messages: [msg({ queued: true, order: 0 })] })).toEqual({
      top: null,
      under: 0,
      unreadUnder: 0,
      queuedImages: 1,
    });
  });
});

describe('extractInviteCode on arbitrary text', () => {
  it('never throws and only answers a code found in the text or its decoding', () => {
    let x = 12345;
    const next = () => (x = (Math.imul(x, 1103515245) + 12345) >>> 0);
    const pieces = ['orvanel:1:', 'orvanel%3A1%3A', '%', '%E0', '%zz', 'Ab-_9', ' ', '#', '\n', 'é', '\u0000', 'https://x/i#'];
    for (let i = 0; i < 3000; i++) {
      let text = '';
      const n = next() % 12;
      for (let j = 0; j < n; j++) {
        text += next() % 3 === 0 ? String.fromCharCode(next() % 0x3000) : pieces[next() % pieces.length];
      }
      const code = extractInviteCode(text);
      if (code === null) continue;
      expect(code).toMatch(/^orvanel:1:[A-Za-z0-9_-]+$/);
      let decoded = '';
      try {
        decoded = decodeURIComponent(text.trim());
      } catch {
        decoded = '';
      }
      expect(text.includes(code) || decoded.includes(code)).toBe(true);
    }
  });
});
