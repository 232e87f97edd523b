// What the message card computes rather than draws: its colours and text
// size, the scrambled glyph text, the status line under it, the expiry ring,
// the double tap and what counts as a tap, the keys that scroll a long text,
// and the location line and map link of alerts.

import product from '../../product.json';
import type { Location, MessageView } from '../app/types';
import type { Palette } from '../kit';
import { openURL } from '../kit/links';

/** The characters scrambled text is drawn from. */
export const GLYPHS = 'abcdef0123456789+/=#%&$@';

export const DOUBLE_TAP_MS = 320;
export const CARD_RADIUS = 26;

const isHigh = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLow = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/**
 * The text with its first `keep` characters, its spaces and its line breaks
 * unchanged and every other character replaced by a random glyph. The length
 * stays the same (in UTF-16 code units); a pair cut by `keep` keeps its tail
 * so that no half character is ever shown.
 */
export function scramble(text: string, keep: number, random: () => number = Math.random): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    const ch = text[i]!;
    if (i < keep || ch === ' ' || ch === '\n' || ch === '\r') {
      out += ch;
    } else if (isLow(code) && i > 0 && i === keep && isHigh(text.charCodeAt(i - 1))) {
      out += ch;
    } else {
      out += GLYPHS[Math.min(GLYPHS.length - 1, Math.floor(random() * GLYPHS.length))];
    }
  }
  return out;
}

/** Card colour and ink colour of a message. */
export function cardColors(msg: Pick<MessageView, 'side' | 'alert'>, theme: Palette): { card: string; ink: string } {
  if (msg.alert) {
    return { card: msg.alert.level === 'sos' ? theme.danger : theme.amber, ink: '#ffffff' };
  }
  return msg.side === 'mine'
    ? { card: theme.accent, ink: theme.accentInk }
    : { card: theme.theirs, ink: theme.theirsInk };
}

/** Text size in units by the text's length. */
export function textSize(text: string): number {
  const n = text.length;
  if (n <= 16) return 34;
  if (n <= 40) return 27;
  if (n <= 90) return 21;
  if (n <= 150) return 18;
  return 16;
}

/** The share of a reading message's disappearing time still left, or null when it has none. */
export function remainingFraction(msg: Pick<MessageView, 'expiresAt' | 'eff'>, now: number): number | null {
  if (msg.expiresAt === null || msg.expiresAt === undefined) return null;
  if (!msg.eff) return null;
  return Math.max(0, (expiryAsOf(msg.expiresAt, msg.eff, now) - now) / msg.eff);
}

/**
 * The expiry as seen from `now`, never more than `eff` ahead of it. The
 * clock the screens draw from steps every 500 ms, while a message is read
 * (and its expiry fixed) between steps; until the next step that expiry lies
 * up to 500 ms more than `eff` ahead, which would read "31s" for a 30 s time
 * and leave a gap at the start of the ring.
 */
function expiryAsOf(expiresAt: number, eff: number | null | undefined, now: number): number {
  return typeof eff === 'number' && eff > 0 ? Math.min(expiresAt, now + eff) : expiresAt;
}

/** The card pulses below this remaining fraction. */
export const LAST_MOMENTS = 0.15;

/** Length and dash offset of the expiry ring on a w × h card. */
export function ringDash(w: number, h: number, fraction: number): { perimeter: number; offset: number } {
  const perimeter = 2 * (w + h) - CARD_RADIUS * (8 - 2 * Math.PI);
  return { perimeter, offset: perimeter * (1 - fraction) };
}

/** Time left until `t`, as the status line writes it. */
export function countdown(t: number, now: number): string {
  const s = Math.max(0, Math.ceil((t - now) / 1000));
  const two = (n: number) => String(n).padStart(2, '0');
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}:${two(s % 60)}`;
  if (s < 86400) return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}

/** The status text under the card. */
export function metaLine(msg: MessageView, now: number): string {
  const mine = msg.side === 'mine';
  if (msg.alert) {
    if (!mine) return 'Kept until you dismiss it · double-tap to dismiss';
    if (msg.status === 'sending') return 'Sending…';
    if (msg.status === 'read') return 'Seen · kept until dismissed';
    return 'Sent · kept until dismissed';
  }
  const expires = msg.expiresAt ?? null;
  if (mine) {
    switch (msg.status) {
      case 'sending':
        if (msg.image && typeof msg.progress === 'number' && Number.isFinite(msg.progress)) {
          return `Sending photo · ${Math.round(msg.progress * 100)}%`;
        }
        return 'Sending…';
      case 'sent':
        return 'Delivered to the relays, not read yet';
      case 'read':
        return expires === null ? 'Read · kept' : `Read · deletes in ${countdown(expiryAsOf(expires, msg.eff, now), now)}`;
      default:
        return '';
    }
  }
  if (msg.readAt === null || msg.readAt === undefined) return '';
  return expires === null ? 'Kept' : `Deletes in ${countdown(expiryAsOf(expires, msg.eff, now), now)}`;
}

const finite = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);

/** The location line of an alert. */
export function describeLocation(loc: Location | null | undefined, now: number, shared = true): string {
  if (!loc || !finite(loc.lat) || !finite(loc.lon)) {
    return shared ? 'Location unavailable' : 'Location not shared';
  }
  let line = `${loc.lat.toFixed(5)}, ${loc.lon.toFixed(5)}`;
  if (finite(loc.acc)) line += ` · within ${Math.round(loc.acc)} m`;
  const minutes = Math.max(0, Math.round((now - (finite(loc.at) ? loc.at : now)) / 60000));
  if (minutes < 1) line += ' · just now';
  else if (minutes < 60) line += ` · ${minutes} min ago`;
  else line += ` · ${Math.round(minutes / 60)} h ago`;
  return line;
}

/** A number as plain decimal text: digits, at most one point and a leading minus, never an exponent. */
export function plainDecimal(n: number): string {
  let text = String(n);
  if (/e/i.test(text)) {
    text = n.toFixed(20).replace(/0+$/, '').replace(/\.$/, '');
  }
  return text === '-0' ? '0' : text;
}

/** The web map address of a location, or null when it holds no usable coordinates. */
export function mapLink(loc: Pick<Location, 'lat' | 'lon'> | null | undefined): string | null {
  if (!loc || !finite(loc.lat) || !finite(loc.lon)) return null;
  if (Math.abs(loc.lat) > 90 || Math.abs(loc.lon) > 180) return null;
  const lat = plainDecimal(loc.lat);
  const lon = plainDecimal(loc.lon);
  return `https://${product.mapHost}/?mlat=${lat}&mlon=${lon}#map=17/${lat},${lon}`;
}

/** Opens the location in the user's browser; a failure is ignored. */
export function openInMaps(loc: Pick<Location, 'lat' | 'lon'> | null | undefined, open = openURL): void {
  const url = mapLink(loc);
  if (url === null) return;
  open(url).catch(() => {});
}

/** Tells a double tap: a tap less than 320 ms after the previous one; both are then forgotten. */
export class DoubleTap {
  private last: number | null = null;

  tap(at: number): boolean {
    if (this.last !== null && at - this.last >= 0 && at - this.last < DOUBLE_TAP_MS) {
      this.last = null;
      return true;
    }
    this.last = at;
    return false;
  }

  /** Forgets the last tap: what came between was no tap. */
  forget(): void {
    this.last = null;
  }
}

/** The keep count while a text decodes (`reveal`) or scrambles away. */
export function decodeKeep(length: number, elapsed: number, duration: number, reveal: boolean): number {
  const p = Math.min(1, Math.max(0, elapsed / duration));
  return Math.floor((reveal ? p : 1 - p) * length);
}

export const DECODE_MS = 650;
export const TICK_MS = 30;
export const LEAVE_MS = { burst: 110, drift: 260 } as const;
export type EnterStyle = 'arrive' | 'rise' | 'lift' | 'none';
export type LeaveStyle = 'drift' | 'burst';

/** Whether a card entering in `enter` starts with its text fully scrambled. */
export function startsScrambled(enter: EnterStyle, msg: Pick<MessageView, 'side' | 'readAt'>): boolean {
  return enter === 'arrive' || (enter === 'rise' && msg.side === 'theirs' && msg.readAt === null);
}

/** How far a long text fades out at an edge it continues past, in units. */
export const FADE = 24;

/** How far a press may move and still count as a tap, in CSS pixels. */
export const TAP_SLOP = 10;

/** Where a press began, and whether on the scrollbar of a long text. */
export interface PressStart {
  readonly x: number;
  readonly y: number;
  readonly onScrollbar: boolean;
}

/**
 * Whether a press that ended at (x, y) was a tap: it began off the
 * scrollbar and hardly moved. A drag of the scrollbar is none, and a touch
 * that pans the text ends in no click at all.
 */
export function isTap(start: PressStart | null, x: number, y: number): boolean {
  if (!start) return true;
  return !start.onScrollbar && Math.hypot(x - start.x, y - start.y) <= TAP_SLOP;
}

/**
 * The scroll position a key moves the text to, or null for a key that does
 * not scroll: the arrows move one line, Home and End to either end, and Page
 * Up and Page Down a box less one line and both faded edges, so that the
 * line read last at one edge is read clear of the fade at the other.
 */
export function scrollFor(key: string, box: { top: number; client: number; height: number }, line: number): number | null {
  const page = Math.max(line, box.client - line - 2 * FADE);
  const end = Math.max(0, box.height - box.client);
  const to = (y: number) => Math.min(end, Math.max(0, y));
  switch (key) {
    case 'ArrowDown':
      return to(box.top + line);
    case 'ArrowUp':
      return to(box.top - line);
    case 'PageDown':
      return to(box.top + page);
    case 'PageUp':
      return to(box.top - page);
    case 'Home':
      return 0;
    case 'End':
      return end;
    default:
      return null;
  }
}

/**
 * The mask of a scrolling text: it fades out over FADE at the top while
 * there is more above and at the bottom while there is more below, so that a
 * text cut at a line's edge still shows it goes on; a text that fits has none.
 */
export function edgeFade(box: { top: number; client: number; height: number }): string {
  if (box.height <= box.client + 1) return 'none';
  const above = box.top > 0.5 ? FADE : 0;
  const below = box.top + box.client < box.height - 0.5 ? FADE : 0;
  return `linear-gradient(to bottom, transparent 0px, #000 ${above}px, #000 calc(100% - ${below}px), transparent 100%)`;
}
