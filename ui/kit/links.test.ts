import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  delete (globalThis as { orvanelHost?: unknown }).orvanelHost;
  vi.resetModules();
});

/** Loads the link opener with the given host bridge present in the page (or none). */
async function openerWith(host?: { invoke: (name: string, args?: unknown) => Promise<unknown> }) {
  vi.resetModules();
  if (host) (globalThis as { orvanelHost?: unknown }).orvanelHost = host;
  return (await import('./links')).openURL;
}

describe('openURL', () => {
  it('asks the host to open the link with its open_link command', async () => {
    const calls: unknown[] = [];
    const openURL = await openerWith({
      invoke: async (name, args) => {
        calls.push([name, args]);
        return null;
      },
    });
    await expect(openURL('https://example.org/page')).resolves.toBeUndefined();
    expect(calls).toEqual([['open_link', { url: 'https://example.org/page' }]]);
  });

  it('fails when the host refuses, so that callers can choose to ignore it', async () => {
    const openURL = await openerWith({
      invoke: async () => {
        throw "not one of Orvanel's links";
      },
    });
    await expect(openURL('https://example.invalid/')).rejects.toThrow("not one of Orvanel's links");
  });

  it('fails outside the desktop program', async () => {
    const openURL = await openerWith();
    await expect(openURL('https://example.org/page')).rejects.toThrow('not in the desktop app');
  });
});
