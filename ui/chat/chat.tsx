// The screen of one direct conversation: one message at a time on the stage,
// the composer for texts and photos, the disappearing-time choice, the alerts
// note, and toasts for what the other side did.

import { useEffect, useRef, useState } from 'preact/hooks';
import { useClock, useEngine } from '../app/context';
import { stackOf } from '../app/counts';
import type { MessageView } from '../app/types';
import { AlertButtons } from '../alerts/alerts';
import { MessageCard } from '../card/message-card';
import { Avatar, Button, Dialog, IconButton, getReplyClears, playSound, px, useReduceMotion } from '../kit';
import type { ChatProps } from '../root/screens';
import { Composer, ConversationFrame, EmptyStage, StageColumn, TtlDialog, dialogText, pageVisible, useToasts } from './frame';
import { pickError, preparePhoto } from './photo';
import { INITIAL_STAGE, decide, leaveDone, replyAction, withNextLeave, type StageState } from './stage';
import {
  DISAPPEARING_TEXT,
  EMPTY_STAGE,
  PHOTO_SENT_NO_COPY,
  SENT_NO_COPY,
  bannerText,
  noticeToast,
  photoDialogText,
  photoWaiting,
} from './texts';

type DialogName = 'photo' | 'alert' | 'ttl' | null;

export function Chat({ theme, contactId, onBack }: ChatProps) {
  const { client, view, notices, takeNotices } = useEngine();
  const contact = view.contacts.find((c) => c.id === contactId) ?? null;
  const reduceMotion = useReduceMotion();
  const [dialog, setDialog] = useState<DialogName>(null);
  const toasts = useToasts(theme);
  const toast = toasts.toast;
  const [stage, setStageState] = useState<StageState>(INITIAL_STAGE);
  // The shown card's countdown is the only time this screen draws.
  const counted = stage.shown ? contact?.messages.find((m) => m.id === stage.shown!.id) : undefined;
  const now = useClock(counted?.expiresAt);
  const stageRef = useRef(stage);
  const contactRef = useRef(contact);
  contactRef.current = contact;
  const fileInput = useRef<HTMLInputElement>(null);
  // How far the shown card's text was scrolled, so that its leaving copy starts there.
  const scrolled = useRef({ id: '', top: 0 });

  const setStage = (next: StageState) => {
    stageRef.current = next;
    setStageState(next);
  };

  const stack = contact ? stackOf(contact) : null;
  const top = stack?.top ?? null;

  /** Takes the card decision against the latest view. */
  const runDecision = () => {
    const c = contactRef.current;
    if (!c) return;
    const d = decide(stageRef.current, stackOf(c).top, c.messages);
    if (d.state !== stageRef.current) setStage(d.state);
    if (d.dissolved) playSound('dissolve');
  };

  // On opening, and whenever the top changes. A shown message that vanished
  // without the top changing (it was the only one) changes the top to none.
  const topId = top?.id ?? null;
  const shownExists = stage.shown ? (contact?.messages.some((m) => m.id === stage.shown!.id) ?? false) : true;
  useEffect(() => {
    runDecision();
  }, [topId, shownExists]);

  const markIfReadable = (msgId: string) => {
    const c = contactRef.current;
    const m = c?.messages.find((x) => x.id === msgId);
    if (!c || !m || m.side !== 'theirs' || m.readAt !== null) return;
    if (!pageVisible()) return;
    client.markRead(c.id, m.id).catch(() => {});
  };

  // Back in the foreground: the shown top is read if it is theirs and unread.
  useEffect(() => {
    const onVisibility = () => {
      if (!pageVisible()) return;
      const c = contactRef.current;
      const shown = stageRef.current.shown;
      const t = c ? stackOf(c).top : null;
      if (t && shown && shown.id === t.id) markIfReadable(t.id);
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, []);

  // Notices the navigator left for this screen: those of this conversation become toasts.
  useEffect(() => {
    const handed = takeNotices('conversation');
    if (handed.length === 0) return;
    const alias = contactRef.current?.alias ?? '';
    for (const n of handed) {
      const t = noticeToast(n, contactId, alias);
      if (t) toast(t.text, t.tone);
    }
  }, [notices.conversation]);

  if (!contact || !stack) return null;

  /** The reply rule: may delete the other side's top message, and tells whether a copy is kept. */
  const replyRule = (): boolean => {
    const c = contactRef.current ?? contact;
    const action = replyAction(stackOf(c).top, getReplyClears());
    if (action.deleteId !== null) {
      setStage(withNextLeave(stageRef.current, 'drift'));
      client.deleteNow(c.id, action.deleteId).catch(() => {});
    }
    return action.keepCopy;
  };

  const sendText = (text: string) => {
    playSound('sent');
    const keepCopy = replyRule();
    client.send(contact.id, text, keepCopy).catch(() => {});
    if (!keepCopy) toast(SENT_NO_COPY);
  };

  const choosePhoto = () => {
    setDialog(null);
    const input = fileInput.current;
    if (!input) return;
    input.value = '';
    input.click();
  };

  const onFile = async (file: File | undefined) => {
    if (!file) return;
    let photo;
    try {
      photo = await preparePhoto(file);
    } catch (e) {
      toast(pickError(e), 'warn');
      return;
    }
    const c = contactRef.current;
    if (!c) return;
    playSound('sent');
    const keepCopy = replyRule();
    client.sendImage(c.id, photo.data, photo.w, photo.h, keepCopy).catch(() => {});
    if (!keepCopy) toast(PHOTO_SENT_NO_COPY);
  };

  const deleteShown = () => {
    const shown = stageRef.current.shown;
    if (!shown) return;
    setStage(withNextLeave(stageRef.current, 'burst'));
    client.deleteNow(contact.id, shown.id).catch(() => {});
  };

  const showNext = () => {
    setStage(withNextLeave(stageRef.current, 'burst'));
    client.showNextImage(contact.id).catch(() => {});
  };

  const shown = stage.shown;
  const shownMsg: MessageView | null = shown ? (contact.messages.find((m) => m.id === shown.id) ?? shown.copy) : null;
  const leaving = stage.leaving;

  return (
    <ConversationFrame
      theme={theme}
      onBack={onBack}
      lead={<Avatar avatar={contact.avatar} size={38} />}
      title={contact.alias}
      subtitle={`You appear as ${contact.myAlias}`}
      actions={
        <>
          <IconButton theme={theme} icon="alert" label="SOS or Help" danger onPress={() => setDialog('alert')} />
          <IconButton theme={theme} icon="timer" label="Disappearing messages" onPress={() => setDialog('ttl')} />
        </>
      }
      banner={bannerText(contact.ttl)}
      toasts={toasts.list}
    >
      <StageColumn
        theme={theme}
        stack={stack}
        shown={shownMsg}
        now={now}
        after={
          stack.queuedImages > 0 && (
            <div
              style={{
                border: `1px solid ${theme.line}`,
                background: theme.panel,
                borderRadius: px(14),
                padding: px(10),
                marginBottom: px(6),
                display: 'flex',
                alignItems: 'center',
                gap: px(10),
                flexWrap: 'wrap',
              }}
            >
              <div style={{ flex: 1, minWidth: px(160), fontSize: px(13), color: theme.ink }}>
                {photoWaiting(stack.queuedImages)}
                <span style={{ color: theme.muted }}> · the photo on screen is deleted for both of you</span>
              </div>
              <Button theme={theme} label="Show next photo" primary onPress={showNext} />
            </div>
          )
        }
      >
        {shown && shownMsg && (
          <MessageCard
            key={shown.key}
            msg={shownMsg}
            from={contact.alias}
            now={now}
            theme={theme}
            reduceMotion={reduceMotion}
            enter={shown.enter}
            onDoubleTap={deleteShown}
            onRevealed={() => markIfReadable(shown.id)}
            onScroll={(top) => (scrolled.current = { id: shown.id, top })}
          />
        )}
        {leaving && (
          <div style={{ position: 'absolute', inset: 0, pointerEvents: 'none' }}>
            <MessageCard
              key={leaving.key}
              msg={leaving.copy}
              from={contact.alias}
              now={now}
              theme={theme}
              reduceMotion={reduceMotion}
              enter="none"
              leave={leaving.leave}
              scrollTop={scrolled.current.id === leaving.copy.id ? scrolled.current.top : 0}
              onGone={() => {
                setStage(leaveDone(stageRef.current, leaving.key));
                runDecision();
              }}
            />
          </div>
        )}
        {!shown && !leaving && <EmptyStage theme={theme} text={EMPTY_STAGE} />}
      </StageColumn>

      <Composer
        theme={theme}
        label="Message"
        onSend={sendText}
        lead={<IconButton theme={theme} icon="image" label="Send a photo" onPress={() => setDialog('photo')} />}
      />
      <input
        ref={fileInput}
        type="file"
        accept="image/*"
        hidden
        onChange={(e) => {
          const input = e.currentTarget as HTMLInputElement;
          const file = input.files?.[0];
          void onFile(file);
        }}
      />

      <Dialog theme={theme} visible={dialog === 'photo'} onClose={() => setDialog(null)} title="Send a photo">
        <p style={dialogText(theme)}>{photoDialogText(contact.ttl)}</p>
        <Button theme={theme} label="Take a photo" primary onPress={choosePhoto} />
        <Button theme={theme} label="Choose a photo" onPress={choosePhoto} />
        <Button theme={theme} label="Cancel" onPress={() => setDialog(null)} />
      </Dialog>
      <Dialog theme={theme} visible={dialog === 'alert'} onClose={() => setDialog(null)} title={`Alert ${contact.alias}`}>
        <AlertButtons theme={theme} contactIds={[contact.id]} scope="contact" />
      </Dialog>
      <TtlDialog theme={theme} visible={dialog === 'ttl'} onClose={() => setDialog(null)} text={DISAPPEARING_TEXT} value={contact.ttl}
        onChange={(ttl) => client.setTtl(contact.id, ttl)} />
    </ConversationFrame>
  );
}
