import { afterEach, describe, expect, it, vi } from 'vitest';
import { play } from './motion';

/** Animation frames run by hand at chosen times. */
function frames() {
  let queue: FrameRequestCallback[] = [];
  let clock = 1000;
  vi.spyOn(performance, 'now').mockImplementation(() => clock);
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => queue.push(cb));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => {
    queue[id - 1] = () => {};
  });
  return {
    /** Runs the frames asked for so far at `ms` after the start. */
    at(ms: number) {
      clock = 1000 + ms;
      const due = queue;
      queue = [];
      for (const cb of due) cb(clock);
    },
    pending: () => queue.length,
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('play', () => {
  it('starts at once, follows the time through its easing and ends on exactly 1', () => {
    const f = frames();
    const seen: number[] = [];
    play(200, (p) => seen.push(p), (t) => t * t);
    expect(seen).toEqual([0]);
    f.at(100);
    f.at(300);
    expect(seen).toEqual([0, 0.25, 1]);
    expect(f.pending()).toBe(0);
  });

  it('repeats from the start at every end until stopped, and a stopped motion calls nothing more', () => {
    const f = frames();
    const seen: number[] = [];
    const stop = play(100, (p) => seen.push(p), undefined, true);
    f.at(50);
    f.at(125);
    stop();
    f.at(180);
    expect(seen).toEqual([0, 0.5, 0.25]);
  });

  it('without animation frames it ends at once', () => {
    vi.stubGlobal('requestAnimationFrame', undefined);
    const seen: number[] = [];
    play(300, (p) => seen.push(p));
    expect(seen).toEqual([0, 1]);
  });
});
