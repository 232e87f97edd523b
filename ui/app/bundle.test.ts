/// <reference types="node" />
// The shipped interface: built the way the host embeds it, with the app root
// and without the in-memory host of the tests.

import { execFile } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { describe, expect, it } from 'vitest';

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');

describe('the shipped bundle', () => {
  it('holds the lock screen and no test host', async () => {
    const out = await mkdtemp(path.join(os.tmpdir(), 'orvanel-ui-'));
    try {
      await promisify(execFile)(process.execPath, [path.join(ui, 'build.mjs'), out]);
      const scripts = (await readdir(out)).filter((f) => f.endsWith('.js'));
      const code = (await Promise.all(scripts.map((f) => readFile(path.join(out, f), 'utf8')))).join('\n');
      expect(code).toContain('Choose a PIN');
      expect(code).toContain('view_wait');
      expect(code).not.toContain('no pending invite');
      expect(code).not.toContain('data:audio');

      // What the page runs before its first paint: the script index.html
      // names and the chunks it imports outright (not those it loads later).
      const page = await readFile(path.join(out, 'index.html'), 'utf8');
      const first = [/src="\/([^"]+\.js)"/.exec(page)![1]!];
      for (let i = 0; i < first.length; i++) {
        const text = await readFile(path.join(out, first[i]!), 'utf8');
        for (const m of text.matchAll(/from\s*"\/([^"]+\.js)"/g)) if (!first.includes(m[1]!)) first.push(m[1]!);
      }
      const before = (await Promise.all(first.map((f) => readFile(path.join(out, f), 'utf8')))).join('\n');
      expect(before).toContain('Choose a PIN');
      // Home, pairing and the conversation come after the lock screen is drawn.
      for (const later of ['Leave this group?', 'Check the symbols', 'One message at a time']) {
        expect(code).toContain(later);
        expect(before).not.toContain(later);
      }
      // The page asks for exactly those chunks along with the main script.
      const preloaded = [...page.matchAll(/rel="modulepreload" href="\/([^"]+)"/g)].map((m) => m[1]!);
      expect(preloaded.sort()).toEqual(first.slice(1).sort());
    } finally {
      await rm(out, { recursive: true, force: true });
    }
  }, 60000);
});
