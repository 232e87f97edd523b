// How screens reach the host and the view: the client and the view store are
// provided by the app root; `useEngine` gives a screen the current view with
// the clock, and the notices handed to each screen with the operations that
// take and hand them on.

import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useContext, useEffect, useReducer } from 'preact/hooks';
import { invoke } from '../bridge';
import { makeClient, type AppClient } from './client';
import type { Notice, View } from './types';
import type { NoticeScreen, ViewStore } from './view';

export const ClientContext = createContext<AppClient>(makeClient(invoke));

export function useClient(): AppClient {
  return useContext(ClientContext);
}

export const ViewStoreContext = createContext<ViewStore | null>(null);

/** The latest view (null while no engine runs), re-rendering on every change. */
export function useView(): View | null {
  const store = useContext(ViewStoreContext);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const drawn = store ? store.view : null;
  useEffect(() => {
    if (!store) return undefined;
    const unsubscribe = store.subscribe(() => bump(0));
    // A view that came between the drawing and this subscription: views no
    // longer come with every clock step, so the next one may be far off.
    if (store.view !== drawn) bump(0);
    return unsubscribe;
  }, [store]);
  return drawn;
}

export interface EngineValue {
  readonly client: AppClient;
  readonly view: View;
  /** The engine clock when the screen was drawn (see `useClock` for countdowns). */
  readonly now: number;
  /** Notices handed to each screen and not yet taken (what the taking effects depend on). */
  readonly notices: Readonly<Record<NoticeScreen, readonly Notice[]>>;
  /** Takes what was handed to the screen; each notice is taken once. */
  readonly takeNotices: (screen: NoticeScreen) => readonly Notice[];
  readonly handNotices: (screen: NoticeScreen, notices: readonly Notice[]) => void;
}

const EngineContext = createContext<EngineValue | null>(null);

export function useEngine(): EngineValue {
  const value = useContext(EngineContext);
  if (!value) throw new Error('useEngine outside EngineProvider');
  return value;
}

/**
 * Shows its children with the engine's value once the host reports a running
 * engine (a view), and the fallback until then.
 */
export function EngineProvider({
  fallback,
  children,
}: {
  fallback: ComponentChildren;
  children: ComponentChildren;
}) {
  const client = useClient();
  const store = useContext(ViewStoreContext);
  const view = useView();
  if (!store || !view) return <>{fallback}</>;
  const value: EngineValue = {
    client,
    view,
    now: store.clock(),
    notices: store.notices,
    takeNotices: (screen) => store.takeNotices(screen),
    handNotices: (screen, notices) => store.handNotices(screen, notices),
  };
  return <EngineContext.Provider value={value}>{children}</EngineContext.Provider>;
}

/** The period of a countdown's display: it shows whole seconds. */
export const CLOCK_UNIT_MS = 1000;

/**
 * The engine clock for a screen that shows a time counting to (or from)
 * `mark`: the component is drawn again each time that time reaches its next
 * whole second, at most once a second. With `mark` null nothing counts and no
 * timer runs. Views no longer arrive with every clock step of the engine, so a
 * countdown keeps its own time.
 */
export function useClock(mark: number | null | undefined): number {
  const store = useContext(ViewStoreContext);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const now = store ? store.clock() : 0;
  const counting = typeof mark === 'number' && Number.isFinite(mark) && store !== null;
  useEffect(() => {
    if (!counting) return undefined;
    const phase = ((((mark as number) - now) % CLOCK_UNIT_MS) + CLOCK_UNIT_MS) % CLOCK_UNIT_MS;
    // A few ms past the turn of the second, so that the display has moved on.
    const timer = setTimeout(() => redraw(0), (phase || CLOCK_UNIT_MS) + 4);
    return () => clearTimeout(timer);
  });
  return now;
}
