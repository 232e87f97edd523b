// One message as one large card: it enters (decoding out of glyphs, rising or
// lifting), shows its expiry ring and pulses in its last moments, deletes on
// a double tap, and leaves by scrambling away into particles. A text taller
// than the card scrolls in a box of its own between the sender's name and
// the card's foot, by wheel, touch and, with the card focused, keyboard.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { MessageView } from '../app/types';
import { Icon, px, type Palette } from '../kit';
import {
  DECODE_MS,
  DoubleTap,
  LAST_MOMENTS,
  LEAVE_MS,
  TICK_MS,
  cardColors,
  decodeKeep,
  describeLocation,
  edgeFade,
  isTap,
  openInMaps,
  remainingFraction,
  ringDash,
  scramble,
  scrollFor,
  startsScrambled,
  textSize,
  type EnterStyle,
  type LeaveStyle,
  type PressStart,
} from './card-logic';
import { easeOutCubic, fade, play } from '../kit/motion';
import { Particles } from './particles';

export const CARD_HINT = 'Double-tap with one finger to delete it now on both phones.';

export interface MessageCardProps {
  msg: MessageView;
  from: string;
  now: number;
  theme: Palette;
  reduceMotion: boolean;
  enter: EnterStyle;
  leave?: LeaveStyle;
  onDoubleTap?: () => void;
  onRevealed?: () => void;
  onGone?: () => void;
  /** Where a long text starts scrolled: a leaving card goes on from where the shown one was. */
  scrollTop?: number;
  /** The text was scrolled to this position. */
  onScroll?: (top: number) => void;
}

/** The photo's box fitted, uncropped, into the card less 34 at the top and 10 elsewhere. */
function photoBox(cardW: number, cardH: number, w: number, h: number) {
  const areaW = Math.max(0, cardW - 20);
  const areaH = Math.max(0, cardH - 44);
  const scale = w > 0 && h > 0 ? Math.min(areaW / w, areaH / h) : 0;
  const fw = w > 0 && h > 0 ? w * scale : areaW;
  const fh = w > 0 && h > 0 ? h * scale : areaH;
  return { left: 10 + (areaW - fw) / 2, top: 34 + (areaH - fh) / 2, width: fw, height: fh };
}

/**
 * The strip on either side of a text, in the card's padding, that its box
 * takes in: a long text's scrollbar lies in the right one, off the text.
 */
const GUTTER = 14;

/** Fades the edges a long text goes on past (see `edgeFade`). */
function fadeEdges(box: HTMLElement) {
  const mask = edgeFade({ top: box.scrollTop, client: box.clientHeight, height: box.scrollHeight });
  box.style.setProperty('mask-image', mask);
  box.style.setProperty('-webkit-mask-image', mask);
}

/**
 * Whether the point lies on a scrolling text's scrollbar: beside its box, or
 * in its right strip, where an overlay scrollbar is drawn.
 */
function onScrollbar(box: HTMLElement, x: number, y: number): boolean {
  if (box.scrollHeight <= box.clientHeight) return false;
  const r = box.getBoundingClientRect();
  return x >= r.left + box.clientLeft + box.clientWidth - GUTTER && x <= r.right && y >= r.top && y <= r.bottom;
}

export function MessageCard(props: MessageCardProps) {
  const { msg, from, now, theme, reduceMotion, enter, leave } = props;
  const latest = useRef(props);
  latest.current = props;
  const mine = msg.side === 'mine';
  const { card, ink } = cardColors(msg, theme);
  const plain = msg.image ? '' : msg.text;

  const outer = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<{ w: number; h: number } | null>(null);
  const [text, setText] = useState(() =>
    !leave && startsScrambled(enter, msg) && !(reduceMotion && enter !== 'none') ? scramble(plain, 0) : plain,
  );
  const [particles, setParticles] = useState<'form' | LeaveStyle | null>(null);
  const [hidden, setHidden] = useState(false);
  const taps = useRef(new DoubleTap());
  const scroller = useRef<HTMLDivElement>(null);
  const press = useRef<PressStart | null>(null);
  // After every draw: the text or the card's size may have changed.
  useLayoutEffect(() => {
    if (scroller.current) fadeEdges(scroller.current);
  });

  useLayoutEffect(() => {
    const el = outer.current;
    if (!el) return;
    const measure = () => {
      const w = el.clientWidth;
      const h = el.clientHeight;
      if (w > 0 && h > 0) setSize((old) => (old && old.w === w && old.h === h ? old : { w, h }));
    };
    measure();
    if (props.scrollTop && scroller.current) scroller.current.scrollTop = props.scrollTop;
    if (typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // The entrance or the leave, started once the size is first known. A later
  // change of size does not touch it; only removing the card stops it.
  const started = useRef(false);
  const running = useRef({
    timers: [] as ReturnType<typeof setTimeout>[],
    ticks: [] as ReturnType<typeof setInterval>[],
    motions: [] as (() => void)[],
  });
  useEffect(
    () => () => {
      const { timers, ticks, motions } = running.current;
      timers.forEach(clearTimeout);
      ticks.forEach(clearInterval);
      for (const stop of motions) stop();
    },
    [],
  );
  useEffect(() => {
    if (!size || started.current) return;
    started.current = true;
    const el = outer.current;
    const { timers, ticks, motions } = running.current;
    const later = (fn: () => void, ms: number) => timers.push(setTimeout(fn, ms));
    const revealed = () => latest.current.onRevealed?.();
    const gone = () => latest.current.onGone?.();

    /** Moves the text by `keep` over `duration`, then runs `then`. */
    const tickText = (duration: number, reveal: boolean, then: () => void) => {
      const start = Date.now();
      const step = () => {
        const elapsed = Date.now() - start;
        if (elapsed >= duration) {
          clearInterval(tick);
          setText(reveal ? plain : '');
          then();
          return;
        }
        setText(scramble(plain, decodeKeep(plain.length, elapsed, duration, reveal)));
      };
      const tick = setInterval(step, TICK_MS);
      ticks.push(tick);
    };
    const decode = (then: () => void) => {
      if (reduceMotion || plain.length === 0) {
        setText(plain);
        then();
      } else {
        tickText(DECODE_MS, true, then);
      }
    };

    if (leave) {
      if (reduceMotion) {
        if (el) motions.push(fade(el, 1, 0, 240));
        later(gone, 240);
      } else if (plain.length === 0) {
        setHidden(true);
        setParticles(leave);
      } else {
        tickText(LEAVE_MS[leave], false, () => {
          setHidden(true);
          setParticles(leave);
        });
      }
    } else if (enter === 'none') {
      revealed();
    } else if (reduceMotion) {
      if (el) motions.push(fade(el, 0, 1, 220));
      later(() => {
        setText(plain);
        revealed();
      }, 220);
    } else if (enter === 'arrive') {
      setParticles('form');
      later(() => {
        if (el) motions.push(fade(el, 0, 1, 260));
        decode(revealed);
      }, 420);
    } else {
      // A lift rises 24 px from 0.94 of its size, a rise grows from 0.9 in place.
      const [y, scale] = enter === 'lift' ? [24, 0.94] : [0, 0.9];
      if (el) motions.push(fade(el, 0, 1, 420));
      const inner = outer.current?.firstElementChild as HTMLElement | null;
      if (inner) {
        motions.push(
          play(
            520,
            (p) => inner.style.setProperty('transform', `translateY(${y * (1 - p)}px) scale(${scale + (1 - scale) * p})`),
            easeOutCubic,
          ),
        );
      }
      later(() => {
        if (startsScrambled(enter, msg)) decode(revealed);
        else revealed();
      }, 520);
    }
  }, [size]);

  // The pulse of the last moments.
  const fraction = remainingFraction(msg, now);
  const lastMoments = fraction !== null && fraction < LAST_MOMENTS && !reduceMotion && !leave;
  const pulse = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = pulse.current;
    if (!lastMoments || !el) return;
    // The factor 1 → 0.7 → 1 over the card's 0.85, every 1.2 s.
    const stop = play(1200, (p) => el.style.setProperty('opacity', String(0.85 * (1 - 0.3 * (1 - Math.abs(2 * p - 1))))), undefined, true);
    return stop;
  }, [lastMoments]);

  // Opacity and transform start where the entrance begins; the animations carry them on.
  // Fixed for the card's life: a later change (of the reduce-motion setting)
  // must not put a card that has entered back at its start.
  const start = useRef({
    opacity: leave || enter === 'none' ? 1 : 0,
    transform:
      leave || reduceMotion
        ? 'none'
        : enter === 'lift'
          ? 'translateY(24px) scale(0.94)'
          : enter === 'rise'
            ? 'scale(0.9)'
            : 'none',
  }).current;
  const startOpacity = start.opacity;
  const startTransform = start.transform;

  const senderLabel = mine ? 'YOU' : from.toUpperCase();
  const who = mine ? 'you' : from;
  const name = msg.image ? `Photo from ${who}` : `Message from ${who}: ${msg.text}`;
  const onPress = (e: PointerEvent) => {
    const box = scroller.current;
    press.current = {
      x: e.clientX,
      y: e.clientY,
      onScrollbar: box ? onScrollbar(box, e.clientX, e.clientY) : false,
    };
  };
  const onTap = (e: MouseEvent) => {
    if (leave) return;
    const start = press.current;
    press.current = null;
    if (!isTap(start, e.clientX, e.clientY)) {
      taps.current.forget();
      return;
    }
    if (taps.current.tap(Date.now())) latest.current.onDoubleTap?.();
  };
  const size_ = textSize(plain);
  const ring = fraction !== null && size ? ringDash(size.w, size.h, fraction) : null;
  const photo = msg.image && size ? photoBox(size.w, size.h, msg.image.w, msg.image.h) : null;
  const loc = msg.alert?.loc ?? null;

  return (
    <div style={{ position: 'absolute', inset: 0 }}>
      <div
        ref={outer}
        style={{
          position: 'absolute',
          inset: 0,
          opacity: startOpacity,
          visibility: hidden ? 'hidden' : 'visible',
        }}
      >
        <div style={{ position: 'absolute', inset: 0, transform: startTransform }}>
          <div
            ref={pulse}
            style={{ position: 'absolute', inset: 0, opacity: lastMoments ? 0.85 : 1 }}
          >
            <div
              role="button"
              tabIndex={leave ? -1 : 0}
              aria-label={name}
              aria-description={CARD_HINT}
              aria-keyshortcuts="Delete"
              onPointerDown={onPress}
              onClick={onTap}
              onKeyDown={(e) => {
                // The accessibility action "Delete now".
                if (!leave && (e.key === 'Delete' || e.key === 'Backspace')) {
                  e.preventDefault();
                  latest.current.onDoubleTap?.();
                  return;
                }
                // The card holds the focus, so its keys scroll a text taller than its box.
                const box = scroller.current;
                if (!box || box.scrollHeight <= box.clientHeight) return;
                const to = scrollFor(e.key, { top: box.scrollTop, client: box.clientHeight, height: box.scrollHeight }, 1.3 * size_);
                if (to === null) return;
                e.preventDefault();
                box.scrollTop = to;
              }}
              style={{
                position: 'absolute',
                inset: 0,
                boxSizing: 'border-box',
                borderRadius: px(26),
                padding: `${px(36)} ${px(22)}`,
                background: card,
                color: ink,
                overflow: 'hidden',
                display: 'flex',
                flexDirection: 'column',
                alignItems: 'center',
                justifyContent: 'center',
                textAlign: 'center',
                userSelect: 'none',
                WebkitUserSelect: 'none',
                cursor: 'default',
                outlineOffset: px(3),
              }}
            >
              <span
                aria-hidden="true"
                style={{
                  position: 'absolute',
                  top: px(14),
                  left: px(18),
                  fontSize: px(11),
                  fontWeight: 700,
                  letterSpacing: px(0.8),
                  opacity: 0.75,
                  color: ink,
                }}
              >
                {senderLabel}
              </span>
              {msg.alert && (
                <div
                  aria-hidden="true"
                  style={{ fontSize: px(44), fontWeight: 900, letterSpacing: px(4), marginBottom: px(6), lineHeight: 1.1 }}
                >
                  {msg.alert.level === 'sos' ? 'SOS' : 'HELP'}
                </div>
              )}
              {msg.image ? (
                photo && (
                  <img
                    src={msg.image.url}
                    alt={`Photo from ${who}`}
                    draggable={false}
                    style={{
                      position: 'absolute',
                      left: px(photo.left),
                      top: px(photo.top),
                      width: px(photo.width),
                      height: px(photo.height),
                      borderRadius: px(18),
                      objectFit: 'contain',
                    }}
                  />
                )
              ) : (
                // Shrinks to the card's padded box when taller than it (a
                // scroll box's least height is 0) and scrolls there, clear of
                // the sender's name; a text that fits keeps its own height.
                <div
                  ref={scroller}
                  aria-hidden="true"
                  onScroll={(e) => {
                    const box = e.currentTarget as HTMLDivElement;
                    fadeEdges(box);
                    latest.current.onScroll?.(box.scrollTop);
                  }}
                  style={{
                    fontSize: px(size_),
                    lineHeight: px(1.3 * size_),
                    fontWeight: 600,
                    whiteSpace: 'pre-wrap',
                    overflowWrap: 'anywhere',
                    // Widened into the card's padding by the gutter on both
                    // sides, so the text wraps and centres as without it.
                    maxWidth: `calc(100% + ${px(2 * GUTTER)})`,
                    margin: `0 -${px(GUTTER)}`,
                    padding: `0 ${px(GUTTER)}`,
                    overflowX: 'hidden',
                    overflowY: 'auto',
                    overscrollBehavior: 'contain',
                  }}
                >
                  {text}
                </div>
              )}
              {msg.alert && (
                <div
                  style={{
                    marginTop: px(18),
                    display: 'flex',
                    flexDirection: 'column',
                    alignItems: 'center',
                    gap: px(10),
                  }}
                >
                  <div style={{ fontSize: px(12), opacity: 0.9 }}>
                    {describeLocation(loc, now, msg.alert.shared !== false)}
                  </div>
                  {loc && (
                    <button
                      type="button"
                      aria-label="Open the location in maps"
                      tabIndex={leave ? -1 : 0}
                      onClick={(e) => {
                        e.stopPropagation();
                        openInMaps(loc);
                      }}
                      style={{
                        display: 'flex',
                        alignItems: 'center',
                        gap: px(6),
                        border: `1.5px solid ${ink}`,
                        borderRadius: px(999),
                        padding: `${px(7)} ${px(14)}`,
                        background: 'transparent',
                        color: ink,
                        fontWeight: 700,
                        fontSize: px(14),
                        fontFamily: 'inherit',
                        cursor: 'pointer',
                      }}
                    >
                      <Icon name="pin" size={18} color={ink} />
                      <span style={{ fontWeight: 700 }}>Open in maps</span>
                    </button>
                  )}
                </div>
              )}
            </div>
            {ring && size && (
              <svg
                aria-hidden="true"
                width={size.w}
                height={size.h}
                style={{ position: 'absolute', left: 0, top: 0, pointerEvents: 'none', overflow: 'visible' }}
              >
                <rect
                  x={1.5}
                  y={1.5}
                  width={Math.max(0, size.w - 3)}
                  height={Math.max(0, size.h - 3)}
                  rx={26}
                  ry={26}
                  fill="none"
                  stroke={theme.amber}
                  stroke-width={3}
                  stroke-dasharray={`${ring.perimeter} ${ring.perimeter}`}
                  stroke-dashoffset={ring.offset}
                />
              </svg>
            )}
          </div>
        </div>
      </div>
      {particles && size && (
        <Particles
          width={size.w}
          height={size.h}
          colors={[card, ink]}
          mode={particles}
          onDone={() => {
            if (particles === 'form') setParticles(null);
            else latest.current.onGone?.();
          }}
        />
      )}
    </div>
  );
}
