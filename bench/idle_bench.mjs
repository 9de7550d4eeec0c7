#!/usr/bin/env node
// The launcher at rest in the real window (1280 x 720 on a 1920 x 1080 Xvfb
// screen, the launcher's software rendering), against a bare WebKitGTK window
// in the same environment, measured in turn in the same run.
//
//   node bench/idle_bench.mjs <sorvel-launcher (automation build)> <bare_channel> <iconifier> [--rounds N] [--seconds S] [--state-seconds S]
//
// Per round, on the main page: the background slideshow running (S s, 30 by
// default); the slideshow turned off in the settings; the window minimised
// (the page's own minimise, carried out by the iconifier as a window manager
// would); the game running ("game-running" until "game-exited"); then the
// bare window (each --state-seconds, 20 by default). CPU is utime + stime of
// the process and all its descendants from /proc, in % of one core. In each
// state the page also counts the animation frames, timeouts and intervals it
// asks for, and lists document.getAnimations() that run.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { lib, benchArgs, endBench, openMainPage, runBench } = await import(path.join(here, 'window_bench.mjs'));
const { Driver, children, endProcess, makeProfile, profileEnv, startXvfb, waitFor, sleep } = lib;

const { args, positional, opt } = benchArgs();
const [binary, bare, iconifier] = positional.map((p) => path.resolve(p));
const ROUNDS = opt('--rounds', 5);
const SECONDS = opt('--seconds', 30);
const STATE_SECONDS = opt('--state-seconds', 20);
const TICK = 100;  // USER_HZ on Linux

// utime + stime in ticks of `pid` and every process below it.
function treeTicks(pid) {
  const byParent = new Map();
  const ticks = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(f[1]);
      ticks.set(Number(d), Number(f[11]) + Number(f[12]));
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(d));
    } catch {}
  }
  let sum = 0;
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    sum += ticks.get(p) || 0;
    queue.push(...(byParent.get(p) || []));
  }
  return sum;
}

async function cpuOver(pid, seconds) {
  const t0 = process.hrtime.bigint();
  const c0 = treeTicks(pid);
  await sleep(seconds * 1000);
  const c1 = treeTicks(pid);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  return ((c1 - c0) / TICK / wall) * 100;
}

const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// Counts what the page asks to run from now on, by kind and caller.
const WATCH = `
  const w = window.__IDLE__ = window.__IDLE__ || { counts: {} };
  w.counts = {};
  if (!w.installed) {
    w.installed = true;
    const count = (kind) => {
      const line = (new Error().stack || '').split('\\n')[2] || '?';
      const key = kind + ' ' + line.replace(/^.*\\//, '').slice(0, 60);
      w.counts[key] = (w.counts[key] || 0) + 1;
    };
    for (const name of ['requestAnimationFrame', 'setTimeout', 'setInterval']) {
      const orig = window[name].bind(window);
      window[name] = function (...a) { count(name); return orig(...a); };
    }
  }
  return true;`;
const REPORT = `
  const w = window.__IDLE__;
  const anims = document.getAnimations().filter((a) => a.playState === 'running').map((a) => {
    const t = a.effect && a.effect.target;
    return (a.animationName || a.transitionProperty || a.constructor.name) + ' on ' + (t ? (t.dataset && t.dataset.testid) || t.className || t.tagName : '?');
  });
  return { visibility: document.visibilityState, counts: w.counts, animations: anims };`;

function startIconifier(env) {
  return new Promise((resolve, reject) => {
    const proc = spawn(iconifier, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(proc);
    readline.createInterface({ input: proc.stdout }).once('line', () => resolve(proc));
    proc.on('error', reject);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f1 = (x) => x.toFixed(1);

async function main() {
  for (const [what, file] of [['launcher', binary], ['bare_channel', bare], ['iconifier', iconifier]]) {
    if (!file || !fs.existsSync(file)) throw new Error(`${what}: no such file: ${file || '(none given)'}`);
  }
  const profile = makeProfile('idle-bench');
  let driver = null;
  try {
    const display = process.env.DISPLAY || (await startXvfb('1920x1080x24')).display;
    const env = profileEnv(profile, display);
    const wm = await startIconifier(env);
    driver = new Driver(env, binary);
    const opened = await openMainPage(driver, binary);
    const size = await driver.js('return [window.innerWidth, window.innerHeight]');
    const settings = (off) => driver.js(`window.__SORVEL_TEST__.stores.settings.getState().setSettings({ disableSlideshow: ${off} }); return true`);
    const emit = (event) => driver.invoke('__test_emit', { event, count: 1 });

    const states = [
      { name: 'slideshow', seconds: SECONDS, enter: async () => {}, leave: async () => {} },
      { name: 'slideshow off', seconds: STATE_SECONDS, enter: () => settings(true), leave: () => settings(false) },
      {
        name: 'minimised',
        seconds: STATE_SECONDS,
        enter: async () => {
          await driver.invoke('plugin:window|minimize', {});
          await waitFor(() => driver.js('return document.visibilityState === "hidden"'), 'the page to be hidden', 10000);
        },
        leave: async () => {
          wm.stdin.write('restore\n');
          await waitFor(() => driver.js('return document.visibilityState === "visible"'), 'the page to be shown again', 10000);
        },
      },
      { name: 'game running', seconds: STATE_SECONDS, enter: () => emit('game-running'), leave: () => emit('game-exited') },
    ];
    const rows = new Map([...states.map((s) => [s.name, []]), ['bare window', []]]);
    const seen = new Map();
    for (let round = 1; round <= ROUNDS; round++) {
      for (const s of states) {
        await s.enter();
        await sleep(2000);  // the switch itself (a fade, a repaint) is not rest
        await driver.js(WATCH);
        const cpu = await cpuOver(opened.pid, s.seconds);
        const r = await driver.js(REPORT);
        await s.leave();
        rows.get(s.name).push(cpu);
        seen.set(s.name, r);
        console.log(`round ${round}  ${s.name.padEnd(14)} ${f1(cpu).padStart(6)} % of a core  (${r.visibility}; load ${loadavg()})`);
        await sleep(1000);
      }
      const ref = spawn(bare, [], { env, stdio: 'ignore' });
      children.push(ref);
      await sleep(4000);
      const cpu = await cpuOver(ref.pid, STATE_SECONDS);
      await endProcess(ref);
      rows.get('bare window').push(cpu);
      console.log(`round ${round}  ${'bare window'.padEnd(14)} ${f1(cpu).padStart(6)} % of a core  (load ${loadavg()})`);
    }
    console.log(`\nidle cost, ${size[0]} x ${size[1]} page, % of one core (launcher and its descendants), best of ${ROUNDS}:`);
    for (const [name, xs] of rows) {
      console.log(`  ${name.padEnd(14)} best ${f1(Math.min(...xs)).padStart(6)}  median ${f1(median(xs)).padStart(6)}  worst ${f1(Math.max(...xs)).padStart(6)}  rounds ${xs.map(f1).join(' ')}`);
    }
    console.log('\nwhat the page asked to run in the last round of each state (requestAnimationFrame, setTimeout, setInterval by caller), and its running animations:');
    for (const [name, r] of seen) {
      console.log(`  ${name}: ${JSON.stringify(r.counts)}; animations ${JSON.stringify(r.animations)}`);
    }
    console.log(JSON.stringify({ rounds: Object.fromEntries(rows), seen: Object.fromEntries(seen), size }));
  } finally {
    await endBench(driver, profile.root);
  }
}

runBench('idle_bench', main);
