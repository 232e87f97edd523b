import { afterEach, describe, expect, it, vi } from 'vitest';
import { TOAST_TOTAL_MS, scheduleToastEnd, toastOpacity } from './toast-timing';

afterEach(() => {
  vi.useRealTimers();
});

describe('toast timing', () => {
  it.each([
    [0, 0],
    [100, 0.5],
    [200, 1],
    [1500, 1],
    [2800, 1],
    [2950, 0.5],
    [3100, 0],
    [5000, 0],
  ])('at %s ms the opacity is %s', (ms, opacity) => {
    expect(toastOpacity(ms)).toBeCloseTo(opacity, 6);
  });

  it('lasts 3.1 s in all', () => {
    expect(TOAST_TOTAL_MS).toBe(3100);
  });

  it('calls onDone once, exactly when the fade-out ends', () => {
    vi.useFakeTimers();
    const done = vi.fn();
    scheduleToastEnd(done);
    vi.advanceTimersByTime(3099);
    expect(done).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(done).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(10000);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('a toast removed early never calls onDone', () => {
    vi.useFakeTimers();
    const done = vi.fn();
    const cancel = scheduleToastEnd(done);
    vi.advanceTimersByTime(1000);
    cancel();
    vi.advanceTimersByTime(5000);
    expect(done).not.toHaveBeenCalled();
  });
});
