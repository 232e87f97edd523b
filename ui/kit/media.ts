// The desktop's display preferences (colour scheme, reduced motion), read
// through media queries and followed live when the user changes them.

import { useEffect, useState } from 'preact/hooks';

/** The part of a MediaQueryList that this module uses. */
export interface MediaQueryListLike {
  readonly matches: boolean;
  addEventListener?(type: 'change', listener: () => void): void;
  removeEventListener?(type: 'change', listener: () => void): void;
  /** Older engines only offer these. */
  addListener?(listener: () => void): void;
  removeListener?(listener: () => void): void;
}

export type MatchMedia = (query: string) => MediaQueryListLike;

function platformMatchMedia(): MatchMedia | null {
  const mm = (globalThis as { matchMedia?: MatchMedia }).matchMedia;
  return typeof mm === 'function' ? (query) => mm.call(globalThis, query) : null;
}

/** Whether `query` matches now; false where the platform cannot tell. */
export function queryMatches(query: string, matchMedia = platformMatchMedia()): boolean {
  if (!matchMedia) return false;
  try {
    return matchMedia(query).matches === true;
  } catch {
    return false;
  }
}

/**
 * Calls `onChange` with the new result each time `query` starts or stops
 * matching. Returns the function that stops watching.
 */
export function watchMediaQuery(
  query: string,
  onChange: (matches: boolean) => void,
  matchMedia = platformMatchMedia(),
): () => void {
  if (!matchMedia) return () => {};
  let list: MediaQueryListLike;
  try {
    list = matchMedia(query);
  } catch {
    return () => {};
  }
  let last = list.matches === true;
  const listener = () => {
    const now = list.matches === true;
    if (now === last) return;
    last = now;
    onChange(now);
  };
  try {
    if (typeof list.addEventListener === 'function') {
      list.addEventListener('change', listener);
      return () => list.removeEventListener?.('change', listener);
    }
    if (typeof list.addListener === 'function') {
      list.addListener(listener);
      return () => list.removeListener?.(listener);
    }
  } catch {
    // A platform that refuses listeners leaves the value as first read.
  }
  return () => {};
}

/** Whether `query` matches, re-rendering the caller whenever that changes. */
export function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => queryMatches(query));
  useEffect(() => {
    // The value may have changed between the first render and this effect.
    setMatches(queryMatches(query));
    return watchMediaQuery(query, setMatches);
  }, [query]);
  return matches;
}

export const REDUCE_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

/** The desktop's reduce-motion setting, followed live. */
export function useReduceMotion(): boolean {
  return useMediaQuery(REDUCE_MOTION_QUERY);
}
