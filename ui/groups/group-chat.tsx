// The conversation of one group: one message at a time with the sender's
// alias, text only, and leaving or ending instead of removing a contact.

import { useEffect, useRef, useState } from 'preact/hooks';
import { useEngine } from '../app/context';
import { TTL_CHOICES } from '../app/constants';
import { stackOf } from '../app/counts';
import { MessageCard } from '../card/message-card';
import { metaLine, type EnterStyle } from '../card/card-logic';
import { TTL_LABELS, MAX_TEXT, stackLine } from '../chat/texts';
import { groupName } from '../home/group-name';
import {
  Button,
  Dialog,
  IconButton,
  Pills,
  Toast,
  font,
  getReplyClears,
  playSound,
  px,
  useReduceMotion,
  type Palette,
} from '../kit';
import type { GroupChatProps } from '../root/screens';
import {
  GROUP_TTL_TEXT,
  doubleTapToast,
  emptyStageText,
  endsGroup,
  enterStyle,
  groupBanner,
  groupSubtitle,
  leaveDialog,
  readable,
  replyDeletes,
  senderName,
} from './group-logic';

type DialogName = 'ttl' | 'leave' | null;

interface ToastItem {
  readonly id: number;
  readonly text: string;
}

function pageVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

export function GroupChat({ theme, groupId, onBack }: GroupChatProps) {
  const { client, view, now } = useEngine();
  const group = view.groups.find((g) => g.id === groupId) ?? null;
  const groupRef = useRef(group);
  groupRef.current = group;
  const reduceMotion = useReduceMotion();
  const [draft, setDraft] = useState('');
  const [dialog, setDialog] = useState<DialogName>(null);
  const [toasts, setToasts] = useState<ToastItem[]>([]);
  const toastId = useRef(0);
  const leaving = useRef(false);
  // The enter style is fixed when a message first reaches the top.
  const entered = useRef<{ id: string; enter: EnterStyle } | null>(null);

  const toast = (text: string) => {
    const id = ++toastId.current;
    setToasts((list) => [...list, { id, text }]);
  };

  // A group that does not exist (any more) goes home at once.
  const missing = group === null;
  useEffect(() => {
    if (missing && !leaving.current) onBack();
  }, [missing]);

  const markIfReadable = (msgId: string) => {
    const g = groupRef.current;
    const top = g ? stackOf(g).top : null;
    if (!g || !top || top.id !== msgId || !readable(top) || !pageVisible()) return;
    client.groupMarkRead(g.id, top.id).catch(() => {});
  };

  // Back in the foreground: the top is read if it is another member's and unread.
  useEffect(() => {
    const onVisibility = () => {
      const g = groupRef.current;
      const top = g ? stackOf(g).top : null;
      if (top) markIfReadable(top.id);
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, []);

  if (!group) return null;
  const stack = stackOf(group);
  const top = stack.top;
  const confirm = leaveDialog(group);
  if (top && entered.current?.id !== top.id) entered.current = { id: top.id, enter: enterStyle(top) };

  const sendText = () => {
    const g = groupRef.current;
    const text = draft.trim();
    if (!g || text === '' || g.ended) return;
    setDraft('');
    playSound('sent');
    const del = replyDeletes(stackOf(g).top, getReplyClears());
    if (del !== null) client.groupDeleteNow(g.id, del).catch(() => {});
    client.groupSend(g.id, text.slice(0, MAX_TEXT)).catch(() => {});
  };

  const deleteTop = () => {
    const g = groupRef.current;
    const t = g ? stackOf(g).top : null;
    if (!g || !t) return;
    playSound('dissolve');
    client.groupDeleteNow(g.id, t.id).catch(() => {});
    const note = doubleTapToast(t);
    if (note) toast(note);
  };

  const leave = async () => {
    setDialog(null);
    leaving.current = true;
    try {
      await client.groupLeave(group.id);
    } catch {
      // Going home either way: the group is gone from view or stays for another try.
    }
    onBack();
  };

  const hairline = `1px solid ${theme.line}`;
  const mono = { ...font.mono, fontSize: px(11), textAlign: 'center' as const, minHeight: '1.2em', lineHeight: 1.2, color: theme.muted };
  return (
    <div style={{ position: 'absolute', inset: 0, display: 'flex', flexDirection: 'column', background: theme.screen, color: theme.ink }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: px(10), padding: `${px(10)} ${px(14)}`, borderBottom: hairline }}>
        <IconButton theme={theme} icon="back" label="Back to contacts" onPress={onBack} />
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={oneLine({ fontSize: px(16), fontWeight: 700 })}>{groupName(group)}</div>
          <div style={oneLine({ fontSize: px(12), color: theme.muted })}>{groupSubtitle(group)}</div>
        </div>
        <IconButton theme={theme} icon="timer" label="Disappearing messages" onPress={() => setDialog('ttl')} />
        <IconButton
          theme={theme}
          icon="trash"
          danger
          label={endsGroup(group) ? 'End group' : 'Leave group'}
          onPress={() => setDialog('leave')}
        />
      </header>

      <div style={{ fontSize: px(12), textAlign: 'center', color: theme.muted, padding: `${px(7)} ${px(14)}`, borderBottom: hairline }}>
        {groupBanner(group)}
      </div>

      <div style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column', padding: `0 ${px(14)}` }}>
        <div style={{ ...mono, padding: px(6), color: theme.ink }}>{stackLine(stack.under, stack.unreadUnder) || '\u00a0'}</div>
        <div style={{ position: 'relative', flex: 1, minHeight: 0 }}>
          {top ? (
            <MessageCard
              key={top.id}
              msg={top}
              from={senderName(top)}
              now={now}
              theme={theme}
              reduceMotion={reduceMotion}
              enter={entered.current!.enter}
              onDoubleTap={deleteTop}
              onRevealed={() => markIfReadable(top.id)}
            />
          ) : (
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
              {emptyStageText(group)}
            </div>
          )}
        </div>
        <div style={{ ...mono, padding: px(7) }}>{(top ? metaLine(top, now) : '') || '\u00a0'}</div>
      </div>

      {!group.ended && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            sendText();
          }}
          style={{ display: 'flex', alignItems: 'center', gap: px(10), padding: px(12), borderTop: hairline, margin: 0 }}
        >
          <input
            type="text"
            value={draft}
            maxLength={MAX_TEXT}
            placeholder="Message the group"
            aria-label="Message the group"
            enterKeyHint="send"
            onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value.slice(0, MAX_TEXT))}
            style={{
              flex: 1,
              minWidth: 0,
              border: hairline,
              background: theme.panel,
              color: theme.ink,
              borderRadius: px(999),
              padding: `${px(10)} ${px(16)}`,
              fontSize: px(15),
              fontFamily: 'inherit',
              outlineColor: theme.accent,
            }}
          />
          <IconButton theme={theme} icon="send" label="Send" filled onPress={sendText} />
        </form>
      )}

      <Dialog theme={theme} visible={dialog === 'ttl'} onClose={() => setDialog(null)} title="Disappearing messages">
        <p style={dialogText(theme)}>{GROUP_TTL_TEXT}</p>
        <Pills
          theme={theme}
          label="Delete after reading"
          options={TTL_CHOICES.map((value) => ({ value, label: TTL_LABELS[value] ?? String(value) }))}
          value={group.ttl}
          onChange={(ttl) => {
            client.groupSetTtl(group.id, ttl).catch(() => {});
          }}
        />
        <Button theme={theme} label="Done" primary onPress={() => setDialog(null)} />
      </Dialog>
      <Dialog theme={theme} visible={dialog === 'leave'} onClose={() => setDialog(null)} title={confirm.title}>
        <p style={dialogText(theme)}>{confirm.text}</p>
        <Button theme={theme} label={confirm.button} danger onPress={() => void leave()} />
        <Button theme={theme} label="Stay" onPress={() => setDialog(null)} />
      </Dialog>

      {toasts.map((t) => (
        <Toast key={t.id} theme={theme} text={t.text} onDone={() => setToasts((list) => list.filter((x) => x.id !== t.id))} />
      ))}
    </div>
  );
}

function oneLine(style: Record<string, string | number>) {
  return { ...style, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' } as const;
}

function dialogText(theme: Palette) {
  return { margin: 0, fontSize: px(14), lineHeight: px(20), color: theme.muted } as const;
}
