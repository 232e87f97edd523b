// The line glyphs of the interface, drawn as SVG on a 24 × 24 grid, and the
// product mark.

import type { Palette } from './theme';

/** One element of a glyph, in grid units. */
export type Shape =
  | { readonly kind: 'path'; readonly d: string }
  | { readonly kind: 'circle'; readonly cx: number; readonly cy: number; readonly r: number }
  | {
      readonly kind: 'rect';
      readonly x: number;
      readonly y: number;
      readonly width: number;
      readonly height: number;
      readonly rx: number;
    };

const path = (d: string): Shape => ({ kind: 'path', d });
const circle = (cx: number, cy: number, r: number): Shape => ({ kind: 'circle', cx, cy, r });
const rect = (x: number, y: number, width: number, height: number, rx: number): Shape => ({
  kind: 'rect',
  x,
  y,
  width,
  height,
  rx,
});

export type IconName =
  | 'gear'
  | 'timer'
  | 'send'
  | 'trash'
  | 'chat'
  | 'qr'
  | 'camera'
  | 'back'
  | 'close'
  | 'system'
  | 'sun'
  | 'image'
  | 'plus'
  | 'group'
  | 'play'
  | 'moon'
  | 'alert'
  | 'pin';

export const ICONS: Readonly<Record<IconName, readonly Shape[]>> = Object.freeze({
  gear: [
    path(
      'M9.30 5.11 L9.86 2.23 L14.14 2.23 L14.70 5.11 L14.97 5.22 L17.39 3.58 L20.42 6.61 ' +
        'L18.78 9.03 L18.89 9.30 L21.77 9.86 L21.77 14.14 L18.89 14.70 L18.78 14.97 ' +
        'L20.42 17.39 L17.39 20.42 L14.97 18.78 L14.70 18.89 L14.14 21.77 L9.86 21.77 ' +
        'L9.30 18.89 L9.03 18.78 L6.61 20.42 L3.58 17.39 L5.22 14.97 L5.11 14.70 L2.23 14.14 ' +
        'L2.23 9.86 L5.11 9.30 L5.22 9.03 L3.58 6.61 L6.61 3.58 L9.03 5.22 Z',
    ),
    circle(12, 12, 3.2),
  ],
  timer: [circle(12, 13.5, 7.5), path('M12 9.5v4l2.6 1.6M9.5 2.75h5M12 2.75V6M18.4 6.6l1.3-1.3')],
  send: [path('M5 12h13M13 6l6 6-6 6')],
  trash: [path('M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3')],
  chat: [path('M5 5h14a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H10l-5 4v-4a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2z')],
  qr: [
    rect(3, 3, 7, 7, 1),
    rect(14, 3, 7, 7, 1),
    rect(3, 14, 7, 7, 1),
    path('M14 14h3v3M21 14v7h-7v-3'),
  ],
  camera: [
    path('M4 8h3l2-3h6l2 3h3a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V9a1 1 0 0 1 1-1z'),
    circle(12, 13.5, 3.5),
  ],
  back: [path('M15 5l-7 7 7 7')],
  close: [path('M6 6l12 12M18 6L6 18')],
  system: [rect(3, 4, 18, 13, 1.5), path('M8 20h8M12 17v3')],
  sun: [
    circle(12, 12, 4.5),
    path(
      'M12 2v2.5M12 19.5V22M22 12h-2.5M4.5 12H2M19.07 4.93l-1.77 1.77M6.7 17.3l-1.77 1.77' +
        'M19.07 19.07l-1.77-1.77M6.7 6.7 4.93 4.93',
    ),
  ],
  image: [rect(3, 5, 18, 14, 2), circle(9, 10, 1.8), path('M21 16l-5-5-8 8')],
  plus: [path('M12 5v14M5 12h14')],
  group: [
    circle(9, 8, 3.2),
    path('M3 20c0-3.3 2.7-6 6-6s6 2.7 6 6M16 5.2a3.2 3.2 0 0 1 0 6M18 14.4c1.8.8 3 2.6 3 4.6'),
  ],
  play: [path('M8 5.5v13l10.5-6.5L8 5.5z')],
  moon: [path('M20 13.5A8.5 8.5 0 1 1 10.5 4a6.5 6.5 0 0 0 9.5 9.5Z')],
  alert: [path('M12 3l9.5 17h-19L12 3zM12 10v4.5M12 17.5v.01')],
  pin: [
    path('M12 21s-6.5-6.2-6.5-11a6.5 6.5 0 0 1 13 0c0 4.8-6.5 11-6.5 11z'),
    circle(12, 10, 2.3),
  ],
});

/** The glyph's elements, or none for a name outside the set. */
export function iconShapes(name: string): readonly Shape[] {
  return Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name as IconName] : [];
}

/** Stroke width of a glyph: finer for the cog and the three colour-mode glyphs. */
export function iconStrokeWidth(name: string): number {
  if (name === 'gear') return 1.7;
  if (name === 'system' || name === 'sun' || name === 'moon') return 1.75;
  return 1.9;
}

function drawShape(shape: Shape, key: number) {
  switch (shape.kind) {
    case 'path':
      return <path key={key} d={shape.d} />;
    case 'circle':
      return <circle key={key} cx={shape.cx} cy={shape.cy} r={shape.r} />;
    case 'rect':
      return (
        <rect
          key={key}
          x={shape.x}
          y={shape.y}
          width={shape.width}
          height={shape.height}
          rx={shape.rx}
        />
      );
  }
}

export interface IconProps {
  name: IconName | string;
  size?: number;
  color?: string;
}

/** A line glyph. An unknown name takes its space and draws nothing. */
export function Icon({ name, size = 20, color = 'currentColor' }: IconProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke={color}
      stroke-width={iconStrokeWidth(name)}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
      style={{ display: 'block', flex: 'none' }}
    >
      {iconShapes(name).map(drawShape)}
    </svg>
  );
}

/** The speech bubble of the mark, on its 64 × 64 grid. */
export const MARK_BUBBLE =
  'M10 14h34a8 8 0 0 1 8 8v14a8 8 0 0 1-8 8H24l-10 8v-8h-4a8 8 0 0 1-8-8V22a8 8 0 0 1 8-8z';

/** The three sparks of the mark: [x, y, side] on the 64 × 64 grid. */
export const MARK_SPARKS: readonly (readonly [number, number, number])[] = Object.freeze([
  [52, 10, 4],
  [58, 4, 3],
  [56, 18, 3],
]);

export interface MarkProps {
  theme: Palette;
  size?: number;
}

/** The product mark: an `accent` speech bubble with three `amber` sparks. */
export function Mark({ theme, size = 64 }: MarkProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 64 64"
      aria-hidden="true"
      focusable="false"
      style={{ display: 'block', flex: 'none' }}
    >
      <path d={MARK_BUBBLE} fill={theme.accent} />
      {MARK_SPARKS.map(([x, y, s], i) => (
        <rect key={i} x={x} y={y} width={s} height={s} fill={theme.amber} />
      ))}
    </svg>
  );
}
