import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeClient } from '../app/client';
import { FakeHost } from '../app/testing/fake-host';
import { CodeEntry, RETRY_PAUSE_MS } from './code-entry';
import { qrModules, qrPath } from './qr';
import { copyInviteLink, sharedInvites } from './shared-invites';
import { finishDelay, riseOf, slideToCentre } from './verify-timing';
import { ADVICE_REMOTE, ADVICE_TOGETHER, verifyCountdownText, verifyHeading } from './verify-screen';

afterEach(() => vi.useRealTimers());

/** The error-correction level written into a QR code's format information. */
function levelOf(m: boolean[][]): string {
  const n = m.length;
  let bits = 0;
  for (let i = 0; i < 15; i++) {
    const row = i < 6 ? i : i < 8 ? i + 1 : n - 15 + i;
    if (m[row][8]) bits |= 1 << i;
  }
  const data = (bits ^ 0x5412) >> 10;
  return ['M', 'L', 'H', 'Q'][data >> 3];
}

describe('the invite QR code', () => {
  it('encodes the link at error-correction level M', () => {
    const link = 'https://tarvenix.com/orvanel/i#orvanel:1:' + 'A'.repeat(220);
    const m = qrModules(link);
    expect(m.length).toBeGreaterThanOrEqual(21);
    expect(m.every((r) => r.length === m.length)).toBe(true);
    expect((m.length - 17) % 4).toBe(0);
    expect(levelOf(m)).toBe('M');
    // The three finder patterns' corners are dark.
    expect([m[0][0], m[0][m.length - 1], m[m.length - 1][0]]).toEqual([true, true, true]);
  });

  it('draws one unit square per dark module', () => {
    expect(qrPath([[true, false], [false, true]])).toBe('M0 0h1v1h-1zM1 1h1v1h-1z');
  });
});

describe('the paste form', () => {
  const setup = () => {
    vi.useFakeTimers();
    const host = new FakeHost();
    host.unlocked = true;
    const scanned = vi.fn();
    const entry = new CodeEntry(makeClient(host.invoke).scan, scanned, () => Date.now());
    return { host, entry, scanned };
  };

  it('finds the code inside a pasted link and reports the pairing as remote', async () => {
    const { host, entry, scanned } = setup();
    const code = FakeHost.foreignCode(host.time + 600000);
    await entry.use(`Here: https://tarvenix.com/orvanel/i#${code} see you`);
    expect(host.callsOf('scan')).toEqual([{ code }]);
    expect(scanned).toHaveBeenCalledWith(expect.any(Array), host.time + 600000, true);
    expect(entry.reason).toBe('');
  });

  it('passes the trimmed text when no code is in it, and shows the reason', async () => {
    const { host, entry } = setup();
    await entry.use('  hello there \n');
    expect(host.callsOf('scan')).toEqual([{ code: 'hello there' }]);
    expect(entry.reason).toBe("That isn't an Orvanel code.");
  });

  it('runs one attempt at a time and pauses 1.5 s after a failure', async () => {
    const { host, entry } = setup();
    const first = entry.use('bad');
    const second = entry.use('bad'); // while the first is in progress
    await Promise.all([first, second]);
    expect(host.callsOf('scan')).toHaveLength(1);
    await entry.use('bad'); // within the pause
    expect(host.callsOf('scan')).toHaveLength(1);
    vi.advanceTimersByTime(RETRY_PAUSE_MS - 1);
    await entry.use('bad');
    expect(host.callsOf('scan')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await entry.use(FakeHost.foreignCode(host.time - 1));
    expect(host.callsOf('scan')).toHaveLength(2);
    expect(entry.reason).toBe('That code has expired. Ask for a new one.');
  });

  it("refuses the user's own current invite code", async () => {
    const { host, entry, scanned } = setup();
    const own = (await host.invoke('invite_create')) as { code: string };
    await entry.use(own.code);
    expect(entry.reason).toBe("That's your own code. Scan it from the other phone.");
    expect(scanned).not.toHaveBeenCalled();
  });

  it('a host that cannot be asked shows a failure of its own and pauses', async () => {
    vi.useFakeTimers();
    const entry = new CodeEntry(() => Promise.reject(new Error('locked')), vi.fn(), () => Date.now());
    await entry.use('orvanel:1:abc');
    expect(entry.reason).toBe("Couldn't use that code. Please try again.");
    expect(entry.ready).toBe(false);
  });
});

describe('the verify screen', () => {
  it.each([
    ['pending', 'Check the symbols'],
    ['paired', 'Paired'],
    ['expired', 'Code expired'],
  ] as const)('%s is headed "%s"', (outcome, heading) => {
    expect(verifyHeading(outcome)).toBe(heading);
  });

  it('words the countdown by role', () => {
    expect(verifyCountdownText('host', 61000)).toBe('Accept within 1:01');
    expect(verifyCountdownText('guest', 59000)).toBe('Waiting for the other phone to accept · 0:59');
    expect(ADVICE_REMOTE.startsWith('Not together?')).toBe(true);
    expect(ADVICE_TOGETHER.startsWith("You're next to each other")).toBe(true);
  });

  it.each([
    ['paired', false, 260 + 380 + 520 + 450 + 250],
    ['expired', false, 160 + 1100],
    ['paired', true, 500],
    ['expired', true, 500],
  ] as const)('%s with reduced motion %s finishes after %s ms', (outcome, reduced, ms) => {
    expect(finishDelay(outcome, reduced)).toBe(ms);
  });

  it('slides the symbols to the centre and lifts them in steps', () => {
    expect([0, 1, 2, 3].map((i) => slideToCentre(i, 4, 240))).toEqual([90, 30, -30, -90]);
    expect([0, 3].map(riseOf)).toEqual([90, 132]);
  });
});

describe('copying the invite link', () => {
  it('marks the invite as shared only when the clipboard took the link', async () => {
    const written: string[] = [];
    expect(await copyInviteLink(async (t) => void written.push(t), { pub: 'p1', link: 'https://x#orvanel:1:a' })).toBe(true);
    expect(written).toEqual(['https://x#orvanel:1:a']);
    expect(await copyInviteLink(() => Promise.reject(new Error('denied')), { pub: 'p2', link: 'l' })).toBe(false);
    expect([sharedInvites.has('p1'), sharedInvites.has('p2')]).toEqual([true, false]);
  });
});
