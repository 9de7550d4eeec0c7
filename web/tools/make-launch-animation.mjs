#!/usr/bin/env node
// Writes the launch animation (Lottie 5.5.7, 30 fps, frames 0-240, 700 x 950):
// the logo badge bobbing above its flame, with smoke puffs drifting away.
// Output: app/media/launch-animation.json (built into the page) and
// public/animations/sorvel.json (the same data, served as a file).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const W = 700, H = 950, OP = 240;

let seed = 7;
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const r2 = (v) => Math.round(v * 100) / 100;

const still = (k) => ({ a: 0, k });
const ease = { i: { x: [0.45], y: [1] }, o: { x: [0.55], y: [0] } };
const moving = (frames) => ({
  a: 1,
  k: frames.map(([t, s], n) => (n === frames.length - 1 ? { t, s } : { t, s, ...ease })),
});
const rgba = (hex, a = 1) => [0, 2, 4].map((i) => r2(parseInt(hex.slice(1 + i, 3 + i), 16) / 255)).concat(a);

const transform = ({ p = [0, 0], a = [0, 0], s = [100, 100], r = 0, o = 100 } = {}) => ({
  ty: 'tr', p: p.a !== undefined ? p : still(p), a: still(a), s: s.a !== undefined ? s : still(s),
  r: r.a !== undefined ? r : still(r), o: o.a !== undefined ? o : still(o), sk: still(0), sa: still(0), nm: 'Transform',
});
const layerKs = ({ p, a = [0, 0, 0], s = [100, 100, 100], r = 0, o = 100 }) => ({
  o: o.a !== undefined ? o : still(o), r: r.a !== undefined ? r : still(r),
  p: p.a !== undefined ? p : still(p), a: still(a), s: s.a !== undefined ? s : still(s),
});
const group = (nm, items, tr) => ({ ty: 'gr', nm, it: [...items, transform(tr)] });
const fill = (hex, o = 100) => ({ ty: 'fl', c: still(rgba(hex)), o: o.a !== undefined ? o : still(o), r: 1, nm: 'Fill' });
const stroke = (hex, w) => ({ ty: 'st', c: still(rgba(hex)), o: still(100), w: still(w), lc: 2, lj: 2, ml: 4, nm: 'Stroke' });
const rect = (w, h, r) => ({ ty: 'rc', p: still([0, 0]), s: still([w, h]), r: still(r), nm: 'Rect' });
const ellipse = (w, h) => ({ ty: 'el', p: still([0, 0]), s: w.a !== undefined ? w : still([w, h]), nm: 'Ellipse' });
const pathShape = (v, i, o, c) => ({ ty: 'sh', ks: still({ v, i, o, c }), nm: 'Path' });
const shapeLayer = (ind, nm, shapes, ks) => ({ ddd: 0, ind, ty: 4, nm, sr: 1, ks: layerKs(ks), ao: 0, shapes, ip: 0, op: OP, st: 0, bm: 0 });
const precompLayer = (ind, nm, refId, ks) => ({ ddd: 0, ind, ty: 0, nm, refId, sr: 1, ks: layerKs(ks), ao: 0, w: W, h: H, ip: 0, op: OP, st: 0, bm: 0 });

// The product glyph (a 24-unit drawing), centred and scaled.
const K = 2.21;
const glyph = (scale) => {
  const pt = ([x, y]) => [r2((x - 12) * scale), r2((y - 12) * scale)];
  const tg = ([x, y]) => [r2(x * scale), r2(y * scale)];
  const road = pathShape(
    [[18, 4], [9.5, 4], [5.5, 8], [9.5, 12], [14.5, 12], [18.5, 16], [14.5, 20], [6, 20]].map(pt),
    [[0, 0], [0, 0], [0, -K], [-K, 0], [0, 0], [0, -K], [K, 0], [0, 0]].map(tg),
    [[0, 0], [-K, 0], [0, K], [0, 0], [K, 0], [0, K], [0, 0], [0, 0]].map(tg),
    false,
  );
  const line = (a, b) => pathShape([pt(a), pt(b)], [[0, 0], [0, 0]], [[0, 0], [0, 0]], false);
  return [road, line([3, 8], [6, 8]), line([2, 16], [4, 16])];
};

const bob = (amp) => {
  const frames = [];
  for (let t = 0; t <= OP; t += 40) frames.push([t, [350, 400 + ((t / 40) % 2 === 0 ? 0 : amp), 0]]);
  return frames;
};

const logoLayers = [
  shapeLayer(1, 'glyph', [group('glyph', [...glyph(8), stroke('#c7d2fe', 18)], {})], { p: [350, 380, 0] }),
  shapeLayer(2, 'badge', [
    group('badge', [rect(250, 250, 56), fill('#1a1642'), stroke('#6366f1', 6)], {}),
    group('glow', [rect(290, 290, 72), fill('#6366f1', 12)], {}),
  ], { p: [350, 380, 0] }),
];

const puffs = [];
for (let n = 0; n < 8; n++) {
  const dx = (rand() - 0.5) * 260;
  const life = 80;
  const offset = (n * 10) % life;
  const o = [], p = [], s = [];
  // Three identical cycles per loop, so frame 240 meets frame 0.
  for (let c = -1; c < 3; c++) {
    const t0 = c * life + offset;
    o.push([t0, [0]], [t0 + 8, [55]], [t0 + life - 1, [0]]);
    p.push([t0, [350 + dx * 0.2, 700, 0]], [t0 + life - 1, [350 + dx, 830, 0]]);
    s.push([t0, [40, 40, 100]], [t0 + life - 1, [140, 125, 100]]);
  }
  const clip = (list) => list.filter(([t]) => t >= -life && t <= OP + life);
  puffs.push(
    shapeLayer(n + 1, `puff ${n + 1}`, [group('puff', [ellipse(100, 100), fill(n % 2 ? '#94a3b8' : '#64748b')], {})], {
      p: moving(clip(p)), s: moving(clip(s)), o: moving(clip(o)),
    }),
  );
}

const flicker = [];
for (let t = 0; t <= OP; t += 8) {
  const v = t === 0 || t === OP ? 100 : 88 + rand() * 30;
  flicker.push([t, [100 - (v - 100) * 0.3, v, 100]]);
}
const flamePath = (w, h) =>
  pathShape(
    [[0, 0], [w / 2, h * 0.35], [0, h], [-w / 2, h * 0.35]].map(([x, y]) => [r2(x), r2(y)]),
    [[-w * 0.3, 0], [0, -h * 0.2], [w * 0.25, 0], [0, h * 0.25]].map(([x, y]) => [r2(x), r2(y)]),
    [[w * 0.3, 0], [0, h * 0.25], [-w * 0.25, 0], [0, -h * 0.2]].map(([x, y]) => [r2(x), r2(y)]),
    true,
  );
const flame = shapeLayer(3, 'flame', [
  group('core', [flamePath(60, 120), fill('#fef3c7')], {}),
  group('inner', [flamePath(100, 190), fill('#fbbf24')], {}),
  group('outer', [flamePath(140, 250), fill('#f97316', 85)], {}),
], { p: moving(bob(-24).map(([t, [x, y]]) => [t, [x, y + 130, 0]])), s: moving(flicker) });

const animation = {
  v: '5.5.7', fr: 30, ip: 0, op: OP, w: W, h: H, nm: 'sorvel launch', ddd: 0,
  assets: [
    { id: 'logo', nm: 'logo', layers: logoLayers },
    { id: 'smoke', nm: 'smoke', layers: puffs },
  ],
  layers: [
    precompLayer(1, 'logo', 'logo', { p: moving(bob(-24)), a: [350, 400, 0], r: moving([[0, [-2]], [120, [2]], [240, [-2]]]) }),
    { ...flame, ind: 2 },
    precompLayer(3, 'smoke', 'smoke', { p: [350, 475, 0], a: [350, 475, 0] }),
  ],
  markers: [],
};

const text = JSON.stringify(animation);
fs.writeFileSync(path.join(here, '..', 'app', 'media', 'launch-animation.json'), text + '\n');
fs.mkdirSync(path.join(here, '..', 'public', 'animations'), { recursive: true });
fs.writeFileSync(path.join(here, '..', 'public', 'animations', 'sorvel.json'), text + '\n');
console.log(`launch animation: ${text.length} bytes`);
