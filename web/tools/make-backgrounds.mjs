#!/usr/bin/env node
// Draws the ten background images (1920 x 1080 PNG) into public/imgs/:
// night and dusk roads under skies, ridges and skylines, each from a small
// set of parameters and a seeded random source, so every build draws the
// same pictures. Skips the work when the images of this version exist.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, '..', 'public', 'imgs');
const W = 1920, H = 1080;

const SCENES = [
  { sky: ['#0b1026', '#3b2a6b'], sun: [0.72, 0.34, '#ffb36b', 0.05], stars: 0.6, ridges: ['#241a45', '#171231'], city: 0, road: [0.5, '#ff4d6d', '#fff1c1'] },
  { sky: ['#06131f', '#114a63'], sun: [0.25, 0.28, '#d8f3ff', 0.025], stars: 1, ridges: ['#0d2f40', '#07202c'], city: 1, road: [0.55, '#ff3d3d', '#9be7ff'] },
  { sky: ['#1a0b1f', '#c2415d'], sun: [0.5, 0.5, '#ffd27a', 0.09], stars: 0.1, ridges: ['#5a1f3f', '#2b0f24'], city: 0, road: [0.5, '#ffb347', '#fff6d6'] },
  { sky: ['#03040a', '#1b1f4a'], sun: [0.82, 0.18, '#f0f4ff', 0.02], stars: 1.4, ridges: ['#151a3a', '#0c0f25'], city: 1, road: [0.42, '#ff5e8a', '#8ab4ff'] },
  { sky: ['#0d0a21', '#4a2c7a'], sun: [0.3, 0.42, '#ff8ad8', 0.06], stars: 0.5, ridges: ['#2d1d57', '#1a1136'], city: 0, road: [0.6, '#ff4fd8', '#7df9ff'] },
  { sky: ['#0a0f0d', '#2f5d50'], sun: [0.65, 0.3, '#e9fff4', 0.03], stars: 0.9, ridges: ['#173a31', '#0c211c'], city: 0, road: [0.47, '#ff6b4a', '#ffffff'] },
  { sky: ['#120711', '#6b2342'], sun: [0.15, 0.46, '#ff9e5e', 0.07], stars: 0.2, ridges: ['#3e1530', '#220b1b'], city: 1, road: [0.52, '#ff3355', '#ffd9a0'] },
  { sky: ['#020617', '#1e3a8a'], sun: [0.55, 0.22, '#dbeafe', 0.03], stars: 1.2, ridges: ['#172554', '#0b1437'], city: 1, road: [0.5, '#f43f5e', '#93c5fd'] },
  { sky: ['#1c0f05', '#b45309'], sun: [0.4, 0.48, '#fde68a', 0.08], stars: 0, ridges: ['#7c2d12', '#431407'], city: 0, road: [0.58, '#ef4444', '#fef3c7'] },
  { sky: ['#09090b', '#3730a3'], sun: [0.78, 0.4, '#c4b5fd', 0.05], stars: 0.8, ridges: ['#312e81', '#1e1b4b'], city: 1, road: [0.45, '#a855f7', '#e0e7ff'] },
];

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
const mix = (a, b, t) => a + (b - a) * t;

function seeded(n) {
  let s = (n * 2654435761) >>> 0 || 1;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 4294967296);
}

// Smooth 1-D value noise for ridge lines.
function noise1(rand) {
  const pts = Array.from({ length: 64 }, rand);
  return (x) => {
    const i = Math.floor(x), f = x - i, t = f * f * (3 - 2 * f);
    return mix(pts[i & 63], pts[(i + 1) & 63], t);
  };
}

function draw(scene, n) {
  const rand = seeded(n + 1);
  const px = new Uint8Array(W * H * 3);
  const top = hex(scene.sky[0]), bottom = hex(scene.sky[1]);
  const [sx, sy, sunHex, sunR] = scene.sun;
  const sun = hex(sunHex);
  const horizon = Math.round(H * 0.62);
  const ridges = scene.ridges.map((c, k) => {
    const nz = noise1(rand);
    const base = horizon - (k === 0 ? 190 : 90);
    const amp = k === 0 ? 170 : 90;
    const freq = k === 0 ? 1 / 260 : 1 / 140;
    return { color: hex(c), line: (x) => base - amp * (0.6 * nz(x * freq) + 0.4 * nz(x * freq * 2.7 + 9)) };
  });
  // Skyline: buildings along the horizon, with lit windows.
  const skyline = new Int32Array(W).fill(H);
  const litSeed = rand() * 1000;
  if (scene.city) {
    for (let x = 0; x < W; ) {
      const w = 30 + Math.floor(rand() * 70), h = 40 + Math.floor(rand() * 200 * (1 - Math.abs(x / W - 0.5)));
      for (let i = x; i < Math.min(W, x + w); i++) skyline[i] = horizon - h;
      x += w + Math.floor(rand() * 6);
    }
  }
  const stars = [];
  const starCount = Math.floor(scene.stars * 700);
  for (let i = 0; i < starCount; i++) stars.push([Math.floor(rand() * W), Math.floor(rand() * horizon * 0.8), 0.3 + rand() * 0.7]);
  const [roadX, trailA, trailB] = scene.road;
  const vx = roadX * W;
  const ca = hex(trailA), cb = hex(trailB);
  const ground = ridges[ridges.length - 1].color.map((v) => v * 0.45);

  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      let r, g, b;
      if (y < horizon) {
        const t = Math.pow(y / horizon, 1.3);
        r = mix(top[0], bottom[0], t); g = mix(top[1], bottom[1], t); b = mix(top[2], bottom[2], t);
        const dx = x / W - sx, dy = (y / H - sy) * (H / W);
        const d = Math.sqrt(dx * dx + dy * dy);
        const glow = Math.exp(-d / (sunR * 2.2)) * 0.55 + (d < sunR ? 0.9 : 0);
        r = mix(r, sun[0], Math.min(1, glow)); g = mix(g, sun[1], Math.min(1, glow)); b = mix(b, sun[2], Math.min(1, glow));
        for (let k = 0; k < ridges.length; k++) {
          if (y > ridges[k].line(x)) {
            const c = ridges[k].color, shade = 0.85 + 0.15 * (1 - (y - ridges[k].line(x)) / 300);
            r = c[0] * shade; g = c[1] * shade; b = c[2] * shade;
          }
        }
        if (y >= skyline[x]) {
          r = 10; g = 10; b = 18;
          const wx = x % 12, wy = y % 16;
          if (wx > 3 && wx < 9 && wy > 4 && wy < 11) {
            const cell = Math.sin((Math.floor(x / 12) * 12.9898 + Math.floor(y / 16) * 78.233 + litSeed)) * 43758.5453;
            if (cell - Math.floor(cell) > 0.72) { r = 250; g = 210; b = 140; }
          }
        }
      } else {
        // Ground with a road to the vanishing point and light trails on it.
        const depth = (y - horizon) / (H - horizon);
        r = ground[0] * (0.6 + depth); g = ground[1] * (0.6 + depth); b = ground[2] * (0.6 + depth);
        const half = 20 + depth * W * 0.55;
        const u = (x - vx) / half;
        if (Math.abs(u) < 1) {
          r = 22 + 18 * depth; g = 22 + 18 * depth; b = 30 + 20 * depth;
          const z = 1 / Math.max(depth, 0.001);
          if (Math.abs(u) < 0.012 && Math.floor(z * 1.5) % 2 === 0) { r = 220; g = 220; b = 200; }
          const ta = Math.exp(-Math.pow((u + 0.5) * 28, 2)), tb = Math.exp(-Math.pow((u - 0.5) * 28, 2));
          const ga = Math.exp(-Math.abs(u + 0.5) * 6) * 0.35, gb = Math.exp(-Math.abs(u - 0.5) * 6) * 0.35;
          r += (ca[0] * (ta + ga) + cb[0] * (tb + gb)); g += (ca[1] * (ta + ga) + cb[1] * (tb + gb)); b += (ca[2] * (ta + ga) + cb[2] * (tb + gb));
        }
        const haze = Math.exp(-depth * 9) * 0.5;
        r = mix(r, bottom[0], haze); g = mix(g, bottom[1], haze); b = mix(b, bottom[2], haze);
      }
      const o = (y * W + x) * 3;
      px[o] = Math.min(255, r); px[o + 1] = Math.min(255, g); px[o + 2] = Math.min(255, b);
    }
  }
  for (const [x, y, a] of stars) {
    if (y >= ridges[0].line(x) || y >= skyline[x]) continue;
    const o = (y * W + x) * 3;
    for (let c = 0; c < 3; c++) px[o + c] = Math.min(255, px[o + c] + 200 * a);
  }
  return px;
}

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(rgb) {
  const stride = W * 3;
  const raw = Buffer.alloc((stride + 1) * H);
  for (let y = 0; y < H; y++) {
    const o = y * (stride + 1);
    raw[o] = 1; // Sub filter: smooth gradients become runs of small numbers
    for (let i = 0; i < stride; i++) {
      const cur = rgb[y * stride + i], left = i >= 3 ? rgb[y * stride + i - 3] : 0;
      raw[o + 1 + i] = (cur - left) & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(W, 0); ihdr.writeUInt32BE(H, 4); ihdr[8] = 8; ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const version = crypto.createHash('sha256').update(fs.readFileSync(fileURLToPath(import.meta.url))).digest('hex').slice(0, 16);
const stamp = path.join(here, '..', 'node_modules', '.sorvel-backgrounds-version');
const names = SCENES.map((_, i) => `${String(i + 1).padStart(2, '0')}.png`);
const current = fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === version && names.every((f) => fs.existsSync(path.join(outDir, f)));
if (current && !process.argv.includes('--force')) process.exit(0);
fs.mkdirSync(outDir, { recursive: true });
SCENES.forEach((scene, i) => {
  const file = path.join(outDir, names[i]);
  fs.writeFileSync(file, png(draw(scene, i)));
  console.log(`background ${names[i]}: ${fs.statSync(file).size} bytes`);
});
fs.writeFileSync(stamp, version);
