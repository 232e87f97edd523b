import { describe, expect, it } from 'vitest';
import { MAX_IMAGE_B64, TOO_LARGE, UNREADABLE, fitPhoto, pickError, targetSize } from './photo';

describe('photo sizing', () => {
  it.each([
    [4000, 3000, { w: 1280, h: 960 }],
    [3000, 4000, { w: 960, h: 1280 }],
    [1280, 720, { w: 1280, h: 720 }],
    [800, 600, { w: 800, h: 600 }],
    [2561, 1, { w: 1280, h: 1 }],
    [0, 2560, { w: 640, h: 1280 }],
    [NaN, 640, { w: 1280, h: 640 }],
  ])('%i × %i is sent at %o', (w, h, size) => {
    expect(targetSize(w, h)).toEqual(size);
  });

  it('steps down the quality until the text fits', async () => {
    const tried: number[] = [];
    const sizes: Record<number, number> = { 0.7: MAX_IMAGE_B64 + 1, 0.55: MAX_IMAGE_B64 + 1, 0.4: MAX_IMAGE_B64 };
    const photo = await fitPhoto(4000, 3000, async (w, h, q) => {
      tried.push(q);
      expect([w, h]).toEqual([1280, 960]);
      return 'A'.repeat(sizes[q] ?? 10);
    });
    expect(tried).toEqual([0.7, 0.55, 0.4]);
    expect(photo).toMatchObject({ w: 1280, h: 960 });
    expect(photo.data).toHaveLength(MAX_IMAGE_B64);
  });

  it('fails with the too-large text after four tries', async () => {
    const tried: number[] = [];
    await expect(
      fitPhoto(100, 100, async (_w, _h, q) => {
        tried.push(q);
        return 'A'.repeat(MAX_IMAGE_B64 + 1);
      }),
    ).rejects.toThrow(TOO_LARGE);
    expect(tried).toEqual([0.7, 0.55, 0.4, 0.25]);
  });

  it('shows only its own texts for failures', () => {
    expect(pickError(new Error(TOO_LARGE))).toBe(TOO_LARGE);
    expect(pickError(new Error('DOMException: decode failed /tmp/x.jpg'))).toBe(UNREADABLE);
    expect(pickError('x')).toBe(UNREADABLE);
  });
});
