#!/usr/bin/env node
// Generates the seven interface sounds as mono 16-bit PCM WAV files at
// 22050 Hz.
//
//   node tools/make-sounds.mjs [outdir]      (default: assets/sounds)
//
// The output is deterministic: the grain of the "dissolve" sound comes from a
// fixed-seed generator, so running the script again reproduces the committed
// files byte for byte.

import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SAMPLE_RATE = 22050;
const PEAK = 0.7;
const TAU = 2 * Math.PI;

/** Number of sample frames of a sound `seconds` long. */
export function frameCount(seconds) {
  return Math.round(seconds * SAMPLE_RATE);
}

/** Linear rise over `attack` seconds, then exponential decay with time constant `tau`. */
function pluck(t, attack, tau) {
  if (t < 0) return 0;
  const rise = t < attack ? t / attack : 1;
  return rise * Math.exp(-Math.max(0, t - attack) / tau);
}

/** A flat tone window with short linear ramps at both ends. */
function gate(t, length, ramp) {
  if (t < 0 || t >= length) return 0;
  return Math.min(1, t / ramp, (length - t) / ramp);
}

/** 1 until `ramp` seconds before `end`, then a linear fade to 0 at `end`. */
function fadeBy(t, end, ramp) {
  return Math.max(0, Math.min(1, (end - t) / ramp));
}

/** A tone with a little second and third harmonic, softer than a bare sine. */
function voice(phase) {
  return Math.sin(phase) + 0.18 * Math.sin(2 * phase) + 0.06 * Math.sin(3 * phase);
}

/** Exponential glide from f0 to f1 over `length` seconds. */
function glide(f0, f1, length) {
  return (t) => f0 * Math.pow(f1 / f0, Math.min(1, Math.max(0, t / length)));
}

/** Renders a sound from a per-frame function of (time, phase of a swept oscillator). */
function render(seconds, frequencyAt, sampleAt) {
  const n = frameCount(seconds);
  const out = new Float64Array(n);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const t = i / SAMPLE_RATE;
    // Every sound ends in a short fade, so that it stops without a click.
    out[i] = sampleAt(t, phase) * fadeBy(t, n / SAMPLE_RATE, 0.01);
    if (frequencyAt) phase += (TAU * frequencyAt(t)) / SAMPLE_RATE;
  }
  return out;
}

/** Deterministic uniform numbers in [0, 1) (mulberry32). */
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const note = (t, start, freq, tau, attack = 0.004) =>
  pluck(t - start, attack, tau) * voice(TAU * freq * (t - start));

/**
 * The sounds: length in seconds and how each is drawn. Frequencies are the
 * ones each sound is recognised by.
 */
export const SOUND_DESIGNS = {
  // Two decaying notes, the second a fifth above.
  message: {
    render: () =>
      render(
        0.34,
        null,
        (t) => note(t, 0, 875, 0.045) * fadeBy(t, 0.16, 0.03) + note(t, 0.12, 1310, 0.06),
      ),
  },
  // A quick upward sweep.
  sent: {
    render: () => {
      const f = glide(550, 1200, 0.18);
      return render(
        0.18,
        f,
        (t, phase) => gate(t, 0.18, 0.008) * Math.pow(1 - t / 0.18, 0.6) * voice(phase),
      );
    },
  },
  // A grainy downward sweep: the tone is chopped into short grains of random
  // strength, over a little noise.
  dissolve: {
    render: () => {
      const random = seeded(0x0d155017);
      const f = glide(1450, 80, 0.5);
      const grainLength = Math.round(0.004 * SAMPLE_RATE);
      let grain = 1;
      let frame = 0;
      return render(0.5, f, (t, phase) => {
        if (frame++ % grainLength === 0) grain = 0.35 + 0.65 * random();
        const env = gate(t, 0.5, 0.01) * Math.pow(1 - t / 0.5, 1.1);
        return env * (grain * Math.sin(phase) + 0.12 * (2 * random() - 1));
      });
    },
  },
  // Three rising notes, the last held longest.
  paired: {
    render: () =>
      render(
        0.48,
        null,
        (t) =>
          note(t, 0, 650, 0.05) * fadeBy(t, 0.12, 0.02) +
          note(t, 0.1, 825, 0.05) * fadeBy(t, 0.22, 0.02) +
          note(t, 0.2, 990, 0.11) * gate(t, 0.48, 0.02),
      ),
  },
  // A low falling tone.
  expired: {
    render: () => {
      const f = glide(200, 75, 0.25);
      return render(0.25, f, (t, phase) => {
        const env = gate(t, 0.25, 0.008) * Math.pow(1 - t / 0.25, 0.8);
        return env * (Math.sin(phase) + 0.45 * Math.sin(2 * phase) + 0.25 * Math.sin(3 * phase));
      });
    },
  },
  // Two groups of three short beeps.
  sos: {
    render: () =>
      render(1.51, null, (t) => {
        let s = 0;
        for (const start of [0, 0.2, 0.4, 0.99, 1.19, 1.39]) {
          s += gate(t - start, 0.12, 0.006) * voice(TAU * 1040 * (t - start));
        }
        return s;
      }),
  },
  // A two-tone call, high then low, twice.
  help: {
    render: () =>
      render(1.12, null, (t) => {
        let s = 0;
        for (const [start, freq] of [
          [0, 735],
          [0.28, 590],
          [0.56, 735],
          [0.84, 590],
        ]) {
          const u = t - start;
          s += gate(u, 0.28, 0.015) * (1 - 0.35 * (u / 0.28)) * voice(TAU * freq * u);
        }
        return s;
      }),
  },
};

export const SOUND_KEYS = Object.keys(SOUND_DESIGNS);

/** The sound's samples as 16-bit integers, scaled to a common peak level. */
export function renderSound(key) {
  const design = SOUND_DESIGNS[key];
  if (!design) throw new Error(`unknown sound ${key}`);
  const raw = design.render();
  let peak = 0;
  for (const v of raw) peak = Math.max(peak, Math.abs(v));
  const gain = peak > 0 ? PEAK / peak : 0;
  const out = new Int16Array(raw.length);
  for (let i = 0; i < raw.length; i++) {
    out[i] = Math.max(-32767, Math.min(32767, Math.round(raw[i] * gain * 32767)));
  }
  return out;
}

/** A canonical 44-byte-header WAV file of mono 16-bit samples. */
export function encodeWav(samples, sampleRate = SAMPLE_RATE) {
  const dataBytes = samples.length * 2;
  const buf = Buffer.alloc(44 + dataBytes);
  buf.write('RIFF', 0, 'ascii');
  buf.writeUInt32LE(36 + dataBytes, 4);
  buf.write('WAVE', 8, 'ascii');
  buf.write('fmt ', 12, 'ascii');
  buf.writeUInt32LE(16, 16); // fmt chunk size
  buf.writeUInt16LE(1, 20); // PCM
  buf.writeUInt16LE(1, 22); // mono
  buf.writeUInt32LE(sampleRate, 24);
  buf.writeUInt32LE(sampleRate * 2, 28); // byte rate
  buf.writeUInt16LE(2, 32); // block align
  buf.writeUInt16LE(16, 34); // bits per sample
  buf.write('data', 36, 'ascii');
  buf.writeUInt32LE(dataBytes, 40);
  for (let i = 0; i < samples.length; i++) buf.writeInt16LE(samples[i], 44 + i * 2);
  return buf;
}

export async function writeSounds(outdir) {
  await mkdir(outdir, { recursive: true });
  for (const key of SOUND_KEYS) {
    await writeFile(path.join(outdir, `${key}.wav`), encodeWav(renderSound(key)));
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const outdir = path.resolve(process.argv[2] ?? path.join(here, '..', 'assets', 'sounds'));
  await writeSounds(outdir);
  console.log(`wrote ${SOUND_KEYS.length} sounds to ${outdir}`);
}
