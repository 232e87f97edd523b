// The conversation of one group: one message at a time with the sender's
// alias, text only, and leaving or ending instead of removing a contact.

import { useEffect, useRef, useState } from 'preact/hooks';
import { useClock, useEngine } from '../app/context';
import { stackOf } from '../app/counts';
import { MessageCard } from '../card/message-card';
import type { EnterStyle } from '../card/card-logic';
import { Composer, ConversationFrame, EmptyStage, StageColumn, TtlDialog, dialogText, pageVisible, useToasts } from '../chat/frame';
import { groupName } from '../home/group-name';
import { Button, Dialog, IconButton, getReplyClears, playSound, useReduceMotion } from '../kit';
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

export function GroupChat({ theme, groupId, onBack }: GroupChatProps) {
  const { client, view } = useEngine();
  const group = view.groups.find((g) => g.id === groupId) ?? null;
  const groupRef = useRef(group);
  groupRef.current = group;
  const reduceMotion = useReduceMotion();
  const [dialog, setDialog] = useState<DialogName>(null);
  const toasts = useToasts(theme);
  const leaving = useRef(false);
  // The enter style is fixed when a message first reaches the top.
  const entered = useRef<{ id: string; enter: EnterStyle } | null>(null);
  // The top message's countdown is the only time this screen draws.
  const now = useClock(group ? stackOf(group).top?.expiresAt : null);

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

  const sendText = (text: string) => {
    const g = groupRef.current;
    if (!g || g.ended) return;
    playSound('sent');
    const del = replyDeletes(stackOf(g).top, getReplyClears());
    if (del !== null) client.groupDeleteNow(g.id, del).catch(() => {});
    client.groupSend(g.id, text).catch(() => {});
  };

  const deleteTop = () => {
    const g = groupRef.current;
    const t = g ? stackOf(g).top : null;
    if (!g || !t) return;
    playSound('dissolve');
    client.groupDeleteNow(g.id, t.id).catch(() => {});
    const note = doubleTapToast(t);
    if (note) toasts.toast(note);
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

  return (
    <ConversationFrame
      theme={theme}
      onBack={onBack}
      title={groupName(group)}
      subtitle={groupSubtitle(group)}
      actions={
        <>
          <IconButton theme={theme} icon="timer" label="Disappearing messages" onPress={() => setDialog('ttl')} />
          <IconButton
            theme={theme}
            icon="trash"
            danger
            label={endsGroup(group) ? 'End group' : 'Leave group'}
            onPress={() => setDialog('leave')}
          />
        </>
      }
      banner={groupBanner(group)}
      toasts={toasts.list}
    >
      <StageColumn theme={theme} stack={stack} shown={top} now={now}>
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
          <EmptyStage theme={theme} text={emptyStageText(group)} />
        )}
      </StageColumn>

      {!group.ended && <Composer theme={theme} label="Message the group" onSend={sendText} />}

      <TtlDialog theme={theme} visible={dialog === 'ttl'} onClose={() => setDialog(null)} text={GROUP_TTL_TEXT} value={group.ttl}
        onChange={(ttl) => client.groupSetTtl(group.id, ttl)} />
      <Dialog theme={theme} visible={dialog === 'leave'} onClose={() => setDialog(null)} title={confirm.title}>
        <p style={dialogText(theme)}>{confirm.text}</p>
        <Button theme={theme} label={confirm.button} danger onPress={() => void leave()} />
        <Button theme={theme} label="Stay" onPress={() => setDialog(null)} />
      </Dialog>
    </ConversationFrame>
  );
}
