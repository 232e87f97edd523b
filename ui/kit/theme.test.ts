import { describe, expect, it } from 'vitest';
import {
  COLOR_MODES,
  DARK,
  LIGHT,
  NEXT_MODE,
  isColorMode,
  isDark,
  paletteFor,
  type ColorMode,
  type ColorScheme,
  type Palette,
} from './theme';
import { queryMatches, watchMediaQuery, type MediaQueryListLike } from './media';

const PALETTE_KEYS = [
  'bg',
  'screen',
  'panel',
  'ink',
  'muted',
  'line',
  'accent',
  'accentInk',
  'amber',
  'danger',
  'theirs',
  'theirsInk',
  'backdrop',
  'sheetA',
  'sheetB',
];

describe('palettes', () => {
  it.each([
    ['light', LIGHT],
    ['dark', DARK],
  ] as const)('the %s palette has the fifteen named colours, all valid', (_, palette) => {
    expect(Object.keys(palette).sort()).toEqual([...PALETTE_KEYS].sort());
    for (const key of PALETTE_KEYS) {
      expect(palette[key as keyof Palette]).toMatch(
        /^(#[0-9a-f]{6}|rgba\(\d{1,3},\d{1,3},\d{1,3},(0|1|0?\.\d+)\))$/,
      );
    }
  });

  it('cannot be changed by a screen', () => {
    expect(Object.isFrozen(LIGHT) && Object.isFrozen(DARK)).toBe(true);
  });
});

describe('palette per mode', () => {
  const cases: [ColorMode, ColorScheme, Palette][] = [
    ['system', 'dark', DARK],
    ['system', 'light', LIGHT],
    ['system', null, LIGHT],
    ['light', 'dark', LIGHT],
    ['light', null, LIGHT],
    ['dark', 'light', DARK],
    ['dark', null, DARK],
  ];
  it.each(cases)('mode %s with desktop scheme %s', (mode, scheme, expected) => {
    expect(paletteFor(mode, scheme)).toBe(expected);
  });

  it('isDark tells the dark palette by identity, not by its colours', () => {
    expect(isDark(DARK)).toBe(true);
    expect(isDark(LIGHT)).toBe(false);
    expect(isDark({ ...DARK })).toBe(false);
  });
});

describe('colour mode', () => {
  it('three presses of the mode button return to the first mode', () => {
    for (const start of COLOR_MODES) {
      const seen = [start];
      let mode = start;
      for (let i = 0; i < 3; i++) seen.push((mode = NEXT_MODE[mode]));
      expect(mode).toBe(start);
      expect(new Set(seen.slice(0, 3)).size).toBe(3);
    }
    expect(NEXT_MODE.system).toBe('light');
    expect(NEXT_MODE.light).toBe('dark');
    expect(NEXT_MODE.dark).toBe('system');
  });

  it.each([
    ['system', true],
    ['light', true],
    ['dark', true],
    ['Dark', false],
    ['', false],
    [null, false],
    [1, false],
  ])('isColorMode(%j) is %s', (value, expected) => {
    expect(isColorMode(value)).toBe(expected);
  });
});

/** A media query list whose result the test switches, as the desktop would. */
class SwitchableQuery extends EventTarget implements MediaQueryListLike {
  constructor(public matches: boolean) {
    super();
  }
  set(matches: boolean) {
    this.matches = matches;
    this.dispatchEvent(new Event('change'));
  }
  override addEventListener(type: 'change', listener: () => void) {
    super.addEventListener(type, listener);
  }
  override removeEventListener(type: 'change', listener: () => void) {
    super.removeEventListener(type, listener);
  }
}

describe('following the desktop colour scheme', () => {
  it('"system" switches palette as soon as the desktop scheme changes', () => {
    const dark = new SwitchableQuery(false);
    const matchMedia = (q: string) => {
      expect(q).toBe('(prefers-color-scheme: dark)');
      return dark;
    };
    let scheme: ColorScheme = queryMatches('(prefers-color-scheme: dark)', matchMedia)
      ? 'dark'
      : null;
    const seen: Palette[] = [paletteFor('system', scheme)];
    const stop = watchMediaQuery(
      '(prefers-color-scheme: dark)',
      (on) => {
        scheme = on ? 'dark' : 'light';
        seen.push(paletteFor('system', scheme));
      },
      matchMedia,
    );
    dark.set(true);
    dark.set(true); // no change, no call
    dark.set(false);
    stop();
    dark.set(true); // no longer watched
    expect(seen).toEqual([LIGHT, DARK, LIGHT]);
  });

  it('uses the older listener interface where that is all there is', () => {
    let listener: (() => void) | null = null;
    const list = {
      matches: false,
      addListener: (l: () => void) => (listener = l),
      removeListener: () => (listener = null),
    };
    const calls: boolean[] = [];
    const stop = watchMediaQuery(
      '(x)',
      (m) => calls.push(m),
      () => list,
    );
    list.matches = true;
    listener!();
    stop();
    expect(calls).toEqual([true]);
    expect(listener).toBeNull();
  });

  it('a platform without media queries, or one that fails, reads as no match', () => {
    expect(queryMatches('(prefers-color-scheme: dark)', null)).toBe(false);
    const failing = () => {
      throw new Error('no display');
    };
    expect(queryMatches('(prefers-color-scheme: dark)', failing)).toBe(false);
    expect(() => watchMediaQuery('(x)', () => {}, failing)()).not.toThrow();
  });
});
