import { describe, expect, it } from 'vitest';
import { BAD_ANSWER, makeClient } from '../app/client';
import { REFUSAL_TEXTS, relayStateText } from './network-logic';

describe('relay rows', () => {
  it.each([
    [{ url: 'wss://a', state: 'connected' as const }, 'Connected'],
    [{ url: 'wss://a', state: 'connecting' as const }, 'Connecting…'],
    [{ url: 'wss://a', state: 'idle' as const }, 'Not in use yet'],
    [{ url: 'wss://a', state: 'failed' as const, reason: 'proxy unreachable' }, 'Failed: proxy unreachable'],
    [{ url: 'wss://a', state: 'failed' as const }, 'Failed'],
  ])('%j reads %s', (row, text) => {
    expect(relayStateText(row)).toBe(text);
  });
});

describe('network answers', () => {
  const clientAnswering = (answer: unknown) => makeClient(async () => answer);

  it('reads an added relay and each refusal with its line', async () => {
    expect(await clientAnswering({ ok: true, url: 'wss://b' }).relayAdd('b')).toEqual({ ok: true, url: 'wss://b' });
    for (const reason of Object.keys(REFUSAL_TEXTS)) {
      expect(await clientAnswering({ ok: false, reason }).relayAdd('x')).toEqual({ ok: false, reason });
    }
  });

  it('rejects answers it cannot read', async () => {
    await expect(clientAnswering({ ok: false, reason: 'other' }).relayAdd('x')).rejects.toThrow(BAD_ANSWER);
    await expect(clientAnswering({ tor: 'yes', proxy: 1 }).networkGet()).rejects.toThrow(BAD_ANSWER);
    await expect(clientAnswering({ ok: true }).networkSetTor(true, '127.0.0.1:9050')).rejects.toThrow(BAD_ANSWER);
  });

  it('reads the route', async () => {
    expect(await clientAnswering({ ok: true, tor: true, proxy: '127.0.0.1:9150' }).networkSetTor(true, '127.0.0.1:9150')).toEqual({
      ok: true,
      tor: true,
      proxy: '127.0.0.1:9150',
    });
  });
});
