// The updates panel's state machine, apart from its drawing: the last check
// result, the status and the automatic-check switch.

import {
  autoCheckOn,
  parseCheckResult,
  setAutoCheck,
  type CheckResult,
  type DeviceSettings,
  type UpdateStatus,
} from './update-logic';

export interface UpdateOps extends DeviceSettings {
  checkUpdate(): Promise<unknown>;
  installUpdate(): Promise<unknown>;
}

export interface PanelState {
  readonly result: CheckResult | null;
  readonly status: UpdateStatus;
  readonly auto: boolean;
}

export const INITIAL_PANEL: PanelState = Object.freeze({ result: null, status: 'idle', auto: true });

export class UpdatePanel {
  state: PanelState = INITIAL_PANEL;
  private listeners = new Set<() => void>();
  private disposed = false;
  /** Each check has a number; only the newest one's answer is taken. */
  private round = 0;

  constructor(private readonly ops: UpdateOps) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<PanelState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** On opening: read the switch and run a check. */
  async open(): Promise<void> {
    const auto = autoCheckOn(this.ops).then((on) => this.set({ auto: on }));
    await Promise.all([auto, this.check()]);
  }

  async check(): Promise<void> {
    if (this.state.status === 'installing') return;
    const round = ++this.round;
    this.set({ status: 'checking' });
    try {
      const result = parseCheckResult(await this.ops.checkUpdate());
      if (round !== this.round) return;
      if (!result) throw new Error('bad answer');
      this.set({ result, status: 'idle' });
    } catch {
      if (round !== this.round) return;
      this.set({ status: 'error' });
    }
  }

  async install(): Promise<void> {
    if (this.state.status === 'installing' || this.state.result?.version === undefined) return;
    this.round++;
    this.set({ status: 'installing' });
    try {
      await this.ops.installUpdate();
    } catch {
      this.set({ status: 'error' });
    }
  }

  async setAuto(on: boolean): Promise<void> {
    this.set({ auto: on });
    try {
      await setAutoCheck(this.ops, on);
    } catch {
      // The switch shows the choice; a failed write is retried by the next change.
    }
  }

  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
  }
}
