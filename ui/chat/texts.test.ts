import { describe, expect, it } from 'vitest';
import type { Notice } from '../app/types';
import { bannerText, noticeToast, photoDialogText, photoWaiting, stackLine } from './texts';

const ID = 'c'.repeat(64);

describe('conversation texts', () => {
  it.each([
    [0, "Messages you send are kept · double-tap to delete now"],
    [30000, "Messages delete 30 s after they're read · double-tap to delete now"],
    [300000, "Messages delete 5 min after they're read · double-tap to delete now"],
    [3600000, "Messages delete 1 h after they're read · double-tap to delete now"],
    [86400000, "Messages delete 1 day after they're read · double-tap to delete now"],
    [120000, "Messages delete 2 min after they're read · double-tap to delete now"],
  ])('banner for %i', (ttl, text) => {
    expect(bannerText(ttl)).toBe(text);
  });

  it('stack line, photo bar and photo dialog', () => {
    expect(stackLine(0, 0)).toBe('');
    expect(stackLine(1, 1)).toBe('1 underneath · 1 unread');
    expect(stackLine(3, 0)).toBe('3 underneath');
    expect(photoWaiting(1)).toBe('1 photo waiting');
    expect(photoWaiting(2)).toBe('2 photos waiting');
    expect(photoDialogText(30000)).toBe(
      "One photo at a time. It's deleted just like a message (30 s after it's seen), and hidden photo data such as location is removed before sending.",
    );
    expect(photoDialogText(0)).toContain('(when someone deletes it)');
  });

  const n = (x: object) => ({ seq: 1, ...x }) as Notice;
  it.each([
    [n({ type: 'ttl-changed', contactId: ID, ttl: 3600000 }), { text: 'Amber Fox 12 set their messages to delete 1 h after reading.', tone: 'info' }],
    [n({ type: 'ttl-changed', contactId: ID, ttl: 0 }), { text: 'Amber Fox 12 set their messages to be kept.', tone: 'info' }],
    [n({ type: 'screenshot', contactId: ID }), { text: 'Amber Fox 12 tried to take a screenshot. It was blocked.', tone: 'warn' }],
    [n({ type: 'screenshot', contactId: 'd'.repeat(64) }), null],
    [n({ type: 'message', contactId: ID }), null],
    [n({ type: 'rejected' }), null],
  ])('notice %o', (notice, toast) => {
    expect(noticeToast(notice, ID, 'Amber Fox 12')).toEqual(toast);
  });
});
