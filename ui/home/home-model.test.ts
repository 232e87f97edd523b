import { describe, expect, it } from 'vitest';
import { FakeHost } from '../app/testing/fake-host';
import { homeModel, relayText } from './home-model';

const running = () => {
  const host = new FakeHost();
  host.unlocked = true;
  return host;
};

describe('the home screen model', () => {
  it('is empty with no contacts and no groups', () => {
    const model = homeModel(running().view()!);
    expect(model).toMatchObject({ empty: true, canStartGroup: false, full: false, relayText: 'Connecting…' });
  });

  it('lists contacts newest pairing first with their lines and names', () => {
    const host = running();
    const old = host.addContact('Amber Fox 12', 'Calm Heron 40');
    host.time += 1000;
    const fresh = host.addContact('Bold Lynx 3', 'Quiet Owl 7');
    host.peerMessages(old, 150);
    const model = homeModel(host.view()!);
    expect(model.contacts.map((r) => r.contact.id)).toEqual([fresh, old]);
    expect(model.contacts[1]).toMatchObject({
      unread: 150,
      name: 'Open chat with Amber Fox 12, 150 unread',
      line: '150 unread · You appear as Calm Heron 40',
    });
    expect(model.contacts[0]).toMatchObject({
      name: 'Open chat with Bold Lynx 3',
      line: 'No messages · You appear as Quiet Owl 7',
    });
    expect(model.canStartGroup).toBe(true);
  });

  it('a contact whose messages are all read shows only the alias line', () => {
    const host = running();
    const id = host.addContact('Amber Fox 12', 'Calm Heron 40');
    host.peerMessages(id, 1);
    const msgId = host.contacts.get(id)!.messages[0].id;
    void host.invoke('mark_read', { contactId: id, msgId });
    expect(homeModel(host.view()!).contacts[0].line).toBe('You appear as Calm Heron 40');
  });

  it.each([
    ['a group nobody joined', { members: [{ alias: 'Me', me: true }], creator: true }, {
      title: 'Waiting for people to join',
      line: '1 people · You appear as Me in group',
      action: 'End group',
    }],
    ['an ended group of the creator', { members: [{ alias: 'Me', me: true }, { alias: 'A', me: false }], creator: true, ended: true }, {
      line: 'Ended by its creator · 2 people · You appear as Me in group',
      action: 'Leave group',
      name: 'Open group A',
    }],
    ['a member\'s group', { members: [{ alias: 'A', me: false }, { alias: 'Me', me: true }] }, {
      action: 'Leave group',
    }],
  ])('%s', (_, group, expected) => {
    const host = running();
    host.addGroup(group);
    const model = homeModel(host.view()!);
    expect(model.empty).toBe(false);
    expect(model.canStartGroup).toBe(false); // no contacts
    expect(model.groups[0]).toMatchObject(expected);
  });

  it('20 groups leave no way to start another; 50 contacts are full', () => {
    const host = running();
    host.addContact('A');
    for (let i = 0; i < 20; i++) host.addGroup({ members: [{ alias: 'Me', me: true }] });
    expect(homeModel(host.view()!).canStartGroup).toBe(false);
    for (let i = 0; i < 49; i++) host.addContact(`C${i}`);
    expect(homeModel(host.view()!).full).toBe(true);
  });

  it.each([
    [0, 'Connecting…'],
    [1, '1 relay'],
    [3, '3 relays'],
  ])('%s connected relays read "%s"', (n, text) => {
    expect(relayText(n)).toBe(text);
    const host = running();
    host.relays = { connected: n, total: 3 };
    expect(homeModel(host.view()!)).toMatchObject({ relayName: `${n} relays connected`, relaysUp: n > 0 });
  });
});
