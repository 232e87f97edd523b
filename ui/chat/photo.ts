// A photo chosen by the user, made ready to send: scaled so that its longer
// side is at most 1280, redrawn on a canvas and encoded as JPEG (a canvas
// re-encode carries no EXIF and so no location), at falling quality until
// its Base64 text fits.

export const MAX_IMAGE_B64 = 640000;
export const MAX_SIDE = 1280;
export const QUALITIES: readonly number[] = Object.freeze([0.7, 0.55, 0.4, 0.25]);
export const TOO_LARGE = 'That photo is too large to send. Try another one.';
export const UNREADABLE = "That photo couldn't be opened. Try another one.";

export interface PickedPhoto {
  readonly data: string;
  readonly w: number;
  readonly h: number;
}

/** Encodes the image at `w` × `h` with JPEG `quality`, answering Base64 text. */
export type Encoder = (w: number, h: number, quality: number) => Promise<string>;

const dimension = (n: number) => (Number.isFinite(n) && n > 0 ? n : MAX_SIDE);

/** The encoded size of an image of `width` × `height`. */
export function targetSize(width: number, height: number): { w: number; h: number } {
  const w = dimension(width);
  const h = dimension(height);
  const scale = Math.min(1, MAX_SIDE / Math.max(w, h));
  if (scale >= 1) return { w: Math.round(w), h: Math.round(h) };
  return { w: Math.max(1, Math.round(w * scale)), h: Math.max(1, Math.round(h * scale)) };
}

/** Tries the quality steps in turn; fails with the too-large text when none fits. */
export async function fitPhoto(width: number, height: number, encode: Encoder): Promise<PickedPhoto> {
  const { w, h } = targetSize(width, height);
  for (const quality of QUALITIES) {
    const data = await encode(w, h, quality);
    if (data.length > 0 && data.length <= MAX_IMAGE_B64) return { data, w, h };
  }
  throw new Error(TOO_LARGE);
}

function blobToBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      const comma = url.indexOf(',');
      resolve(comma >= 0 ? url.slice(comma + 1) : '');
    };
    reader.onerror = () => reject(new Error(UNREADABLE));
    reader.readAsDataURL(blob);
  });
}

function loadImage(file: Blob): Promise<{ image: HTMLImageElement; release: () => void }> {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const image = new Image();
    const release = () => URL.revokeObjectURL(url);
    image.onload = () => resolve({ image, release });
    image.onerror = () => {
      release();
      reject(new Error(UNREADABLE));
    };
    image.src = url;
  });
}

/** Reads a chosen image file and encodes it for sending. */
export async function preparePhoto(file: Blob): Promise<PickedPhoto> {
  const { image, release } = await loadImage(file);
  try {
    const width = image.naturalWidth;
    const height = image.naturalHeight;
    if (!(width > 0 && height > 0)) throw new Error(UNREADABLE);
    return await fitPhoto(width, height, async (w, h, quality) => {
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const ctx = canvas.getContext('2d');
      if (!ctx) throw new Error(UNREADABLE);
      ctx.drawImage(image, 0, 0, w, h);
      const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality));
      canvas.width = 0;
      canvas.height = 0;
      if (!blob) throw new Error(UNREADABLE);
      return blobToBase64(blob);
    });
  } finally {
    release();
  }
}

/** The text of a failed pick: the too-large text, else the unreadable one. */
export function pickError(e: unknown): string {
  return e instanceof Error && e.message === TOO_LARGE ? TOO_LARGE : UNREADABLE;
}
