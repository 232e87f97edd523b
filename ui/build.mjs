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
// The page's icon, made from the product mark by tools/make-icons.sh.
await copyFile(path.join(here, "..", "assets", "icon", "favicon.ico"), path.join(outdir, "favicon.ico"));

// The sounds belong to the table as files, under content-hashed names; the
// host plays them from there (the page's script holds none of them).
const soundsDir = path.join(here, "..", "assets", "sounds");
for (const name of await readdir(soundsDir).catch(() => [])) {
  if (!name.endsWith(".wav")) continue;
  const source = path.join(soundsDir, name);
  const hash = createHash("sha256").update(await readFile(source)).digest("hex").slice(0, 8);
  await copyFile(source, path.join(outdir, `${name.slice(0, -4)}-${hash.toUpperCase()}.wav`));
}
