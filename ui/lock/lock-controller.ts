// What the lock screen does, apart from drawing: its modes, the entry, the
// messages and the calls to the PIN lock. The screen component renders the
// state this holds and forwards keys and presses to it.

import { DEVICE } from '../bridge';
import type { AppClient } from '../app/client';
import { PIN_DEFAULT_LENGTH, PIN_MAX, PIN_MIN } from '../app/constants';
import { describeWait, validPin } from '../app/time-text';

export type LockMode = 'unlock' | 'set' | 'confirm';
export type LockKey = '0' | '1' | '2' | '3' | '4' | '5' | '6' | '7' | '8' | '9' | 'del' | 'ok';

export interface LockState {
  readonly mode: LockMode;
  readonly entry: string;
  readonly first: string;
  readonly message: string;
  readonly busy: boolean;
  readonly forgotOpen: boolean;
  readonly resetOpen: boolean;
  readonly longPin: boolean;
  readonly storedLen: number | null;
}

export type LockOps = Pick<AppClient, 'lockState' | 'checkPin' | 'setPin' | 'resetApp'>;

export const SHORT_HINT = `${PIN_DEFAULT_LENGTH} digits. Only this ${DEVICE} knows it.`;
export const LONG_HINT = `${PIN_MIN + 2} to ${PIN_MAX} digits, then press Enter. Only this ${DEVICE} knows it.`;

export function initialLockState(initial: 'unlock' | 'set'): LockState {
  return {
    mode: initial,
    entry: '',
    first: '',
    message: '',
    busy: false,
    forgotOpen: false,
    resetOpen: false,
    longPin: false,
    storedLen: null,
  };
}

export function lockTitle(s: LockState): string {
  if (s.mode === 'confirm') return 'Enter the PIN again';
  if (s.mode === 'unlock') return 'Enter your PIN';
  return 'Choose a PIN';
}

export function lockHint(s: LockState): string {
  if (s.mode === 'confirm') return 'Type the same PIN to make sure.';
  if (s.mode === 'unlock') return 'Orvanel is locked.';
  return s.longPin ? LONG_HINT : SHORT_HINT;
}

/** The length at which the entry is submitted by itself, or null. */
export function autoLength(s: LockState): number | null {
  if (s.mode === 'confirm') return s.first.length;
  if (s.mode === 'unlock') return s.storedLen;
  return s.longPin ? null : PIN_DEFAULT_LENGTH;
}

export function maxDigits(s: LockState): number {
  if (s.mode === 'confirm') return s.first.length;
  if (s.mode === 'unlock') return PIN_MAX;
  return s.longPin ? PIN_MAX : PIN_DEFAULT_LENGTH;
}

export function dotCount(s: LockState): number {
  return Math.max(autoLength(s) ?? PIN_MIN, s.entry.length);
}

export function busyText(s: LockState): string {
  return s.mode === 'unlock' ? 'Checking…' : 'Saving…';
}

/** This computer has no owner check the program can use: the PIN is the only way in. */
export const FORGOT_TEXT = `This ${DEVICE} has no owner check Orvanel can use (or it wasn't set up when you last unlocked), so it can't open your chats without the PIN. You can reset Orvanel instead.`;

export const FORGOT_RESET_TEXT = `Reset Orvanel deletes every contact, group and message on this ${DEVICE}. You would pair with people again.`;
export const RESET_TEXT = `Every contact, group, message and setting on this ${DEVICE} is deleted. This can't be undone.`;

export function longPinLink(s: LockState): string {
  return s.longPin ? `Use ${PIN_DEFAULT_LENGTH} digits` : 'Use a longer PIN';
}

export class LockController {
  private s: LockState;
  private disposed = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    initial: 'unlock' | 'set',
    private readonly ops: LockOps,
    private readonly onUnlocked: () => void,
    private readonly now: () => number = () => Date.now(),
  ) {
    this.s = initialLockState(initial);
  }

  get state(): LockState {
    return this.s;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
  }

  private set(patch: Partial<LockState>): void {
    if (this.disposed) return;
    this.s = { ...this.s, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private through(): void {
    if (!this.disposed) this.onUnlocked();
  }

  /** Reads what the screen needs when it opens. */
  async open(): Promise<void> {
    let lock;
    try {
      lock = await this.ops.lockState();
    } catch {
      return;
    }
    if (this.disposed || this.s.mode !== 'unlock') return;
    const left = lock.pin ? lock.pin.waitUntil - this.now() : 0;
    this.set({
      storedLen: lock.pin?.len ?? null,
      ...(left > 0 ? { message: `Too many wrong tries. Wait ${describeWait(left)}.` } : {}),
    });
    // Digits typed before the stored PIN's length was known go through as
    // they would have at their last key.
    if (left <= 0 && this.s.storedLen !== null && this.s.entry.length === this.s.storedLen) {
      void this.submit(this.s.entry);
    }
  }

  key(k: LockKey): void {
    const s = this.s;
    if (s.busy) return;
    if (k === 'del') {
      this.set({ entry: s.entry.slice(0, -1) });
      return;
    }
    if (k === 'ok') {
      void this.submit(s.entry);
      return;
    }
    if (s.entry.length >= maxDigits(s)) return;
    const entry = s.entry + k;
    this.set({ entry });
    const auto = autoLength(this.s);
    if (auto !== null && entry.length >= auto) void this.submit(entry);
  }

  /** A physical key; answers whether it was consumed. */
  keyboard(key: string): boolean {
    if (this.s.forgotOpen || this.s.resetOpen) return false;
    if (/^[0-9]$/.test(key)) this.key(key as LockKey);
    else if (key === 'Backspace') this.key('del');
    else if (key === 'Enter') this.key('ok');
    else return false;
    return true;
  }

  async submit(pin: string): Promise<void> {
    const s = this.s;
    if (s.busy) return;
    const longSet = s.mode === 'set' && s.longPin;
    if (!validPin(pin) || (longSet && pin.length < PIN_MIN + 2)) {
      this.set({ message: longSet ? `Use ${PIN_MIN + 2} to ${PIN_MAX} digits.` : `Use at least ${PIN_MIN} digits.` });
      return;
    }
    if (s.mode === 'set') {
      this.set({ first: pin, entry: '', message: '', mode: 'confirm' });
      return;
    }
    if (s.mode === 'confirm') {
      if (pin !== s.first) {
        this.set({ first: '', entry: '', mode: 'set', message: "The PINs didn't match. Choose one again." });
        return;
      }
      this.set({ busy: true, message: '' });
      try {
        await this.ops.setPin(pin);
        this.set({ busy: false });
        this.through();
      } catch {
        this.set({
          busy: false,
          first: '',
          entry: '',
          mode: 'set',
          message: "Couldn't save the PIN. Please choose it again.",
        });
      }
      return;
    }
    this.set({ busy: true, message: '' });
    let result;
    try {
      result = await this.ops.checkPin(pin);
    } catch {
      this.set({ busy: false, entry: '', message: "Couldn't check the PIN. Please try again." });
      return;
    }
    if (result === null) {
      // The record vanished since the screen opened: choose a new PIN.
      this.set({ busy: false, entry: '', first: '', mode: 'set', storedLen: null });
      return;
    }
    if (result.ok) {
      this.set({ busy: false, entry: '' });
      this.through();
      return;
    }
    const message =
      result.waitMs > 0
        ? `Wrong PIN. Wait ${describeWait(result.waitMs)} before trying again.`
        : `Wrong PIN. ${result.triesLeft} more ${result.triesLeft === 1 ? 'try' : 'tries'} before a wait.`;
    this.set({ busy: false, entry: '', message });
  }

  toggleLong(): void {
    if (this.s.mode !== 'set') return;
    this.set({ longPin: !this.s.longPin, entry: '', message: '' });
  }

  openForgot(): void {
    this.set({ forgotOpen: true });
  }

  closeForgot(): void {
    this.set({ forgotOpen: false });
  }

  openReset(): void {
    this.set({ forgotOpen: false, resetOpen: true });
  }

  closeReset(): void {
    this.set({ resetOpen: false });
  }

  async confirmReset(): Promise<void> {
    this.set({ forgotOpen: false, resetOpen: false });
    try {
      await this.ops.resetApp();
    } catch {
      this.set({ message: "Orvanel couldn't delete everything. Please try Reset again." });
      return;
    }
    this.set({
      entry: '',
      first: '',
      message: 'Orvanel was reset. Choose a PIN to start again.',
      mode: 'set',
      storedLen: null,
    });
  }
}
