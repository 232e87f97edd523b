// The page's copy of the view. One `view_wait` call is kept outstanding: each
// answer replaces the view and the next call asks for anything newer. A
// failed call is retried after a short pause. New notices are handed to the
// navigator, which hands them on to the conversation screen while one is
// shown; each screen takes what it was handed once. The next `view_wait` tells the host the
// newest notice taken in (`seen`), and the host drops it and those before.

import type { AppClient } from './client';
import type { Notice, View } from './types';

export const VIEW_RETRY_MS = 1000;

/** The screens notices are handed to. */
export type NoticeScreen = 'navigator' | 'conversation';

type Timers = {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  /** A monotonic clock in ms. */
  now: () => number;
};

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => performance.now(),
};

export class ViewStore {
  private current: View | null = null;
  private arrivedAt = 0;
  private version = 0;
  private seenSeq = 0;
  private inbox: Readonly<Record<NoticeScreen, readonly Notice[]>> = { navigator: [], conversation: [] };
  private listeners = new Set<() => void>();
  private running = false;
  private generation = 0;
  private retry: unknown = null;
  private wake: (() => void) | null = null;

  constructor(
    private readonly client: Pick<AppClient, 'viewWait'>,
    private readonly retryMs = VIEW_RETRY_MS,
    private readonly timers: Timers = realTimers,
  ) {}

  /** The latest view, or null while no engine runs. */
  get view(): View | null {
    return this.current;
  }

  /**
   * The engine clock as of this moment: the view's `now` moved on by the time
   * since the view arrived. The host sends no view for a clock step that
   * changes nothing shown, so the page runs its countdowns on this.
   */
  clock(): number {
    if (!this.current) return 0;
    return this.current.now + Math.max(0, this.timers.now() - this.arrivedAt);
  }

  /** Notices handed to each screen and not yet taken, oldest first. */
  get notices(): Readonly<Record<NoticeScreen, readonly Notice[]>> {
    return this.inbox;
  }

  /** Takes what was handed to the screen: every notice is taken once. */
  takeNotices(screen: NoticeScreen): readonly Notice[] {
    const taken = this.inbox[screen];
    if (taken.length > 0) this.inbox = { ...this.inbox, [screen]: [] };
    return taken;
  }

  /** Hands notices to the screen, after those it has not taken yet. */
  handNotices(screen: NoticeScreen, notices: readonly Notice[]): void {
    if (notices.length === 0) return;
    this.inbox = { ...this.inbox, [screen]: [...this.inbox[screen], ...notices] };
    this.emit();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    const generation = ++this.generation;
    void this.loop(generation);
  }

  stop(): void {
    this.running = false;
    this.generation++;
    if (this.retry !== null) this.timers.clearTimeout(this.retry);
    this.retry = null;
    this.wake?.();
    this.wake = null;
  }

  private emit(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private pause(): Promise<void> {
    return new Promise((resolve) => {
      this.wake = resolve;
      this.retry = this.timers.setTimeout(() => {
        this.retry = null;
        this.wake = null;
        resolve();
      }, this.retryMs);
    });
  }

  private async loop(generation: number): Promise<void> {
    while (this.running && generation === this.generation) {
      let answer;
      try {
        answer = await this.client.viewWait(this.version, this.seenSeq);
      } catch {
        if (generation !== this.generation) return;
        await this.pause();
        continue;
      }
      if (generation !== this.generation) return;
      const newer = answer.version > this.version;
      this.version = answer.version;
      this.accept(answer.view);
      // An answer that is not newer would make the loop spin: wait before asking again.
      if (!newer) await this.pause();
    }
  }

  /**
   * Takes one view: notices newer than any seen go to the navigator. Until the
   * next `view_wait` tells the host, views carry them again; their seq keeps
   * them from repeating.
   */
  accept(view: View | null): void {
    this.current = view;
    this.arrivedAt = this.timers.now();
    if (view === null) {
      // Notices the screens have not taken are lost with the engine.
      this.inbox = { navigator: [], conversation: [] };
    } else {
      const fresh = view.notices.list.filter((n) => typeof n.seq === 'number' && n.seq > this.seenSeq);
      if (fresh.length > 0) {
        fresh.sort((a, b) => a.seq - b.seq);
        this.seenSeq = fresh[fresh.length - 1].seq;
        this.inbox = { ...this.inbox, navigator: [...this.inbox.navigator, ...fresh] };
      }
    }
    this.emit();
  }
}
