/// <reference types="node" />
// The group screens and the settings page in a real WebKitGTK web view over
// the in-memory host: picking members up to the limit, creating a group, a
// member's message read and cleared by a reply, the ended group; the
// settings sections, the lock events table and the updates panel.

import { describe, expect, it } from 'vitest';
import { waitFor } from '../kit/testing/webkit';
import { pageUnderTest } from '../chat/testing/web-page';

const { view, find, gone, text, has, calls, snap } = pageUnderTest(
  new URL('testing/screens-page.tsx', import.meta.url),
  'screens',
);
const disabled = async (name: string, role = 'switch') =>
  view.execute<boolean>('return arguments[0].disabled', await find(role, name));
let groupId = '';

describe('group screens in a real web view', () => {
  it('the check after unlock says nothing without a newer version, and the picker stops at seven', async () => {
    await find('heading', 'Enter your PIN');
    await view.keys('1', '2', '3', '4');
    await find('button', 'Settings');
    expect((await calls('device_setting_get')).some((a) => a.name === 'updateCheck')).toBe(true);
    await view.execute(
      "for (let i = 1; i <= 8; i++) window.fakeHost.addContact('Friend ' + i); window.fakeHost.advance(0);",
    );
    await view.click(await find('button', 'New group'));
    await has('Pick up to 7 contacts (0 picked).');
    expect(await disabled('Create group', 'button')).toBe(true);
    for (let i = 1; i <= 7; i++) await view.click(await find('switch', `Add Friend ${i} to the group`));
    await has('Pick up to 7 contacts (7 picked).');
    expect(await disabled('Add Friend 8 to the group')).toBe(true);
    expect(await disabled('Add Friend 7 to the group')).toBe(false);
    await view.click(await find('switch', 'Add Friend 3 to the group'));
    await has('(6 picked)');
    expect(await disabled('Add Friend 8 to the group')).toBe(false);
    await view.click(await find('switch', 'Add Friend 8 to the group'));
    await snap('new-group');
    expect(await text()).not.toContain('Sending invites…');
    await view.click(await find('button', 'Create group'));
    await has('Waiting for the people you invited to join. They join when their phone next connects.');
    const created = await calls('group_create');
    expect(created).toHaveLength(1);
    const aliases = await view.execute<string[]>(
      'return arguments[0].map((id) => window.fakeHost.contacts.get(id).alias)',
      created[0].contactIds,
    );
    expect(aliases).toEqual(['Friend 1', 'Friend 2', 'Friend 4', 'Friend 5', 'Friend 6', 'Friend 7', 'Friend 8']);
    expect(await text()).toContain('Waiting for people to join');
    expect(await text()).toContain("1 people · You appear as Me in group");
    groupId = await view.execute<string>('return [...window.fakeHost.groups.keys()][0]');
  });

  it("a member's message arrives, is read, and a reply clears it here", async () => {
    await view.execute(
      `const g = window.fakeHost.groups.get(arguments[0]); g.members.push({ alias: 'Amber Fox 12', me: false });
       window.fakeHost.peerGroupMessage(arguments[0], 'Amber Fox 12', 'Lunch at noon', 30000);`,
      groupId,
    );
    await has('Lunch at noon');
    await waitFor(async () => (await calls('group_mark_read')).length === 1, 'the read');
    await has('Amber Fox 12');
    await snap('group-message');
    const field = await find('textbox', 'Message the group');
    await view.click(field);
    await view.keys('O', 'k', '\uE007');
    await waitFor(async () => (await calls('group_send')).length === 1, 'the send');
    expect((await calls('group_send'))[0]).toMatchObject({ groupId, text: 'Ok' });
    expect((await calls('group_delete_now')).length).toBe(1);
    await has('Ok');
    expect(await text()).not.toContain('Lunch at noon');
  });

  it('a double tap on another member\'s message deletes it here with the toast', async () => {
    await view.execute(`window.fakeHost.peerGroupMessage(arguments[0], 'Amber Fox 12', 'Second', 0)`, groupId);
    await has('Second');
    const card = await waitFor(
      () =>
        view.element(
          `return [...document.querySelectorAll('[role=button]')].find((e) => (e.getAttribute('aria-label') || '').includes('Second')) || null`,
        ),
      'the card',
    );
    await view.execute('arguments[0].click(); arguments[0].click();', card);
    await has('Deleted from your phone. Only the sender can delete it for everyone.');
    expect((await calls('group_delete_now')).at(-1)).toMatchObject({ groupId });
    const sounds = await view.execute<string[]>("return window.kitEvents.map(e => e.value)");
    expect(sounds).toContain('dissolve');
  });

  it('a read message that expires leaves the stage without the dissolve', async () => {
    const before = (await view.execute<string[]>('return window.kitEvents.map(e => e.value)')).length;
    const id = await view.execute<string>(
      `return window.fakeHost.peerGroupMessage(arguments[0], 'Amber Fox 12', 'Brief note', 30000)`,
      groupId,
    );
    await has('Brief note');
    await waitFor(async () => (await calls('group_mark_read')).some((a) => a.msgId === id), 'the read');
    await has('Deletes in');
    await view.execute('window.clockAhead += 31000');
    await waitFor(async () => !(await text()).includes('Brief note'), 'the expiry');
    await has('Ok');
    const sounds = await view.execute<string[]>('return window.kitEvents.map(e => e.value)');
    expect(sounds.slice(before)).not.toContain('dissolve');
  });

  it('an ended group loses its composer and offers leaving', async () => {
    await view.execute(`window.fakeHost.groups.get(arguments[0]).ended = true; window.fakeHost.advance(0);`, groupId);
    await has("The creator ended this group. You can read what's left, but not send.");
    await gone('textbox', 'Message the group');
    await view.click(await find('button', 'Leave group'));
    await has('Leave this group?');
    await snap('ended');
    const buttons = await view.execute<string[]>(
      "return [...document.querySelectorAll('button')].map((b) => b.textContent).filter((t) => t === 'Leave group' || t === 'Stay')",
    );
    expect(buttons).toEqual(['Leave group', 'Stay']);
    await view.execute(
      "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Leave group').click()",
    );
    await find('button', 'Settings');
    expect(await calls('group_leave')).toEqual([{ groupId }]);
  });
});

describe('settings in a real web view', () => {
  it('shows every section with the lock events and the offered update', async () => {
    await view.execute(`
      window.shim.update = { configured: true, current: '0.1.0', version: '0.2.0', notes: 'Faster start.' };
      window.fakeHost.events.length = 0;
      for (let i = 0; i < 12; i++) window.fakeHost.events.unshift({ at: 1765600000000 + i * 60000, kind: i === 11 ? 'odd-kind' : 'pin-changed' });`);
    await view.click(await find('button', 'Settings'));
    await has('Version 0.2.0 is ready (you have 0.1.0).');
    for (const fragment of [
      'Colour mode',
      'Replying clears the screen',
      'All sounds are off unless you switch them on.',
      'the only way back in is Reset Orvanel.',
      "Linux can't block screenshots",
      'Faster start.',
      'Leave a tip',
      'Kept only on this computer, so you can see if someone reset the lock.',
    ]) {
      expect(await text()).toContain(fragment);
    }
    expect(await text()).not.toContain('Unlock with');
    const rows = await view.execute<string[]>(
      "return [...document.querySelectorAll('table[aria-label=\"Recent lock events\"] tbody tr td:first-child')].map((td) => td.textContent)",
    );
    expect(rows).toHaveLength(10);
    expect(rows[0]).toBe('odd-kind');
    expect(rows.slice(1).every((r) => r === 'PIN changed')).toBe(true);
    await find('link', 'Developer signature');
    await find('button', 'Play the message received sound');
    await snap('settings');
    await view.execute("document.querySelector('[aria-label=\"Developer signature\"]').scrollIntoView()");
    await snap('settings-end');
  });

  it('switches store at once, and the panel installs and reports the failure', async () => {
    await view.click(await find('switch', 'Check for updates when Orvanel opens'));
    await waitFor(
      async () => (await calls('device_setting_set')).some((a) => a.name === 'updateCheck' && a.value === '0'),
      'the device setting',
    );
    await view.click(await find('switch', 'Message sent sound'));
    await waitFor(async () => (await calls('setting_set')).some((a) => a.name === 'sounds'), 'the sounds setting');
    const stored = await view.execute<string>("return window.fakeHost.sealed.get('sounds')");
    expect(JSON.parse(stored).sent).toBe(false);
    await view.click(await find('button', 'Install version 0.2.0'));
    await has("Couldn't reach the update address.");
    expect(await view.execute<number>('return window.shim.installs')).toBe(1);
    await view.execute("window.shim.update = { configured: false, current: '0.1.0' }");
    await view.click(await find('button', 'Check now'));
    await has("Version 0.1.0. This build can't update itself: download new versions from the store.");
    await gone('button', 'Install version 0.2.0');
    await view.click(await find('link', 'Developer signature'));
    await view.click(await find('button', 'Open the store page'));
    await waitFor(async () => (await view.execute<string[]>('return window.shim.links')).length === 2, 'the links');
  });

  it('Change PIN swaps in the lock screen and comes back with the new event', async () => {
    await view.click(await find('button', 'Change PIN'));
    // The on-screen keypad answers from its first drawing, unlike the
    // keyboard listener, which is attached a moment later.
    const pad = async (digits: string) => {
      for (const d of digits) await view.click(await find('button', d));
    };
    await find('heading', 'Choose a PIN');
    await pad('5678');
    await find('heading', 'Enter the PIN again');
    await pad('5678');
    await has('Colour mode');
    expect(await view.execute<string>('return window.fakeHost.pin')).toBe('5678');
    await waitFor(
      async () =>
        (await view.execute<string>(
          "return document.querySelector('table[aria-label=\"Recent lock events\"] tbody tr td').textContent",
        )) === 'PIN changed',
      'the new event on top',
    );
  });
});
