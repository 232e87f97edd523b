// What the home screen draws, derived from the view on every draw.

import { MAX_GROUPS } from '../app/constants';
import { stackOf } from '../app/counts';
import type { ContactView, GroupView, View } from '../app/types';
import { groupName } from './group-name';

export interface ContactRow {
  readonly contact: ContactView;
  readonly unread: number;
  readonly name: string;
  readonly line: string;
}

export interface GroupRow {
  readonly group: GroupView;
  readonly unread: number;
  readonly title: string;
  readonly name: string;
  readonly line: string;
  /** "End group" for the creator of a group that has not ended, else "Leave group". */
  readonly action: 'End group' | 'Leave group';
}

export interface HomeModel {
  readonly empty: boolean;
  readonly contacts: readonly ContactRow[];
  readonly groups: readonly GroupRow[];
  readonly canStartGroup: boolean;
  readonly full: boolean;
  readonly relayText: string;
  readonly relayName: string;
  readonly relaysUp: boolean;
}

export function relayText(connected: number): string {
  if (connected <= 0) return 'Connecting…';
  return connected === 1 ? '1 relay' : `${connected} relays`;
}

export function homeModel(view: View): HomeModel {
  const contacts = [...view.contacts]
    .sort((a, b) => b.pairedAt - a.pairedAt)
    .map((contact): ContactRow => {
      const unread = view.unread.byContact[contact.id] ?? 0;
      const lead = unread > 0 ? `${unread} unread · ` : stackOf(contact).top === null ? 'No messages · ' : '';
      return {
        contact,
        unread,
        name: `Open chat with ${contact.alias}${unread > 0 ? `, ${unread} unread` : ''}`,
        line: `${lead}You appear as ${contact.myAlias}`,
      };
    });
  const groups = [...view.groups]
    .sort((a, b) => b.createdAt - a.createdAt)
    .map((group): GroupRow => {
      const unread = group.ended ? 0 : (view.unread.byGroup[group.id] ?? 0);
      const title = groupName(group);
      const lead = group.ended ? 'Ended by its creator · ' : unread > 0 ? `${unread} unread · ` : '';
      return {
        group,
        unread,
        title,
        name: `Open group ${title}${unread > 0 ? `, ${unread} unread` : ''}`,
        line: `${lead}${group.members.length} people · You appear as ${group.myAlias}`,
        action: group.creator && !group.ended ? 'End group' : 'Leave group',
      };
    });
  const connected = view.relays.connected;
  return {
    empty: contacts.length === 0 && groups.length === 0,
    contacts,
    groups,
    canStartGroup: contacts.length > 0 && groups.length < MAX_GROUPS,
    full: view.full,
    relayText: relayText(connected),
    relayName: `${connected} relays connected`,
    relaysUp: connected > 0,
  };
}
