// The records of the view: the redacted snapshot of the application's state
// that the host sends to the page (docs/bridge.md). Nothing secret is in it.

import type { AvatarRecord } from '../kit';

export type Safety = readonly string[];

export interface Location {
  readonly lat: number;
  readonly lon: number;
  readonly acc: number | null;
  readonly at: number;
}

export interface MessageView {
  readonly id: string;
  readonly side: 'mine' | 'theirs';
  readonly text: string;
  readonly ttl: number;
  readonly sentAt: number;
  readonly order: number;
  readonly status: 'sending' | 'sent' | 'read' | 'received';
  readonly readAt: number | null;
  readonly eff: number | null;
  readonly expiresAt: number | null;
  readonly image?: { readonly url: string; readonly w: number; readonly h: number };
  readonly queued?: boolean;
  readonly alert?: {
    readonly level: 'sos' | 'help';
    readonly loc: Location | null;
    readonly shared: boolean;
  };
  readonly progress?: number;
  /** Group messages: the sender's alias, and whether the sender is this device. */
  readonly fromAlias?: string;
  readonly fromMe?: boolean;
}

export interface ContactView {
  readonly id: string;
  readonly alias: string;
  readonly avatar: AvatarRecord;
  /** The alias the other side sees for this device ("You appear as"). */
  readonly myAlias: string;
  readonly ttl: number;
  readonly pairedAt: number;
  readonly messages: readonly MessageView[];
}

export interface MemberView {
  readonly alias: string;
  readonly avatar: AvatarRecord;
  readonly me: boolean;
}

export interface GroupView {
  readonly id: string;
  readonly avatar: AvatarRecord;
  readonly members: readonly MemberView[];
  readonly myAlias: string;
  /** True when this device created the group. */
  readonly creator: boolean;
  readonly ended: boolean;
  readonly ttl: number;
  readonly createdAt: number;
  readonly messages: readonly MessageView[];
}

export type InviteStatus = 'pending' | 'used' | 'cancelled' | 'expired';

export interface InviteView {
  readonly pub: string;
  readonly status: InviteStatus;
  readonly createdAt: number;
  readonly expiresAt: number;
  /** Pending invites only. */
  readonly code?: string;
  readonly link?: string;
}

export interface RequestView {
  readonly invitePub: string;
  readonly safety: Safety;
  readonly at: number;
  readonly expiresAt: number;
}

export interface OutgoingView {
  readonly safety: Safety;
  readonly createdAt: number;
  readonly expiresAt: number;
}

export type Notice =
  | { readonly seq: number; readonly type: 'waiting-accept'; readonly safety: Safety; readonly expiresAt: number }
  | {
      readonly seq: number;
      readonly type: 'pair-request';
      readonly invitePub: string;
      readonly safety: Safety;
      readonly expiresAt: number;
    }
  | { readonly seq: number; readonly type: 'paired'; readonly contactId: string }
  | { readonly seq: number; readonly type: 'rejected' }
  | { readonly seq: number; readonly type: 'pair-expired'; readonly safety: Safety }
  | { readonly seq: number; readonly type: 'invite-expired' }
  | { readonly seq: number; readonly type: 'message'; readonly contactId: string }
  | { readonly seq: number; readonly type: 'ttl-changed'; readonly contactId: string; readonly ttl: number }
  | { readonly seq: number; readonly type: 'screenshot'; readonly contactId: string }
  | {
      readonly seq: number;
      readonly type: 'alert';
      readonly contactId: string;
      readonly msgId: string;
      readonly level: 'sos' | 'help';
    }
  | { readonly seq: number; readonly type: 'group-added'; readonly groupId: string }
  | { readonly seq: number; readonly type: 'group-message'; readonly groupId: string };

export type NoticeType = Notice['type'];

export interface UnreadCounts {
  readonly byContact: Readonly<Record<string, number>>;
  readonly byGroup: Readonly<Record<string, number>>;
  readonly total: number;
}

/** One relay of the list with its live state; `reason` only when it failed. */
export interface RelayRow {
  readonly url: string;
  readonly state: 'idle' | 'connecting' | 'connected' | 'failed';
  readonly reason?: string;
}

export interface View {
  readonly now: number;
  readonly relays: { readonly connected: number; readonly total: number; readonly list?: readonly RelayRow[] };
  readonly full: boolean;
  readonly contacts: readonly ContactView[];
  readonly groups: readonly GroupView[];
  readonly invites: readonly InviteView[];
  readonly requests: readonly RequestView[];
  readonly outgoing: readonly OutgoingView[];
  readonly unread: UnreadCounts;
  readonly notices: { readonly list: readonly Notice[]; readonly seq: number };
}

export interface ViewAnswer {
  readonly version: number;
  readonly view: View | null;
}
