// The frame a conversation screen is drawn in, shared by direct and group
// conversations: the header bar, the banner line, the stage column with its
// stack and meta lines, the text composer, the disappearing-time dialog and
// the toasts. Each screen adds only what is its own.

import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { TTL_CHOICES } from '../app/constants';
import type { MessageView } from '../app/types';
import { metaLine } from '../card/card-logic';
import { Button, Dialog, IconButton, Pills, Toast, font, px, type Palette, type ToastTone } from '../kit';
import { MAX_TEXT, TTL_LABELS, stackLine } from './texts';

/** Whether the page is in the foreground, where a shown message counts as read. */
export function pageVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

/** The style of a dialog's explaining paragraph. */
export function dialogText(theme: Palette) {
  return { margin: 0, fontSize: px(14), lineHeight: px(20), color: theme.muted } as const;
}

const oneLine = (style: Record<string, string | number>) =>
  ({ ...style, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }) as const;

interface FrameProps {
  theme: Palette;
  onBack: () => void;
  /** Drawn between the back button and the title lines. */
  lead?: ComponentChildren;
  title: string;
  subtitle: string;
  /** The icon buttons at the header's end. */
  actions: ComponentChildren;
  banner: string;
  /** The stage column, the composer and the dialogs, in this order. */
  children: ComponentChildren;
  /** The list `useToasts` answers, drawn last. */
  toasts: ComponentChildren;
}

/** The whole conversation screen: header, banner, the screen's own parts, toasts. */
export function ConversationFrame(p: FrameProps) {
  const { theme } = p;
  const hairline = `1px solid ${theme.line}`;
  return (
    <div style={{ position: 'absolute', inset: 0, display: 'flex', flexDirection: 'column', background: theme.screen, color: theme.ink }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: px(10), padding: `${px(10)} ${px(14)}`, borderBottom: hairline }}>
        <IconButton theme={theme} icon="back" label="Back to contacts" onPress={p.onBack} />
        {p.lead}
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={oneLine({ fontSize: px(16), fontWeight: 700 })}>{p.title}</div>
          <div style={oneLine({ fontSize: px(12), color: theme.muted })}>{p.subtitle}</div>
        </div>
        {p.actions}
      </header>
      <div style={{ fontSize: px(12), textAlign: 'center', color: theme.muted, padding: `${px(7)} ${px(14)}`, borderBottom: hairline }}>
        {p.banner}
      </div>
      {p.children}
      {p.toasts}
    </div>
  );
}

interface StageColumnProps {
  theme: Palette;
  /** How many messages lie under the top one, and how many of those are unread. */
  stack: { readonly under: number; readonly unreadUnder: number };
  /** The message whose meta line shows under the stage, if any. */
  shown: MessageView | null;
  now: number;
  /** What stands on the stage: cards or the empty-stage text. */
  children: ComponentChildren;
  /** Drawn under the meta line. */
  after?: ComponentChildren;
}

/** The stack line, the stage and the meta line, one above the other. */
export function StageColumn({ theme, stack, shown, now, children, after }: StageColumnProps) {
  const mono = { ...font.mono, fontSize: px(11), textAlign: 'center' as const, minHeight: '1.2em', lineHeight: 1.2 };
  return (
    <div style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column', padding: `0 ${px(14)}` }}>
      <div style={{ ...mono, padding: px(6), color: theme.ink }}>{stackLine(stack.under, stack.unreadUnder) || '\u00a0'}</div>
      <div style={{ position: 'relative', flex: 1, minHeight: 0 }}>{children}</div>
      <div style={{ ...mono, padding: px(7), color: theme.muted }}>{(shown ? metaLine(shown, now) : '') || '\u00a0'}</div>
      {after}
    </div>
  );
}

/** The text an empty stage shows in its middle. */
export function EmptyStage({ theme, text }: { theme: Palette; text: string }) {
  return (
    <div
      style={{
        position: 'absolute',
        inset: 0,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        textAlign: 'center',
        fontSize: px(15),
        lineHeight: px(22),
        color: theme.muted,
        padding: px(24),
      }}
    >
      {text}
    </div>
  );
}

interface ComposerProps {
  theme: Palette;
  /** The field's placeholder and accessible name. */
  label: string;
  /** Gets the trimmed text, never empty; the field is emptied. */
  onSend: (text: string) => void;
  /** Drawn before the field. */
  lead?: ComponentChildren;
}

/** The text field and the send button; Enter sends too. */
export function Composer({ theme, label, onSend, lead }: ComposerProps) {
  const [draft, setDraft] = useState('');
  const send = () => {
    const text = draft.trim();
    if (text === '') return;
    setDraft('');
    onSend(text.slice(0, MAX_TEXT));
  };
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
      style={{ display: 'flex', alignItems: 'center', gap: px(10), padding: px(12), borderTop: `1px solid ${theme.line}`, margin: 0 }}
    >
      {lead}
      <input
        type="text"
        value={draft}
        maxLength={MAX_TEXT}
        placeholder={label}
        aria-label={label}
        enterKeyHint="send"
        onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value.slice(0, MAX_TEXT))}
        style={{
          flex: 1,
          minWidth: 0,
          border: `1px solid ${theme.line}`,
          background: theme.panel,
          color: theme.ink,
          borderRadius: px(999),
          padding: `${px(10)} ${px(16)}`,
          fontSize: px(15),
          fontFamily: 'inherit',
          outlineColor: theme.accent,
        }}
      />
      <IconButton theme={theme} icon="send" label="Send" filled onPress={send} />
    </form>
  );
}

interface TtlDialogProps {
  theme: Palette;
  visible: boolean;
  onClose: () => void;
  /** The paragraph explaining what the time does here. */
  text: string;
  value: number;
  /** Stores the chosen time; a failure leaves the shown value as it was. */
  onChange: (ttl: number) => Promise<unknown>;
}

/** The disappearing-time choice. */
export function TtlDialog({ theme, visible, onClose, text, value, onChange }: TtlDialogProps) {
  return (
    <Dialog theme={theme} visible={visible} onClose={onClose} title="Disappearing messages">
      <p style={dialogText(theme)}>{text}</p>
      <Pills
        theme={theme}
        label="Delete after reading"
        options={TTL_CHOICES.map((v) => ({ value: v, label: TTL_LABELS[v] ?? String(v) }))}
        value={value}
        onChange={(ttl) => void onChange(ttl).catch(() => {})}
      />
      <Button theme={theme} label="Done" primary onPress={onClose} />
    </Dialog>
  );
}

interface ToastItem {
  readonly id: number;
  readonly text: string;
  readonly tone: ToastTone;
}

/** A screen's toasts: `toast` shows one, `list` is what to draw. */
export function useToasts(theme: Palette) {
  const [items, setItems] = useState<ToastItem[]>([]);
  const lastId = useRef(0);
  const toast = (text: string, tone: ToastTone = 'info') => {
    const id = ++lastId.current;
    setItems((list) => [...list, { id, text, tone }]);
  };
  const list = items.map((t) => (
    <Toast key={t.id} theme={theme} text={t.text} tone={t.tone} onDone={() => setItems((l) => l.filter((x) => x.id !== t.id))} />
  ));
  return { toast, list };
}
