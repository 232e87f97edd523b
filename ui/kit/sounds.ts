// The seven interface sounds, their per-sound switches and playback.
//
// Every sound is off until the user turns it on. The switches are one map held
// in memory for the whole run and stored as the sealed setting "sounds". The
// host plays the sounds (command play_sound) from the files it embeds: the page
// decides which sound and whether it is heard, and holds no audio itself.

import { invoke } from '../bridge';
import { readSetting, writeSetting } from './settings';

export type SoundKey = 'message' | 'sent' | 'dissolve' | 'paired' | 'expired' | 'sos' | 'help';

export interface SoundEntry {
  readonly key: SoundKey;
  /** What Settings shows for the sound's switch. */
  readonly label: string;
}

/** The sound table, in the order Settings lists it. */
export const SOUNDS: readonly SoundEntry[] = Object.freeze([
  { key: 'message', label: 'Message received' },
  { key: 'sent', label: 'Message sent' },
  { key: 'dissolve', label: 'Message dissolves' },
  { key: 'paired', label: 'Contact paired' },
  { key: 'expired', label: 'Invite code expired' },
  { key: 'sos', label: 'SOS received' },
  { key: 'help', label: 'Help request received' },
]);

export type SoundPrefs = Record<SoundKey, boolean>;

const SOUND_KEYS: readonly SoundKey[] = SOUNDS.map((s) => s.key);

export function isSoundKey(value: unknown): value is SoundKey {
  return typeof value === 'string' && (SOUND_KEYS as readonly string[]).includes(value);
}

export const DEFAULT_PREFS: Readonly<SoundPrefs> = Object.freeze(
  Object.fromEntries(SOUND_KEYS.map((k) => [k, false])) as SoundPrefs,
);

const SETTING = 'sounds';

let prefs: SoundPrefs = { ...DEFAULT_PREFS };
/** Counts the user's changes, so that a slower load does not undo a newer switch. */
let changes = 0;

/** The current switches (a copy). */
export function getSoundPrefs(): SoundPrefs {
  return { ...prefs };
}

/**
 * Reads a stored "sounds" text: a JSON object laid over the defaults, taking
 * only the known keys with true or false. Anything else is unreadable (null).
 */
export function parseSoundPrefs(text: string): SoundPrefs | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const stored = value as Record<string, unknown>;
  const result: SoundPrefs = { ...DEFAULT_PREFS };
  for (const key of SOUND_KEYS) {
    if (!Object.prototype.hasOwnProperty.call(stored, key)) continue;
    const on = stored[key];
    if (on === true || on === false) result[key] = on;
  }
  return result;
}

/**
 * Loads the stored switches. A missing setting, a failed read or an
 * unreadable value leaves the current map. Returns the map.
 */
export async function loadSoundPrefs(): Promise<SoundPrefs> {
  const seen = changes;
  try {
    const text = await readSetting(SETTING);
    if (text !== null && seen === changes) {
      const loaded = parseSoundPrefs(text);
      if (loaded) prefs = loaded;
    }
  } catch {
    // Unreadable settings leave the current map.
  }
  return getSoundPrefs();
}

/** Switches one sound on or off and stores the whole map. Returns the new map. */
export async function setSoundPref(key: SoundKey, on: boolean): Promise<SoundPrefs> {
  if (!isSoundKey(key)) return getSoundPrefs();
  changes++;
  prefs = { ...prefs, [key]: on === true };
  const ordered = Object.fromEntries(SOUND_KEYS.map((k) => [k, prefs[k]]));
  await writeSetting(SETTING, JSON.stringify(ordered));
  return getSoundPrefs();
}

/** Where a sound is played: the host, unless changed. */
export type SoundOutput = (key: SoundKey) => Promise<unknown> | void;

const hostOutput: SoundOutput = (key) => invoke('play_sound', { name: key });
let output: SoundOutput = hostOutput;

/** Chooses where sounds are played (the host when null). */
export function setSoundOutput(next: SoundOutput | null): void {
  output = next ?? hostOutput;
}

/**
 * Plays one sound from its start; the host restarts a sound that is still
 * playing. A sound that is switched off is skipped unless `force` is true.
 * Nothing that goes wrong here (no audio device, a refused or failed playback,
 * no host) reaches the caller. The desktop has no silent switch, so there is
 * no audio mode to set before the first sound.
 */
export function playSound(key: SoundKey, force = false): void {
  try {
    if (!isSoundKey(key)) return;
    if (!force && !prefs[key]) return;
    const started = output(key);
    if (started && typeof started.catch === 'function') started.catch(() => {});
  } catch {
    // Playback failures are silent.
  }
}
