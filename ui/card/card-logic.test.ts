import { describe, expect, it, vi } from 'vitest';
import type { MessageView } from '../app/types';
import { DARK, LIGHT } from '../kit/theme';
import {
  DoubleTap,
  GLYPHS,
  cardColors,
  countdown,
  decodeKeep,
  describeLocation,
  edgeFade,
  isTap,
  mapLink,
  metaLine,
  openInMaps,
  plainDecimal,
  remainingFraction,
  ringDash,
  scramble,
  scrollFor,
  startsScrambled,
  textSize,
} from './card-logic';

const NOW = 1_800_000_000_000;

function msg(over: Partial<MessageView>): MessageView {
  return {
    id: 'a'.repeat(24),
    side: 'mine',
    text: 'hello',
    ttl: 30000,
    sentAt: NOW - 1000,
    order: 1,
    status: 'sent',
    readAt: null,
    eff: null,
    expiresAt: null,
    ...over,
  };
}

describe('scramble', () => {
  it('keeps the first characters, spaces and line breaks and draws the rest from the glyphs', () => {
    const text = 'Meet me at\nthe station';
    for (let keep = 0; keep <= text.length; keep++) {
      const out = scramble(text, keep);
      expect(out).toHaveLength(text.length);
      for (let i = 0; i < text.length; i++) {
        const ch = text[i]!;
        if (i < keep || ch === ' ' || ch === '\n') expect(out[i]).toBe(ch);
        else expect(GLYPHS).toContain(out[i]);
      }
    }
  });

  it('uses every glyph with a uniform draw, including the lowest and highest draws', () => {
    expect(scramble('xy', 0, () => 0)).toBe('aa');
    expect(scramble('xy', 0, () => 0.999999)).toBe('@@');
    const seen = new Set<string>();
    for (let i = 0; i < 200; i++) for (const ch of scramble('abcdefghij', 0)) seen.add(ch);
    expect(seen.size).toBe(GLYPHS.length);
    expect(GLYPHS).toHaveLength(24);
  });

  it('never shows half of a character cut by the keep count', () => {
    const text = 'a😀b';
    expect(scramble(text, 2, () => 0)).toBe('a😀a');
    expect(scramble(text, 0, () => 0)).toBe('aaaa');
  });

  it('decoding keeps more as time passes and scrambling away keeps less', () => {
    expect(decodeKeep(10, 0, 650, true)).toBe(0);
    expect(decodeKeep(10, 325, 650, true)).toBe(5);
    expect(decodeKeep(10, 9999, 650, true)).toBe(10);
    expect(decodeKeep(10, 0, 260, false)).toBe(10);
    expect(decodeKeep(10, 130, 260, false)).toBe(5);
    expect(decodeKeep(10, 260, 260, false)).toBe(0);
  });

  it.each([
    ['arrive', 'mine', 1, true],
    ['arrive', 'theirs', null, true],
    ['rise', 'theirs', null, true],
    ['rise', 'theirs', 5, false],
    ['rise', 'mine', null, false],
    ['lift', 'theirs', null, false],
    ['none', 'theirs', null, false],
  ] as const)('enter %s on a message of %s read at %s starts scrambled: %s', (enter, side, readAt, expected) => {
    expect(startsScrambled(enter, { side, readAt })).toBe(expected);
  });
});

describe('the card look', () => {
  it.each([
    [{ side: 'mine' as const }, LIGHT.accent, LIGHT.accentInk],
    [{ side: 'theirs' as const }, LIGHT.theirs, LIGHT.theirsInk],
    [{ side: 'theirs' as const, alert: { level: 'sos' as const, loc: null, shared: true } }, LIGHT.danger, '#ffffff'],
    [{ side: 'mine' as const, alert: { level: 'help' as const, loc: null, shared: true } }, LIGHT.amber, '#ffffff'],
  ])('colours of %o', (m, card, ink) => {
    expect(cardColors(m, LIGHT)).toEqual({ card, ink });
  });

  it('follows the palette', () => {
    expect(cardColors({ side: 'mine' }, DARK)).toEqual({ card: DARK.accent, ink: DARK.accentInk });
  });

  it.each([
    [0, 34],
    [16, 34],
    [17, 27],
    [40, 27],
    [41, 21],
    [90, 21],
    [91, 18],
    [150, 18],
    [151, 16],
    [2000, 16],
  ])('a text of %i characters is drawn at %i', (n, size) => {
    expect(textSize('x'.repeat(n))).toBe(size);
  });

  it('remaining fraction exists only with an expiry and a non-zero time', () => {
    expect(remainingFraction({ expiresAt: null, eff: 30000 }, NOW)).toBeNull();
    expect(remainingFraction({ expiresAt: NOW + 1000, eff: null }, NOW)).toBeNull();
    expect(remainingFraction({ expiresAt: NOW + 1000, eff: 0 }, NOW)).toBeNull();
    expect(remainingFraction({ expiresAt: NOW + 30000, eff: 30000 }, NOW)).toBe(1);
    expect(remainingFraction({ expiresAt: NOW + 4500, eff: 30000 }, NOW)).toBeCloseTo(0.15);
    expect(remainingFraction({ expiresAt: NOW - 5000, eff: 30000 }, NOW)).toBe(0);
    // Read between two steps of the clock: the expiry lies more than eff ahead.
    expect(remainingFraction({ expiresAt: NOW + 30400, eff: 30000 }, NOW)).toBe(1);
  });

  it('the ring is full at first and empty at the end', () => {
    const full = ringDash(300, 500, 1);
    expect(full.perimeter).toBeCloseTo(1600 - 26 * (8 - 2 * Math.PI), 9);
    expect(full.offset).toBe(0);
    expect(ringDash(300, 500, 0).offset).toBeCloseTo(full.perimeter, 9);
    expect(ringDash(300, 500, 0.25).offset).toBeCloseTo(full.perimeter * 0.75, 9);
  });
});

describe('countdown', () => {
  it.each([
    [0, '0s'],
    [-5000, '0s'],
    [1, '1s'],
    [999, '1s'],
    [30000, '30s'],
    [29001, '30s'],
    [59999, '1:00'],
    [60000, '1:00'],
    [61000, '1:01'],
    [3599000, '59:59'],
    [3600000, '1:00:00'],
    [3661000, '1:01:01'],
    [86399000, '23:59:59'],
    [86400000, '1d 0h'],
    [2 * 86400000, '2d 0h'],
    [2 * 86400000 + 5 * 3600000 + 59 * 60000, '2d 5h'],
  ])('%i ms ahead reads %s', (ms, text) => {
    expect(countdown(NOW + ms, NOW)).toBe(text);
  });
});

describe('metaLine', () => {
  const sos = { level: 'sos' as const, loc: null, shared: true };
  const image = { url: 'orvanel://app/media/x/y', w: 10, h: 10 };
  it.each([
    ['alert mine sending', { alert: sos, status: 'sending' }, 'Sending…'],
    ['alert mine read', { alert: sos, status: 'read', readAt: NOW }, 'Seen · kept until dismissed'],
    ['alert mine sent', { alert: sos, status: 'sent' }, 'Sent · kept until dismissed'],
    ['alert theirs', { alert: sos, side: 'theirs', status: 'received' }, 'Kept until you dismiss it · double-tap to dismiss'],
    ['photo sending', { image, status: 'sending', progress: 0.4 }, 'Sending photo · 40%'],
    ['photo sending rounding', { image, status: 'sending', progress: 1 / 3 }, 'Sending photo · 33%'],
    ['photo sending without progress', { image, status: 'sending' }, 'Sending…'],
    ['text sending', { status: 'sending', progress: 0.5 }, 'Sending…'],
    ['sent', { status: 'sent' }, 'Delivered to the relays, not read yet'],
    ['read kept', { status: 'read', readAt: NOW }, 'Read · kept'],
    ['read expiring', { status: 'read', readAt: NOW, eff: 300000, expiresAt: NOW + 300000 }, 'Read · deletes in 5:00'],
    ['mine received', { status: 'received' }, ''],
    ['theirs unread', { side: 'theirs', status: 'received' }, ''],
    ['theirs unread with expiry', { side: 'theirs', status: 'received', expiresAt: NOW + 1000 }, ''],
    ['theirs read kept', { side: 'theirs', status: 'received', readAt: NOW }, 'Kept'],
    ['theirs read expiring', { side: 'theirs', status: 'received', readAt: NOW, eff: 30000, expiresAt: NOW + 30000 }, 'Deletes in 30s'],
  ] as const)('%s', (_, over, line) => {
    expect(metaLine(msg(over as Partial<MessageView>), NOW)).toBe(line);
  });

  it('counts a 30 s disappearing time down second by second', () => {
    const m = msg({ side: 'theirs', status: 'received', readAt: NOW, eff: 30000, expiresAt: NOW + 30000 });
    expect(metaLine(m, NOW + 500)).toBe('Deletes in 30s');
    expect(metaLine(m, NOW + 1000)).toBe('Deletes in 29s');
    expect(metaLine(m, NOW + 40000)).toBe('Deletes in 0s');
  });

  it('never counts more than the disappearing time, though read after the last clock step', () => {
    // The screens' clock steps every 500 ms; reading between two steps fixes
    // an expiry up to 500 ms more than eff ahead of the clock shown.
    const theirs = msg({ side: 'theirs', status: 'received', readAt: NOW + 400, eff: 30000, expiresAt: NOW + 30400 });
    expect(metaLine(theirs, NOW)).toBe('Deletes in 30s');
    expect(metaLine(theirs, NOW + 500)).toBe('Deletes in 30s');
    expect(metaLine(theirs, NOW + 1000)).toBe('Deletes in 30s');
    expect(metaLine(theirs, NOW + 1500)).toBe('Deletes in 29s');
    const mine = msg({ status: 'read', readAt: NOW + 300, eff: 300000, expiresAt: NOW + 300300 });
    expect(metaLine(mine, NOW)).toBe('Read · deletes in 5:00');
  });
});

describe('locations', () => {
  const at = NOW - 180000;
  it.each([
    ['no location, shared', null, true, 'Location unavailable'],
    ['no location, not shared', null, false, 'Location not shared'],
    ['three minutes old', { lat: -33.8688197, lon: 151.2092955, acc: 12.4, at }, true, '-33.86882, 151.20930 · within 12 m · 3 min ago'],
    ['no accuracy', { lat: 1, lon: 2, acc: null, at: NOW }, true, '1.00000, 2.00000 · just now'],
    ['29 seconds', { lat: 0, lon: 0, acc: 5, at: NOW - 29000 }, true, '0.00000, 0.00000 · within 5 m · just now'],
    ['90 seconds', { lat: 0, lon: 0, acc: null, at: NOW - 90000 }, true, '0.00000, 0.00000 · 2 min ago'],
    ['59 minutes', { lat: 0, lon: 0, acc: null, at: NOW - 59 * 60000 }, true, '0.00000, 0.00000 · 59 min ago'],
    ['an hour and a half', { lat: 0, lon: 0, acc: null, at: NOW - 90 * 60000 }, true, '0.00000, 0.00000 · 2 h ago'],
    ['from the future', { lat: 0, lon: 0, acc: null, at: NOW + 600000 }, true, '0.00000, 0.00000 · just now'],
    ['a fix even when not shared is shown', { lat: 0, lon: 0, acc: null, at: NOW }, false, '0.00000, 0.00000 · just now'],
  ])('%s', (_, loc, shared, line) => {
    expect(describeLocation(loc, NOW, shared)).toBe(line);
  });

  it('the map link passes the host rule for map links', () => {
    const rule = /^https:\/\/www\.openstreetmap\.org\/\?mlat=[0-9\-.&=#/,mlonap]*$/;
    const cases = [
      { lat: -33.8688197, lon: 151.2092955 },
      { lat: 0, lon: -0 },
      { lat: 1e-7, lon: -2.5e-9 },
      { lat: 90, lon: -180 },
    ];
    for (const loc of cases) {
      const url = mapLink(loc)!;
      expect(url).toMatch(rule);
    }
    expect(mapLink({ lat: -33.5, lon: 151.25 })).toBe(
      'https://www.openstreetmap.org/?mlat=-33.5&mlon=151.25#map=17/-33.5,151.25',
    );
    expect(plainDecimal(1e-7)).toBe('0.0000001');
  });

  it('opens nothing for unusable coordinates and ignores a refused link', async () => {
    for (const bad of [null, { lat: NaN, lon: 1 }, { lat: 1, lon: Infinity }, { lat: 91, lon: 0 }, { lat: 0, lon: 181 }]) {
      expect(mapLink(bad)).toBeNull();
    }
    const open = vi.fn(() => Promise.reject(new Error('refused')));
    openInMaps({ lat: NaN, lon: 0 }, open);
    expect(open).not.toHaveBeenCalled();
    openInMaps({ lat: 1, lon: 2 }, open);
    expect(open).toHaveBeenCalledWith('https://www.openstreetmap.org/?mlat=1&mlon=2#map=17/1,2');
    await Promise.resolve();
  });
});

describe('double tap', () => {
  it.each([
    ['two taps 300 ms apart delete', [0, 300], 1],
    ['two taps 400 ms apart do not', [0, 400], 0],
    ['two taps 320 ms apart do not', [0, 320], 0],
    ['three taps 300 ms apart delete once', [0, 300, 600], 1],
    ['four taps 300 ms apart delete twice', [0, 300, 600, 900], 2],
    ['a slow tap then a quick pair', [0, 1000, 1100], 1],
  ])('%s', (_, times, deletes) => {
    const taps = new DoubleTap();
    expect(times.filter((t) => taps.tap(t)).length).toBe(deletes);
  });
});

describe('a press on the card', () => {
  const at = { x: 100, y: 200, onScrollbar: false };
  it.each([
    ['one that stays put', at, 100, 200, true],
    ['one that moves a little', at, 106, 208, true],
    ['a drag across the card', at, 100, 240, false],
    ['one begun on the scrollbar', { ...at, onScrollbar: true }, 100, 200, false],
    ['one whose start was not seen', null, 100, 200, true],
  ] as const)('%s: tap %s', (_, start, x, y, tap) => {
    expect(isTap(start, x, y)).toBe(tap);
  });

  it('that is not a tap breaks a double tap', () => {
    const taps = new DoubleTap();
    expect(taps.tap(1000)).toBe(false);
    taps.forget();
    expect(taps.tap(1100)).toBe(false);
    expect(taps.tap(1200)).toBe(true);
  });
});

describe('scrollFor', () => {
  // A box of 300 over a text of 1000, lines of 20; a page is 300 less a line and two fades of 24.
  const box = (top: number) => ({ top, client: 300, height: 1000 });
  it.each([
    ['ArrowDown', 100, 120],
    ['ArrowUp', 100, 80],
    ['ArrowUp', 10, 0],
    ['PageDown', 100, 332],
    ['PageDown', 600, 700],
    ['PageUp', 600, 368],
    ['PageUp', 100, 0],
    ['Home', 600, 0],
    ['End', 0, 700],
    ['Enter', 100, null],
    ['Delete', 100, null],
  ] as const)('%s from %d goes to %s', (key, top, to) => {
    expect(scrollFor(key, box(top), 20)).toBe(to);
  });

  it('keeps a text that fits where it is', () => {
    expect(scrollFor('End', { top: 0, client: 300, height: 200 }, 20)).toBe(0);
    expect(scrollFor('PageDown', { top: 0, client: 300, height: 200 }, 20)).toBe(0);
  });
});

describe('edgeFade', () => {
  const mask = (above: number, below: number) =>
    `linear-gradient(to bottom, transparent 0px, #000 ${above}px, #000 calc(100% - ${below}px), transparent 100%)`;
  it.each([
    ['a text that fits', { top: 0, client: 300, height: 300 }, 'none'],
    ['a long text at its top', { top: 0, client: 300, height: 1000 }, mask(0, 24)],
    ['a long text in its middle', { top: 350, client: 300, height: 1000 }, mask(24, 24)],
    ['a long text at its end', { top: 700, client: 300, height: 1000 }, mask(24, 0)],
  ])('%s', (_, box, expected) => {
    expect(edgeFade(box)).toBe(expected);
  });
});
