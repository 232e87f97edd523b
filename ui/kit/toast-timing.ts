// Timing of a toast: it fades in, holds, fades out, and then its owner is told
// to remove it.

export const TOAST_FADE_IN_MS = 200;
export const TOAST_HOLD_MS = 2600;
export const TOAST_FADE_OUT_MS = 300;
export const TOAST_TOTAL_MS = TOAST_FADE_IN_MS + TOAST_HOLD_MS + TOAST_FADE_OUT_MS;

/** Opacity of a toast `elapsed` ms after it was first shown. */
export function toastOpacity(elapsed: number): number {
  if (!(elapsed > 0)) return 0;
  if (elapsed < TOAST_FADE_IN_MS) return elapsed / TOAST_FADE_IN_MS;
  const fadeOutStart = TOAST_FADE_IN_MS + TOAST_HOLD_MS;
  if (elapsed <= fadeOutStart) return 1;
  if (elapsed >= TOAST_TOTAL_MS) return 0;
  return 1 - (elapsed - fadeOutStart) / TOAST_FADE_OUT_MS;
}

/**
 * Calls `onDone` once, `TOAST_TOTAL_MS` after now. Returns the function that
 * cancels it (used when the toast is removed early).
 */
export function scheduleToastEnd(onDone: () => void): () => void {
  let pending = true;
  const timer = setTimeout(() => {
    if (!pending) return;
    pending = false;
    onDone();
  }, TOAST_TOTAL_MS);
  return () => {
    pending = false;
    clearTimeout(timer);
  };
}
