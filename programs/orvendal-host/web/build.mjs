// Bundles the page into dist/: index.html at its root, the hashed scripts and
// the style sheet under /assets. The application embeds the whole folder.
import * as esbuild from 'esbuild';
import { copyFile, mkdir, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { basename, join, relative } from 'node:path';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';

const root = new URL('.', import.meta.url).pathname;
const dist = join(root, 'dist');
const siteUrl = process.env.ORVENDAL_SITE_URL || 'https://orvendal.com';
const previewConductor = 'http://localhost:8080';

await rm(dist, { recursive: true, force: true });
const result = await esbuild.build({
  absWorkingDir: root,
  entryPoints: ['src/main.jsx'],
  bundle: true,
  splitting: true,
  format: 'esm',
  target: ['es2022', 'safari16'],
  outdir: join(dist, 'assets'),
  entryNames: '[name]-[hash]',
  chunkNames: 'chunk-[hash]',
  publicPath: '/assets',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  minify: true,
  legalComments: 'none',
  charset: 'utf8',
  metafile: true,
  define: { __SITE_URL__: JSON.stringify(siteUrl) },
  logLevel: 'warning',
});

const outputs = Object.entries(result.metafile.outputs);
const entry = outputs.find(([, o]) => o.entryPoint === 'src/main.jsx');
const script = `/${relative(dist, join(root, entry[0]))}`;
const style = `/${relative(dist, join(root, entry[1].cssBundle))}`;
const html = (await readFile(join(root, 'src/index.html'), 'utf8'))
  .replace('%SCRIPT%', script)
  .replace('%STYLE%', style)
  .replace('%PREVIEW_CONDUCTOR%', previewConductor);
await writeFile(join(dist, 'index.html'), html);
await copyFile(join(root, 'src/assets/favicon.png'), join(dist, 'favicon.png'));

// Sizes as a browser would fetch them compressed, to keep the bundle honest.
async function* files(dir) {
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) yield* files(p);
    else yield p;
  }
}
let raw = 0, gz = 0, br = 0, count = 0;
for await (const f of files(dist)) {
  if (basename(f).endsWith('.png')) continue;
  const bytes = await readFile(f);
  raw += bytes.length;
  gz += gzipSync(bytes, { level: 9 }).length;
  br += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  count++;
}
const png = (await stat(join(dist, 'favicon.png'))).size;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
console.log(`dist: ${count} text files, ${kb(raw)} raw, ${kb(gz)} gzip, ${kb(br)} brotli; favicon.png ${kb(png)}`);
