#!/usr/bin/env node
// The command channel's round trip: the launcher's sync command
// hash_string_md5 called from its main page (background slideshow on)
// against a bare WebKitGTK window whose script-message handler answers at
// once, in the same environment (1280 x 720 on a 1920 x 1080 Xvfb screen,
// GDK_GL=disable, WEBKIT_DISABLE_DMABUF_RENDERER=1), in turn in one run.
//
//   node bench/channel_bench.mjs <sorvel-launcher (automation build)> <bare_channel> [--rounds N] [--batches N]
//
// Both pages run the same script: the same JSON message out and the same
// JSON reply in, through each side's own channel. The page's clock has 1 ms
// steps, so a sequential call is timed as a batch of 200 calls one after the
// other (the median over the batches; 5 us steps), and concurrent calls as 100
// sent at once, until all 100 have answered, ten times in a row (the median
// over the batches of a tenth of that; 0.1 ms steps).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { lib, benchArgs, endBench, openMainPage, runBench } = await import(path.join(here, 'window_bench.mjs'));
const { Driver, children, endProcess, makeProfile, profileEnv, startXvfb } = lib;

const { args, positional, opt } = benchArgs();
const [binary, bare] = positional.map((p) => path.resolve(p));
const ROUNDS = opt('--rounds', 5);
const BATCHES = opt('--batches', 50);
const SEQ = 200;
const CONC = 100;
const CONC_SETS = 10;

// Runs with `call(i)` (a promise of the reply's value) and `done(result)`.
const SCRIPT = `
  const seq = [], conc = [];
  for (let i = 0; i < 200; i++) await call(i);
  for (let b = 0; b < ${BATCHES}; b++) {
    const t = performance.now();
    for (let i = 0; i < ${SEQ}; i++) await call(i);
    seq.push((performance.now() - t) / ${SEQ});
  }
  for (let b = 0; b < ${BATCHES}; b++) {
    const t = performance.now();
    for (let k = 0; k < ${CONC_SETS}; k++) await Promise.all(Array.from({ length: ${CONC} }, (_, i) => call(i)));
    conc.push((performance.now() - t) / ${CONC_SETS});
  }
  done({ seq, conc, reply: await call(7) });`;

// The bare page's call: the launcher's message and reply, as its bridge builds and reads them.
const BARE_CALL = `const post = call; call = (i) => post(JSON.stringify({ token: 't', cmd: 'hash_string_md5', args: { input: 'sorvel-' + i } }))
  .then((reply) => { const m = JSON.parse(reply); if (!('ok' in m)) throw String(m.err); return m.ok; });`;
const LAUNCHER = `const done = arguments[0];
  let call = (i) => window.__SORVEL_IPC__.invoke('hash_string_md5', { input: 'sorvel-' + i });
  (async () => { ${SCRIPT} })().catch((e) => done({ error: String(e) }));`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f3 = (x) => x.toFixed(3);
const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

function runBare(env, scriptFile) {
  return new Promise((resolve, reject) => {
    const proc = spawn(bare, [scriptFile], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(proc);
    const timer = setTimeout(() => reject(new Error('the bare window gave no result within 120 s')), 120000);
    readline.createInterface({ input: proc.stdout }).once('line', async (line) => {
      clearTimeout(timer);
      await endProcess(proc);
      resolve(JSON.parse(line));
    });
    proc.on('error', reject);
  });
}

async function main() {
  for (const [what, file] of [['launcher', binary], ['bare_channel', bare]]) {
    if (!file || !fs.existsSync(file)) throw new Error(`${what}: no such file: ${file || '(none given)'}`);
  }
  const profile = makeProfile('channel-bench');
  const scriptFile = path.join(profile.root, 'bare.js');
  fs.writeFileSync(scriptFile, `${BARE_CALL}\n${SCRIPT}`);
  let driver = null;
  try {
    const display = process.env.DISPLAY || (await startXvfb('1920x1080x24')).display;
    const env = profileEnv(profile, display);
    driver = new Driver(env, binary);
    await openMainPage(driver, binary);
    const rows = { launcher: [], bare: [] };
    for (let round = 1; round <= ROUNDS; round++) {
      for (const who of ['launcher', 'bare']) {
        const r = who === 'launcher' ? await driver.jsAsync(LAUNCHER) : await runBare(env, scriptFile);
        if (r.error) throw new Error(`${who}: ${r.error}`);
        const row = { seq: median(r.seq), conc: median(r.conc), concPerCall: median(r.conc) / CONC, reply: r.reply };
        rows[who].push(row);
        console.log(`round ${round}  ${who.padEnd(8)}  sequential ${f3(row.seq)} ms a call   ${CONC} at once ${f3(row.conc)} ms (${f3(row.concPerCall * 1000)} us a call)   load ${loadavg()}`);
      }
    }
    const best = (who, k) => Math.min(...rows[who].map((r) => r[k]));
    const spread = (who, k) => `${f3(Math.min(...rows[who].map((r) => r[k])))}-${f3(Math.max(...rows[who].map((r) => r[k])))}`;
    console.log(`\nround trip, best of ${ROUNDS} (spread over the rounds):`);
    for (const [k, label] of [['seq', 'sequential, ms a call'], ['conc', `${CONC} at once, ms`]]) {
      console.log(`  ${label.padEnd(24)} launcher ${f3(best('launcher', k))} (${spread('launcher', k)})   bare ${f3(best('bare', k))} (${spread('bare', k)})   bare/launcher ${f3(best('bare', k) / best('launcher', k))}x`);
    }
    console.log(JSON.stringify(rows));
  } finally {
    await endBench(driver, profile.root);
  }
}

runBench('channel_bench', main);
