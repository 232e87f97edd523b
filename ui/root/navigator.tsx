// The unlocked application's navigator: the home screen, the pairing
// screens and the screens taken from elsewhere, with the toast, the alert
// overlay and the responses to the engine's notices. A chunk of its own,
// loaded after the lock screen is drawn.

import type { ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useClock, useEngine } from '../app/context';
import { inviteCodeOfAddress } from '../app/invite-code';
import { Button, Toast, loadPrefs, loadSoundPrefs, playSound, px, type Palette } from '../kit';
import { Home } from '../home/home';
import { InviteScreen } from '../pairing/invite-screen';
import { ScanScreen } from '../pairing/scan-screen';
import { sharedInvites } from '../pairing/shared-invites';
import { VerifyScreen } from '../pairing/verify-screen';
import type { AppProps } from './app';
import { noticePass } from './notices';
import { HOME, type AlertOverlayProps, type Overlay, type Screen, type ScreenSet } from './screens';

export const TOAST_CODE_EXPIRED = 'The code expired before the pairing was accepted.';

export interface NavigatorProps {
  theme: Palette;
  screens: ScreenSet;
  startAddress?: string;
  onNavigatorStart?: AppProps['onNavigatorStart'];
}

/** The alert overlay, drawn again as the age of its location line moves on. */
function TimedAlertOverlay({
  Overlay,
  ...props
}: Omit<AlertOverlayProps, 'now'> & { Overlay: ComponentType<AlertOverlayProps> }) {
  const now = useClock(props.msg.alert?.loc?.at);
  return <Overlay {...props} now={now} />;
}

export function Navigator({ theme, screens, startAddress, onNavigatorStart }: NavigatorProps) {
  const { client, view, notices, takeNotices, handNotices } = useEngine();
  const [screen, setScreenState] = useState<Screen>(HOME);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const screenRef = useRef(screen);
  const overlayRef = useRef(overlay);
  const setScreen = (next: Screen) => {
    screenRef.current = next;
    setScreenState(next);
  };
  const goHome = () => setScreen(HOME);

  useEffect(() => {
    void loadSoundPrefs().catch(() => {});
    void loadPrefs().catch(() => {});
    onNavigatorStart?.((text) => setToast(text));
    const code = inviteCodeOfAddress(startAddress ?? globalThis.location?.href ?? '');
    if (code) {
      client
        .scan(code)
        .then((r) => {
          if (r.ok) {
            setScreen({ name: 'verify', role: 'guest', safety: r.safety, expiresAt: r.expiresAt, outcome: 'pending', remote: true });
          } else {
            setToast(r.reason);
          }
        })
        .catch(() => {});
    }
  }, []);

  useEffect(() => {
    const fresh = takeNotices('navigator');
    if (fresh.length === 0) return;
    const result = noticePass(screenRef.current, overlayRef.current, fresh, sharedInvites);
    for (const sound of result.sounds) playSound(sound);
    if (result.screen !== screenRef.current) setScreen(result.screen);
    if (result.overlay !== overlayRef.current) {
      overlayRef.current = result.overlay;
      setOverlay(result.overlay);
    }
    if (result.toast !== null) setToast(result.toast);
    // A conversation shown before and after the pass gets the notices too.
    if (result.forConversation) handNotices('conversation', fresh);
  }, [notices.navigator]);

  const alert = overlay
    ? view.contacts.find((c) => c.id === overlay.contactId)?.messages.find((m) => m.id === overlay.msgId)
    : undefined;
  const alertFrom = overlay ? view.contacts.find((c) => c.id === overlay.contactId)?.alias : undefined;
  const closeOverlay = () => {
    overlayRef.current = null;
    setOverlay(null);
  };

  const s = screen;
  let body;
  switch (s.name) {
    case 'home':
      body = (
        <Home
          theme={theme}
          onInvite={() => setScreen({ name: 'invite' })}
          onScan={() => setScreen({ name: 'scan' })}
          onOpen={(id) => setScreen({ name: 'chat', id })}
          onOpenGroup={(id) => setScreen({ name: 'group', id })}
          onNewGroup={() => setScreen({ name: 'new-group' })}
          onSettings={() => setScreen({ name: 'settings' })}
          onToast={setToast}
        />
      );
      break;
    case 'invite':
      body = <InviteScreen theme={theme} onCancel={goHome} />;
      break;
    case 'scan':
      body = (
        <ScanScreen
          theme={theme}
          onCancel={goHome}
          onScanned={(safety, expiresAt, remote) =>
            setScreen({ name: 'verify', role: 'guest', safety, expiresAt, outcome: 'pending', remote })
          }
        />
      );
      break;
    case 'verify':
      body = (
        <VerifyScreen
          theme={theme}
          role={s.role}
          safety={s.safety}
          invitePub={s.invitePub}
          expiresAt={s.expiresAt}
          outcome={s.outcome}
          remote={s.remote}
          onDone={goHome}
          onFinished={() => {
            const current = screenRef.current;
            if (current.name === 'verify' && current.outcome === 'paired' && current.contactId) {
              setScreen({ name: 'chat', id: current.contactId });
            } else {
              goHome();
              setToast(TOAST_CODE_EXPIRED);
            }
          }}
        />
      );
      break;
    case 'settings':
      body = screens.Settings ? <screens.Settings theme={theme} onBack={goHome} /> : <Unavailable theme={theme} onBack={goHome} />;
      break;
    case 'chat':
      body = screens.Chat ? (
        <screens.Chat key={s.id} theme={theme} contactId={s.id} onBack={goHome} />
      ) : (
        <Unavailable theme={theme} onBack={goHome} />
      );
      break;
    case 'new-group':
      body = screens.NewGroup ? (
        <screens.NewGroup theme={theme} onCancel={goHome} onCreated={(id) => setScreen({ name: 'group', id })} />
      ) : (
        <Unavailable theme={theme} onBack={goHome} />
      );
      break;
    case 'group':
      body = screens.GroupChat ? (
        <screens.GroupChat key={s.id} theme={theme} groupId={s.id} onBack={goHome} />
      ) : (
        <Unavailable theme={theme} onBack={goHome} />
      );
      break;
  }

  return (
    <div style={{ position: 'absolute', inset: 0, background: theme.screen }}>
      <div style={{ position: 'absolute', inset: 0, overflow: 'auto' }}>{body}</div>
      {overlay && alert && screens.AlertOverlay && (
        <TimedAlertOverlay
          Overlay={screens.AlertOverlay}
          msg={alert}
          from={alertFrom ?? ''}
          onClose={closeOverlay}
          onOpenChat={() => {
            closeOverlay();
            setScreen({ name: 'chat', id: overlay.contactId });
          }}
        />
      )}
      {toast !== null && <Toast theme={theme} text={toast} onDone={() => setToast(null)} />}
    </div>
  );
}

/** Drawn for a screen this build was put together without. */
function Unavailable({ theme, onBack }: { theme: Palette; onBack: () => void }) {
  return (
    <div
      style={{
        height: '100%',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: px(16),
        padding: px(28),
      }}
    >
      <p style={{ margin: 0, color: theme.muted, fontSize: px(15) }}>This screen isn't part of this build.</p>
      <Button theme={theme} label="Back" onPress={onBack} />
    </div>
  );
}
