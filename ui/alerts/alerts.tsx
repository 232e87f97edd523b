// Alerts on the desktop: received, never sent. `AlertButtons` is the note
// shown where the phone offers its hold-to-send buttons; `AlertOverlay`
// covers the window in red (SOS) or amber (help) until the user opens the
// conversation or closes it.

import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { describeLocation, openInMaps } from '../card/card-logic';
import { ALERTS_NOTE } from '../home/home';
import { Icon, fade, px, type Palette } from '../kit';
import type { AlertOverlayProps } from '../root/screens';

export const SOS_RED = '#b3261e';
export const HELP_AMBER = '#a35a00';
export const EMERGENCY_NOTE = "If they're in danger, call your local emergency number (000 in Australia).";
export const VIBRATION = { sos: [0, 600, 250, 600, 250, 600], help: [0, 300, 200, 300] } as const;

export interface AlertButtonsProps {
  theme: Palette;
  contactIds: readonly string[];
  scope: string;
  onSent?: () => void;
}

/** On the desktop: the note that alerts are sent from the phone. It sends nothing. */
export function AlertButtons({ theme }: AlertButtonsProps) {
  return (
    <p
      style={{
        margin: 0,
        fontSize: px(11),
        lineHeight: px(15),
        textAlign: 'center',
        color: theme.muted,
      }}
    >
      {ALERTS_NOTE}
    </p>
  );
}

/** The overlay's background for an alert level. */
export function overlayColor(level: string | undefined): string {
  return level === 'sos' ? SOS_RED : HELP_AMBER;
}

function vibrate(pattern: readonly number[] | number): void {
  const nav = (globalThis as { navigator?: { vibrate?: (p: number | number[]) => boolean } }).navigator;
  if (!nav || typeof nav.vibrate !== 'function') return;
  try {
    nav.vibrate(typeof pattern === 'number' ? pattern : [...pattern]);
  } catch {
    // No vibration device: nothing to do.
  }
}

const outlined = {
  boxSizing: 'border-box',
  width: '100%',
  maxWidth: px(360),
  border: '2px solid #fff',
  borderRadius: px(14),
  padding: `${px(14)} ${px(16)}`,
  background: 'transparent',
  color: '#fff',
  fontSize: px(16),
  fontWeight: 700,
  fontFamily: 'inherit',
  cursor: 'pointer',
} as const;

export function AlertOverlay({ msg, from, now, onOpenChat, onClose }: AlertOverlayProps) {
  const layer = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const sos = msg.alert?.level === 'sos';
  const loc = msg.alert?.loc ?? null;

  // From the commit that draws it: the overlay starts transparent and takes
  // an Escape pressed as soon as it shows.
  useLayoutEffect(() => {
    const el = layer.current;
    const stopFade = el ? fade(el, 0, 1, 250) : () => {};
    el?.focus({ preventScroll: true });
    // Taken on the window before anything below sees it: Escape closes the
    // overlay only, not also a dialog left open on the screen under it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopImmediatePropagation();
        close.current();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      stopFade();
      window.removeEventListener('keydown', onKey, true);
    };
  }, []);

  // A new alert (the overlay replaced by a second one) vibrates again.
  useEffect(() => {
    vibrate(sos ? VIBRATION.sos : VIBRATION.help);
    return () => vibrate(0);
  }, [msg.id]);

  return (
    <div
      ref={layer}
      role="dialog"
      aria-modal="true"
      aria-label={`${sos ? 'SOS' : 'Help'} from ${from}`}
      tabIndex={-1}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 1500,
        background: overlayColor(msg.alert?.level),
        color: '#fff',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: px(14),
        padding: px(28),
        overflowY: 'auto',
        outline: 'none',
        textAlign: 'center',
      }}
    >
      <div role="alert" aria-live="assertive" aria-atomic="true" style={{ display: 'contents' }}>
        <div style={{ fontSize: px(72), fontWeight: 900, letterSpacing: px(6), lineHeight: 1 }}>
          {sos ? 'SOS' : 'HELP'}
        </div>
        <div style={{ fontSize: px(20), fontWeight: 700 }}>from {from}</div>
        <div style={{ fontSize: px(17), overflowWrap: 'anywhere' }}>{msg.text}</div>
        <div style={{ fontSize: px(13), opacity: 0.9 }}>
          {describeLocation(loc, now, msg.alert?.shared !== false)}
        </div>
      </div>
      {loc && (
        <button
          type="button"
          onClick={() => openInMaps(loc)}
          style={{
            ...outlined,
            background: '#fff',
            color: SOS_RED,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            gap: px(8),
          }}
        >
          <Icon name="pin" size={20} color={SOS_RED} />
          Open in maps
        </button>
      )}
      <button type="button" onClick={onOpenChat} style={outlined}>
        Open the chat
      </button>
      <button type="button" onClick={onClose} style={outlined}>
        Close
      </button>
      {sos && <div style={{ fontSize: px(12), opacity: 0.85, marginTop: px(6) }}>{EMERGENCY_NOTE}</div>}
    </div>
  );
}
