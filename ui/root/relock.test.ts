import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RelockGuard } from './relock';

let guard: RelockGuard;
let timer: ReturnType<typeof vi.fn>;
let absence: ReturnType<typeof vi.fn>;

beforeEach(() => {
  vi.useFakeTimers();
  timer = vi.fn();
  absence = vi.fn();
  guard = new RelockGuard({
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    onTimer: timer,
    onLongAbsence: absence,
  });
});

afterEach(() => {
  guard.dispose();
  vi.useRealTimers();
});

describe('relocking after a minute away', () => {
  it('59 s blurred and back: nothing; 61 s blurred: the timer fires once', () => {
    guard.blur();
    vi.advanceTimersByTime(59000);
    guard.focus();
    vi.advanceTimersByTime(120000);
    expect(timer).not.toHaveBeenCalled();
    guard.blur();
    vi.advanceTimersByTime(61000);
    expect(timer).toHaveBeenCalledTimes(1);
  });

  it('two blurs without a focus start one timer', () => {
    guard.blur();
    vi.advanceTimersByTime(30000);
    guard.blur();
    vi.advanceTimersByTime(30000);
    expect(timer).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(60000);
    expect(timer).toHaveBeenCalledTimes(1);
  });

  it('a focus while hidden does not cancel; becoming visible does', () => {
    guard.hide();
    vi.advanceTimersByTime(10000);
    guard.focus();
    expect(guard.running).toBe(true);
    vi.advanceTimersByTime(20000);
    guard.show();
    expect(guard.running).toBe(false);
    vi.advanceTimersByTime(60000);
    expect(timer).not.toHaveBeenCalled();
    expect(absence).not.toHaveBeenCalled();
  });

  it('a blur then hide keeps the one timer running from the blur', () => {
    guard.blur();
    vi.advanceTimersByTime(40000);
    guard.hide();
    vi.advanceTimersByTime(20000);
    expect(timer).toHaveBeenCalledTimes(1);
  });

  it('coming back more than a minute after hiding relocks even when the timer was held back', () => {
    // Timers of a hidden page may not run; the timestamp still tells.
    const held = new RelockGuard({
      now: () => Date.now(),
      setTimer: () => 'never runs',
      clearTimer: () => {},
      onTimer: timer,
      onLongAbsence: absence,
    });
    held.hide();
    vi.setSystemTime(Date.now() + 60000);
    held.show();
    expect(absence).not.toHaveBeenCalled();
    held.hide();
    vi.setSystemTime(Date.now() + 60001);
    held.show();
    expect(absence).toHaveBeenCalledTimes(1);
    // The note is cleared: another visible report does not relock again.
    held.show();
    expect(absence).toHaveBeenCalledTimes(1);
    expect(timer).not.toHaveBeenCalled();
  });

  it('a later hide overwrites the noted time', () => {
    guard.hide();
    vi.advanceTimersByTime(50000);
    guard.show();
    guard.hide();
    vi.advanceTimersByTime(50000);
    guard.show();
    expect(absence).not.toHaveBeenCalled();
    expect(timer).not.toHaveBeenCalled();
  });
});
