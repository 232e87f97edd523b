import { describe, expect, it } from 'vitest';
import { makeClient } from '../app/client';
import { FakeHost } from '../app/testing/fake-host';
import { loadColorMode } from './color-mode';

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

describe('the colour mode at start', () => {
  it.each([
    ['a stored device mode is used before unlock', 'dark', undefined, 'dark'],
    ['an unknown device value falls back to the sealed one', 'purple', 'light', 'light'],
    ['nothing stored leaves system', undefined, undefined, 'system'],
    ['an unknown sealed value leaves system', undefined, 'neon', 'system'],
  ])('%s', async (_, device, sealed, expected) => {
    const host = new FakeHost();
    if (device) host.device.set('colorMode', device);
    if (sealed) host.sealed.set('colorMode', sealed);
    let mode = 'system';
    let modeAtDeviceRead = '';
    const done = loadColorMode(makeClient(host.invoke), (m) => (mode = m), () => false, () => (modeAtDeviceRead = mode));
    await settle();
    // The device mode is applied before the first palette is chosen, without waiting for unlock.
    expect(modeAtDeviceRead).toBe(device === 'dark' ? 'dark' : 'system');
    await host.invoke('lock_set_pin', { pin: '1234' }); // unlocking releases the sealed read
    await done;
    expect(mode).toBe(expected);
  });

  it('moves an old sealed mode to the device settings once unlocked', async () => {
    const host = new FakeHost();
    host.sealed.set('colorMode', 'dark');
    let mode = 'system';
    const done = loadColorMode(makeClient(host.invoke), (m) => (mode = m), () => false);
    await settle();
    expect(mode).toBe('system');
    await host.invoke('lock_set_pin', { pin: '1234' });
    await done;
    expect(mode).toBe('dark');
    expect(host.device.get('colorMode')).toBe('dark');
  });

  it('a mode the user picked meanwhile is not overridden, and failures are ignored', async () => {
    const host = new FakeHost();
    host.sealed.set('colorMode', 'dark');
    let mode = 'light';
    const done = loadColorMode(makeClient(host.invoke), (m) => (mode = m), () => true);
    await host.invoke('lock_set_pin', { pin: '1234' });
    await done;
    expect(mode).toBe('light');
    expect(host.device.has('colorMode')).toBe(false);
    let read = false;
    await expect(
      loadColorMode(makeClient(() => Promise.reject(new Error('x'))), () => {}, () => false, () => (read = true)),
    ).resolves.toBeUndefined();
    expect(read).toBe(true);
  });
});
