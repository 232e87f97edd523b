// The shared controls every screen is built from.

import type { CSSProperties, ComponentChildren } from 'preact';
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon, type IconName } from './icons';
import {
  ICON_BUTTON_GLYPH,
  ICON_BUTTON_SLOP,
  MODE_GLYPHS,
  buttonStyle,
  colorModeLabel,
  iconButtonStyle,
  pillStyle,
  px,
  sheetGradient,
  switchStyle,
  toastStyle,
  type ToastTone,
} from './styles';
import { NEXT_MODE, useThemeMode, type Palette } from './theme';
import { useReduceMotion } from './media';
import { fade, play } from './motion';
import { TOAST_TOTAL_MS, scheduleToastEnd, toastOpacity } from './toast-timing';

/** Tracks whether a pointer is held down on the element. */
function usePressed(enabled: boolean) {
  const [pressed, setPressed] = useState(false);
  const release = () => setPressed(false);
  return {
    pressed: enabled && pressed,
    handlers: {
      onPointerDown: (e: PointerEvent) => {
        if (enabled && e.button === 0) setPressed(true);
      },
      onPointerUp: release,
      onPointerLeave: release,
      onPointerCancel: release,
      onBlur: release,
    },
  };
}

/** Keeps the latest value of a callback without re-running effects on change. */
function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

export interface ButtonProps {
  theme: Palette;
  label: string;
  onPress?: () => void;
  primary?: boolean;
  danger?: boolean;
  disabled?: boolean;
  /** Applied last: screens use it for width and margins. */
  style?: CSSProperties;
}

export function Button({ theme, label, onPress, primary, danger, disabled, style }: ButtonProps) {
  const off = disabled === true;
  const { pressed, handlers } = usePressed(!off);
  return (
    <button
      type="button"
      disabled={off}
      style={buttonStyle(theme, { primary, danger, disabled: off, pressed }, style)}
      onClick={() => {
        if (!off) onPress?.();
      }}
      {...handlers}
    >
      {label}
    </button>
  );
}

export interface IconButtonProps {
  theme: Palette;
  icon: IconName;
  /** The accessible name. */
  label: string;
  onPress?: () => void;
  danger?: boolean;
  filled?: boolean;
}

export function IconButton({ theme, icon, label, onPress, danger, filled }: IconButtonProps) {
  const { pressed, handlers } = usePressed(true);
  const look = iconButtonStyle(theme, { danger, filled, pressed });
  return (
    <button
      type="button"
      aria-label={label}
      style={look.button}
      onClick={() => onPress?.()}
      {...handlers}
    >
      <Icon name={icon} size={ICON_BUTTON_GLYPH} color={look.glyph} />
      {/* Widens the touch area beyond the visible square. */}
      <span
        aria-hidden="true"
        style={{ position: 'absolute', inset: px(-ICON_BUTTON_SLOP), borderRadius: px(14) }}
      />
    </button>
  );
}

export interface ColorModeButtonProps {
  theme: Palette;
}

/** Cycles the colour mode: System → Light → Dark → System. */
export function ColorModeButton({ theme }: ColorModeButtonProps) {
  const { mode, setMode } = useThemeMode();
  return (
    <IconButton
      theme={theme}
      icon={MODE_GLYPHS[mode]}
      label={colorModeLabel(mode)}
      onPress={() => setMode(NEXT_MODE[mode])}
    />
  );
}

export interface PillOption<T> {
  value: T;
  label: string;
}

export interface PillsProps<T> {
  theme: Palette;
  options: readonly PillOption<T>[];
  value: T;
  onChange: (value: T) => void;
  /** Accessible name of the group. */
  label: string;
}

/** A wrapping row of single-choice pills: a radio group. */
export function Pills<T>({ theme, options, value, onChange, label }: PillsProps<T>) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const selected = options.findIndex((o) => o.value === value);
  const focusable = selected >= 0 ? selected : 0;
  const move = (from: number, step: number) => {
    const n = options.length;
    if (n === 0) return;
    const to = (from + step + n) % n;
    refs.current[to]?.focus();
    onChange(options[to]!.value);
  };
  return (
    <div
      role="radiogroup"
      aria-label={label}
      style={{ display: 'flex', flexWrap: 'wrap', gap: px(8) }}
    >
      {options.map((option, i) => {
        const checked = i === selected;
        return (
          <button
            key={String(option.value)}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="radio"
            aria-checked={checked}
            tabIndex={i === focusable ? 0 : -1}
            style={pillStyle(theme, checked)}
            onClick={() => onChange(option.value)}
            onKeyDown={(e) => {
              if (e.key === 'ArrowRight' || e.key === 'ArrowDown') {
                e.preventDefault();
                move(i, 1);
              } else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') {
                e.preventDefault();
                move(i, -1);
              }
            }}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export interface ToastProps {
  theme: Palette;
  text: string;
  onDone?: () => void;
  tone?: ToastTone;
}

/**
 * A transient notice over the top of the screen. It fades in over 200 ms,
 * holds for 2600 ms, fades out over 300 ms and then calls `onDone`. The
 * timing runs from the first showing; a change of text does not restart it.
 * It lets touches through and is announced politely by screen readers.
 */
export function Toast({ theme, text, onDone, tone = 'info' }: ToastProps) {
  const box = useRef<HTMLDivElement>(null);
  const done = useLatest(onDone);
  useEffect(() => {
    const el = box.current;
    // The opacity follows the toast's curve from the time it first showed.
    const stop = el ? play(TOAST_TOTAL_MS, (p) => el.style.setProperty('opacity', String(toastOpacity(p * TOAST_TOTAL_MS)))) : () => {};
    const cancel = scheduleToastEnd(() => done.current?.());
    return () => {
      cancel();
      stop();
    };
  }, []);
  return (
    <div
      ref={box}
      role="status"
      aria-live="polite"
      aria-atomic="true"
      style={{ ...toastStyle(theme, tone), opacity: 0 }}
    >
      {text}
    </div>
  );
}

export interface LinearGradientLikeProps {
  from: string;
  to: string;
  style?: CSSProperties;
  children?: ComponentChildren;
}

/**
 * A box that measures itself and, once it has a width, paints a gradient from
 * `from` at its top-left to `to` at (0.4, 1) of its size under its children,
 * clipping to its bounds.
 */
export function LinearGradientLike({ from, to, style, children }: LinearGradientLikeProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<{ w: number; h: number } | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const w = el.clientWidth;
      const h = el.clientHeight;
      setSize((old) => (old && old.w === w && old.h === h ? old : { w, h }));
    };
    measure();
    if (typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const painted =
    size && size.w > 0 ? { backgroundImage: sheetGradient(size.w, size.h, from, to) } : {};
  return (
    <div
      ref={ref}
      style={{
        position: 'relative',
        overflow: 'hidden',
        backgroundColor: from,
        ...style,
        ...painted,
      }}
    >
      {children}
    </div>
  );
}

const DIALOG_FADE_MS = 200;
const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), ' +
  'select:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Open dialogs, innermost last: only the innermost answers Escape and keeps focus. */
const openDialogs: HTMLElement[] = [];

export interface DialogProps {
  theme: Palette;
  visible: boolean;
  onClose: () => void;
  title: string;
  children?: ComponentChildren;
}

/**
 * A modal sheet at the bottom of the window over a dimmed layer. A press on
 * the layer outside the sheet or Escape calls `onClose`; focus moves into the
 * sheet while it is open, stays there, and returns where it was afterwards.
 */
export function Dialog({ theme, visible, onClose, title, children }: DialogProps) {
  const [mounted, setMounted] = useState(visible);
  const layer = useRef<HTMLDivElement>(null);
  const sheet = useRef<HTMLDivElement>(null);
  const close = useLatest(onClose);
  const titleId = useId();
  // A fade replaces the one before it (closing and reopening quickly).
  const fading = useRef(() => {});
  const fadeLayer = (from: number, to: number) => {
    fading.current();
    if (layer.current) fading.current = fade(layer.current, from, to, DIALOG_FADE_MS);
  };
  useEffect(() => () => fading.current(), []);

  useEffect(() => {
    if (visible) {
      setMounted(true);
      return;
    }
    if (!mounted) return;
    fadeLayer(1, 0);
    const timer = setTimeout(() => setMounted(false), DIALOG_FADE_MS);
    return () => clearTimeout(timer);
  }, [visible]);

  const open = mounted && visible;
  useLayoutEffect(() => {
    if (!open) return;
    const el = sheet.current;
    if (!el) return;
    fadeLayer(0, 1);
    const before = document.activeElement as HTMLElement | null;
    openDialogs.push(el);
    el.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== el) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        close.current();
      } else if (e.key === 'Tab') {
        const items = Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE));
        if (items.length === 0) {
          e.preventDefault();
          el.focus();
          return;
        }
        const first = items[0]!;
        const last = items[items.length - 1]!;
        const active = document.activeElement;
        if (e.shiftKey && (active === first || active === el || !el.contains(active))) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (active === last || !el.contains(active))) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      const at = openDialogs.lastIndexOf(el);
      if (at >= 0) openDialogs.splice(at, 1);
      if (before && before.isConnected && typeof before.focus === 'function') {
        before.focus({ preventScroll: true });
      }
    };
  }, [open]);

  if (!mounted) return null;
  return (
    <div
      ref={layer}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 1000,
        display: 'flex',
        flexDirection: 'column',
        justifyContent: 'flex-end',
        pointerEvents: visible ? 'auto' : 'none',
      }}
    >
      <button
        type="button"
        aria-label="Close"
        tabIndex={-1}
        onClick={() => close.current()}
        style={{
          position: 'absolute',
          inset: 0,
          width: '100%',
          height: '100%',
          margin: '0',
          padding: '0',
          border: 'none',
          background: theme.backdrop,
          cursor: 'default',
        }}
      />
      <div
        ref={sheet}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        style={{ position: 'relative', width: '100%', outline: 'none', maxHeight: '100%' }}
      >
        <LinearGradientLike
          from={theme.sheetA}
          to={theme.sheetB}
          style={{
            boxSizing: 'border-box',
            width: '100%',
            maxHeight: '100vh',
            overflowY: 'auto',
            borderTop: `3px solid ${theme.accent}`,
            borderTopLeftRadius: px(24),
            borderTopRightRadius: px(24),
            padding: `${px(22)} ${px(22)} ${px(34)}`,
            display: 'flex',
            flexDirection: 'column',
            gap: px(14),
          }}
        >
          <h2
            id={titleId}
            style={{ margin: '0', fontSize: px(18), fontWeight: 700, color: theme.ink }}
          >
            {title}
          </h2>
          {children}
        </LinearGradientLike>
      </div>
    </div>
  );
}

export interface SwitchProps {
  theme: Palette;
  value: boolean;
  onChange: (on: boolean) => void;
  /** The accessible name. */
  label: string;
  disabled?: boolean;
}

/** An on/off switch: `accent` track when on, `line` when off, white thumb. */
export function Switch({ theme, value, onChange, label, disabled }: SwitchProps) {
  const off = disabled === true;
  const reduceMotion = useReduceMotion();
  const look = switchStyle(theme, value, off);
  return (
    <button
      type="button"
      role="switch"
      aria-checked={value}
      aria-label={label}
      disabled={off}
      style={look.track}
      onClick={() => {
        if (!off) onChange(!value);
      }}
    >
      <span
        aria-hidden="true"
        style={{ ...look.thumb, transition: reduceMotion ? 'none' : 'transform 150ms ease-out' }}
      />
    </button>
  );
}

export interface SpinnerProps {
  color: string;
  size?: number;
}

/** A turning ring that shows work in progress. */
export function Spinner({ color, size = 28 }: SpinnerProps) {
  const ref = useRef<SVGSVGElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof el.animate !== 'function') return;
    let spin: Animation | null = null;
    try {
      spin = el.animate([{ transform: 'rotate(0deg)' }, { transform: 'rotate(360deg)' }], {
        duration: 900,
        iterations: Infinity,
      });
    } catch {
      // Without animations the ring stands still.
    }
    return () => spin?.cancel();
  }, []);
  return (
    <svg
      ref={ref}
      role="progressbar"
      aria-busy="true"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke={color}
      stroke-width={2.5}
      stroke-linecap="round"
      style={{ display: 'block', flex: 'none' }}
    >
      <path d="M12 3a9 9 0 1 1-9 9" />
    </svg>
  );
}
