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
    } finally {
      await rm(out, { recursive: true, force: true });
    }
  }, 60000);
});
