import { describe, expect, it } from 'vitest';
import type { CSSProperties } from 'preact';
import {
  buttonStyle,
  colorModeLabel,
  iconButtonStyle,
  MODE_GLYPHS,
  pillStyle,
  sheetGradient,
  switchStyle,
  toastStyle,
} from './styles';
import { DARK, LIGHT } from './theme';

const LENGTHS = new Set([
  'fontSize',
  'borderRadius',
  'padding',
  'minHeight',
  'width',
  'height',
  'top',
  'left',
  'right',
  'inset',
  'gap',
  'borderTopLeftRadius',
  'borderTopRightRadius',
]);

/** Lengths must carry their unit: the DOM drops a bare number. */
function expectUnits(style: CSSProperties) {
  for (const [key, value] of Object.entries(style)) {
    if (LENGTHS.has(key)) expect(`${key}: ${typeof value}`).toBe(`${key}: string`);
  }
}

describe('Button', () => {
  it.each([
    ['primary', { primary: true }, LIGHT.accent, LIGHT.accent, LIGHT.accentInk],
    ['danger', { danger: true }, LIGHT.danger, LIGHT.danger, '#fff'],
    [
      'primary wins over danger',
      { primary: true, danger: true },
      LIGHT.accent,
      LIGHT.accent,
      LIGHT.accentInk,
    ],
    ['plain', {}, LIGHT.panel, LIGHT.line, LIGHT.ink],
  ])('%s: fill, border and text', (_, look, fill, edge, text) => {
    const s = buttonStyle(LIGHT, look);
    expect([s.background, s.border, s.color]).toEqual([fill, `1px solid ${edge}`, text]);
    expectUnits(s);
    expect(s).toMatchObject({ fontSize: '15px', fontWeight: 600, borderRadius: '12px' });
    expect(s).toMatchObject({ padding: '12px 18px', minHeight: '46px' });
  });

  it.each([
    [{}, 1],
    [{ pressed: true }, 0.8],
    [{ disabled: true }, 0.45],
    [{ disabled: true, pressed: true }, 0.45],
  ])('opacity for %j is %s', (look, opacity) => {
    expect(buttonStyle(DARK, look).opacity).toBe(opacity);
  });

  it('applies the caller style last', () => {
    const s = buttonStyle(LIGHT, { primary: true }, { width: '100%', background: 'red' });
    expect([s.width, s.background]).toEqual(['100%', 'red']);
  });
});

describe('IconButton', () => {
  it.each([
    ['plain', {}, LIGHT.line, 'transparent', LIGHT.ink],
    ['filled', { filled: true }, LIGHT.accent, LIGHT.accent, LIGHT.accentInk],
    ['danger', { danger: true }, LIGHT.danger, 'transparent', LIGHT.danger],
    [
      'danger and filled',
      { danger: true, filled: true },
      LIGHT.danger,
      LIGHT.accent,
      LIGHT.accentInk,
    ],
  ])('%s: border, fill and glyph', (_, look, edge, fill, glyph) => {
    const { button, glyph: g } = iconButtonStyle(LIGHT, look);
    expect([button.border, button.background, g]).toEqual([`1px solid ${edge}`, fill, glyph]);
    expect(button).toMatchObject({ width: '40px', height: '40px', borderRadius: '11px' });
    expectUnits(button);
  });

  it('dims to 0.7 while pressed', () => {
    expect(iconButtonStyle(LIGHT, { pressed: true }).button.opacity).toBe(0.7);
    expect(iconButtonStyle(LIGHT, {}).button.opacity).toBe(1);
  });
});

describe('Pills', () => {
  it('fills the selected pill with accent and outlines the others', () => {
    const on = pillStyle(DARK, true);
    const off = pillStyle(DARK, false);
    expect([on.background, on.border, on.color]).toEqual([
      DARK.accent,
      `1px solid ${DARK.accent}`,
      DARK.accentInk,
    ]);
    expect([off.background, off.border, off.color]).toEqual([
      'transparent',
      `1px solid ${DARK.line}`,
      DARK.ink,
    ]);
    expect(on).toMatchObject({ padding: '8px 14px', fontSize: '14px' });
    expectUnits(on);
  });
});

describe('Toast', () => {
  it.each([
    ['info', LIGHT.accent],
    ['warn', LIGHT.danger],
  ] as const)('tone %s has its left bar, ink background and bg text', (tone, bar) => {
    const s = toastStyle(LIGHT, tone);
    expect(s.borderLeft).toBe(`4px solid ${bar}`);
    expect([s.background, s.color, s.fontSize]).toEqual([LIGHT.ink, LIGHT.bg, '13px']);
    expect([s.top, s.left, s.right]).toEqual(['8px', '14px', '14px']);
    expect(s.pointerEvents).toBe('none'); // the screen under it stays usable
    expectUnits(s);
  });
});

describe('colour-mode button', () => {
  it.each([
    ['system', 'Theme: System (tap for Light)', 'system'],
    ['light', 'Theme: Light (tap for Dark)', 'sun'],
    ['dark', 'Theme: Dark (tap for System)', 'moon'],
  ] as const)('in mode %s reads %j with glyph %s', (mode, label, glyph) => {
    expect(colorModeLabel(mode)).toBe(label);
    expect(MODE_GLYPHS[mode]).toBe(glyph);
  });
});

describe('dialog sheet gradient', () => {
  const parse = (css: string) => {
    const m = /^linear-gradient\(([-\d.]+)deg, (\S+) ([-\d.]+)%, (\S+) ([-\d.]+)%\)$/.exec(css);
    expect(m).not.toBeNull();
    return { angle: Number(m![1]), from: m![2], a: Number(m![3]), to: m![4], b: Number(m![5]) };
  };

  it.each([
    // Worked out by hand: the direction (0.4 w, h) gives the angle; the start
    // corner is the top-left one, and (0.4 w, h) projects inside the line.
    [100, 100, 158.199, 0, 82.85],
    [400, 100, 122.005, 0, 48.11],
    [300, 600, 168.69, 0, 94.55],
  ])('a %s × %s box', (w, h, angle, a, b) => {
    const g = parse(sheetGradient(w, h, '#111111', '#222222'));
    expect(g.from).toBe('#111111');
    expect(g.to).toBe('#222222');
    expect(g.angle).toBeCloseTo(angle, 2);
    expect(g.a).toBeCloseTo(a, 1);
    expect(g.b).toBeCloseTo(b, 1);
  });
});

describe('Switch', () => {
  it.each([
    [true, LIGHT.accent],
    [false, LIGHT.line],
  ])('on=%s has its track in %s and a white thumb', (on, track) => {
    const s = switchStyle(LIGHT, on, false);
    expect(s.track.background).toBe(track);
    expect(s.thumb.background).toBe('#ffffff');
    expectUnits(s.track);
    expectUnits(s.thumb);
  });

  it('moves the thumb to the far end when on and dims when disabled', () => {
    expect(switchStyle(DARK, false, false).thumb.transform).toBe('translateX(0px)');
    expect(switchStyle(DARK, true, false).thumb.transform).toBe('translateX(18px)');
    expect(switchStyle(DARK, true, true).track.opacity).toBe(0.45);
  });
});
