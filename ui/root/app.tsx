// The top of the interface: the colour mode, the lock gate, and once
// unlocked the navigator (ui/root/navigator.tsx), which comes in a chunk of
// its own: the first script holds the lock screen and what it needs.

import { createContext, type ComponentChildren } from 'preact';
import product from '../../product.json';
import { useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { AppClient } from '../app/client';
import { ClientContext, EngineProvider, ViewStoreContext, useClient } from '../app/context';
import { ViewStore } from '../app/view';
import {
  Spinner,
  ThemeModeContext,
  connectSettings,
  font,
  isDark,
  useTheme,
  type ColorMode,
  type Palette,
} from '../kit';
import { LockScreen } from '../lock/lock-screen';
import { COLOR_MODE_SETTING, loadColorMode } from './color-mode';
import { RelockGuard } from './relock';
import type { ScreenSet } from './screens';

type NavigatorComponent = typeof import('./navigator').Navigator;

let navigatorLoad: Promise<NavigatorComponent> | null = null;
let loadedNavigator: NavigatorComponent | null = null;

/**
 * Loads the navigator's chunk once (a failed load is tried again on the next
 * call). The page starts it after the lock screen's first frame; the gate
 * asks for it when it opens, in case the PIN came first.
 */
export function loadNavigator(): Promise<NavigatorComponent> {
  navigatorLoad ??= import('./navigator').then(
    (m) => (loadedNavigator = m.Navigator),
    (error: unknown) => {
      navigatorLoad = null;
      throw error;
    },
  );
  return navigatorLoad;
}

/** The navigator once it is loaded; asks for it while `wanted`. */
function useNavigator(wanted: boolean): NavigatorComponent | null {
  const [navigator, setNavigator] = useState<NavigatorComponent | null>(() => loadedNavigator);
  useEffect(() => {
    if (!wanted || navigator) return undefined;
    let live = true;
    loadNavigator().then(
      (loaded) => {
        if (live) setNavigator(() => loaded);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [wanted, navigator]);
  return navigator;
}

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
  const Navigator = useNavigator(gate === 'open');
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
        {Navigator ? (
          <Navigator theme={theme} screens={screens} startAddress={startAddress} onNavigatorStart={onNavigatorStart} />
        ) : (
          <Centred theme={theme} />
        )}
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

