// Test photos: real baseline JPEG files, as a camera writes them, with an
// EXIF block that carries the camera's name and a GPS location. The tests
// send them through the conversation screen and check that what arrives on
// the other side carries none of it.
//
//   import { makePhoto } from "./data/make-photo.mjs";
//   const jpeg = makePhoto({ width: 2560, height: 1920, hue: 200 });
//
//   node tests/webview/data/make-photo.mjs out.jpg [width height hue]
//
// The encoder is deliberately plain: 4:4:4 colour, flat quantisation and
// Huffman tables in which every symbol has one code length. Every decoder
// reads such files; they are only larger than a camera's.
import { writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

/** The location written into the EXIF block (Sydney Opera House). */
export const PHOTO_GPS = Object.freeze({ lat: -33.85678, lon: 151.21529 });
/** Texts written into the EXIF block, looked for in received bytes. */
export const PHOTO_CAMERA = "OrvanelTestCam";
export const PHOTO_DESCRIPTION = "taken at the harbour";

const ZIGZAG = [
  0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21,
  28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61,
  54, 47, 55, 62, 63,
];

// DC symbols are the sizes 0..11; AC symbols are (zero run << 4) | size for
// sizes 1..10, plus end-of-block (0x00) and sixteen zeros (0xF0).
const DC_SYMBOLS = Array.from({ length: 12 }, (_, i) => i);
const AC_SYMBOLS = [0x00, 0xf0];
for (let run = 0; run < 16; run++) for (let size = 1; size <= 10; size++) AC_SYMBOLS.push((run << 4) | size);

/** A canonical Huffman table giving every symbol a code of `length` bits. */
function flatTable(symbols, length) {
  const bits = new Array(16).fill(0);
  bits[length - 1] = symbols.length;
  const codes = new Map();
  symbols.forEach((s, i) => codes.set(s, { code: i, length }));
  return { bits, symbols, codes };
}
const DC_TABLE = flatTable(DC_SYMBOLS, 4);
const AC_TABLE = flatTable(AC_SYMBOLS, 8);

class BitWriter {
  constructor() {
    this.bytes = [];
    this.acc = 0;
    this.count = 0;
  }
  put(value, length) {
    for (let i = length - 1; i >= 0; i--) {
      this.acc = (this.acc << 1) | ((value >> i) & 1);
      if (++this.count === 8) this.flushByte();
    }
  }
  flushByte() {
    this.bytes.push(this.acc);
    if (this.acc === 0xff) this.bytes.push(0); // byte stuffing
    this.acc = 0;
    this.count = 0;
  }
  finish() {
    while (this.count !== 0) this.put(1, 1); // pad with one bits
    return Buffer.from(this.bytes);
  }
}

const COS = Array.from({ length: 64 }, (_, i) => {
  const x = i >> 3;
  const u = i & 7;
  return Math.cos(((2 * x + 1) * u * Math.PI) / 16);
});
const C = (u) => (u === 0 ? Math.SQRT1_2 : 1);

/** The 64 DCT coefficients of a level-shifted 8 × 8 block, in row order. */
function fdct(block) {
  const tmp = new Float64Array(64);
  for (let y = 0; y < 8; y++) {
    for (let u = 0; u < 8; u++) {
      let s = 0;
      for (let x = 0; x < 8; x++) s += block[y * 8 + x] * COS[x * 8 + u];
      tmp[y * 8 + u] = s * C(u) * 0.5;
    }
  }
  const out = new Float64Array(64);
  for (let u = 0; u < 8; u++) {
    for (let v = 0; v < 8; v++) {
      let s = 0;
      for (let y = 0; y < 8; y++) s += tmp[y * 8 + u] * COS[y * 8 + v];
      out[v * 8 + u] = s * C(v) * 0.5;
    }
  }
  return out;
}

function magnitude(value) {
  let size = 0;
  for (let a = Math.abs(value); a > 0; a >>= 1) size++;
  const bits = value >= 0 ? value : value + (1 << size) - 1;
  return { size, bits };
}

function encodeBlock(writer, block, q, previousDc) {
  const coef = fdct(block);
  const zz = ZIGZAG.map((i) => Math.round(coef[i] / q));
  const dc = zz[0];
  const d = magnitude(dc - previousDc);
  const dcCode = DC_TABLE.codes.get(d.size);
  writer.put(dcCode.code, dcCode.length);
  if (d.size) writer.put(d.bits, d.size);
  let run = 0;
  for (let k = 1; k < 64; k++) {
    const value = Math.max(-1023, Math.min(1023, zz[k]));
    if (value === 0) {
      run++;
      continue;
    }
    while (run > 15) {
      const zrl = AC_TABLE.codes.get(0xf0);
      writer.put(zrl.code, zrl.length);
      run -= 16;
    }
    const m = magnitude(value);
    const code = AC_TABLE.codes.get((run << 4) | m.size);
    writer.put(code.code, code.length);
    writer.put(m.bits, m.size);
    run = 0;
  }
  if (run > 0) {
    const eob = AC_TABLE.codes.get(0x00);
    writer.put(eob.code, eob.length);
  }
  return dc;
}

function segment(marker, body) {
  const head = Buffer.alloc(4);
  head.writeUInt16BE(marker, 0);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([head, body]);
}

/** A little-endian TIFF block (IFD0 with the camera, its GPS IFD) inside "Exif\0\0". */
export function exifBlock({ lat, lon }, { camera = PHOTO_CAMERA, description = PHOTO_DESCRIPTION, orientation = 1 } = {}) {
  const entries0 = 4; // ImageDescription, Make, Orientation, GPS IFD pointer
  const entriesGps = 5;
  const ifd0Size = 2 + entries0 * 12 + 4;
  const gpsSize = 2 + entriesGps * 12 + 4;
  const gpsOffset = 8 + ifd0Size;
  let dataOffset = gpsOffset + gpsSize;
  const data = [];
  const place = (buf) => {
    const at = dataOffset;
    data.push(buf);
    dataOffset += buf.length + (buf.length % 2);
    if (buf.length % 2) data.push(Buffer.alloc(1));
    return at;
  };
  const ascii = (s) => Buffer.from(s + "\0", "latin1");
  const rationals = (degrees) => {
    const a = Math.abs(degrees);
    const d = Math.floor(a);
    const m = Math.floor((a - d) * 60);
    const s = Math.round(((a - d) * 60 - m) * 60 * 10000);
    const b = Buffer.alloc(24);
    [d, 1, m, 1, s, 10000].forEach((v, i) => b.writeUInt32LE(v, i * 4));
    return b;
  };
  const descriptionAt = place(ascii(description));
  const cameraAt = place(ascii(camera));
  const latAt = place(rationals(lat));
  const lonAt = place(rationals(lon));

  const tiff = Buffer.alloc(dataOffset);
  tiff.write("II", 0, "latin1");
  tiff.writeUInt16LE(42, 2);
  tiff.writeUInt32LE(8, 4);
  const entry = (at, tag, type, count, value, inline = false) => {
    tiff.writeUInt16LE(tag, at);
    tiff.writeUInt16LE(type, at + 2);
    tiff.writeUInt32LE(count, at + 4);
    if (inline) value.copy(tiff, at + 8);
    else tiff.writeUInt32LE(value, at + 8);
  };
  let p = 8;
  tiff.writeUInt16LE(entries0, p);
  entry(p + 2, 0x010e, 2, description.length + 1, descriptionAt);
  entry(p + 14, 0x010f, 2, camera.length + 1, cameraAt);
  const rotation = Buffer.alloc(4);
  rotation.writeUInt16LE(orientation, 0);
  entry(p + 26, 0x0112, 3, 1, rotation, true);
  entry(p + 38, 0x8825, 4, 1, gpsOffset);
  tiff.writeUInt32LE(0, p + 50);
  p = gpsOffset;
  tiff.writeUInt16LE(entriesGps, p);
  entry(p + 2, 0x0000, 1, 4, Buffer.from([2, 3, 0, 0]), true);
  entry(p + 14, 0x0001, 2, 2, Buffer.from(lat < 0 ? "S\0\0\0" : "N\0\0\0", "latin1"), true);
  entry(p + 26, 0x0002, 5, 3, latAt);
  entry(p + 38, 0x0003, 2, 2, Buffer.from(lon < 0 ? "W\0\0\0" : "E\0\0\0", "latin1"), true);
  entry(p + 50, 0x0004, 5, 3, lonAt);
  tiff.writeUInt32LE(0, p + 62);
  let q = gpsOffset + gpsSize;
  for (const b of data) {
    b.copy(tiff, q);
    q += b.length;
  }
  return Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
}

/** The RGB colour of pixel (x, y): soft bands, rings and a little grain. */
function pixel(x, y, width, height, hue, noise, grainSize) {
  const fx = x / width;
  const fy = y / height;
  const cx = fx - 0.6;
  const cy = fy - 0.4;
  const ring = 0.5 + 0.5 * Math.sin(Math.hypot(cx, cy) * 60);
  const h = ((hue + 80 * fx) % 360) / 60;
  const base = [Math.abs(h - 3) - 1, 2 - Math.abs(h - 2), 2 - Math.abs(h - 4)].map((v) =>
    Math.max(0, Math.min(1, v)),
  );
  const light = 0.35 + 0.45 * fy + 0.2 * ring;
  const grain = (noise() - 0.5) * grainSize;
  return base.map((c) => Math.max(0, Math.min(255, c * 255 * light + 40 * (1 - fy) + grain)));
}

/**
 * A JPEG of width × height with an EXIF block holding `gps`. `step` is the
 * flat quantiser step of brightness (colour takes twice it); smaller steps
 * make larger, finer files. `seed` fixes the grain. `orientation` is the
 * EXIF orientation (6: the camera was turned, show the pixels turned a
 * quarter clockwise); with `redCorner` the stored pixels' top-left quarter
 * of each side is pure red. `grain` is the height of the random grain added
 * to every channel of every pixel (up to 510: noise that compresses badly).
 */
export function makePhoto({
  width = 2560,
  height = 1920,
  hue = 200,
  gps = PHOTO_GPS,
  step = 6,
  seed = 1,
  orientation = 1,
  redCorner = false,
  grain = 24,
} = {}) {
  let state = seed >>> 0 || 1;
  const noise = () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
  const blocksX = Math.ceil(width / 8);
  const blocksY = Math.ceil(height / 8);
  const writer = new BitWriter();
  const previous = [0, 0, 0];
  const ycc = [new Float64Array(64), new Float64Array(64), new Float64Array(64)];
  const quant = [step, step * 2, step * 2];
  for (let by = 0; by < blocksY; by++) {
    for (let bx = 0; bx < blocksX; bx++) {
      for (let i = 0; i < 64; i++) {
        const x = Math.min(width - 1, bx * 8 + (i & 7));
        const y = Math.min(height - 1, by * 8 + (i >> 3));
        const [r, g, b] =
          redCorner && x < width / 4 && y < height / 4 ? [255, 0, 0] : pixel(x, y, width, height, hue, noise, grain);
        ycc[0][i] = 0.299 * r + 0.587 * g + 0.114 * b - 128;
        ycc[1][i] = -0.168736 * r - 0.331264 * g + 0.5 * b;
        ycc[2][i] = 0.5 * r - 0.418688 * g - 0.081312 * b;
      }
      for (let c = 0; c < 3; c++) previous[c] = encodeBlock(writer, ycc[c], quant[c], previous[c]);
    }
  }
  const scan = writer.finish();

  const dqt = Buffer.concat(
    [0, 1].map((id) => Buffer.concat([Buffer.from([id]), Buffer.alloc(64, quant[id])])),
  );
  const sof = Buffer.alloc(15);
  sof[0] = 8;
  sof.writeUInt16BE(height, 1);
  sof.writeUInt16BE(width, 3);
  sof[5] = 3;
  [
    [1, 0x11, 0],
    [2, 0x11, 1],
    [3, 0x11, 1],
  ].forEach(([id, sampling, table], i) => sof.set([id, sampling, table], 6 + i * 3));
  const dht = Buffer.concat(
    [
      [0x00, DC_TABLE],
      [0x10, AC_TABLE],
      [0x01, DC_TABLE],
      [0x11, AC_TABLE],
    ].map(([klass, t]) => Buffer.concat([Buffer.from([klass]), Buffer.from(t.bits), Buffer.from(t.symbols)])),
  );
  const sos = Buffer.from([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]);
  return Buffer.concat([
    Buffer.from([0xff, 0xd8]),
    segment(0xffe1, exifBlock(gps, { orientation })),
    segment(0xffdb, dqt),
    segment(0xffc0, sof),
    segment(0xffc4, dht),
    segment(0xffda, sos),
    scan,
    Buffer.from([0xff, 0xd9]),
  ]);
}

/**
 * The segments of a JPEG up to its scan: [{marker, body}], marker as a
 * number (0xffe1 for APP1). Throws on a file that is not a JPEG.
 */
export function jpegSegments(bytes) {
  const buf = Buffer.from(bytes);
  if (buf.readUInt16BE(0) !== 0xffd8) throw new Error("not a JPEG: no start of image");
  const out = [];
  let p = 2;
  while (p + 4 <= buf.length) {
    if (buf[p] !== 0xff) throw new Error(`not a JPEG: no marker at ${p}`);
    const marker = buf.readUInt16BE(p);
    if (marker === 0xffd9) break;
    const length = buf.readUInt16BE(p + 2);
    out.push({ marker, body: buf.subarray(p + 4, p + 2 + length) });
    if (marker === 0xffda) break;
    p += 2 + length;
  }
  return out;
}

/** Width and height from a JPEG's frame header. */
export function jpegSize(bytes) {
  const sof = jpegSegments(bytes).find((s) => s.marker >= 0xffc0 && s.marker <= 0xffcf && s.marker !== 0xffc4 && s.marker !== 0xffc8 && s.marker !== 0xffcc);
  if (!sof) throw new Error("not a JPEG: no frame header");
  return { w: sof.body.readUInt16BE(3), h: sof.body.readUInt16BE(1) };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const [out, w, h, hue] = process.argv.slice(2);
  if (!out) {
    console.error("usage: make-photo.mjs OUT.jpg [width height hue]");
    process.exit(2);
  }
  writeFileSync(out, makePhoto({ width: Number(w ?? 2560), height: Number(h ?? 1920), hue: Number(hue ?? 200) }));
}
