// The name a group is shown under: the other members' aliases.

import type { GroupView } from '../app/types';

export function groupName(group: Pick<GroupView, 'members'>): string {
  const others = group.members.filter((m) => !m.me).map((m) => m.alias);
  if (others.length === 0) return 'Waiting for people to join';
  if (others.length <= 2) return others.join(', ');
  return `${others.slice(0, 2).join(', ')} +${others.length - 2}`;
}
