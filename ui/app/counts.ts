// Counting helpers over the view: unread messages, the badge label and the
// visible stack of a conversation.

import type { ContactView, GroupView, MessageView, UnreadCounts } from './types';

const isUnread = (m: MessageView) => m.side === 'theirs' && m.readAt === null;

/**
 * Unread received messages per contact and per group that has not ended
 * (queued images count; ended groups count nothing). Only non-zero counts are
 * listed.
 */
export function unreadCounts(state: {
  readonly contacts: readonly ContactView[];
  readonly groups?: readonly GroupView[];
}): UnreadCounts {
  const byContact: Record<string, number> = {};
  const byGroup: Record<string, number> = {};
  let total = 0;
  for (const c of state.contacts) {
    const n = c.messages.filter(isUnread).length;
    if (n > 0) {
      byContact[c.id] = n;
      total += n;
    }
  }
  for (const g of state.groups ?? []) {
    if (g.ended) continue;
    const n = g.messages.filter(isUnread).length;
    if (n > 0) {
      byGroup[g.id] = n;
      total += n;
    }
  }
  return { byContact, byGroup, total };
}

/** Nothing for 0 or less, "99+" above 99, else the count. */
export function badgeLabel(count: number): string {
  if (!(count > 0)) return '';
  if (count > 99) return '99+';
  return String(Math.floor(count));
}

export interface MessageStack {
  readonly top: MessageView | null;
  readonly under: number;
  readonly unreadUnder: number;
  readonly queuedImages: number;
}

/** The newest visible message on top of the pile, with the counts beneath it. */
export function stackOf(conversation: { readonly messages: readonly MessageView[] }): MessageStack {
  const queuedImages = conversation.messages.filter((m) => m.queued === true).length;
  const visible = conversation.messages
    .filter((m) => m.queued !== true)
    .slice()
    .sort((a, b) => a.order - b.order);
  const top = visible.length > 0 ? visible[visible.length - 1] : null;
  const below = visible.slice(0, -1);
  return {
    top,
    under: below.length,
    unreadUnder: below.filter(isUnread).length,
    queuedImages,
  };
}
