import { describe, expect, it } from 'vitest';
import { COLUMNS, ROWS, fieldLength, keyframes, particleField } from './particles';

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

describe('particle keyframes', () => {
  const square = { x: 0, y: 0, size: 4, color: 'a', dx: 10, dy: -20, delay: 0, duration: 480 };
  it('a forming square gathers in from its travel, fully shown by 0.3 and until 0.85, then gone', () => {
    const frames = keyframes(square, 'form');
    expect(frames[0]).toMatchObject({ opacity: 0, transform: 'translate(10px, -20px) scale(0.6)' });
    expect(frames.find((f) => f.offset === 0.3)?.opacity).toBe(1);
    expect(frames.find((f) => f.offset === 0.85)?.opacity).toBe(1);
    expect(frames[frames.length - 1]).toMatchObject({ opacity: 0, transform: 'translate(0px, 0px) scale(1)' });
  });

  it.each(['burst', 'drift', 'ring'])('a %s square moves out by its travel, shrinking and fading', (mode) => {
    expect(keyframes(square, mode)).toEqual([
      { transform: 'translate(0px, 0px) scale(1)', opacity: 1 },
      { transform: 'translate(10px, -20px) scale(0.35)', opacity: 0 },
    ]);
  });
});
