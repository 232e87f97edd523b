// Motion painted frame by frame from the page's own animation frames.
//
// The web engine keeps about 14 KB for every Web Animation or CSS animation
// it has run, long after the animation ended and its element is gone. A card
// animated that way on every message grew the page by about a mebibyte a
// message, so motion repeated per message is drawn here instead: the style is
// set on each frame from the time elapsed, which leaves nothing behind.

/** A cubic Bézier easing from (0, 0) to (1, 1) through (x1, y1) and (x2, y2), as CSS defines it. */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (t: number) => number {
  const at = (a: number, b: number, u: number) => 3 * a * u * (1 - u) ** 2 + 3 * b * u * u * (1 - u) + u ** 3;
  return (t) => {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    // The curve's x grows with u, so halving finds the u of t.
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 30; i++) {
      const mid = (lo + hi) / 2;
      if (at(x1, x2, mid) < t) lo = mid;
      else hi = mid;
    }
    return at(y1, y2, (lo + hi) / 2);
  };
}

export const linear = (t: number) => t;
export const easeOutCubic = cubicBezier(0.215, 0.61, 0.355, 1);

const frames = () => typeof requestAnimationFrame === 'function';

/**
 * Calls `frame` with the eased progress (0 to 1) now and on every animation
 * frame for `duration` ms, then once with 1. With `repeat` it starts over at
 * every end instead, until stopped. Returns the stop; a stopped motion calls
 * nothing more. Where the page has no animation frames, the end comes at once.
 */
export function play(
  duration: number,
  frame: (p: number) => void,
  ease: (t: number) => number = linear,
  repeat = false,
): () => void {
  frame(ease(0));
  if (!frames() || duration <= 0) {
    if (!repeat) frame(ease(1));
    return () => {};
  }
  const start = performance.now();
  let id = 0;
  const step = (now: number) => {
    const t = (now - start) / duration;
    if (t >= 1 && !repeat) {
      id = 0;
      frame(ease(1));
      return;
    }
    frame(ease(repeat ? t - Math.floor(t) : Math.max(0, t)));
    id = requestAnimationFrame(step);
  };
  id = requestAnimationFrame(step);
  return () => {
    if (id) cancelAnimationFrame(id);
    id = 0;
  };
}

/** Fades `el`'s opacity from `from` to `to` over `duration` ms; returns the stop. */
export function fade(el: HTMLElement, from: number, to: number, duration: number): () => void {
  return play(duration, (p) => el.style.setProperty('opacity', String(from + (to - from) * p)));
}
