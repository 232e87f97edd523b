// Which card the conversation's stage shows: one message at a time, a newer
// one replacing the shown card at once, a message that is gone leaving as a
// dissolving copy, and the one underneath rising only after that is over.

import type { MessageView } from '../app/types';
import type { EnterStyle, LeaveStyle } from '../card/card-logic';

export interface ShownCard {
  readonly id: string;
  /** The message as it was when first shown, drawn once it is gone. */
  readonly copy: MessageView;
  readonly enter: EnterStyle;
  /** A fresh number per card, so every card is a new instance. */
  readonly key: number;
}

export interface LeavingCard {
  readonly copy: MessageView;
  readonly leave: LeaveStyle;
  readonly key: number;
}

export interface StageState {
  readonly shown: ShownCard | null;
  readonly leaving: LeavingCard | null;
  readonly nextLeave: LeaveStyle;
  /** True until the first card has been chosen. */
  readonly first: boolean;
  /** True from the moment a card starts to leave until the next card is chosen. */
  readonly afterDissolve: boolean;
  readonly nextKey: number;
}

export const INITIAL_STAGE: StageState = Object.freeze({
  shown: null,
  leaving: null,
  nextLeave: 'drift',
  first: true,
  afterDissolve: false,
  nextKey: 1,
});

export interface Decision {
  readonly state: StageState;
  /** The shown card started to leave: the dissolve sound plays. */
  readonly dissolved: boolean;
}

/**
 * Decides the stage for the conversation's current top message and its
 * messages; taken when the screen opens, when the top changes and when a
 * leaving card has finished.
 */
export function decide(
  state: StageState,
  top: MessageView | null,
  messages: readonly Pick<MessageView, 'id'>[],
): Decision {
  const { shown } = state;
  if (shown && top && shown.id === top.id) return { state, dissolved: false };
  if (shown && !messages.some((m) => m.id === shown.id)) {
    return {
      state: {
        ...state,
        shown: null,
        leaving: { copy: shown.copy, leave: state.nextLeave, key: state.nextKey },
        nextLeave: 'drift',
        afterDissolve: true,
        nextKey: state.nextKey + 1,
      },
      dissolved: true,
    };
  }
  if (state.leaving) return { state, dissolved: false };
  if (!top) {
    return { state: { ...state, shown: null, afterDissolve: false }, dissolved: false };
  }
  let enter: EnterStyle;
  if (state.first) enter = top.side === 'theirs' && top.readAt === null ? 'arrive' : 'none';
  else if (state.afterDissolve) enter = 'rise';
  else enter = top.side === 'mine' ? 'lift' : 'arrive';
  return {
    state: {
      ...state,
      shown: { id: top.id, copy: top, enter, key: state.nextKey },
      first: false,
      afterDissolve: false,
      nextKey: state.nextKey + 1,
    },
    dissolved: false,
  };
}

/** The leaving card has finished. */
export function leaveDone(state: StageState, key: number): StageState {
  return state.leaving && state.leaving.key === key ? { ...state, leaving: null } : state;
}

/** The user's own action chose how the shown card leaves. */
export function withNextLeave(state: StageState, leave: LeaveStyle): StageState {
  return { ...state, nextLeave: leave };
}

export interface ReplyAction {
  /** The other side's message on top that sending deletes for both sides, if any. */
  readonly deleteId: string | null;
  readonly keepCopy: boolean;
}

/**
 * What sending does to the conversation: with reply-clears on, the other
 * side's message on top (an alert excepted) is deleted and no copy of what
 * is sent is kept; with it off, a copy is kept and nothing is deleted.
 */
export function replyAction(
  top: Pick<MessageView, 'id' | 'side' | 'alert'> | null,
  replyClears: boolean,
): ReplyAction {
  if (!replyClears) return { deleteId: null, keepCopy: true };
  const clears = top !== null && top.side === 'theirs' && !top.alert;
  return { deleteId: clears ? top.id : null, keepCopy: false };
}
