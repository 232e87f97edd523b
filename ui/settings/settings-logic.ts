// The settings screen's texts that depend on values, and the lock events
// table.

import product from '../../product.json';
import type { LockEvent } from '../app/client';
import type { ColorMode } from '../kit';

/** The texts of the lock event kinds; other kinds are listed as they are. */
export const LOCK_EVENT_LABELS: Readonly<Record<string, string>> = Object.freeze({
  'pin-set': 'PIN chosen',
  'pin-changed': 'PIN changed',
  'app-reset': 'Orvanel reset',
  'wait-started': 'Wrong PINs: wait started',
});

/** How many lock events the table lists. */
export const LOCK_EVENTS_SHOWN = 10;

export function lockEventLabel(kind: string): string {
  return Object.prototype.hasOwnProperty.call(LOCK_EVENT_LABELS, kind) ? LOCK_EVENT_LABELS[kind] : kind;
}

export interface LockEventRow {
  readonly label: string;
  readonly at: number;
}

/** The table's rows: the newest events first, at most ten. */
export function lockEventRows(events: readonly LockEvent[]): LockEventRow[] {
  return [...events]
    .sort((a, b) => b.at - a.at)
    .slice(0, LOCK_EVENTS_SHOWN)
    .map((e) => ({ label: lockEventLabel(e.kind), at: e.at }));
}

/** A local date and time. */
export function eventTime(at: number): string {
  return new Date(at).toLocaleString();
}

/** This computer has no owner check the program can use: without the PIN only a reset gets back in. */
export const APP_LOCK_HINT =
  'Orvanel asks for your PIN when it opens and after a minute away (minimised, hidden or in the background). ' +
  'Only this computer knows the PIN. ' +
  'This computer has no owner check Orvanel can use, so without the PIN the only way back in is Reset Orvanel.' +
  " Anyone who copies Orvanel's files can try PINs without the waits, so a longer PIN protects you better here.";

const MODE_HINTS: Readonly<Record<ColorMode, string>> = Object.freeze({
  system: 'System: follows your computer',
  light: 'Light',
  dark: 'Dark',
});

export function colorModeHint(mode: ColorMode): string {
  return `${MODE_HINTS[mode]}. Tap to switch System, Light, Dark.`;
}

export const REPLY_CLEARS_HINT =
  'When you send, the message you were answering is deleted for both of you, and your computer keeps no copy of what you send. On by default.';

export const SOUNDS_HINT = 'All sounds are off unless you switch them on.';

export const NOTIFY_LABEL = 'Show a notification when something arrives';
export const NOTIFY_HINT = 'It says only that something arrived, never who sent it or what it says.';
/** The sealed setting the host reads: "1" shows desktop notifications, anything else does not. */
export const NOTIFY_SETTING = 'notify';

export function playSoundName(label: string): string {
  return `Play the ${label.toLowerCase()} sound`;
}

export function screenshotsText(captureBlocked: boolean): string {
  return captureBlocked
    ? "Blocked: screenshots, screen recordings and screen sharing show Orvanel's window blank. A camera pointed at the screen can still see it."
    : "Linux can't block screenshots: any app on this computer, or anyone using it, can capture Orvanel's window. Keep that in mind before you open a chat.";
}

export const LOCK_EVENTS_NOTE = 'Kept only on this computer, so you can see if someone reset the lock.';

/** The tip address, or null when none is configured. */
export const TIP_URL: string | null = typeof product.tipUrl === 'string' && product.tipUrl !== '' ? product.tipUrl : null;

/** The host name of the maker's web site, as the tip hint names it. */
export function tipHint(site: string = product.makerSite): string {
  return (
    "Orvanel is free, with no ads and no tracking. If it's useful to you, you can leave a one-off tip on " +
    site +
    ". It doesn't unlock anything, and nothing about your chats or contacts is sent."
  );
}
