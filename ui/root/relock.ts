// When the interface locks itself again: one timer of a minute, started by a
// blur or by the page becoming hidden, and the time the page went to the
// background, checked when it comes back.

import { RELOCK_AFTER_MS } from '../app/constants';

export interface RelockDeps {
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  /** The minute ran out while away. */
  onTimer: () => void;
  /** The page came back more than a minute after it was hidden. */
  onLongAbsence: () => void;
}

export class RelockGuard {
  private timer: unknown = null;
  private hidden = false;
  private backgroundAt: number | null = null;

  constructor(private readonly deps: RelockDeps) {}

  get running(): boolean {
    return this.timer !== null;
  }

  blur(): void {
    this.start();
  }

  focus(): void {
    // A focus while the page is still hidden does not count as coming back.
    if (this.hidden) return;
    this.cancel();
  }

  hide(): void {
    this.hidden = true;
    this.backgroundAt = this.deps.now();
    this.start();
  }

  show(): void {
    this.hidden = false;
    this.cancel();
    const at = this.backgroundAt;
    if (at !== null && this.deps.now() - at > RELOCK_AFTER_MS) {
      this.backgroundAt = null;
      this.deps.onLongAbsence();
    }
  }

  dispose(): void {
    this.cancel();
  }

  private start(): void {
    if (this.timer !== null) return;
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      this.deps.onTimer();
    }, RELOCK_AFTER_MS);
  }

  private cancel(): void {
    if (this.timer === null) return;
    this.deps.clearTimer(this.timer);
    this.timer = null;
  }
}
