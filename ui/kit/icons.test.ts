import { describe, expect, it } from 'vitest';
import type { VNode } from 'preact';
import { ICONS, Icon, Mark, iconShapes, iconStrokeWidth } from './icons';
import { Avatar, avatarCells, avatarHue } from './avatar';
import { DARK, LIGHT } from './theme';

type Props = Record<string, unknown> & { children?: unknown };
const propsOf = (node: unknown) => (node as VNode<Props>).props;
const childrenOf = (node: unknown): VNode<Props>[] => {
  const c = propsOf(node).children;
  return (Array.isArray(c) ? c.flat(Infinity) : c == null ? [] : [c]).filter(
    (x): x is VNode<Props> => typeof x === 'object' && x !== null,
  );
};

/** Splits an SVG path into commands and checks each has a whole number of argument groups. */
function checkPath(d: string) {
  const tokens = d.match(/[MmLlHhVvCcSsQqTtAaZz]|-?(?:\d+\.?\d*|\.\d+)/g) ?? [];
  expect(tokens.join('').length).toBe(d.replace(/[\s,]/g, '').length); // nothing unparsed
  const arity: Record<string, number> = {
    m: 2,
    l: 2,
    h: 1,
    v: 1,
    c: 6,
    s: 4,
    q: 4,
    t: 2,
    a: 7,
    z: 0,
  };
  expect(tokens[0]).toMatch(/^[Mm]$/);
  let cmd = '';
  let args = 0;
  const close = () => {
    const n = arity[cmd.toLowerCase()]!;
    if (n === 0) expect(args).toBe(0);
    else expect(args > 0 && args % n === 0, `${cmd} with ${args} numbers in ${d}`).toBe(true);
  };
  for (const t of tokens) {
    if (/[A-Za-z]/.test(t)) {
      if (cmd) close();
      cmd = t;
      args = 0;
    } else args++;
  }
  close();
}

describe('glyphs', () => {
  it('has the eighteen glyphs of the interface', () => {
    expect(Object.keys(ICONS).sort()).toEqual(
      [
        'gear',
        'timer',
        'send',
        'trash',
        'chat',
        'qr',
        'camera',
        'back',
        'close',
        'system',
        'sun',
        'image',
        'plus',
        'group',
        'play',
        'moon',
        'alert',
        'pin',
      ].sort(),
    );
  });

  it('every path is well formed and every shape lies on the 24 × 24 grid', () => {
    for (const [name, shapes] of Object.entries(ICONS)) {
      expect(shapes.length, name).toBeGreaterThan(0);
      for (const s of shapes) {
        if (s.kind === 'path') checkPath(s.d);
        if (s.kind === 'circle') expect(s.cx - s.r >= 0 && s.cx + s.r <= 24, name).toBe(true);
        if (s.kind === 'rect') expect(s.x + s.width <= 24 && s.y + s.height <= 24, name).toBe(true);
      }
    }
  });

  it.each([
    ['gear', 1.7],
    ['system', 1.75],
    ['sun', 1.75],
    ['moon', 1.75],
    ['send', 1.9],
    ['pin', 1.9],
  ])('%s is stroked %s wide', (name, width) => {
    expect(iconStrokeWidth(name)).toBe(width);
    expect(propsOf(Icon({ name }))['stroke-width']).toBe(width);
  });

  it('draws a glyph as lines: stroke colour, no fill, round ends, default size 20', () => {
    const svg = Icon({ name: 'qr', color: '#123456' });
    expect(propsOf(svg)).toMatchObject({
      width: 20,
      height: 20,
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: '#123456',
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
    });
    expect(childrenOf(svg).map((c) => c.type)).toEqual(['rect', 'rect', 'rect', 'path']);
  });

  it.each(['unknown', 'constructor', '__proto__', ''])(
    'an unknown name (%j) takes its space and draws nothing',
    (name) => {
      expect(iconShapes(name)).toEqual([]);
      const svg = Icon({ name, size: 30 });
      expect([propsOf(svg).width, propsOf(svg).height]).toEqual([30, 30]);
      expect(childrenOf(svg)).toEqual([]);
    },
  );
});

describe('Mark', () => {
  it.each([
    [LIGHT, undefined, 64],
    [DARK, 72, 72],
  ])(
    'is an accent bubble with three amber sparks, hidden from screen readers',
    (theme, size, px) => {
      const svg = Mark({ theme, size });
      expect(propsOf(svg)).toMatchObject({
        width: px,
        viewBox: '0 0 64 64',
        'aria-hidden': 'true',
      });
      const [bubble, ...sparks] = childrenOf(svg);
      expect(propsOf(bubble).fill).toBe(theme.accent);
      expect(sparks.map((s) => [s.props.x, s.props.y, s.props.width, s.props.fill])).toEqual([
        [52, 10, 4, theme.amber],
        [58, 4, 3, theme.amber],
        [56, 18, 3, theme.amber],
      ]);
    },
  );
});

describe('Avatar', () => {
  const row = (bits: number) =>
    [0, 1, 2, 3, 4].map((c) => ((bits >> (c <= 2 ? c : 4 - c)) & 1) === 1);

  it('draws the light square and each set cell inside a one-cell margin', () => {
    const record = { hue: 23, cells: [row(0b101), row(0b010), row(0), row(0), row(0b001)] };
    const svg = Avatar({ avatar: record, size: 40 });
    expect(propsOf(svg)).toMatchObject({ width: 40, height: 40, viewBox: '0 0 7 7' });
    expect((propsOf(svg).style as Record<string, string>).borderRadius).toBe('11.2px');
    const [background, cells] = childrenOf(svg);
    expect(propsOf(background).fill).toBe('hsl(23, 60%, 90%)');
    expect(propsOf(cells).fill).toBe('hsl(23, 62%, 40%)');
    expect(childrenOf(cells).map((c) => [c.props.x, c.props.y])).toEqual([
      [1, 1],
      [3, 1],
      [5, 1], // 0b101: columns 0, 2 and 4
      [2, 2],
      [4, 2], // 0b010: columns 1 and 3
      [1, 5],
      [5, 5],
    ]);
  });

  it('has the default size 36', () => {
    expect(propsOf(Avatar({ avatar: { hue: 0, cells: [] } })).width).toBe(36);
  });

  it.each([
    ['a missing record', undefined, 0, 0],
    ['a hue out of range', { hue: 725, cells: [] }, 5, 0],
    ['a negative hue', { hue: -10, cells: [] }, 350, 0],
    ['a hue that is not a number', { hue: '120', cells: [[true]] }, 0, 1],
    ['cells that are not lists', { hue: 10, cells: 'x' }, 10, 0],
    [
      'truthy non-true cells and extra rows',
      { hue: 10, cells: [[1, 'yes', true], [], [], [], [], [true]] },
      10,
      1,
    ],
  ])('survives %s', (_, record, hue, cells) => {
    expect(avatarHue(record)).toBe(hue);
    expect(avatarCells(record)).toHaveLength(cells);
    expect(() => Avatar({ avatar: record as never })).not.toThrow();
  });
});
