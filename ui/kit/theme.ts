// Palettes, colour mode and type styles shared by every screen.
//
// Screens never pick colours of their own: they receive the current palette
// as `theme` and draw with its named colours.

import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { useMediaQuery } from './media';

export interface Palette {
  /** Window background behind panels; text colour of a toast. */
  readonly bg: string;
  /** Background of the whole screen area. */
  readonly screen: string;
  /** Cards, rows and plain buttons. */
  readonly panel: string;
  /** Main text and icon colour; toast background. */
  readonly ink: string;
  /** Secondary text, hints, meta lines. */
  readonly muted: string;
  /** Borders, separators, off-state of switches. */
  readonly line: string;
  /** Primary actions, selection, links, badges, spinners. */
  readonly accent: string;
  /** Text and icons drawn on `accent`. */
  readonly accentInk: string;
  /** Warnings and the sparks of the mark. */
  readonly amber: string;
  /** Destructive actions, errors, warn toasts. */
  readonly danger: string;
  /** Background of the other side's message card. */
  readonly theirs: string;
  /** Text on `theirs`. */
  readonly theirsInk: string;
  /** Dimming layer behind a dialog. */
  readonly backdrop: string;
  /** Dialog sheet gradient, start. */
  readonly sheetA: string;
  /** Dialog sheet gradient, end. */
  readonly sheetB: string;
}

export const LIGHT: Palette = Object.freeze({
  bg: '#eef1f6',
  screen: '#f7f8fb',
  panel: '#ffffff',
  ink: '#141824',
  muted: '#5b6375',
  line: '#d6dbe5',
  accent: '#2b5cff',
  accentInk: '#ffffff',
  amber: '#c76f00',
  danger: '#cf3434',
  theirs: '#e3e7ef',
  theirsInk: '#141824',
  backdrop: 'rgba(20,24,36,0.45)',
  sheetA: '#ffffff',
  sheetB: '#eef2ff',
});

export const DARK: Palette = Object.freeze({
  bg: '#0d1017',
  screen: '#0f131b',
  panel: '#151a24',
  ink: '#e8ecf4',
  muted: '#94a0b6',
  line: '#273041',
  accent: '#7395ff',
  accentInk: '#0a0e18',
  amber: '#f2a43a',
  danger: '#ff6b6b',
  theirs: '#222a38',
  theirsInk: '#e8ecf4',
  backdrop: 'rgba(0,0,0,0.6)',
  sheetA: '#1a2030',
  sheetB: '#141a2a',
});

export type ColorMode = 'system' | 'light' | 'dark';

export const COLOR_MODES: readonly ColorMode[] = Object.freeze(['system', 'light', 'dark']);

/** The cycle of the colour-mode button. */
export const NEXT_MODE: Readonly<Record<ColorMode, ColorMode>> = Object.freeze({
  system: 'light',
  light: 'dark',
  dark: 'system',
});

/** How each mode is named to the user. */
export const MODE_NAMES: Readonly<Record<ColorMode, string>> = Object.freeze({
  system: 'System',
  light: 'Light',
  dark: 'Dark',
});

export function isColorMode(value: unknown): value is ColorMode {
  return value === 'system' || value === 'light' || value === 'dark';
}

/** The colour scheme the desktop reports, or null when it reports none. */
export type ColorScheme = 'light' | 'dark' | null;

/**
 * The palette for a mode. "system" takes the desktop's scheme; the dark
 * palette is used only when that resolves to "dark", the light palette in
 * every other case (also when the desktop reports no scheme).
 */
export function paletteFor(mode: ColorMode, systemScheme: ColorScheme): Palette {
  const resolved = mode === 'system' ? systemScheme : mode;
  return resolved === 'dark' ? DARK : LIGHT;
}

/** True exactly for the dark palette object (identity, not colours). */
export function isDark(palette: Palette): boolean {
  return palette === DARK;
}

export interface ThemeModeValue {
  readonly mode: ColorMode;
  readonly setMode: (mode: ColorMode) => void;
}

/**
 * The one holder of the colour mode. Without a provider it reads "system"
 * and setting the mode does nothing; the app root provides and persists it.
 */
export const ThemeModeContext = createContext<ThemeModeValue>({
  mode: 'system',
  setMode: () => {},
});

export function useThemeMode(): ThemeModeValue {
  return useContext(ThemeModeContext);
}

const DARK_QUERY = '(prefers-color-scheme: dark)';
const LIGHT_QUERY = '(prefers-color-scheme: light)';

/** The desktop's colour scheme, followed live as it changes. */
export function useColorScheme(): ColorScheme {
  const dark = useMediaQuery(DARK_QUERY);
  const light = useMediaQuery(LIGHT_QUERY);
  return dark ? 'dark' : light ? 'light' : null;
}

/** The current palette: the mode from `ThemeModeContext`, "system" resolved live. */
export function useTheme(): Palette {
  const { mode } = useThemeMode();
  const scheme = useColorScheme();
  return paletteFor(mode, scheme);
}

/** Type styles: `display` for titles and big numbers, `mono` for codes and keys. */
export const font = Object.freeze({
  display: Object.freeze({ fontWeight: 700, letterSpacing: '-0.3px' }),
  mono: Object.freeze({
    fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
  }),
  sans: Object.freeze({
    fontFamily: 'system-ui, -apple-system, "Cantarell", "Noto Sans", "DejaVu Sans", sans-serif',
  }),
});
