// The seven interface sounds, their per-sound switches and playback.
//
// Every sound is off until the user turns it on. The switches are one map held
// in memory for the whole run and stored as the sealed setting "sounds".

import messageUrl from '../../assets/sounds/message.wav';
import sentUrl from '../../assets/sounds/sent.wav';
import dissolveUrl from '../../assets/sounds/dissolve.wav';
import pairedUrl from '../../assets/sounds/paired.wav';
import expiredUrl from '../../assets/sounds/expired.wav';
import sosUrl from '../../assets/sounds/sos.wav';
import helpUrl from '../../assets/sounds/help.wav';
import { readSetting, writeSetting } from './settings';

export type SoundKey = 'message' | 'sent' | 'dissolve' | 'paired' | 'expired' | 'sos' | 'help';

export interface SoundEntry {
  readonly key: SoundKey;
  /** What Settings shows for the sound's switch. */
  readonly label: string;
  /** URL of the bundled WAV file. */
  readonly url: string;
}

/** The sound table, in the order Settings lists it. */
export const SOUNDS: readonly SoundEntry[] = Object.freeze([
  { key: 'message', label: 'Message received', url: messageUrl },
  { key: 'sent', label: 'Message sent', url: sentUrl },
  { key: 'dissolve', label: 'Message dissolves', url: dissolveUrl },
  { key: 'paired', label: 'Contact paired', url: pairedUrl },
  { key: 'expired', label: 'Invite code expired', url: expiredUrl },
  { key: 'sos', label: 'SOS received', url: sosUrl },
  { key: 'help', label: 'Help request received', url: helpUrl },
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

/** What plays one sound: rewound by setting `currentTime`, started by `play`. */
export interface SoundPlayer {
  currentTime: number;
  play(): Promise<void> | void;
}

export type PlayerFactory = (url: string) => SoundPlayer;

const audioElementPlayer: PlayerFactory = (url) => {
  const audio = new Audio(url);
  audio.preload = 'auto';
  return audio;
};

let makePlayer: PlayerFactory = audioElementPlayer;
const players = new Map<SoundKey, SoundPlayer>();

/**
 * Chooses where sounds are played (the page's audio elements unless changed)
 * and forgets the players made so far.
 */
export function setPlayerFactory(factory: PlayerFactory | null): void {
  makePlayer = factory ?? audioElementPlayer;
  players.clear();
}

/**
 * Plays one sound from its start, restarting it if it is still playing. A
 * sound that is switched off is skipped unless `force` is true. Nothing that
 * goes wrong here (no audio device, a refused or failed playback) reaches the
 * caller. The desktop has no silent switch, so there is no audio mode to set
 * before the first sound.
 */
export function playSound(key: SoundKey, force = false): void {
  try {
    if (!isSoundKey(key)) return;
    if (!force && !prefs[key]) return;
    let player = players.get(key);
    if (!player) {
      const entry = SOUNDS.find((s) => s.key === key)!;
      player = makePlayer(entry.url);
      players.set(key, player);
    }
    player.currentTime = 0;
    const started = player.play();
    if (started && typeof (started as Promise<void>).catch === 'function') {
      (started as Promise<void>).catch(() => {});
    }
  } catch {
    // Playback failures are silent.
  }
}
