// The top of the interface: the colour mode, the lock gate, and once
// unlocked the navigator with its toast, alert overlay and the responses to
// the engine's notices.

import { createContext, type ComponentChildren, type ComponentType } from 'preact';
import product from '../../product.json';
import { useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { AppClient } from '../app/client';
import { ClientContext, EngineProvider, ViewStoreContext, useClient, useClock, useEngine } from '../app/context';
import { inviteCodeOfAddress } from '../app/invite-code';
import { ViewStore } from '../app/view';
import {
  Button,
  Spinner,
  ThemeModeContext,
  Toast,
  connectSettings,
  font,
  isDark,
  loadPrefs,
  loadSoundPrefs,
  playSound,
  px,
  useTheme,
  type ColorMode,
  type Palette,
} from '../kit';
import { Home } from '../home/home';
import { InviteScreen } from '../pairing/invite-screen';
import { ScanScreen } from '../pairing/scan-screen';
import { sharedInvites } from '../pairing/shared-invites';
import { VerifyScreen } from '../pairing/verify-screen';
import { LockScreen } from '../lock/lock-screen';
import { COLOR_MODE_SETTING, loadColorMode } from './color-mode';
import { noticePass } from './notices';
import { RelockGuard } from './relock';
import { HOME, type AlertOverlayProps, type Overlay, type Screen, type ScreenSet } from './screens';

export const TOAST_CODE_EXPIRED = 'The code expired before the pairing was accepted.';

export type Gate = 'loading' | 'set' | 'unlock' | 'open';

export interface AppProps {
  /** Screens drawn by other parts of the interface. */
  screens?: ScreenSet;
  /** The client of the application commands; the host's by default. */
  client?: AppClient;
  /** The address the page was started with, examined for an invite code. */
  startAddress?: string;
  /** Work started with each navigator (the update check); it may show one toast. */
  onNavigatorStart?: (toast: (text: string) => void) => void;
}

export function App({ screens = {}, client, startAddress, onNavigatorStart }: AppProps) {
  const outer = useClient();
  const c = client ?? outer;
  return (
    <ClientContext.Provider value={c}>
      <ModeLayer>
        <GateLayer screens={screens} startAddress={startAddress} onNavigatorStart={onNavigatorStart} />
      </ModeLayer>
    </ClientContext.Provider>
  );
}

function ModeLayer({ children }: { children: ComponentChildren }) {
  const client = useClient();
  const [mode, setModeState] = useState<ColorMode>('system');
  const [modeRead, setModeRead] = useState(false);
  const chosen = useRef(false);
  useEffect(() => {
    void loadColorMode(client, setModeState, () => chosen.current, () => setModeRead(true));
  }, []);
  const value = useMemo(
    () => ({
      mode,
      setMode: (next: ColorMode) => {
        chosen.current = true;
        setModeState(next);
        client.deviceSettingSet(COLOR_MODE_SETTING, next).catch(() => {});
      },
    }),
    [mode],
  );
  return (
    <ThemeModeContext.Provider value={value}>
      <ModeReadContext.Provider value={modeRead}>{children}</ModeReadContext.Provider>
    </ThemeModeContext.Provider>
  );
}

/** Whether the stored device mode has been read: the gate waits for it before the lock screen. */
const ModeReadContext = createContext(false);

function Centred({ theme }: { theme: Palette }) {
  return (
    <div
      style={{
        position: 'fixed',
        inset: 0,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        background: theme.screen,
      }}
    >
      <Spinner color={theme.accent} />
    </div>
  );
}

function GateLayer({
  screens,
  startAddress,
  onNavigatorStart,
}: {
  screens: ScreenSet;
  startAddress?: string;
  onNavigatorStart?: AppProps['onNavigatorStart'];
}) {
  const client = useClient();
  const theme = useTheme();
  const [gate, setGate] = useState<Gate>('loading');
  // Each lock screen shown is a fresh one.
  const [lockRound, setLockRound] = useState(0);
  const [lockPending, setLockPending] = useState(false);
  const gateRef = useRef(gate);
  gateRef.current = gate;
  const store = useMemo(() => new ViewStore(client), [client]);

  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);

  useEffect(() => {
    client
      .lockState()
      .then((s) => setGate(s.pin ? 'unlock' : 'set'))
      .catch(() => setGate('set'));
  }, []);

  // The sealed settings are reachable while the gate is open. They are
  // connected before the navigator mounts, since its start reads them.
  const openGate = () => {
    connectSettings({ get: (k) => client.settingGet(k), set: (k, v) => client.settingSet(k, v) });
    setGate('open');
  };
  useEffect(() => () => connectSettings(null), []);

  // The store is locked only after the lock screen has replaced the navigator.
  useEffect(() => {
    if (!lockPending || gate === 'open') return;
    setLockPending(false);
    client.lockNow().catch(() => {});
  }, [lockPending, gate]);

  useEffect(() => {
    const relock = async (always: boolean) => {
      let pin;
      try {
        pin = (await client.lockState()).pin;
      } catch {
        return;
      }
      if (!pin) return;
      if (!always && gateRef.current !== 'open') return;
      connectSettings(null);
      setGate('unlock');
      setLockRound((n) => n + 1);
      setLockPending(true);
    };
    const guard = new RelockGuard({
      now: () => Date.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      onTimer: () => void relock(false),
      onLongAbsence: () => void relock(true),
    });
    const onBlur = () => guard.blur();
    const onFocus = () => guard.focus();
    const onVisibility = () => {
      const hidden = document.visibilityState === 'hidden';
      if (hidden) guard.hide();
      else guard.show();
      client.appVisibility(!hidden).catch(() => {});
    };
    addEventListener('blur', onBlur);
    addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      guard.dispose();
      removeEventListener('blur', onBlur);
      removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);

  const modeRead = useContext(ModeReadContext);
  let content;
  if (gate === 'loading' || (gate !== 'open' && !modeRead)) {
    content = <Centred theme={theme} />;
  } else if (gate === 'set' || gate === 'unlock') {
    content = (
      <LockScreen key={`${gate}-${lockRound}`} theme={theme} initial={gate} onUnlocked={openGate} />
    );
  } else {
    content = (
      <EngineProvider fallback={<Centred theme={theme} />}>
        <Navigator theme={theme} screens={screens} startAddress={startAddress} onNavigatorStart={onNavigatorStart} />
      </EngineProvider>
    );
  }
  return (
    <ViewStoreContext.Provider value={store}>
      <main
        aria-label={product.name}
        style={{
          position: 'fixed',
          inset: 0,
          background: theme.screen,
          color: theme.ink,
          colorScheme: isDark(theme) ? 'dark' : 'light',
          padding: 'env(safe-area-inset-top) env(safe-area-inset-right) env(safe-area-inset-bottom) env(safe-area-inset-left)',
          ...font.sans,
        }}
      >
        {content}
      </main>
    </ViewStoreContext.Provider>
  );
}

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
