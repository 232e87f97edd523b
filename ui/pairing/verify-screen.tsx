// Both sides compare the four safety symbols here; the host accepts or
// rejects, the guest waits. When the outcome arrives it plays its animation
// and then reports that it has finished.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useClock, useEngine } from '../app/context';
import { countdown, inLastMinute } from '../app/time-text';
import type { Safety } from '../app/types';
import { Particles } from '../card/particles';
import { Button, REDUCE_MOTION_QUERY, px, queryMatches, type Palette } from '../kit';
import type { VerifyOutcome } from '../root/screens';
import { Body, Heading, Pane, WIDE } from './pane';
import {
  EXPIRED_POP_MS,
  PAIRED_STEPS_MS,
  REDUCED_FADE_MS,
  finishDelay,
  riseOf,
  slideToCentre,
} from './verify-timing';

export const CHECK_GREEN = '#2fb36b';
export const ADVICE_REMOTE =
  "Not together? Call them and read the 4 symbols out loud. Accept only if all 4 match: if they don't, someone else used the link.";
export const ADVICE_TOGETHER =
  "You're next to each other: glance at the other phone. Both must show the same 4 symbols. If they don't, someone else scanned the code.";
export const EXPIRED_TEXT =
  'Nobody accepted before the code expired, so it was destroyed. Show a new code to try again.';
/**
 * The symbols are drawn from a colour emoji font first: a symbol without the
 * emoji variation selector (such as the anchor) would otherwise take the
 * text font's plain outline glyph, and the two sides must see the same picture.
 */
export const SYMBOL_FONT = {
  fontFamily: '"Noto Color Emoji", "Apple Color Emoji", "Segoe UI Emoji", "Twemoji Mozilla", sans-serif',
} as const;

export interface VerifyScreenProps {
  theme: Palette;
  role: 'host' | 'guest';
  safety: Safety;
  invitePub?: string;
  expiresAt: number;
  outcome: VerifyOutcome;
  remote?: boolean;
  onDone: () => void;
  onFinished: () => void;
}

export function verifyHeading(outcome: VerifyOutcome): string {
  return outcome === 'paired' ? 'Paired' : outcome === 'expired' ? 'Code expired' : 'Check the symbols';
}

export function verifyCountdownText(role: 'host' | 'guest', left: number): string {
  return role === 'host'
    ? `Accept within ${countdown(left)}`
    : `Waiting for the other phone to accept · ${countdown(left)}`;
}

const SPRING = 'cubic-bezier(0.34, 1.56, 0.64, 1)';
const EASE_IN_OUT_CUBIC = 'cubic-bezier(0.645, 0.045, 0.355, 1)';
const EASE_IN_QUAD = 'cubic-bezier(0.55, 0.085, 0.68, 0.53)';

function play(el: Element | null | undefined, frames: Keyframe[], options: KeyframeAnimationOptions): void {
  if (!el || typeof (el as HTMLElement).animate !== 'function') return;
  try {
    (el as HTMLElement).animate(frames, { fill: 'forwards', ...options });
  } catch {
    // Without animations the outcome is still reported after its time.
  }
}

export function VerifyScreen(props: VerifyScreenProps) {
  const { theme, role, safety, invitePub, expiresAt, outcome, remote = false } = props;
  const { client } = useEngine();
  const now = useClock(outcome === 'pending' ? expiresAt : null);
  const reduceMotion = useMemo(() => queryMatches(REDUCE_MOTION_QUERY), []);
  const row = useRef<HTMLDivElement>(null);
  const glow = useRef<HTMLDivElement>(null);
  const badge = useRef<HTMLDivElement>(null);
  const symbols = useRef<(HTMLSpanElement | null)[]>([]);
  const [burst, setBurst] = useState<{ w: number; h: number } | null>(null);
  const [answered, setAnswered] = useState(false);
  const finished = useRef(props.onFinished);
  finished.current = props.onFinished;

  useEffect(() => {
    if (outcome === 'pending') return;
    const els = symbols.current;
    const box = row.current?.getBoundingClientRect();
    if (reduceMotion) {
      els.forEach((el) => play(el, [{ opacity: 1 }, { opacity: 0 }], { duration: REDUCED_FADE_MS }));
    } else if (outcome === 'paired') {
      const [rise, slide, fly] = PAIRED_STEPS_MS;
      const w = box && box.width > 0 ? box.width : 240;
      const n = els.length;
      play(glow.current, [
        { opacity: 0, transform: 'translate(-50%, -50%) scale(0.6)' },
        { opacity: 0.22, transform: 'translate(-50%, -50%) scale(1.2)' },
      ], { duration: rise });
      els.forEach((el, i) => {
        const dx = slideToCentre(i, n, w);
        play(el, [{ transform: 'scale(1)' }, { transform: 'scale(1.25)' }], { duration: rise, easing: SPRING });
        play(el, [
          { transform: 'translate(0px, 0px) scale(1.25)' },
          { transform: `translate(${dx}px, 0px) scale(1.25)` },
        ], { duration: slide, delay: rise, easing: EASE_IN_OUT_CUBIC });
        play(el, [
          { transform: `translate(${dx}px, 0px) scale(1.25)`, opacity: 1 },
          { transform: `translate(${dx}px, ${-riseOf(i)}px) scale(1.25)`, opacity: 0 },
        ], { duration: fly, delay: rise + slide, easing: EASE_IN_QUAD });
      });
      play(badge.current, [
        { opacity: 0, transform: 'translate(-50%, -50%) scale(0)' },
        { opacity: 1, transform: 'translate(-50%, -50%) scale(1)' },
      ], { duration: fly, delay: rise + slide, easing: SPRING });
    } else {
      setBurst({ w: box?.width || 260, h: box?.height || 78 });
      els.forEach((el) =>
        play(el, [
          { transform: 'scale(1)', opacity: 1 },
          { transform: 'scale(1.7)', opacity: 0 },
        ], { duration: EXPIRED_POP_MS }),
      );
    }
    const timer = setTimeout(
      () => finished.current(),
      finishDelay(outcome === 'paired' ? 'paired' : 'expired', reduceMotion),
    );
    return () => clearTimeout(timer);
  }, [outcome]);

  const left = expiresAt - now;
  return (
    <Pane theme={theme}>
      <Heading theme={theme}>{verifyHeading(outcome)}</Heading>
      <div
        ref={row}
        role="img"
        aria-label={`Safety code: ${safety.join(' ')}`}
        style={{
          position: 'relative',
          display: 'flex',
          justifyContent: 'center',
          minWidth: px(260),
          padding: `${px(18)} ${px(10)}`,
          boxSizing: 'border-box',
        }}
      >
        <div
          ref={glow}
          aria-hidden="true"
          style={{
            position: 'absolute',
            left: '50%',
            top: '50%',
            width: px(150),
            height: px(150),
            borderRadius: '50%',
            background: theme.accent,
            opacity: 0,
            transform: 'translate(-50%, -50%)',
            pointerEvents: 'none',
          }}
        />
        {safety.map((symbol, i) => (
          <span
            key={i}
            ref={(el) => {
              symbols.current[i] = el;
            }}
            aria-hidden="true"
            style={{ fontSize: px(42), margin: `0 ${px(6)}`, display: 'inline-block', lineHeight: 1.2, ...SYMBOL_FONT }}
          >
            {symbol}
          </span>
        ))}
        <div
          ref={badge}
          aria-hidden="true"
          style={{
            position: 'absolute',
            left: '50%',
            top: '50%',
            width: px(64),
            height: px(64),
            borderRadius: '50%',
            background: CHECK_GREEN,
            color: '#ffffff',
            fontSize: px(34),
            fontWeight: 700,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            opacity: 0,
            transform: 'translate(-50%, -50%) scale(0)',
            pointerEvents: 'none',
          }}
        >
          ✓
        </div>
        {burst && (
          <Particles width={burst.w} height={burst.h} colors={[theme.amber, theme.danger]} mode="burst" />
        )}
      </div>
      {outcome === 'pending' && (
        <>
          <Body theme={theme}>{remote ? ADVICE_REMOTE : ADVICE_TOGETHER}</Body>
          <p
            style={{
              margin: 0,
              fontSize: px(15),
              fontVariantNumeric: 'tabular-nums',
              color: inLastMinute(left) ? theme.amber : theme.muted,
            }}
          >
            {verifyCountdownText(role, left)}
          </p>
          {role === 'host' && invitePub !== undefined && (
            <>
              <Button
                theme={theme}
                primary
                label="They match, accept"
                disabled={answered}
                onPress={() => {
                  setAnswered(true);
                  void client.requestAccept(invitePub).catch(() => setAnswered(false));
                }}
                style={WIDE}
              />
              <Button
                theme={theme}
                label="Don't match, reject"
                disabled={answered}
                onPress={() => {
                  setAnswered(true);
                  void client
                    .requestReject(invitePub)
                    .catch(() => {})
                    .then(props.onDone);
                }}
                style={WIDE}
              />
            </>
          )}
        </>
      )}
      {outcome === 'expired' && <Body theme={theme}>{EXPIRED_TEXT}</Body>}
    </Pane>
  );
}
