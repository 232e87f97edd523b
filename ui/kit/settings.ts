// The sealed settings as the interface preferences see them: named texts that
// are read and written asynchronously. The app root connects the real store
// once the application is unlocked; until then reads fail (so the defaults
// hold) and writes are dropped.

export interface SettingsStore {
  /** The setting's text, or null when it was never written. */
  get(key: string): Promise<string | null>;
  /** Completes when the new value is stored. */
  set(key: string, value: string): Promise<void>;
}

let current: SettingsStore | null = null;

/** Connects the store the preference functions read and write (null disconnects). */
export function connectSettings(store: SettingsStore | null): void {
  current = store;
}

/** Reads one setting; fails when no store is connected or the read fails. */
export async function readSetting(key: string): Promise<string | null> {
  if (!current) throw new Error('settings are not available');
  const value = await current.get(key);
  return typeof value === 'string' ? value : null;
}

/** Writes one setting; every failure is swallowed (the in-memory value stands). */
export async function writeSetting(key: string, value: string): Promise<void> {
  try {
    if (current) await current.set(key, value);
  } catch {
    // Ignored: preferences keep their in-memory value for the rest of the run.
  }
}
