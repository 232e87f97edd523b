/// <reference types="node" />
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SettingsStore } from './settings';

type Sounds = typeof import('./sounds');

/** A settings store kept in a map, like the sealed settings of one run. */
class MapSettings implements SettingsStore {
  values = new Map<string, string>();
  writes: [string, string][] = [];
  failReads = false;
  failWrites = false;
  async get(key: string) {
    if (this.failReads) throw new Error('store locked');
    return this.values.get(key) ?? null;
  }
  async set(key: string, value: string) {
    if (this.failWrites) throw new Error('disk full');
    this.writes.push([key, value]);
    this.values.set(key, value);
  }
}

/** An output that records the sounds it was asked to play. */
function recordingOutput() {
  const played: string[] = [];
  return { played, output: (key: string) => void played.push(key) };
}

let sounds: Sounds;
let settings: MapSettings;

beforeEach(async () => {
  vi.resetModules(); // every test starts a fresh run of the interface
  sounds = await import('./sounds');
  settings = new MapSettings();
  (await import('./settings')).connectSettings(settings);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('the sound table', () => {
  it('lists the seven sounds in order with their labels', () => {
    expect(sounds.SOUNDS.map((s) => [s.key, s.label])).toEqual([
      ['message', 'Message received'],
      ['sent', 'Message sent'],
      ['dissolve', 'Message dissolves'],
      ['paired', 'Contact paired'],
      ['expired', 'Invite code expired'],
      ['sos', 'SOS received'],
      ['help', 'Help request received'],
    ]);
  });

  it('has every sound off by default', () => {
    expect(Object.values(sounds.DEFAULT_PREFS)).toEqual(Array(7).fill(false));
    expect(sounds.getSoundPrefs()).toEqual(sounds.DEFAULT_PREFS);
  });
});

describe('sound preferences', () => {
  it('with nothing stored every sound stays off', async () => {
    expect(await sounds.loadSoundPrefs()).toEqual(sounds.DEFAULT_PREFS);
  });

  it('a stored {"sos": true} turns on the SOS sound only', async () => {
    settings.values.set('sounds', '{"sos": true}');
    const prefs = await sounds.loadSoundPrefs();
    expect(Object.entries(prefs).filter(([, on]) => on)).toEqual([['sos', true]]);
  });

  it('stores the whole map in table order and reads it back in the next run', async () => {
    await sounds.setSoundPref('help', true);
    const after = await sounds.setSoundPref('message', true);
    expect(after.message && after.help).toBe(true);
    expect(settings.writes.at(-1)).toEqual([
      'sounds',
      '{"message":true,"sent":false,"dissolve":false,"paired":false,"expired":false,' +
        '"sos":false,"help":true}',
    ]);

    vi.resetModules();
    const nextRun: Sounds = await import('./sounds');
    (await import('./settings')).connectSettings(settings);
    expect(nextRun.getSoundPrefs().message).toBe(false); // not loaded yet
    const loaded = await nextRun.loadSoundPrefs();
    expect(loaded).toEqual({ ...nextRun.DEFAULT_PREFS, message: true, help: true });
  });

  it.each([
    ['not JSON', 'on'],
    ['an array', '[true]'],
    ['null', 'null'],
    ['a number', '7'],
  ])('an unreadable stored value (%s) leaves the current map', async (_, text) => {
    await sounds.setSoundPref('sent', true);
    settings.values.set('sounds', text);
    expect(await sounds.loadSoundPrefs()).toEqual({ ...sounds.DEFAULT_PREFS, sent: true });
  });

  it('is laid over the defaults: unknown keys and non-boolean values are ignored', async () => {
    await sounds.setSoundPref('paired', true);
    settings.values.set('sounds', '{"sos":"yes","help":1,"bell":true,"expired":true}');
    expect(await sounds.loadSoundPrefs()).toEqual({ ...sounds.DEFAULT_PREFS, expired: true });
  });

  it('a failed read or a missing setting leaves the current map', async () => {
    await sounds.setSoundPref('dissolve', true);
    settings.failReads = true;
    expect((await sounds.loadSoundPrefs()).dissolve).toBe(true);
    settings.failReads = false;
    settings.values.delete('sounds');
    expect((await sounds.loadSoundPrefs()).dissolve).toBe(true);
  });

  it('a failed write is ignored and the switch holds for the run', async () => {
    settings.failWrites = true;
    await expect(sounds.setSoundPref('message', true)).resolves.toMatchObject({ message: true });
    expect(sounds.getSoundPrefs().message).toBe(true);
  });

  it('without a connected store, loads keep the defaults and switches still work', async () => {
    (await import('./settings')).connectSettings(null);
    expect(await sounds.loadSoundPrefs()).toEqual(sounds.DEFAULT_PREFS);
    expect((await sounds.setSoundPref('sos', true)).sos).toBe(true);
  });

  it('a load that finishes after a newer switch does not undo the switch', async () => {
    settings.values.set('sounds', '{"message":false}');
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const slowGet = settings.get.bind(settings);
    settings.get = async (key) => {
      await gate;
      return slowGet(key);
    };
    const loading = sounds.loadSoundPrefs();
    await sounds.setSoundPref('message', true);
    release();
    expect((await loading).message).toBe(true);
  });
});

describe('playSound', () => {
  it('is silent for a sound that is off, and plays it when forced', () => {
    const { played, output } = recordingOutput();
    sounds.setSoundOutput(output);
    for (const s of sounds.SOUNDS) sounds.playSound(s.key);
    expect(played).toEqual([]);
    sounds.playSound('sos', true);
    expect(played).toEqual(['sos']);
  });

  it('plays a switched-on sound every time it is asked for', async () => {
    const { played, output } = recordingOutput();
    sounds.setSoundOutput(output);
    await sounds.setSoundPref('message', true);
    sounds.playSound('message');
    sounds.playSound('message'); // still playing: the host starts it again from the beginning
    sounds.playSound('sent'); // off
    sounds.playSound('sent', true);
    expect(played).toEqual(['message', 'message', 'sent']);
  });

  it('asks the host to play it by name', async () => {
    const calls: unknown[] = [];
    vi.doMock('../bridge', () => ({ invoke: async (name: string, args: unknown) => void calls.push([name, args]) }));
    vi.resetModules();
    const fresh = await import('./sounds');
    fresh.playSound('dissolve', true);
    expect(calls).toEqual([['play_sound', { name: 'dissolve' }]]);
    vi.doUnmock('../bridge');
  });

  it('swallows every playback failure', async () => {
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on('unhandledRejection', onUnhandled);
    try {
      const failures = [
        () => {
          throw new Error('no audio device');
        },
        () => Promise.reject(new Error('bad arguments')),
      ];
      for (const output of failures) {
        sounds.setSoundOutput(output);
        expect(() => sounds.playSound('help', true)).not.toThrow();
      }
      // The host's output: there is no host here, which must be just as quiet.
      sounds.setSoundOutput(null);
      expect(() => sounds.playSound('help', true)).not.toThrow();
      expect(() => sounds.playSound('nonsense' as never, true)).not.toThrow();
      await new Promise((r) => setTimeout(r, 10));
      expect(unhandled).toEqual([]);
    } finally {
      process.off('unhandledRejection', onUnhandled);
    }
  });
});

describe('stored sound preferences from a damaged store', () => {
  it('any text gives either nothing or a full map of true and false', () => {
    let seed = 12345;
    const random = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32;
    const pieces = [
      '{',
      '}',
      '[',
      ']',
      '"sos"',
      '"message"',
      '"__proto__"',
      ':',
      ',',
      'true',
      'false',
      'null',
      '1',
      '"x"',
      ' ',
      '\\u0000',
      '{"help":true}',
      '"constructor"',
    ];
    for (let i = 0; i < 3000; i++) {
      const n = Math.floor(random() * 12);
      let text = '';
      for (let j = 0; j < n; j++) text += pieces[Math.floor(random() * pieces.length)];
      const parsed = sounds.parseSoundPrefs(text);
      if (parsed === null) continue;
      expect(Object.keys(parsed)).toEqual(sounds.SOUNDS.map((s) => s.key));
      for (const on of Object.values(parsed)) expect(typeof on).toBe('boolean');
    }
    expect(sounds.parseSoundPrefs('{"__proto__":{"sos":true}}')).toEqual(sounds.DEFAULT_PREFS);
  });
});
