// Texts for times: the countdowns of the pairing screens and the waits of
// the PIN lock.

/** Remaining time as h:mm:ss from an hour on, else m:ss; never below 0:00. */
export function countdown(ms: number): string {
  const total = Math.max(0, Math.ceil((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** Countdowns turn amber in the last minute. */
export function inLastMinute(ms: number): boolean {
  return ms < 60000;
}

/** A wait as "{s} s" under a minute, else whole minutes rounded up, "{m} min". */
export function describeWait(ms: number): string {
  const seconds = Math.ceil(Math.max(0, ms) / 1000);
  if (seconds < 60) return `${seconds} s`;
  return `${Math.ceil(seconds / 60)} min`;
}

/** 4 to 8 ASCII digits and nothing else. */
export function validPin(pin: unknown): pin is string {
  return typeof pin === 'string' && /^[0-9]{4,8}$/.test(pin);
}
