// How screens reach the host and the view: the client and the view store are
// provided by the app root; `useEngine` gives a screen the current view with
// the clock, the pending notices and the operation that clears them.

import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useContext, useEffect, useReducer } from 'preact/hooks';
import { invoke } from '../bridge';
import { makeClient, type AppClient } from './client';
import type { Notice, View } from './types';
import type { ViewStore } from './view';

export const ClientContext = createContext<AppClient>(makeClient(invoke));

export function useClient(): AppClient {
  return useContext(ClientContext);
}

export const ViewStoreContext = createContext<ViewStore | null>(null);

/** The latest view (null while no engine runs), re-rendering on every change. */
export function useView(): View | null {
  const store = useContext(ViewStoreContext);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => (store ? store.subscribe(() => bump(0)) : undefined), [store]);
  return store ? store.view : null;
}

export interface EngineValue {
  readonly client: AppClient;
  readonly view: View;
  /** The engine clock as of its last step. */
  readonly now: number;
  readonly notices: readonly Notice[];
  readonly clearNotices: () => void;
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
    now: view.now,
    notices: store.notices,
    clearNotices: () => store.clearNotices(),
  };
  return <EngineContext.Provider value={value}>{children}</EngineContext.Provider>;
}
