// The interface preference held in memory for the whole run and stored as a
// sealed setting with the texts "1" and "0".

import { readSetting, writeSetting } from './settings';

export interface InterfacePrefs {
  /** Sending clears the other side's message on screen and keeps no copy. */
  replyClears: boolean;
}

type PrefName = keyof InterfacePrefs;

const DEFAULTS: Readonly<InterfacePrefs> = Object.freeze({ replyClears: true });

let values: InterfacePrefs = { ...DEFAULTS };
/** Counts changes per preference, so that a slower load does not undo a newer one. */
const changes: Record<PrefName, number> = { replyClears: 0 };

/** "1" is on, "0" is off; any other stored text is no value. */
export function parseFlag(text: string | null): boolean | null {
  return text === '1' ? true : text === '0' ? false : null;
}

async function loadOne(name: PrefName): Promise<void> {
  const seen = changes[name];
  try {
    const on = parseFlag(await readSetting(name));
    if (on !== null && seen === changes[name]) values[name] = on;
  } catch {
    // A failed read leaves the value as it is.
  }
}

/** Loads the preferences; unreadable or unknown stored values leave the defaults. */
export async function loadPrefs(): Promise<InterfacePrefs> {
  await loadOne('replyClears');
  return { ...values };
}

export function getReplyClears(): boolean {
  return values.replyClears;
}

async function setOne(name: PrefName, on: boolean): Promise<void> {
  changes[name]++;
  values = { ...values, [name]: on === true };
  await writeSetting(name, values[name] ? '1' : '0');
}

export function setReplyClears(on: boolean): Promise<void> {
  return setOne('replyClears', on);
}
