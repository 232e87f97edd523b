// The group screens' rules apart from their drawing: picking members for a
// new group, the group conversation's texts, which card enters how, and what
// sending and deleting do.

import { MAX_GROUP_MEMBERS } from '../app/constants';
import type { ContactView, GroupView, MessageView } from '../app/types';
import type { EnterStyle } from '../card/card-logic';
import { describeTtl } from '../chat/texts';

/** The creator is the eighth member, so seven contacts can be picked. */
export const PICK_LIMIT = MAX_GROUP_MEMBERS - 1;

/** Contacts for the picker: newest pairing first. */
export function pickerContacts(contacts: readonly ContactView[]): ContactView[] {
  return [...contacts].sort((a, b) => b.pairedAt - a.pairedAt);
}

/**
 * The picked ids after a switch changed, in the order picked. Turning one on
 * while the limit is reached changes nothing.
 */
export function togglePick(picked: readonly string[], id: string, on: boolean): string[] {
  if (!on) return picked.filter((p) => p !== id);
  if (picked.includes(id) || picked.length >= PICK_LIMIT) return [...picked];
  return [...picked, id];
}

/** An unpicked switch is disabled while the limit is reached. */
export function pickDisabled(picked: readonly string[], id: string): boolean {
  return !picked.includes(id) && picked.length >= PICK_LIMIT;
}

export function newGroupBanner(n: number): string {
  return `Pick up to ${PICK_LIMIT} contacts (${n} picked). Each gets an invite over your private chat with them, and they can read each other's messages in the group even if they never paired.`;
}

export const NEW_GROUP_NOTE =
  "Groups are text only. Messages are encrypted to the group's key, which changes whenever someone leaves.";

export function createLabel(busy: boolean): string {
  return busy ? 'Sending invites…' : 'Create group';
}

export const ENDED_BANNER = "The creator ended this group. You can read what's left, but not send.";

export function groupBanner(group: Pick<GroupView, 'ended' | 'ttl'>): string {
  if (group.ended) return ENDED_BANNER;
  const head = group.ttl !== 0 ? `Messages delete ${describeTtl(group.ttl)} after they're read` : 'Messages you send are kept';
  return `${head} · double-tap to delete`;
}

export function groupSubtitle(group: Pick<GroupView, 'members' | 'myAlias'>): string {
  return `${group.members.length} people · You appear as ${group.myAlias}`;
}

export const WAITING_STAGE =
  'Waiting for the people you invited to join. They join when their phone next connects.';
export const EMPTY_GROUP_STAGE =
  "One message at a time, with the sender's alias on it. When it's gone, the one underneath comes back.";

export function emptyStageText(group: Pick<GroupView, 'members'>): string {
  return group.members.length < 2 ? WAITING_STAGE : EMPTY_GROUP_STAGE;
}

/** Ending is the creator's; everyone else leaves. */
export function endsGroup(group: Pick<GroupView, 'creator' | 'ended'>): boolean {
  return group.creator && !group.ended;
}

export interface LeaveDialog {
  readonly title: string;
  readonly text: string;
  readonly button: string;
}

export function leaveDialog(group: Pick<GroupView, 'creator' | 'ended'>): LeaveDialog {
  return endsGroup(group)
    ? {
        title: 'End this group?',
        text: 'You started this group. Ending it closes it for everyone and deletes it from this computer.',
        button: 'End group',
      }
    : {
        title: 'Leave this group?',
        text: "The group and its messages are deleted from this computer. The others get a new group key, so you can't read anything sent after you leave.",
        button: 'Leave group',
      };
}

export const GROUP_TTL_TEXT =
  'Delete the messages you send to this group this long after each person reads them.';

/** The name on a card: "You" for mine, else the sender's alias. */
export function senderName(msg: Pick<MessageView, 'side' | 'fromAlias'>): string {
  return msg.side === 'mine' ? 'You' : (msg.fromAlias ?? '');
}

/** How a message's card enters: mine lifts, another member's unread one arrives, a read one is just there. */
export function enterStyle(msg: Pick<MessageView, 'side' | 'readAt'>): EnterStyle {
  if (msg.side === 'mine') return 'lift';
  return msg.readAt === null ? 'arrive' : 'none';
}

/** Whether the top message is one to mark read (another member's and unread). */
export function readable(msg: Pick<MessageView, 'side' | 'readAt'> | null): boolean {
  return msg !== null && msg.side === 'theirs' && msg.readAt === null;
}

export const DELETED_HERE_TOAST = 'Deleted from your phone. Only the sender can delete it for everyone.';

/** The toast after a double tap deleted a message: only another member's is deleted just here. */
export function doubleTapToast(msg: Pick<MessageView, 'side'>): string | null {
  return msg.side === 'theirs' ? DELETED_HERE_TOAST : null;
}

/**
 * The message that sending deletes: the top when reply-clears is on and it is
 * another member's. A group message of mine is always kept.
 */
export function replyDeletes(top: Pick<MessageView, 'id' | 'side'> | null, replyClears: boolean): string | null {
  return replyClears && top !== null && top.side === 'theirs' ? top.id : null;
}
