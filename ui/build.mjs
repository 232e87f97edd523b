// Builds the interface into one directory that the host embeds: index.html,
// the content-hashed main script and its chunks, files the scripts import,
// the sounds the host plays, favicon.ico and metadata.json.
//
//   node ui/build.mjs [outdir]        (default: ui/dist)
import * as esbuild from "esbuild";
import { createHash } from "node:crypto";
import { copyFile, mkdir, readdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const outdir = path.resolve(process.argv[2] ?? path.join(here, "dist"));
const product = JSON.parse(await readFile(path.join(here, "..", "product.json"), "utf8"));

await rm(outdir, { recursive: true, force: true });
await mkdir(outdir, { recursive: true });

const result = await esbuild.build({
  entryPoints: { main: path.join(here, "main.tsx") },
  outdir,
  bundle: true,
  splitting: true,
  format: "esm",
  target: "es2022",
  platform: "browser",
  minify: true,
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  entryNames: "[name]-[hash]",
  chunkNames: "chunk-[hash]",
  assetNames: "[name]-[hash]",
  publicPath: "/",
  loader: { ".png": "file", ".svg": "file", ".woff2": "file" },
  metafile: true,
  logLevel: "warning",
});

// The entry point's own output names the main script and, if the interface
// imports style sheets, its bundled CSS.
const outputs = Object.entries(result.metafile.outputs);
const main = outputs.find(([, o]) => o.entryPoint && o.entryPoint.endsWith("main.tsx"));
if (!main) throw new Error("esbuild produced no main script");
const urlOf = (file) => "/" + path.relative(outdir, path.resolve(file)).split(path.sep).join("/");
const scriptUrl = urlOf(main[0]);
const styles = main[1].cssBundle
  ? `<link rel="stylesheet" href="${urlOf(main[1].cssBundle)}">`
  : "";
// The chunks the main script imports outright are asked for with the page,
// not only once the main script has been read; the chunks it imports later
// (the screens after the unlock) are not.
const preloads = main[1].imports
  .filter((i) => i.kind === "import-statement")
  .map((i) => `<link rel="modulepreload" href="${urlOf(i.path)}">`)
  .join("\n    ");

const escapeHtml = (s) =>
  s.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
const template = await readFile(path.join(here, "index.html"), "utf8");
const page = template
  .replaceAll("%NAME%", escapeHtml(product.name))
  .replace("%STYLES%", [styles, preloads].filter(Boolean).join("\n    "))
  .replace("%SCRIPT%", scriptUrl);
await writeFile(path.join(outdir, "index.html"), page);

await writeFile(path.join(outdir, "metadata.json"), JSON.stringify({ version: 0, files: {} }) + "\n");
await writeFile(path.join(outdir, "favicon.ico"), await iconFile());

// The sounds belong to the table as files, under content-hashed names; the
// host plays them from there (the page's script holds none of them).
const soundsDir = path.join(here, "..", "assets", "sounds");
for (const name of await readdir(soundsDir).catch(() => [])) {
  if (!name.endsWith(".wav")) continue;
  const source = path.join(soundsDir, name);
  const hash = createHash("sha256").update(await readFile(source)).digest("hex").slice(0, 8);
  await copyFile(source, path.join(outdir, `${name.slice(0, -4)}-${hash.toUpperCase()}.wav`));
}

// The project's icon when there is one, else a drawn stand-in.
async function iconFile() {
  try {
    return await readFile(path.join(here, "..", "assets", "icon", "favicon.ico"));
  } catch {
    return favicon();
  }
}

// A 32 × 32 icon: a round mark in the product's blue with a white ring.
function favicon() {
  const size = 32;
  const pixels = Buffer.alloc(size * size * 4);
  const c = (size - 1) / 2;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const d = Math.hypot(x - c, y - c);
      // ICO bitmaps are stored bottom-up, in BGRA order.
      const i = ((size - 1 - y) * size + x) * 4;
      const cover = Math.max(0, Math.min(1, 15.5 - d));
      const ring = d > 6 && d < 10 ? Math.min(1, Math.min(d - 6, 10 - d) * 1.5) : 0;
      const r = 0x2f + (0xff - 0x2f) * ring;
      const g = 0x5b + (0xff - 0x5b) * ring;
      const b = 0xe0 + (0xff - 0xe0) * ring;
      pixels[i] = Math.round(b);
      pixels[i + 1] = Math.round(g);
      pixels[i + 2] = Math.round(r);
      pixels[i + 3] = Math.round(cover * 255);
    }
  }
  const mask = Buffer.alloc(size * 4); // AND mask: all zero, alpha decides
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // colour and mask stacked
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(pixels.length + mask.length, 20);
  const image = Buffer.concat([header, pixels, mask]);
  const dir = Buffer.alloc(6 + 16);
  dir.writeUInt16LE(0, 0);
  dir.writeUInt16LE(1, 2); // icon
  dir.writeUInt16LE(1, 4); // one image
  dir.writeUInt8(size, 6);
  dir.writeUInt8(size, 7);
  dir.writeUInt16LE(1, 10);
  dir.writeUInt16LE(32, 12);
  dir.writeUInt32LE(image.length, 14);
  dir.writeUInt32LE(dir.length, 18);
  return Buffer.concat([dir, image]);
}
