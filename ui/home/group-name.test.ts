import { describe, expect, it } from 'vitest';
import { groupName } from './group-name';

const avatar = { hue: 0, cells: [] };
const members = (me: boolean, ...aliases: string[]) => [
  { alias: 'Me', avatar, me },
  ...aliases.map((alias) => ({ alias, avatar, me: false })),
];

describe('groupName', () => {
  it.each([
    [members(true), 'Waiting for people to join'],
    [members(true, 'Amber Fox 12'), 'Amber Fox 12'],
    [members(true, 'Amber Fox 12', 'Calm Heron 40'), 'Amber Fox 12, Calm Heron 40'],
    [members(true, 'Amber Fox 12', 'Calm Heron 40', 'Bold Lynx 3'), 'Amber Fox 12, Calm Heron 40 +1'],
    [members(true, 'A', 'B', 'C', 'D', 'E', 'F', 'G'), 'A, B +5'],
  ])('%#: %s', (list, name) => {
    expect(groupName({ members: list })).toBe(name);
  });

  it('leaves out only the user, wherever the user stands in the list', () => {
    const list = [
      { alias: 'Amber Fox 12', avatar, me: false },
      { alias: 'Me', avatar, me: true },
    ];
    expect(groupName({ members: list })).toBe('Amber Fox 12');
  });
});
