// The conversation screen's texts that depend on values.

import type { Notice } from '../app/types';

/** Names of the disappearing times. */
export const TTL_LABELS: Readonly<Record<number, string>> = Object.freeze({
  0: 'Off',
  30000: '30 s',
  300000: '5 min',
  3600000: '1 h',
  86400000: '1 day',
});

export const MAX_TEXT = 2000;

export const EMPTY_STAGE =
  "One message at a time. The newest fills this space. When it's gone, the one underneath comes back.";
export const SENT_NO_COPY = 'Sent. No copy is kept on your computer.';
export const PHOTO_SENT_NO_COPY = 'Photo sent. No copy is kept on your computer.';
export const DISAPPEARING_TEXT =
  "Delete messages this long after they're read. Applies to messages you send from now on. If the other phone's setting is shorter, theirs wins.";

export function ttlLabel(ttl: number): string | undefined {
  return Object.prototype.hasOwnProperty.call(TTL_LABELS, ttl) ? TTL_LABELS[ttl] : undefined;
}

/**
 * The label of a non-zero disappearing time; a value outside the choices
 * (only a peer sends one) is named in rounded units rather than left blank.
 */
export function describeTtl(ttl: number): string {
  const label = ttlLabel(ttl);
  if (label !== undefined) return label;
  if (!Number.isFinite(ttl) || ttl < 0) return 'a while';
  if (ttl < 60000) return `${Math.max(1, Math.round(ttl / 1000))} s`;
  if (ttl < 3600000) return `${Math.round(ttl / 60000)} min`;
  if (ttl < 86400000) return `${Math.round(ttl / 3600000)} h`;
  const days = Math.round(ttl / 86400000);
  return days === 1 ? '1 day' : `${days} days`;
}

export function bannerText(ttl: number): string {
  const head = ttl !== 0 ? `Messages delete ${describeTtl(ttl)} after they're read` : 'Messages you send are kept';
  return `${head} · double-tap to delete now`;
}

export function stackLine(under: number, unreadUnder: number): string {
  if (under <= 0) return '';
  return unreadUnder !== 0 ? `${under} underneath · ${unreadUnder} unread` : `${under} underneath`;
}

export function photoWaiting(n: number): string {
  return n === 1 ? '1 photo waiting' : `${n} photos waiting`;
}

export function photoDialogText(ttl: number): string {
  const how = ttl !== 0 ? `${describeTtl(ttl)} after it's seen` : 'when someone deletes it';
  return `One photo at a time. It's deleted just like a message (${how}), and hidden photo data such as location is removed before sending.`;
}

export interface ChatToast {
  readonly text: string;
  readonly tone: 'info' | 'warn';
}

/** The toast a notice gives on this contact's conversation, if any. */
export function noticeToast(notice: Notice, contactId: string, alias: string): ChatToast | null {
  if (notice.type === 'ttl-changed' && notice.contactId === contactId) {
    const what = notice.ttl === 0 ? 'be kept' : `delete ${describeTtl(notice.ttl)} after reading`;
    return { text: `${alias} set their messages to ${what}.`, tone: 'info' };
  }
  if (notice.type === 'screenshot' && notice.contactId === contactId) {
    return { text: `${alias} tried to take a screenshot. It was blocked.`, tone: 'warn' };
  }
  return null;
}
