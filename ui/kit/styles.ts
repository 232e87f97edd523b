// Style computations of the shared controls, kept apart from the components
// so that the rules (colours per state, sizes, gradient geometry) are plain
// functions of their inputs.
//
// Lengths are written with their unit: the renderer hands style values to the
// DOM as they are, and a bare number is not a valid length there.

import type { CSSProperties } from 'preact';
import { NEXT_MODE, MODE_NAMES, type ColorMode, type Palette } from './theme';
import type { IconName } from './icons';

export const px = (n: number): string => `${n}px`;

export interface ButtonLook {
  primary?: boolean;
  danger?: boolean;
  disabled?: boolean;
  pressed?: boolean;
}

/** The text button: fill, border and text by role; opacity by state. */
export function buttonStyle(
  theme: Palette,
  look: ButtonLook,
  extra?: CSSProperties,
): CSSProperties {
  const { primary = false, danger = false, disabled = false, pressed = false } = look;
  const fill = primary ? theme.accent : danger ? theme.danger : theme.panel;
  const edge = primary ? theme.accent : danger ? theme.danger : theme.line;
  const text = primary ? theme.accentInk : danger ? '#fff' : theme.ink;
  return {
    boxSizing: 'border-box',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    textAlign: 'center',
    background: fill,
    border: `1px solid ${edge}`,
    color: text,
    fontFamily: 'inherit',
    fontSize: px(15),
    fontWeight: 600,
    lineHeight: 1.25,
    borderRadius: px(12),
    padding: `${px(12)} ${px(18)}`,
    minHeight: px(46),
    margin: '0',
    cursor: disabled ? 'default' : 'pointer',
    opacity: disabled ? 0.45 : pressed ? 0.8 : 1,
    userSelect: 'none',
    WebkitTapHighlightColor: 'transparent',
    ...extra,
  };
}

export interface IconButtonLook {
  danger?: boolean;
  filled?: boolean;
  pressed?: boolean;
}

export const ICON_BUTTON_SIZE = 40;
export const ICON_BUTTON_GLYPH = 19;
/** How far the touch area reaches beyond the visible square, on every side. */
export const ICON_BUTTON_SLOP = 6;

/** The square icon button: border, fill and glyph colour by role. */
export function iconButtonStyle(
  theme: Palette,
  look: IconButtonLook,
): { button: CSSProperties; glyph: string } {
  const { danger = false, filled = false, pressed = false } = look;
  const edge = danger ? theme.danger : filled ? theme.accent : theme.line;
  const glyph = filled ? theme.accentInk : danger ? theme.danger : theme.ink;
  return {
    glyph,
    button: {
      position: 'relative',
      boxSizing: 'border-box',
      display: 'flex',
      alignItems: 'center',
      justifyContent: 'center',
      flex: 'none',
      width: px(ICON_BUTTON_SIZE),
      height: px(ICON_BUTTON_SIZE),
      padding: '0',
      margin: '0',
      borderRadius: px(11),
      border: `1px solid ${edge}`,
      background: filled ? theme.accent : 'transparent',
      color: glyph,
      cursor: 'pointer',
      opacity: pressed ? 0.7 : 1,
      WebkitTapHighlightColor: 'transparent',
    },
  };
}

/** One pill of a single-choice row. */
export function pillStyle(theme: Palette, selected: boolean): CSSProperties {
  return {
    boxSizing: 'border-box',
    borderRadius: px(999),
    border: `1px solid ${selected ? theme.accent : theme.line}`,
    background: selected ? theme.accent : 'transparent',
    color: selected ? theme.accentInk : theme.ink,
    padding: `${px(8)} ${px(14)}`,
    fontFamily: 'inherit',
    fontSize: px(14),
    lineHeight: 1.2,
    margin: '0',
    cursor: 'pointer',
    WebkitTapHighlightColor: 'transparent',
  };
}

export const SWITCH_WIDTH = 46;
export const SWITCH_HEIGHT = 28;
const THUMB = 22;

/** A switch: the track's colour says on or off; the thumb sits at that end. */
export function switchStyle(
  theme: Palette,
  on: boolean,
  disabled: boolean,
): { track: CSSProperties; thumb: CSSProperties } {
  const inset = (SWITCH_HEIGHT - THUMB) / 2;
  return {
    track: {
      position: 'relative',
      boxSizing: 'border-box',
      flex: 'none',
      width: px(SWITCH_WIDTH),
      height: px(SWITCH_HEIGHT),
      padding: '0',
      margin: '0',
      border: 'none',
      borderRadius: px(SWITCH_HEIGHT / 2),
      background: on ? theme.accent : theme.line,
      cursor: disabled ? 'default' : 'pointer',
      opacity: disabled ? 0.45 : 1,
      WebkitTapHighlightColor: 'transparent',
    },
    thumb: {
      position: 'absolute',
      top: px(inset),
      left: px(inset),
      width: px(THUMB),
      height: px(THUMB),
      borderRadius: '50%',
      background: '#ffffff',
      boxShadow: '0 1px 3px rgba(0,0,0,0.3)',
      transform: `translateX(${on ? px(SWITCH_WIDTH - THUMB - 2 * inset) : '0px'})`,
    },
  };
}

export type ToastTone = 'info' | 'warn';

/** The toast box, without its opacity (which its timing drives). */
export function toastStyle(theme: Palette, tone: ToastTone): CSSProperties {
  return {
    position: 'fixed',
    top: px(8),
    left: px(14),
    right: px(14),
    zIndex: 2147483000,
    pointerEvents: 'none',
    boxSizing: 'border-box',
    borderRadius: px(12),
    padding: px(12),
    borderLeft: `4px solid ${tone === 'warn' ? theme.danger : theme.accent}`,
    background: theme.ink,
    color: theme.bg,
    fontSize: px(13),
    lineHeight: 1.35,
    overflowWrap: 'anywhere',
  };
}

/** The glyph of the colour-mode button for each mode. */
export const MODE_GLYPHS: Readonly<Record<ColorMode, IconName>> = Object.freeze({
  system: 'system',
  light: 'sun',
  dark: 'moon',
});

/** Accessible name of the colour-mode button, e.g. "Theme: System (tap for Light)". */
export function colorModeLabel(mode: ColorMode): string {
  return `Theme: ${MODE_NAMES[mode]} (tap for ${MODE_NAMES[NEXT_MODE[mode]]})`;
}

/**
 * A CSS gradient that puts `from` at the top-left corner of a w × h box and
 * `to` at the point (0.4 w, h), holding each colour beyond its point.
 *
 * CSS places colour stops along a line through the box centre whose length
 * makes the corners reach 0% and 100%; the two points are projected onto that
 * line to find where their stops lie.
 */
export function sheetGradient(width: number, height: number, from: string, to: string): string {
  const ex = 0.4 * width;
  const ey = height;
  // CSS angles: 0deg points up, growing clockwise, with y pointing down.
  const angle = Math.atan2(ex, -ey);
  const ux = Math.sin(angle);
  const uy = -Math.cos(angle);
  const length = Math.abs(width * ux) + Math.abs(height * uy);
  const at = (x: number, y: number) =>
    length > 0 ? ((x - width / 2) * ux + (y - height / 2) * uy) / length + 0.5 : 0;
  const pct = (t: number) => `${(Math.round(t * 10000) / 100).toString()}%`;
  const degrees = Math.round(((angle * 180) / Math.PI) * 1000) / 1000;
  return `linear-gradient(${degrees}deg, ${from} ${pct(at(0, 0))}, ${to} ${pct(at(ex, ey))})`;
}
