// The full-window lock screen: choose a PIN, confirm it, or enter it to
// unlock; the forgot and reset dialogs. Its behaviour lives in LockController.

import { useLayoutEffect, useMemo, useReducer } from 'preact/hooks';
import { useClient } from '../app/context';
import { Button, Dialog, Mark, Spinner, font, px, type Palette } from '../kit';
import {
  FORGOT_RESET_TEXT,
  LockController,
  RESET_TEXT,
  busyText,
  dotCount,
  FORGOT_TEXT,
  lockHint,
  lockTitle,
  longPinLink,
  type LockKey,
  type LockOps,
} from './lock-controller';

export interface LockScreenProps {
  theme: Palette;
  initial: 'unlock' | 'set';
  onUnlocked: () => void;
  /** The lock operations; the app's client when not given. */
  ops?: LockOps;
}

const KEYS: readonly LockKey[] = ['1', '2', '3', '4', '5', '6', '7', '8', '9', 'del', '0', 'ok'];
const KEY_NAMES: Partial<Record<LockKey, string>> = { del: 'Delete', ok: 'Done' };
const KEY_LABELS: Partial<Record<LockKey, string>> = { del: '⌫', ok: '✓' };

export function LockScreen({ theme, initial, onUnlocked, ops }: LockScreenProps) {
  const client = useClient();
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // A fresh controller for each opening; the callback is read when it fires.
  const latest = useMemo(() => ({ onUnlocked }), []);
  latest.onUnlocked = onUnlocked;
  const controller = useMemo(
    () => new LockController(initial, ops ?? client, () => latest.onUnlocked()),
    [],
  );

  // Listening from the commit that draws the screen, so no key typed as soon
  // as it shows is lost (effects run only after the next frame).
  useLayoutEffect(() => {
    const off = controller.subscribe(() => redraw(0));
    void controller.open();
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.altKey || e.metaKey || typingInField(e.target)) return;
      if (controller.keyboard(e.key)) e.preventDefault();
    };
    addEventListener('keydown', onKey);
    return () => {
      off();
      removeEventListener('keydown', onKey);
      controller.dispose();
    };
  }, [controller]);

  const s = controller.state;
  const dots = dotCount(s);
  const link = {
    fontSize: px(14),
    textDecoration: 'underline',
    padding: px(6),
    color: theme.accent,
    background: 'none',
    border: 'none',
    cursor: 'pointer',
    ...font.sans,
  };

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={lockTitle(s)}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 50,
        background: theme.screen,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: px(12),
        padding: px(24),
        overflow: 'auto',
        ...font.sans,
      }}
    >
      <Mark theme={theme} size={56} />
      <h1 style={{ margin: 0, fontSize: px(22), fontWeight: 700, color: theme.ink }}>{lockTitle(s)}</h1>
      <p
        style={{
          margin: 0,
          fontSize: px(13),
          textAlign: 'center',
          maxWidth: px(300),
          lineHeight: px(19),
          color: theme.muted,
        }}
      >
        {lockHint(s)}
      </p>
      <div
        role="img"
        aria-label={`${s.entry.length} digits entered`}
        style={{ display: 'flex', gap: px(12), minHeight: px(16), marginTop: px(6), alignItems: 'center' }}
      >
        {Array.from({ length: dots }, (_, i) => {
          const on = i < s.entry.length;
          return (
            <span
              key={i}
              data-filled={on ? 'true' : 'false'}
              style={{
                width: px(14),
                height: px(14),
                boxSizing: 'border-box',
                borderRadius: '50%',
                border: `1.5px solid ${on ? theme.accent : theme.muted}`,
                background: on ? theme.accent : 'transparent',
              }}
            />
          );
        })}
      </div>
      <div aria-live="polite" style={{ minHeight: px(18), display: 'flex', alignItems: 'center', gap: px(8) }}>
        {s.busy ? (
          <>
            <Spinner color={theme.accent} size={18} />
            <span style={{ color: theme.muted, fontSize: px(13) }}>{busyText(s)}</span>
          </>
        ) : (
          <span style={{ color: theme.danger, fontSize: px(13), textAlign: 'center' }}>{s.message}</span>
        )}
      </div>
      <div style={{ width: px(252), display: 'flex', flexWrap: 'wrap', gap: px(12) }}>
        {KEYS.map((k) => (
          <PadKey key={k} theme={theme} k={k} onPress={() => controller.key(k)} />
        ))}
      </div>
      <div style={{ display: 'flex', gap: px(20), marginTop: px(8) }}>
        {s.mode === 'set' && (
          <button type="button" style={link} onClick={() => controller.toggleLong()}>
            {longPinLink(s)}
          </button>
        )}
        {s.mode === 'unlock' && (
          <button type="button" style={link} onClick={() => controller.openForgot()}>
            Forgot PIN?
          </button>
        )}
      </div>

      <Dialog theme={theme} visible={s.forgotOpen} onClose={() => controller.closeForgot()} title="Forgot your PIN?">
        <DialogText theme={theme}>{FORGOT_TEXT}</DialogText>
        <DialogText theme={theme}>{FORGOT_RESET_TEXT}</DialogText>
        <Button theme={theme} danger label="Reset Orvanel" onPress={() => controller.openReset()} />
        <Button theme={theme} label="Cancel" onPress={() => controller.closeForgot()} />
      </Dialog>
      <Dialog theme={theme} visible={s.resetOpen} onClose={() => controller.closeReset()} title="Reset Orvanel?">
        <DialogText theme={theme}>{RESET_TEXT}</DialogText>
        <Button
          theme={theme}
          danger
          label="Reset and delete everything"
          onPress={() => void controller.confirmReset()}
        />
        <Button theme={theme} label="Keep" onPress={() => controller.closeReset()} />
      </Dialog>
    </div>
  );
}

/** Keys typed into a text field belong to that field, not to the PIN entry. */
function typingInField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return el.isContentEditable || el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT';
}

function DialogText({ theme, children }: { theme: Palette; children: string }) {
  return <p style={{ margin: 0, fontSize: px(14), lineHeight: px(20), color: theme.muted }}>{children}</p>;
}

function PadKey({ theme, k, onPress }: { theme: Palette; k: LockKey; onPress: () => void }) {
  const [pressed, setPressed] = useReducer((_: boolean, v: boolean) => v, false);
  const ok = k === 'ok';
  return (
    <button
      type="button"
      aria-label={KEY_NAMES[k] ?? k}
      onClick={onPress}
      onPointerDown={() => setPressed(true)}
      onPointerUp={() => setPressed(false)}
      onPointerLeave={() => setPressed(false)}
      style={{
        width: px(72),
        height: px(58),
        borderRadius: px(16),
        border: `1px solid ${theme.line}`,
        background: ok ? theme.accent : theme.panel,
        color: ok ? theme.accentInk : theme.ink,
        fontSize: px(22),
        fontWeight: 600,
        opacity: pressed ? 0.7 : 1,
        cursor: 'pointer',
        ...font.sans,
      }}
    >
      {KEY_LABELS[k] ?? k}
    </button>
  );
}
