import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeClient } from './client';
import { FakeHost } from './testing/fake-host';
import { ViewStore } from './view';

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

afterEach(() => vi.useRealTimers());

describe('the view loop', () => {
  it('keeps one view_wait outstanding and follows every change', async () => {
    const host = new FakeHost();
    host.pin = '1234';
    const store = new ViewStore(makeClient(host.invoke));
    const seen: (number | null)[] = [];
    store.subscribe(() => seen.push(store.view?.now ?? null));
    store.start();
    await flush();
    expect(store.view).toBeNull();
    await host.invoke('lock_check_pin', { pin: '1234' });
    await flush();
    expect(store.view?.now).toBe(host.time);
    host.advance(500);
    await flush();
    expect(store.view?.now).toBe(host.time);
    // Each answer is followed by exactly one new call.
    const waits = host.callsOf('view_wait');
    const outstanding = waits.length - seen.length;
    expect(outstanding).toBe(1);
    expect(waits.map((w) => w.after)).toEqual([...waits.map((w) => w.after)].sort((a, b) => Number(a) - Number(b)));
    store.stop();
  });

  it('hands each notice to the navigator once, acknowledges it on the next view_wait, and drops untaken ones when the engine goes', async () => {
    const host = new FakeHost();
    host.unlocked = true;
    const store = new ViewStore(makeClient(host.invoke));
    store.start();
    await flush();
    host.raise({ type: 'rejected' });
    host.raise({ type: 'invite-expired' });
    await flush();
    expect(store.notices.navigator.map((n) => n.type)).toEqual(['rejected', 'invite-expired']);
    // The call after the answer that brought them tells the host, which drops them.
    expect(host.callsOf('view_wait').at(-1)).toMatchObject({ seen: 2 });
    expect(host.view()?.notices.list).toEqual([]);
    expect(store.takeNotices('navigator').map((n) => n.seq)).toEqual([1, 2]);
    expect(store.takeNotices('navigator')).toEqual([]);
    // A later view with the same notices still listed does not hand them again.
    store.accept({ ...host.view()!, notices: { list: [{ seq: 2, type: 'invite-expired' }], seq: 2 } });
    expect(store.notices.navigator).toHaveLength(0);
    // What the navigator hands on is the conversation screen's, once.
    store.handNotices('conversation', [{ seq: 2, type: 'invite-expired' }]);
    expect(store.takeNotices('conversation').map((n) => n.seq)).toEqual([2]);
    expect(store.notices.conversation).toHaveLength(0);
    host.raise({ type: 'group-added', groupId: 'g' });
    await flush();
    expect(store.notices.navigator).toHaveLength(1);
    store.handNotices('conversation', store.notices.navigator);
    await host.invoke('lock_now');
    await flush();
    expect(store.view).toBeNull();
    expect(store.notices).toEqual({ navigator: [], conversation: [] });
    store.stop();
  });

  it('retries after a pause when a call fails, and a stopped loop calls no more', async () => {
    vi.useFakeTimers();
    let fail = 2;
    const host = new FakeHost();
    host.unlocked = true;
    const invoke = (name: string, args?: Record<string, unknown>) => {
      if (name === 'view_wait' && fail-- > 0) return Promise.reject(new Error('gone'));
      return host.invoke(name, args);
    };
    const store = new ViewStore(makeClient(invoke), 1000);
    store.start();
    await vi.advanceTimersByTimeAsync(999);
    expect(store.view).toBeNull();
    await vi.advanceTimersByTimeAsync(1001);
    expect(store.view).not.toBeNull();
    store.stop();
    const before = host.callsOf('view_wait').length;
    host.advance(500);
    await vi.advanceTimersByTimeAsync(5000);
    expect(host.callsOf('view_wait').length).toBe(before);
  });

  it('moves the engine clock on from the last view by the time since it came', async () => {
    vi.useFakeTimers();
    const host = new FakeHost();
    host.unlocked = true;
    const store = new ViewStore(makeClient(host.invoke));
    expect(store.clock()).toBe(0);
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    const at = host.time;
    expect(store.clock()).toBe(at);
    // No view came for 2.5 s: the clock went on all the same.
    await vi.advanceTimersByTimeAsync(2500);
    expect(store.clock()).toBe(at + 2500);
    // A view restarts it from the host's time.
    host.advance(10_000);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.clock()).toBe(at + 10_000);
    store.stop();
  });

  it('does not spin on answers that are not newer', async () => {
    vi.useFakeTimers();
    let calls = 0;
    const invoke = async () => {
      calls++;
      return { version: 0, view: null };
    };
    const store = new ViewStore(makeClient(invoke), 1000);
    store.start();
    await vi.advanceTimersByTimeAsync(3500);
    expect(calls).toBe(4);
    store.stop();
  });

  it('treats a malformed answer as a failed call', async () => {
    vi.useFakeTimers();
    const answers: unknown[] = [{ version: 'x' }, { version: 3, view: { now: 1 } }, 'nonsense'];
    const invoke = () => Promise.resolve(answers.shift() ?? new Promise(() => {}));
    const store = new ViewStore(makeClient(invoke), 100);
    store.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.view).toBeNull();
    expect(answers).toHaveLength(0);
    store.stop();
  });
});

describe('answers are checked', () => {
  it.each([
    [null, null],
    [{ ok: true, extra: 1 }, { ok: true }],
    [{ ok: false, waitMs: 30000, triesLeft: 0 }, { ok: false, waitMs: 30000, triesLeft: 0 }],
    [{ ok: 'yes' }, { ok: false, waitMs: 0, triesLeft: 0 }],
  ])('lock_check_pin answering %j', async (answer, expected) => {
    const client = makeClient(async () => answer);
    expect(await client.checkPin('1234')).toEqual(expected);
  });

  it('refuses malformed scan and invite answers, and never passes secrets it was not asked for', async () => {
    await expect(makeClient(async () => ({ ok: true, safety: ['a'] })).scan('x')).rejects.toThrow('bad answer');
    await expect(makeClient(async () => 'x').inviteCreate()).rejects.toThrow('bad answer');
    const state = await makeClient(async () => ({
      pin: { len: 6, fails: 1, waitUntil: 0, salt: 'aa', hash: 'bb', wrapped: 'cc' },
    })).lockState();
    expect(state).toEqual({ pin: { len: 6, fails: 1, waitUntil: 0 } });
  });
});
