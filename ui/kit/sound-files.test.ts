/// <reference types="node" />
// The committed sound files: their format, length and character, and that the
// generator in the repository still produces exactly them.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const soundDir = path.join(root, 'assets', 'sounds');

const LENGTHS: Record<string, number> = {
  message: 0.34,
  sent: 0.18,
  dissolve: 0.5,
  paired: 0.48,
  expired: 0.25,
  sos: 1.51,
  help: 1.12,
};

interface Wav {
  format: number;
  channels: number;
  rate: number;
  byteRate: number;
  blockAlign: number;
  bits: number;
  samples: Float64Array; // -1 … 1
}

/** Reads a RIFF WAVE file chunk by chunk, checking the container sizes. */
function parseWav(buf: Buffer): Wav {
  expect(buf.toString('ascii', 0, 4)).toBe('RIFF');
  expect(buf.readUInt32LE(4)).toBe(buf.length - 8);
  expect(buf.toString('ascii', 8, 12)).toBe('WAVE');
  let fmt: Omit<Wav, 'samples'> | null = null;
  let data: Buffer | null = null;
  for (let at = 12; at + 8 <= buf.length;) {
    const id = buf.toString('ascii', at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    const body = buf.subarray(at + 8, at + 8 + size);
    expect(body.length, `chunk ${id} fits the file`).toBe(size);
    if (id === 'fmt ') {
      fmt = {
        format: body.readUInt16LE(0),
        channels: body.readUInt16LE(2),
        rate: body.readUInt32LE(4),
        byteRate: body.readUInt32LE(8),
        blockAlign: body.readUInt16LE(12),
        bits: body.readUInt16LE(14),
      };
    } else if (id === 'data') data = body;
    at += 8 + size + (size & 1);
  }
  expect(fmt).not.toBeNull();
  expect(data).not.toBeNull();
  const samples = new Float64Array(data!.length / 2);
  for (let i = 0; i < samples.length; i++) samples[i] = data!.readInt16LE(i * 2) / 32768;
  return { ...fmt!, samples };
}

const load = (key: string) => parseWav(readFileSync(path.join(soundDir, `${key}.wav`)));

/** Strength of one frequency in a stretch of samples (Goertzel). */
function power(x: Float64Array, rate: number, freq: number): number {
  const k = 2 * Math.cos((2 * Math.PI * freq) / rate);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < x.length; i++) {
    // A Hann window keeps neighbouring tones from leaking in.
    const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (x.length - 1));
    const s = x[i]! * w + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

/** The strongest frequency between 40 and 2000 Hz in [from, to) seconds. */
function dominant(wav: Wav, from: number, to: number): number {
  const x = wav.samples.subarray(Math.round(from * wav.rate), Math.round(to * wav.rate));
  let best = 0;
  let bestPower = -1;
  for (let f = 40; f <= 2000; f += 5) {
    const p = power(x, wav.rate, f);
    if (p > bestPower) [best, bestPower] = [f, p];
  }
  return best;
}

/** Start times (s) of the loud stretches, found in 5 ms frames. */
function onsets(wav: Wav): number[] {
  const frame = Math.round(0.005 * wav.rate);
  const levels: number[] = [];
  for (let i = 0; i + frame <= wav.samples.length; i += frame) {
    let sum = 0;
    for (let j = i; j < i + frame; j++) sum += wav.samples[j]! ** 2;
    levels.push(Math.sqrt(sum / frame));
  }
  const loud = Math.max(...levels) * 0.1;
  return levels.flatMap((l, i) =>
    l > loud && (i === 0 || levels[i - 1]! <= loud) ? [(i * frame) / wav.rate] : [],
  );
}

describe('sound files', () => {
  it('are exactly the seven sounds', () => {
    expect(readdirSync(soundDir).sort()).toEqual(
      Object.keys(LENGTHS)
        .map((k) => `${k}.wav`)
        .sort(),
    );
  });

  it.each(Object.entries(LENGTHS))(
    '%s is mono 16-bit PCM at 22050 Hz, %s s long',
    (key, seconds) => {
      const wav = load(key);
      expect(wav).toMatchObject({
        format: 1,
        channels: 1,
        rate: 22050,
        byteRate: 44100,
        blockAlign: 2,
        bits: 16,
      });
      expect(wav.samples.length).toBe(Math.round(seconds * 22050));
      const peak = Math.max(...wav.samples.map(Math.abs));
      expect(peak).toBeGreaterThan(0.5); // clearly audible
      expect(peak).toBeLessThan(0.75); // with headroom, never clipped
      expect(Math.abs(wav.samples.at(-1)!)).toBeLessThan(0.01); // ends without a click
    },
  );

  it.each([
    ['message', 0.01, 0.09, 875],
    ['message', 0.2, 0.3, 1310],
    ['paired', 0.01, 0.09, 650],
    ['paired', 0.11, 0.19, 825],
    ['paired', 0.25, 0.45, 990],
    ['help', 0.02, 0.26, 735],
    ['help', 0.3, 0.54, 590],
    ['help', 0.58, 0.82, 735],
    ['help', 0.86, 1.1, 590],
    ['sos', 0.01, 0.11, 1040],
    ['sos', 1.4, 1.5, 1040],
  ])('%s between %s and %s s sounds at about %s Hz', (key, from, to, hz) => {
    expect(Math.abs(dominant(load(key), from, to) - hz)).toBeLessThanOrEqual(20);
  });

  it.each([
    ['sent', [0.005, 0.035, 550, 700], [0.14, 0.17, 950, 1200]],
    ['dissolve', [0, 0.04, 1100, 1460], [0.42, 0.48, 60, 140]],
    ['expired', [0, 0.06, 150, 210], [0.18, 0.24, 65, 105]],
  ] as const)('%s sweeps from one band to the other', (key, early, late) => {
    const wav = load(key);
    const a = dominant(wav, early[0], early[1]);
    const b = dominant(wav, late[0], late[1]);
    expect(a).toBeGreaterThanOrEqual(early[2]);
    expect(a).toBeLessThanOrEqual(early[3]);
    expect(b).toBeGreaterThanOrEqual(late[2]);
    expect(b).toBeLessThanOrEqual(late[3]);
  });

  it('sos is two groups of three beeps', () => {
    const starts = onsets(load('sos'));
    expect(starts).toHaveLength(6);
    const gaps = starts.slice(1).map((t, i) => t - starts[i]!);
    const longest = gaps.indexOf(Math.max(...gaps));
    expect(longest).toBe(2);
    for (const [i, g] of gaps.entries()) if (i !== 2) expect(gaps[2]! / g).toBeGreaterThan(2);
  });

  it('the generator in the repository reproduces the committed files', () => {
    const out = mkdtempSync(path.join(tmpdir(), 'orvanel-sounds-'));
    try {
      execFileSync(process.execPath, [path.join(root, 'tools', 'make-sounds.mjs'), out]);
      for (const key of Object.keys(LENGTHS)) {
        const fresh = readFileSync(path.join(out, `${key}.wav`));
        expect(fresh.equals(readFileSync(path.join(soundDir, `${key}.wav`))), key).toBe(true);
      }
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  });
});
