// A field of 140 small squares over its parent's box that burst, drift, form
// or scatter, then report that they are done.
//
// Every field is painted on one canvas, made once and kept. Animating each
// square as an element of its own made the web engine keep about 2 MiB per
// field long after it was gone (it keeps memory for every animation it has
// run), and a canvas made and dropped per field still kept about 0.3 MiB.
// While fields run, the canvas stands in the card's layer and covers only
// their squares; between them it has no size and is out of the page.

import { useEffect, useRef } from 'preact/hooks';
import { cubicBezier } from '../kit/motion';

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

const FORM_EASING = cubicBezier(0.215, 0.61, 0.355, 1);
const MOVE_EASING = cubicBezier(0.25, 0.46, 0.45, 0.94);

/** Where one square is `p` (0 to 1, eased) through its move: offset, scale about its centre, opacity. */
export interface SquareFrame {
  readonly dx: number;
  readonly dy: number;
  readonly scale: number;
  readonly opacity: number;
}

/**
 * A forming square gathers in from its travel: unseen at first, fully shown
 * from 0.3 to 0.85, then gone. Every other square moves out by its travel,
 * shrinking to 0.35 and fading.
 */
export function squareFrame(s: Square, mode: ParticleMode, p: number): SquareFrame {
  const q = Math.min(1, Math.max(0, p));
  if (mode === 'form') {
    const opacity = q < 0.3 ? q / 0.3 : q <= 0.85 ? 1 : (1 - q) / 0.15;
    return { dx: s.dx * (1 - q), dy: s.dy * (1 - q), scale: 0.6 + 0.4 * q, opacity };
  }
  return { dx: s.dx * q, dy: s.dy * q, scale: 1 - 0.65 * q, opacity: 1 - q };
}

/** The square's frame `t` ms after its field started; it holds its first frame until its delay and its last after. */
export function squareAt(s: Square, mode: ParticleMode, t: number): SquareFrame {
  const linear = s.duration > 0 ? (t - s.delay) / s.duration : t >= s.delay ? 1 : 0;
  return squareFrame(s, mode, (mode === 'form' ? FORM_EASING : MOVE_EASING)(linear));
}

/** The box a field's squares cover over their whole move, relative to its anchor's box. */
export interface Extent {
  readonly left: number;
  readonly top: number;
  readonly right: number;
  readonly bottom: number;
}

export function fieldExtent(squares: readonly Square[]): Extent {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const s of squares) {
    left = Math.min(left, s.x + Math.min(0, s.dx));
    top = Math.min(top, s.y + Math.min(0, s.dy));
    right = Math.max(right, s.x + s.size + Math.max(0, s.dx));
    bottom = Math.max(bottom, s.y + s.size + Math.max(0, s.dy));
  }
  if (!(left < right && top < bottom)) return { left: 0, top: 0, right: 0, bottom: 0 };
  return { left: Math.floor(left), top: Math.floor(top), right: Math.ceil(right), bottom: Math.ceil(bottom) };
}

interface Field {
  readonly anchor: Element;
  readonly squares: readonly Square[];
  readonly mode: ParticleMode;
  readonly start: number;
  readonly length: number;
  readonly extent: Extent;
}

const fields = new Set<Field>();
let frame = 0;
// undefined: not made yet; null: this page cannot paint on a canvas.
let layer: { canvas: HTMLCanvasElement; g: CanvasRenderingContext2D } | null | undefined;

function paintLayer() {
  if (layer !== undefined) return layer;
  layer = null;
  if (typeof document === 'undefined' || typeof requestAnimationFrame !== 'function') return layer;
  const canvas = document.createElement('canvas');
  let g: CanvasRenderingContext2D | null = null;
  try {
    g = canvas.getContext('2d');
  } catch {
    g = null;
  }
  if (!g) return layer;
  canvas.setAttribute('aria-hidden', 'true');
  canvas.dataset.particles = '';
  canvas.width = 0;
  canvas.height = 0;
  canvas.style.cssText = 'position:absolute;left:0;top:0;width:0;height:0;pointer-events:none';
  layer = { canvas, g };
  return layer;
}

/** Empties the canvas and takes it out of the page: a canvas of no size holds no pixels. */
function rest(canvas: HTMLCanvasElement) {
  canvas.width = 0;
  canvas.height = 0;
  canvas.remove();
}

/**
 * Paints every running field at `now` and asks for the next frame while one
 * runs. The canvas stands in the layer of the newest field's card (its
 * anchor's parent, last), so whatever is drawn over the card (toasts,
 * dialogs, the alert overlay) is drawn over its particles too; and it is
 * only as large as the box the fields' squares cover.
 */
function paint(now: number) {
  frame = 0;
  const l = paintLayer();
  if (!l) return;
  const { canvas, g } = l;
  let host: Element | null = null;
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  const boxes = new Map<Field, DOMRect>();
  for (const f of fields) {
    if (now - f.start >= f.length || !f.anchor.isConnected) {
      fields.delete(f);
      continue;
    }
    // Read every frame: the field follows its box if the window changes.
    const box = f.anchor.getBoundingClientRect();
    boxes.set(f, box);
    host = f.anchor.parentElement ?? host;
    left = Math.min(left, box.left + f.extent.left);
    top = Math.min(top, box.top + f.extent.top);
    right = Math.max(right, box.left + f.extent.right);
    bottom = Math.max(bottom, box.top + f.extent.bottom);
  }
  if (!host || !(left < right && top < bottom)) {
    rest(canvas);
    return;
  }
  if (canvas.parentElement !== host || canvas.nextSibling) host.appendChild(canvas);
  const ratio = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1;
  left = Math.floor(left);
  top = Math.floor(top);
  const cssW = Math.ceil(right) - left;
  const cssH = Math.ceil(bottom) - top;
  const w = Math.ceil(cssW * ratio);
  const h = Math.ceil(cssH * ratio);
  // Placed in the coordinates of the box it is positioned in (its padding box).
  const ref = canvas.offsetParent ?? document.documentElement;
  const at = ref.getBoundingClientRect();
  const x = left - at.left - ref.clientLeft + ref.scrollLeft;
  const y = top - at.top - ref.clientTop + ref.scrollTop;
  const style = canvas.style;
  if (style.left !== `${x}px`) style.left = `${x}px`;
  if (style.top !== `${y}px`) style.top = `${y}px`;
  if (style.width !== `${cssW}px`) style.width = `${cssW}px`;
  if (style.height !== `${cssH}px`) style.height = `${cssH}px`;
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, w, h);
  g.setTransform(ratio, 0, 0, ratio, -left * ratio, -top * ratio);
  for (const [f, box] of boxes) {
    const t = now - f.start;
    for (const s of f.squares) {
      const sq = squareAt(s, f.mode, t);
      if (sq.opacity <= 0) continue;
      const size = s.size * sq.scale;
      g.globalAlpha = sq.opacity;
      g.fillStyle = s.color;
      g.fillRect(box.left + s.x + sq.dx + (s.size - size) / 2, box.top + s.y + sq.dy + (s.size - size) / 2, size, size);
    }
  }
  g.globalAlpha = 1;
  frame = requestAnimationFrame(paint);
}

/** Starts painting `squares` over `anchor`'s box; returns the stop. */
function paintField(anchor: Element, squares: readonly Square[], mode: ParticleMode): () => void {
  if (!paintLayer()) return () => {};
  const field: Field = {
    anchor,
    squares,
    mode,
    start: performance.now(),
    length: fieldLength(squares),
    extent: fieldExtent(squares),
  };
  fields.add(field);
  if (!frame) frame = requestAnimationFrame(paint);
  // The next frame paints without it (and empties the canvas if it was the last).
  return () => {
    fields.delete(field);
  };
}

export interface ParticlesProps {
  width: number;
  height: number;
  colors: readonly [string, string];
  mode: ParticleMode;
  onDone?: () => void;
}

export function Particles({ width, height, colors, mode, onDone }: ParticlesProps) {
  const box = useRef<HTMLDivElement>(null);
  const done = useRef(onDone);
  done.current = onDone;

  useEffect(() => {
    const squares = particleField(width, height, colors, mode);
    const stop = box.current ? paintField(box.current, squares, mode) : () => {};
    const timer = setTimeout(() => done.current?.(), fieldLength(squares));
    return () => {
      clearTimeout(timer);
      stop();
    };
  }, []);

  return (
    <div
      ref={box}
      aria-hidden="true"
      style={{ position: 'absolute', left: 0, top: 0, width: `${width}px`, height: `${height}px`, pointerEvents: 'none' }}
    />
  );
}
