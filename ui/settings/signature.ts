// The developer signature mark: ten bytes drawn as columns of eight dots,
// and the short link it opens.

import product from '../../product.json';

/** The mark's ten columns, most significant bit at the top. */
export const SIGNATURE_BYTES: readonly number[] = Object.freeze([
  0x7e, 0x81, 0xa5, 0x81, 0x99, 0x42, 0x3c, 0x18, 0x24, 0xc3,
]);

export const SIGNATURE_URL = product.signatureUrl;

/** One column's dots from top to bottom: true where the bit is 1. */
export function signatureDots(byte: number): boolean[] {
  const dots: boolean[] = [];
  for (let bit = 7; bit >= 0; bit--) dots.push(((byte >> bit) & 1) === 1);
  return dots;
}
