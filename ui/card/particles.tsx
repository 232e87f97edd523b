// A field of 140 small squares over its parent's box that burst, drift, form
// or scatter, then report that they are done. The squares are drawn once per
// field; a redraw keeps them.

import { useEffect, useMemo, useRef } from 'preact/hooks';

export type ParticleMode = 'burst' | 'drift' | 'form' | string;

export const COLUMNS = 10;
export const ROWS = 14;

export interface Square {
  readonly x: number;
  readonly y: number;
  readonly size: number;
  readonly color: string;
  readonly dx: number;
  readonly dy: number;
  readonly delay: number;
  readonly duration: number;
}

function baseDuration(mode: ParticleMode): number {
  if (mode === 'burst') return 520;
  if (mode === 'drift') return 1100;
  return 480;
}

/** The squares of one field; `random` draws uniform numbers in [0, 1). */
export function particleField(
  width: number,
  height: number,
  colors: readonly [string, string],
  mode: ParticleMode,
  random: () => number = Math.random,
): Square[] {
  const a = width / COLUMNS;
  const b = height / ROWS;
  const cx = width / 2;
  const cy = height / 2;
  const squares: Square[] = [];
  for (let r = 0; r < ROWS; r++) {
    for (let c = 0; c < COLUMNS; c++) {
      const x = c * a + random() * 0.3 * a;
      const y = r * b + random() * 0.3 * b;
      const size = Math.min(a, b) * (0.45 + 0.45 * random());
      const color = random() < 0.2 ? colors[1] : colors[0];
      let dx: number;
      let dy: number;
      let delay: number;
      if (mode === 'burst') {
        const angle = Math.atan2(y - cy, x - cx) + 0.8 * (random() - 0.5);
        const distance = 60 + 160 * random();
        dx = Math.cos(angle) * distance;
        dy = Math.sin(angle) * distance - 30;
        delay = 40 * random();
      } else if (mode === 'drift') {
        dx = 50 * (random() - 0.35);
        dy = -(60 + 160 * random());
        delay = (width > 0 ? (x / width) * 340 : 0) + 120 * random();
      } else {
        const angle = 2 * Math.PI * random();
        const distance = 50 + 110 * random();
        dx = Math.cos(angle) * distance;
        dy = Math.sin(angle) * distance - 20;
        delay = 120 * random();
      }
      squares.push({ x, y, size, color, dx, dy, delay, duration: baseDuration(mode) + 300 * random() });
    }
  }
  return squares;
}

/** When the last square of a field has finished, in ms from its start. */
export function fieldLength(squares: readonly Square[]): number {
  return squares.reduce((most, s) => Math.max(most, s.delay + s.duration), 0);
}

export function keyframes(s: Square, mode: ParticleMode): Keyframe[] {
  const at = (p: number) => `translate(${s.dx * p}px, ${s.dy * p}px)`;
  if (mode === 'form') {
    return [
      { transform: `${at(1)} scale(0.6)`, opacity: 0, offset: 0 },
      { opacity: 1, offset: 0.3 },
      { opacity: 1, offset: 0.85 },
      { transform: `${at(0)} scale(1)`, opacity: 0, offset: 1 },
    ];
  }
  return [
    { transform: `${at(0)} scale(1)`, opacity: 1 },
    { transform: `${at(1)} scale(0.35)`, opacity: 0 },
  ];
}

export interface ParticlesProps {
  width: number;
  height: number;
  colors: readonly [string, string];
  mode: ParticleMode;
  onDone?: () => void;
}

export function Particles({ width, height, colors, mode, onDone }: ParticlesProps) {
  const squares = useMemo(() => particleField(width, height, colors, mode), []);
  const box = useRef<HTMLDivElement>(null);
  const done = useRef(onDone);
  done.current = onDone;

  useEffect(() => {
    const animations: Animation[] = [];
    const el = box.current;
    if (el) {
      Array.from(el.children).forEach((child, i) => {
        const s = squares[i];
        if (!s || typeof (child as HTMLElement).animate !== 'function') return;
        try {
          animations.push(
            (child as HTMLElement).animate(keyframes(s, mode), {
              duration: s.duration,
              delay: s.delay,
              easing: mode === 'form' ? 'cubic-bezier(0.215, 0.61, 0.355, 1)' : 'cubic-bezier(0.25, 0.46, 0.45, 0.94)',
              fill: 'both',
            }),
          );
        } catch {
          // Without animations the squares simply stand until the field is done.
        }
      });
    }
    const timer = setTimeout(() => done.current?.(), fieldLength(squares));
    return () => {
      clearTimeout(timer);
      for (const a of animations) a.cancel();
    };
  }, []);

  return (
    <div
      ref={box}
      aria-hidden="true"
      style={{ position: 'absolute', left: 0, top: 0, width: `${width}px`, height: `${height}px`, pointerEvents: 'none', overflow: 'visible' }}
    >
      {squares.map((s, i) => (
        <span
          key={i}
          style={{
            position: 'absolute',
            left: `${s.x}px`,
            top: `${s.y}px`,
            width: `${s.size}px`,
            height: `${s.size}px`,
            background: s.color,
            opacity: mode === 'form' ? 0 : 1,
          }}
        />
      ))}
    </div>
  );
}
