// Timings of the verify screen's outcome animations, and when it reports
// that it has finished.

export const REDUCED_FADE_MS = 250;
export const PAIRED_STEPS_MS = [260, 380, 520] as const;
export const PAIRED_PAUSE_MS = 450;
export const FINISH_AFTER_MS = 250;
export const EXPIRED_POP_MS = 160;
export const EXPIRED_FINISH_AFTER_MS = 1100;

/** Ms from the outcome leaving "pending" to onFinished. */
export function finishDelay(outcome: 'paired' | 'expired', reduceMotion: boolean): number {
  if (reduceMotion) return REDUCED_FADE_MS + FINISH_AFTER_MS;
  if (outcome === 'paired') {
    return PAIRED_STEPS_MS.reduce((a, b) => a + b, 0) + PAIRED_PAUSE_MS + FINISH_AFTER_MS;
  }
  return EXPIRED_POP_MS + EXPIRED_FINISH_AFTER_MS;
}

/** Horizontal move of symbol i of n to the row's centre, for a row w wide. */
export function slideToCentre(i: number, n: number, w: number): number {
  return (n / 2 - 0.5 - i) * (w / n);
}

/** How far symbol i rises in the last step. */
export function riseOf(i: number): number {
  return 90 + 14 * i;
}
