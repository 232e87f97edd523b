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
  it('default to reply-clears on and off-grid off', async () => {
    expect([prefs.getReplyClears(), prefs.getOffGrid()]).toEqual([true, false]);
    expect(await prefs.loadPrefs()).toEqual({ replyClears: true, offGrid: false });
  });

  it.each([
    ['"0"', '0', '1', { replyClears: false, offGrid: true }],
    ['"1"', '1', '0', { replyClears: true, offGrid: false }],
    ['other words', 'yes', 'true', { replyClears: true, offGrid: false }],
    ['an empty text', '', ' 1', { replyClears: true, offGrid: false }],
  ])('stored as %s load as expected', async (_, reply, grid, expected) => {
    settings.values.set('replyClears', reply);
    settings.values.set('offGrid', grid);
    expect(await prefs.loadPrefs()).toEqual(expected);
    expect([prefs.getReplyClears(), prefs.getOffGrid()]).toEqual([
      expected.replyClears,
      expected.offGrid,
    ]);
  });

  it('a failed read leaves the defaults', async () => {
    settings.values.set('replyClears', '0');
    settings.failReads = true;
    expect(await prefs.loadPrefs()).toEqual({ replyClears: true, offGrid: false });
  });

  it('are written as "1" and "0" and read back in the next run', async () => {
    await prefs.setReplyClears(false);
    await prefs.setOffGrid(true);
    expect(Object.fromEntries(settings.values)).toEqual({ replyClears: '0', offGrid: '1' });

    vi.resetModules();
    const nextRun: Prefs = await import('./prefs');
    (await import('./settings')).connectSettings(settings);
    expect(await nextRun.loadPrefs()).toEqual({ replyClears: false, offGrid: true });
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
