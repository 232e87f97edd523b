import { describe, expect, it } from 'vitest';
import { cubicBezier } from '../kit/motion';
import { COLUMNS, ROWS, fieldExtent, fieldLength, particleField, squareAt, squareFrame } from './particles';

/** A repeatable source of numbers in [0, 1). */
function seeded(seed: number) {
  let x = seed;
  return () => {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    return x / 2 ** 32;
  };
}

const fixed = (v: number) => () => v;

describe('particle fields', () => {
  it('has 140 squares inside their cells, sized and coloured by the rules', () => {
    const squares = particleField(200, 280, ['#111', '#222'], 'burst', seeded(1));
    expect(squares).toHaveLength(COLUMNS * ROWS);
    squares.forEach((s, i) => {
      const c = i % COLUMNS;
      const r = Math.floor(i / COLUMNS);
      expect(s.x).toBeGreaterThanOrEqual(c * 20);
      expect(s.x).toBeLessThan(c * 20 + 6);
      expect(s.y).toBeGreaterThanOrEqual(r * 20);
      expect(s.y).toBeLessThan(r * 20 + 6);
      expect(s.size).toBeGreaterThanOrEqual(9);
      expect(s.size).toBeLessThan(18);
    });
    const second = squares.filter((s) => s.color === '#222').length;
    expect(second).toBeGreaterThan(5);
    expect(second).toBeLessThan(60);
  });

  it.each([
    ['burst', 0, { delay: 0, duration: 520 }],
    ['drift', 0, { dx: -17.5, dy: -60, duration: 1100 }],
    ['form', 0, { dy: -20, dx: 50, duration: 480 }],
    ['ring', 0, { duration: 480 }],
  ])('%s with every random draw at %s', (mode, v, expected) => {
    const [first] = particleField(100, 140, ['a', 'b'], mode, fixed(v));
    expect(first).toMatchObject(expected);
  });

  it('a burst moves squares away from the centre, a drift always upwards and left to right', () => {
    const burst = particleField(200, 280, ['a', 'b'], 'burst', fixed(0.5));
    const corner = burst[0];
    expect(corner.dx).toBeLessThan(0);
    expect(corner.dy).toBeLessThan(0);
    const far = burst[burst.length - 1];
    expect(far.dx).toBeGreaterThan(0);
    const drift = particleField(200, 280, ['a', 'b'], 'drift', seeded(3));
    expect(drift.every((s) => s.dy < 0)).toBe(true);
    const left = drift.filter((_, i) => i % COLUMNS === 0).map((s) => s.delay);
    const right = drift.filter((_, i) => i % COLUMNS === COLUMNS - 1).map((s) => s.delay);
    expect(Math.max(...left)).toBeLessThan(Math.min(...right));
  });

  it('is done when its slowest square is', () => {
    const squares = particleField(100, 140, ['a', 'b'], 'burst', fixed(0.999));
    expect(fieldLength(squares)).toBeCloseTo(40 * 0.999 + 520 + 300 * 0.999, 6);
  });
});

describe('particle motion', () => {
  /** Compares frames number by number (a travel of -0 is no travel). */
  const same = (got: object, want: Record<string, number>) => {
    for (const [k, v] of Object.entries(want)) expect((got as Record<string, number>)[k], k).toBeCloseTo(v, 9);
  };
  const square = { x: 0, y: 0, size: 4, color: 'a', dx: 10, dy: -20, delay: 100, duration: 480 };
  it('a forming square gathers in from its travel, fully shown from 0.3 to 0.85, then gone', () => {
    same(squareFrame(square, 'form', 0), { dx: 10, dy: -20, scale: 0.6, opacity: 0 });
    for (const p of [0.3, 0.5, 0.85]) expect(squareFrame(square, 'form', p).opacity).toBeCloseTo(1, 9);
    expect(squareFrame(square, 'form', 0.15).opacity).toBeCloseTo(0.5, 9);
    same(squareFrame(square, 'form', 1), { dx: 0, dy: 0, scale: 1, opacity: 0 });
  });

  it.each(['burst', 'drift', 'ring'])('a %s square moves out by its travel, shrinking and fading', (mode) => {
    same(squareFrame(square, mode, 0), { dx: 0, dy: 0, scale: 1, opacity: 1 });
    same(squareFrame(square, mode, 0.5), { dx: 5, dy: -10, scale: 0.675, opacity: 0.5 });
    same(squareFrame(square, mode, 1), { dx: 10, dy: -20, scale: 0.35, opacity: 0 });
  });

  it.each([
    ['form', 0, { dx: 10, dy: -20, scale: 0.6, opacity: 0 }],
    ['form', 10000, { dx: 0, dy: 0, scale: 1, opacity: 0 }],
    ['burst', 50, { dx: 0, dy: 0, scale: 1, opacity: 1 }],
    ['burst', 580, { dx: 10, dy: -20, scale: 0.35, opacity: 0 }],
  ])('a %s square holds its first frame until its delay and its last after its end (t = %i ms)', (mode, t, frame) => {
    same(squareAt(square, mode, t), frame);
  });

  it('eases along the CSS curves', () => {
    const ease = cubicBezier(0.25, 0.1, 0.25, 1); // CSS "ease"
    expect(ease(0)).toBe(0);
    expect(ease(1)).toBe(1);
    expect(ease(0.5)).toBeCloseTo(0.8024, 3);
    expect(cubicBezier(0, 0, 1, 1)(0.3)).toBeCloseTo(0.3, 6);
    // Halfway through its time a forming square has already covered most of its way.
    expect(squareAt(square, 'form', 100 + 240).dx).toBeLessThan(10 * 0.3);
  });
});

describe('the box a field paints in', () => {
  it.each(['burst', 'drift', 'form'])('holds every square of a %s field at every moment, and little more', (mode) => {
    const squares = particleField(300, 420, ['#111', '#222'], mode, seeded(7));
    const e = fieldExtent(squares);
    let left = Infinity;
    let top = Infinity;
    let right = -Infinity;
    let bottom = -Infinity;
    for (let t = 0; t <= fieldLength(squares); t += 8) {
      for (const s of squares) {
        const f = squareAt(s, mode, t);
        if (f.opacity <= 0) continue;
        const size = s.size * f.scale;
        const x = s.x + f.dx + (s.size - size) / 2;
        const y = s.y + f.dy + (s.size - size) / 2;
        left = Math.min(left, x);
        top = Math.min(top, y);
        right = Math.max(right, x + size);
        bottom = Math.max(bottom, y + size);
      }
    }
    expect(left).toBeGreaterThanOrEqual(e.left);
    expect(top).toBeGreaterThanOrEqual(e.top);
    expect(right).toBeLessThanOrEqual(e.right);
    expect(bottom).toBeLessThanOrEqual(e.bottom);
    // Not the whole window: within a few pixels of where the squares went.
    for (const [seen, bound] of [[left, e.left], [top, e.top], [right, e.right], [bottom, e.bottom]]) {
      expect(Math.abs(seen - bound)).toBeLessThan(20);
    }
  });

  it('is empty for a field with no squares', () => {
    expect(fieldExtent([])).toEqual({ left: 0, top: 0, right: 0, bottom: 0 });
  });
});
