#!/usr/bin/env node
// Lists the page's scripts and styles as shipped (raw, gzip and brotli) and
// the largest modules of the bundle (from the module map the build writes).
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.join(here, '..', '..', 'out');
const modulesFile = path.join(here, '..', 'node_modules', '.sorvel-bundle-modules.json');

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
const files = [];
const walk = (dir) => {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p);
    else if (/\.(js|css|html)$/.test(e.name)) files.push(p);
  }
};
walk(out);
let total = { raw: 0, gz: 0, br: 0 };
const rows = files.map((f) => {
  const b = fs.readFileSync(f);
  const r = { file: path.relative(out, f), raw: b.length, gz: zlib.gzipSync(b, { level: 9 }).length, br: zlib.brotliCompressSync(b).length };
  total.raw += r.raw; total.gz += r.gz; total.br += r.br;
  return r;
}).sort((a, b) => b.raw - a.raw);
console.log('page scripts and styles (raw / gzip / brotli):');
for (const r of rows) console.log(`  ${r.file.padEnd(44)} ${kb(r.raw).padStart(10)} ${kb(r.gz).padStart(10)} ${kb(r.br).padStart(10)}`);
console.log(`  ${'total'.padEnd(44)} ${kb(total.raw).padStart(10)} ${kb(total.gz).padStart(10)} ${kb(total.br).padStart(10)}`);
if (fs.existsSync(modulesFile)) {
  const mods = JSON.parse(fs.readFileSync(modulesFile, 'utf8'));
  console.log('largest modules (rendered size, before compression):');
  for (const m of mods.slice(0, 10)) console.log(`  ${m.id.padEnd(60)} ${kb(m.size).padStart(10)}  ${m.chunk}`);
}
