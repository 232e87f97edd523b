import { describe, expect, it } from 'vitest';
import { SOUNDS } from '../kit';
import {
  LOCK_EVENT_LABELS,
  colorModeHint,
  lockEventLabel,
  lockEventRows,
  playSoundName,
  screenshotsText,
  tipHint,
} from './settings-logic';
import { SIGNATURE_BYTES, signatureDots } from './signature';

describe('the lock events table', () => {
  it('lists the newest 10 of 12 events, newest first, with their labels', () => {
    const kinds = Object.keys(LOCK_EVENT_LABELS);
    const events = Array.from({ length: 12 }, (_, i) => ({ at: 1000 + i, kind: kinds[i % kinds.length] }));
    const rows = lockEventRows(events);
    expect(rows).toHaveLength(10);
    expect(rows.map((r) => r.at)).toEqual([1011, 1010, 1009, 1008, 1007, 1006, 1005, 1004, 1003, 1002]);
    expect(rows[0].label).toBe(LOCK_EVENT_LABELS[kinds[11 % kinds.length]]);
  });

  it.each([
    ['pin-set', 'PIN chosen'],
    ['wait-started', 'Wrong PINs: wait started'],
    ['something-new', 'something-new'],
    ['toString', 'toString'],
    ['', ''],
  ])('kind %j reads %j', (kind, label) => {
    expect(lockEventLabel(kind)).toBe(label);
  });

  it('is empty without events', () => {
    expect(lockEventRows([])).toEqual([]);
  });
});

describe('the texts that depend on values', () => {
  it('colour mode hint per mode', () => {
    expect(colorModeHint('system')).toBe('System: follows your computer. Tap to switch System, Light, Dark.');
    expect(colorModeHint('dark')).toBe('Dark. Tap to switch System, Light, Dark.');
  });

  it('play buttons are named after the sound in lower case', () => {
    expect(SOUNDS.map((s) => playSoundName(s.label))[0]).toBe('Play the message received sound');
    expect(playSoundName('SOS received')).toBe('Play the sos received sound');
  });

  it('screenshots wording follows the capture state', () => {
    expect(screenshotsText(true)).toMatch(/^Blocked:/);
    expect(screenshotsText(false)).toMatch(/^Linux can't block screenshots/);
  });

  it('tip hint names the site', () => {
    expect(tipHint('example.org')).toContain('a one-off tip on example.org. It');
  });
});

describe('the developer signature', () => {
  it('has ten bytes drawn top to bottom from the high bit', () => {
    expect(SIGNATURE_BYTES).toHaveLength(10);
    for (const b of SIGNATURE_BYTES) expect(Number.isInteger(b) && b >= 0 && b <= 255).toBe(true);
    expect(signatureDots(0x81)).toEqual([true, false, false, false, false, false, false, true]);
    expect(signatureDots(0x40)).toEqual([false, true, false, false, false, false, false, false]);
  });
});
