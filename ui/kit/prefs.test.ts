import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { SettingsStore } from './settings';

type Prefs = typeof import('./prefs');

class MapSettings implements SettingsStore {
  values = new Map<string, string>();
  failReads = false;
  failWrites = false;
  async get(key: string) {
    if (this.failReads) throw new Error('store locked');
    return this.values.get(key) ?? null;
  }
  async set(key: string, value: string) {
    if (this.failWrites) throw new Error('disk full');
    this.values.set(key, value);
  }
}

let prefs: Prefs;
let settings: MapSettings;

beforeEach(async () => {
  vi.resetModules();
  prefs = await import('./prefs');
  settings = new MapSettings();
  (await import('./settings')).connectSettings(settings);
});

describe('interface preferences', () => {
  it('default to reply-clears on', async () => {
    expect(prefs.getReplyClears()).toBe(true);
    expect(await prefs.loadPrefs()).toEqual({ replyClears: true });
  });

  it.each([
    ['"0"', '0', { replyClears: false }],
    ['"1"', '1', { replyClears: true }],
    ['other words', 'yes', { replyClears: true }],
    ['an empty text', '', { replyClears: true }],
  ])('stored as %s load as expected', async (_, reply, expected) => {
    settings.values.set('replyClears', reply);
    expect(await prefs.loadPrefs()).toEqual(expected);
    expect(prefs.getReplyClears()).toBe(expected.replyClears);
  });

  it('a failed read leaves the defaults', async () => {
    settings.values.set('replyClears', '0');
    settings.failReads = true;
    expect(await prefs.loadPrefs()).toEqual({ replyClears: true });
  });

  it('are written as "1" and "0" and read back in the next run', async () => {
    await prefs.setReplyClears(false);
    expect(Object.fromEntries(settings.values)).toEqual({ replyClears: '0' });

    vi.resetModules();
    const nextRun: Prefs = await import('./prefs');
    (await import('./settings')).connectSettings(settings);
    expect(await nextRun.loadPrefs()).toEqual({ replyClears: false });
  });

  it('keep the in-memory value when the write fails', async () => {
    settings.failWrites = true;
    await expect(prefs.setReplyClears(false)).resolves.toBeUndefined();
    expect(prefs.getReplyClears()).toBe(false);
  });

  it('a load finishing after a newer change does not undo it', async () => {
    settings.values.set('replyClears', '1');
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const get = settings.get.bind(settings);
    settings.get = async (key) => {
      await gate;
      return get(key);
    };
    const loading = prefs.loadPrefs();
    await prefs.setReplyClears(false);
    release();
    expect((await loading).replyClears).toBe(false);
  });
});
