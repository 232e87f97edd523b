import { describe, expect, it } from 'vitest';
import type { MessageView } from '../app/types';
import { INITIAL_STAGE, decide, leaveDone, replyAction, withNextLeave, type StageState } from './stage';

let order = 0;
function m(id: string, side: 'mine' | 'theirs', readAt: number | null = null): MessageView {
  return {
    id,
    side,
    text: id,
    ttl: 0,
    sentAt: 0,
    order: ++order,
    status: side === 'mine' ? 'sent' : 'received',
    readAt,
    eff: null,
    expiresAt: null,
  };
}

/** Runs a decision with the given messages, the last one on top. */
function step(state: StageState, messages: MessageView[]) {
  return decide(state, messages.length > 0 ? messages[messages.length - 1]! : null, messages);
}

describe('choosing the card when the screen opens', () => {
  it.each([
    ['an unread message of theirs arrives', m('a', 'theirs'), 'arrive'],
    ['a read message of theirs is simply there', m('a', 'theirs', 5), 'none'],
    ['a message of mine is simply there', m('a', 'mine'), 'none'],
  ])('%s', (_, top, enter) => {
    const d = step(INITIAL_STAGE, [top]);
    expect(d.state.shown).toMatchObject({ id: 'a', enter });
    expect(d.state.first).toBe(false);
    expect(d.dissolved).toBe(false);
  });

  it('an empty conversation shows nothing and keeps the first decision for the first message', () => {
    const d = step(INITIAL_STAGE, []);
    expect(d.state.shown).toBeNull();
    expect(d.state.first).toBe(true);
    const next = step(d.state, [m('a', 'mine')]);
    expect(next.state.shown?.enter).toBe('none');
  });
});

describe('choosing the card while the screen is open', () => {
  const opened = (messages: MessageView[]) => step(INITIAL_STAGE, messages).state;

  it('two arrivals together: the second replaces the first at once, the first waits underneath', () => {
    const a = m('a', 'theirs', 1);
    let s = opened([a]);
    const b = m('b', 'theirs');
    const c = m('c', 'theirs');
    const d = step(s, [a, b, c]);
    expect(d.dissolved).toBe(false);
    expect(d.state.leaving).toBeNull();
    expect(d.state.shown).toMatchObject({ id: 'c', enter: 'arrive' });
    s = d.state;
    // The same top again changes nothing.
    expect(step(s, [a, b, c]).state).toBe(s);
  });

  it('a message of mine lifts in, one of theirs arrives', () => {
    const a = m('a', 'theirs', 1);
    const s = opened([a]);
    expect(step(s, [a, m('b', 'mine')]).state.shown?.enter).toBe('lift');
    expect(step(s, [a, m('c', 'theirs')]).state.shown?.enter).toBe('arrive');
  });

  it('a gone message dissolves, and the one underneath rises only after the dissolve', () => {
    const under = m('under', 'theirs');
    const topMsg = m('top', 'theirs', 1);
    let s = opened([under, topMsg]);
    const d = step(s, [under]);
    expect(d.dissolved).toBe(true);
    expect(d.state.shown).toBeNull();
    expect(d.state.leaving).toMatchObject({ copy: { id: 'top' }, leave: 'drift' });
    expect(d.state.afterDissolve).toBe(true);
    s = d.state;
    // While it leaves, nothing else is shown.
    expect(step(s, [under]).state.shown).toBeNull();
    s = leaveDone(s, s.leaving!.key);
    const after = step(s, [under]);
    expect(after.state.shown).toMatchObject({ id: 'under', enter: 'rise' });
    expect(after.state.afterDissolve).toBe(false);
  });

  it('a dissolve with an arrival waiting: the new message rises after the dissolve, not arrives', () => {
    const a = m('a', 'theirs', 1);
    let s = step(opened([a]), []).state;
    expect(s.leaving).not.toBeNull();
    const b = m('b', 'theirs');
    expect(step(s, [b]).state.shown).toBeNull();
    s = leaveDone(s, s.leaving!.key);
    expect(step(s, [b]).state.shown).toMatchObject({ id: 'b', enter: 'rise' });
  });

  it('a dissolve with nothing underneath empties the stage and clears the after-dissolve flag', () => {
    let s = step(opened([m('a', 'mine')]), []).state;
    s = leaveDone(s, s.leaving!.key);
    const d = step(s, []);
    expect(d.state.shown).toBeNull();
    expect(d.state.afterDissolve).toBe(false);
    // A later message is an ordinary arrival.
    expect(step(d.state, [m('b', 'theirs')]).state.shown?.enter).toBe('arrive');
  });

  it('a double tap bursts, and the leave style goes back to drift for the next one', () => {
    const a = m('a', 'theirs', 1);
    const b = m('b', 'theirs', 1);
    let s = withNextLeave(opened([a, b]), 'burst');
    let d = step(s, [a]);
    expect(d.state.leaving?.leave).toBe('burst');
    expect(d.state.nextLeave).toBe('drift');
    s = leaveDone(d.state, d.state.leaving!.key);
    s = step(s, [a]).state;
    d = step(s, []);
    expect(d.state.leaving?.leave).toBe('drift');
  });

  it('reply-clears on a message of theirs without a kept copy: it drifts away and what was underneath rises', () => {
    const under = m('under', 'theirs', 1);
    const theirs = m('theirs', 'theirs', 2);
    let s = withNextLeave(opened([under, theirs]), 'drift');
    const d = step(s, [under]);
    expect(d.state.leaving).toMatchObject({ copy: { id: 'theirs' }, leave: 'drift' });
    s = leaveDone(d.state, d.state.leaving!.key);
    expect(step(s, [under]).state.shown).toMatchObject({ id: 'under', enter: 'rise' });
  });

  it('a leaving card that finishes is removed only by its own key', () => {
    const s = step(opened([m('a', 'mine')]), []).state;
    expect(leaveDone(s, s.leaving!.key + 1)).toBe(s);
    expect(leaveDone(s, s.leaving!.key).leaving).toBeNull();
  });

  it('every card gets a fresh key, so a returning message is a new card', () => {
    const a = m('a', 'theirs', 1);
    const b = m('b', 'mine');
    const s1 = opened([a]);
    const s2 = step(s1, [a, b]).state;
    let s3 = step(s2, [a]).state; // b deleted: it leaves
    s3 = leaveDone(s3, s3.leaving!.key);
    const s4 = step(s3, [a]).state;
    const keys = [s1.shown!.key, s2.shown!.key, s2.shown!.key + 1, s4.shown!.key];
    expect(new Set(keys).size).toBe(4);
    expect(s4.shown).toMatchObject({ id: 'a', enter: 'rise' });
  });
});

describe('sending and the reply rule', () => {
  const alert = { ...m('alert', 'theirs'), alert: { level: 'help' as const, loc: null, shared: false } };
  it.each([
    ['on, theirs on top: deleted, no copy', m('t', 'theirs'), true, { deleteId: 't', keepCopy: false }],
    ['on, a read message of theirs on top: deleted too', m('t', 'theirs', 5), true, { deleteId: 't', keepCopy: false }],
    ['on, an alert on top: kept, still no copy', alert, true, { deleteId: null, keepCopy: false }],
    ['on, mine on top: nothing deleted, no copy', m('x', 'mine'), true, { deleteId: null, keepCopy: false }],
    ['on, empty stage: no copy', null, true, { deleteId: null, keepCopy: false }],
    ['off, theirs on top: copy kept, nothing deleted', m('t', 'theirs'), false, { deleteId: null, keepCopy: true }],
    ['off, an alert on top', alert, false, { deleteId: null, keepCopy: true }],
  ] as const)('%s', (_, top, on, expected) => {
    expect(replyAction(top, on)).toEqual(expected);
  });

  it('reply-clears on an alert leaves the alert as the shown card', () => {
    const s = step(INITIAL_STAGE, [alert]).state;
    expect(replyAction(alert, true).deleteId).toBeNull();
    expect(step(s, [alert]).state).toBe(s);
  });
});
