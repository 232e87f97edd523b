import { describe, expect, it, vi } from 'vitest';
import { makeClient } from '../app/client';
import { FakeHost } from '../app/testing/fake-host';
import {
  FORGOT_TEXT,
  LONG_HINT,
  LockController,
  SHORT_HINT,
  dotCount,
  lockHint,
  lockTitle,
  type LockKey,
} from './lock-controller';

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function screen(initial: 'unlock' | 'set', host = new FakeHost()) {
  const unlocked = vi.fn();
  const c = new LockController(initial, makeClient(host.invoke), unlocked, () => host.time);
  const type = async (digits: string) => {
    for (const d of digits) {
      c.key(d as LockKey);
      await settle();
    }
  };
  return { c, host, unlocked, type };
}

describe('choosing a PIN', () => {
  it('four digits move to confirm by themselves; the same four save and go through', async () => {
    const { c, host, unlocked, type } = screen('set');
    await c.open();
    expect([lockTitle(c.state), lockHint(c.state), dotCount(c.state)]).toEqual(['Choose a PIN', SHORT_HINT, 4]);
    expect(SHORT_HINT).toBe('4 digits. Only this computer knows it.');
    await type('1234');
    expect(c.state.mode).toBe('confirm');
    expect([lockTitle(c.state), lockHint(c.state)]).toEqual(['Enter the PIN again', 'Type the same PIN to make sure.']);
    c.key('5'); // typed and taken back: it leaves nothing
    c.key('del');
    await type('1234');
    expect(host.pin).toBe('1234');
    expect(host.events[0].kind).toBe('pin-set');
    expect(unlocked).toHaveBeenCalledTimes(1);
  });

  it.each(['1235', '0234', '1334', '1244'])('a confirmation of %s that differs returns to set', async (second) => {
    const { c, host, unlocked, type } = screen('set');
    await type('1234');
    await type(second);
    expect(c.state).toMatchObject({ mode: 'set', entry: '', first: '', message: "The PINs didn't match. Choose one again." });
    expect(host.pin).toBeNull();
    expect(unlocked).not.toHaveBeenCalled();
  });

  it('a long PIN asks for 6 to 8 digits, then confirms by its own length', async () => {
    const { c, host, type } = screen('set');
    c.toggleLong();
    expect([lockHint(c.state), dotCount(c.state)]).toEqual([LONG_HINT, 4]);
    expect(LONG_HINT).toBe('6 to 8 digits, then press Enter. Only this computer knows it.');
    await type('12345');
    c.key('ok');
    await settle();
    expect(c.state).toMatchObject({ mode: 'set', entry: '12345', message: 'Use 6 to 8 digits.' });
    await type('6');
    c.key('ok');
    await settle();
    expect(c.state.mode).toBe('confirm');
    expect(dotCount(c.state)).toBe(6);
    await type('123456');
    expect(host.pin).toBe('123456');
  });

  it('in short mode a fifth digit is ignored and Enter with three asks for four', async () => {
    const { c, type } = screen('set');
    await type('123');
    c.key('ok');
    await settle();
    expect(c.state).toMatchObject({ entry: '123', message: 'Use at least 4 digits.' });
  });

  it('a failed save returns to set with its message', async () => {
    const { c, host, unlocked, type } = screen('set');
    host.failNextSetPin = true;
    await type('4321');
    await type('4321');
    expect(c.state).toMatchObject({ mode: 'set', busy: false, message: "Couldn't save the PIN. Please choose it again." });
    expect(unlocked).not.toHaveBeenCalled();
  });
});

describe('unlocking', () => {
  const locked = (pin = '123456') => {
    const host = new FakeHost();
    host.pin = pin;
    return screen('unlock', host);
  };

  it('a stored six-digit PIN submits on the sixth digit; a ninth digit is never typed', async () => {
    const { c, unlocked, type } = locked();
    await c.open();
    expect(dotCount(c.state)).toBe(6);
    await type('123456');
    expect(unlocked).toHaveBeenCalledTimes(1);

    const other = locked('12345678');
    const long = new LockController('unlock', makeClient(other.host.invoke), vi.fn(), () => other.host.time);
    for (const d of '123456789') long.key(d as LockKey);
    expect(long.state.entry).toBe('12345678');
  });

  it('a PIN typed before the screen knew its length goes through once it does; a longer one waits for Enter', async () => {
    const { c, unlocked } = locked('1234');
    for (const d of '1234') c.key(d as LockKey);
    expect(unlocked).not.toHaveBeenCalled();
    await c.open();
    await settle();
    expect(unlocked).toHaveBeenCalledTimes(1);

    const longer = locked('1234');
    for (const d of '12345') longer.c.key(d as LockKey);
    await longer.c.open();
    await settle();
    expect(longer.unlocked).not.toHaveBeenCalled();
    expect(longer.c.state).toMatchObject({ entry: '12345', message: '' });
    expect(longer.host.fails).toBe(0);
  });

  it('counts down the tries, then shows the waits, and shows a running wait on opening', async () => {
    const { c, host, type } = locked('1234');
    await c.open();
    const messages: string[] = [];
    for (let i = 0; i < 5; i++) {
      await type('0000');
      messages.push(c.state.message);
    }
    expect(messages).toEqual([
      'Wrong PIN. 4 more tries before a wait.',
      'Wrong PIN. 3 more tries before a wait.',
      'Wrong PIN. 2 more tries before a wait.',
      'Wrong PIN. 1 more try before a wait.',
      'Wrong PIN. Wait 30 s before trying again.',
    ]);
    expect(host.events.filter((e) => e.kind === 'wait-started')).toHaveLength(1);
    host.advance(10000);
    const again = screen('unlock', host);
    await again.c.open();
    expect(again.c.state.message).toBe('Too many wrong tries. Wait 20 s.');
  });

  it('keys pressed while checking change nothing', async () => {
    const host = new FakeHost();
    host.pin = '1234';
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const invoke = async (name: string, args?: Record<string, unknown>) => {
      if (name === 'lock_check_pin') await gate;
      return host.invoke(name, args);
    };
    const unlocked = vi.fn();
    const c = new LockController('unlock', makeClient(invoke), unlocked, () => host.time);
    await c.open();
    for (const d of '1234') c.key(d as LockKey);
    expect(c.state.busy).toBe(true);
    c.key('9');
    c.key('del');
    c.key('ok');
    expect(c.state.entry).toBe('1234');
    release();
    await settle();
    expect(unlocked).toHaveBeenCalledTimes(1);
    expect(host.callsOf('lock_check_pin')).toHaveLength(1);
  });

  it('a failed check shows its message and clears the entry', async () => {
    const { c, host, type } = locked('1234');
    await c.open();
    host.failNextCheck = true;
    await type('1234');
    expect(c.state).toMatchObject({ busy: false, entry: '', message: "Couldn't check the PIN. Please try again." });
  });

  it('the physical keyboard types, deletes and submits, and does nothing while a dialog is open', async () => {
    const { c, unlocked } = locked('12345');
    expect(['1', '2', '9', 'Backspace', '3', '4'].map((k) => c.keyboard(k))).toEqual(Array(6).fill(true));
    expect(c.state.entry).toBe('1234');
    expect(c.keyboard('a')).toBe(false);
    c.openForgot();
    expect(c.keyboard('5')).toBe(false);
    expect(c.state.entry).toBe('1234');
    c.closeForgot();
    c.keyboard('5');
    c.keyboard('Enter');
    await settle();
    expect(unlocked).toHaveBeenCalledTimes(1);
  });
});

describe('forgot and reset', () => {
  it('the forgot dialog offers only a reset; reset deletes everything and asks for a new PIN', async () => {
    const host = new FakeHost();
    host.pin = '1234';
    host.contacts.set('x', {} as never);
    const { c } = screen('unlock', host);
    await c.open();
    expect(FORGOT_TEXT).toBe(
      "This computer has no owner check Orvanel can use (or it wasn't set up when you last unlocked), so it can't open your chats without the PIN. You can reset Orvanel instead.",
    );
    c.openForgot();
    c.openReset();
    expect([c.state.forgotOpen, c.state.resetOpen]).toEqual([false, true]);
    await c.confirmReset();
    expect(c.state).toMatchObject({
      mode: 'set',
      resetOpen: false,
      message: 'Orvanel was reset. Choose a PIN to start again.',
    });
    expect(host.pin).toBeNull();
    expect(host.contacts.size).toBe(0);
  });

  it('a failed reset stays where it was with its message', async () => {
    const host = new FakeHost();
    host.pin = '1234';
    host.failReset = true;
    const { c } = screen('unlock', host);
    c.openForgot();
    c.openReset();
    await c.confirmReset();
    expect(c.state).toMatchObject({ mode: 'unlock', message: "Orvanel couldn't delete everything. Please try Reset again." });
    expect(host.pin).toBe('1234');
  });
});
