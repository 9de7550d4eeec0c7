#!/usr/bin/env node
// verify_game_files with a checksum list at its bound (262,144 lines, 16 MiB,
// every listed file present and intact) from the main page of the real
// window, with no, one and two page listeners of "verify-progress", against
// the same verification in a process whose events go nowhere (the list's
// fetch and the checks alone), in turn in the same run.
//
//   node bench/verify_events_bench.mjs <sorvel-launcher (automation build)> <verify_reference>
//        [--rounds N] [--files N] [--after S] [--cache DIR]
//
// Per round: the reference's time; for the launcher the time from the page's
// call to its reply, whether every listener got every event in order before
// the reply, and the resident memory (VmRSS) of the launcher's process and of
// its web process: before the call, the peak while it runs (sampled every
// 50 ms), 5 s after the reply and S s after it (30 by default). One warm-up
// round (it also fills the page cache) is not counted.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { lib, benchArgs, endBench, openMainPage, runBench } = await import(path.join(here, 'window_bench.mjs'));
const { Driver, makeProfile, profileEnv, startXvfb, sleep } = lib;

const { positional, opt, args } = benchArgs();
const [binary, reference] = positional.map((p) => path.resolve(p));
const ROUNDS = opt('--rounds', 3);
const FILES = opt('--files', 262144);
const AFTER = opt('--after', 30);
const cacheArg = args.indexOf('--cache');
const CACHE = cacheArg >= 0 ? path.resolve(args[cacheArg + 1]) : path.join(here, '.cache', `verify-events-${FILES}`);

const MiB = 1024 * 1024;
const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// Paths of 22 characters: with a 40-digit digest, a blank and a line feed,
// 64 bytes a line, so 262,144 lines are exactly 16 MiB.
const fileName = (i) => `Data/d${String(i >> 10).padStart(4, '0')}/f${String(i).padStart(6, '0')}.bin`;

function buildTree() {
  const done = path.join(CACHE, 'complete');
  const list = path.join(CACHE, 'checksums.dat');
  const game = path.join(CACHE, 'game');
  if (fs.existsSync(done)) return { list, game };
  fs.rmSync(CACHE, { recursive: true, force: true });
  console.log(`building ${FILES} files of 512 bytes under ${game} ...`);
  const lines = [];
  for (let i = 0; i < FILES; i++) {
    const rel = fileName(i);
    const body = crypto.createHash('sha512').update(String(i)).digest().toString('hex').repeat(4);
    const p = path.join(game, rel);
    if (i % 1024 === 0) fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, body);
    lines.push(`${crypto.createHash('sha1').update(body).digest('hex')} ${rel}\n`);
  }
  fs.writeFileSync(list, lines.join(''));
  fs.writeFileSync(done, '');
  return { list, game };
}

function serveList(list) {
  const body = fs.readFileSync(list);
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      if (req.url === '/cdn/unpacked/checksums.dat') {
        res.writeHead(200, { 'content-type': 'text/plain', 'content-length': body.length });
        res.end(body);
      } else {
        res.writeHead(404, { 'content-length': 0 });
        res.end();
      }
    });
    srv.listen(0, '127.0.0.1', () => resolve({ srv, base: `http://127.0.0.1:${srv.address().port}/cdn`, bytes: body.length }));
  });
}

function rssKib(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function webProcessOf(pid) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && comm.startsWith('WebKitWebProces')) return Number(d);
    } catch {}
  }
  return null;
}

function runReference(base, game) {
  return new Promise((resolve, reject) => {
    const p = spawn(reference, [base, game], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`verify_reference ended with ${code}`))));
  });
}

// Listeners that check what they get: every event once, the scanning
// events' indexes 1, 2, 3 ... in order, "completed" last.
const LISTEN = `
  const [n, done] = arguments;
  const ipc = window.__SORVEL_IPC__;
  const st = window.__vb = [];
  Promise.all(Array.from({ length: n }, (_, k) => {
    const s = { n: 0, last: 0, disorder: 0, completed: false };
    st.push(s);
    const handler = ipc.callback((m) => {
      s.n++;
      const p = m.payload;
      if (s.completed) s.disorder++;
      if (p.status === 'completed') s.completed = true;
      else if (p.current_index > 0) {
        if (p.current_index !== s.last + 1) s.disorder++;
        s.last = p.current_index;
      }
    });
    return ipc.invoke('plugin:event|listen', { event: 'verify-progress', target: { kind: 'Any' }, handler })
      .then((eventId) => { s.eventId = eventId; });
  })).then(() => done(true), (e) => done(String(e)));`;

const VERIFY = `
  const [base, game, done] = arguments;
  const st = window.__vb;
  const t0 = performance.now();
  window.__SORVEL_IPC__.invoke('verify_game_files', { cdnUrl: base, gamePath: game }).then(
    (bad) => done({ ms: performance.now() - t0, bad: bad.length, seen: st.map((s) => ({ ...s })) }),
    (e) => done({ err: String(e) }));`;

const UNLISTEN = `
  const done = arguments[0];
  const ipc = window.__SORVEL_IPC__;
  Promise.all(window.__vb.map((s) => ipc.invoke('plugin:event|unlisten', { event: 'verify-progress', eventId: s.eventId })))
    .then(() => done(true), (e) => done(String(e)));`;

async function launcherRound(driver, ui, web, base, game, listeners) {
  const ok = await driver.jsAsync(LISTEN, listeners);
  if (ok !== true) throw new Error(`listen: ${ok}`);
  await sleep(2000);
  const before = { ui: rssKib(ui), web: rssKib(web) };
  const peak = { ...before };
  const timer = setInterval(() => {
    peak.ui = Math.max(peak.ui, rssKib(ui));
    peak.web = Math.max(peak.web, rssKib(web));
  }, 50);
  const r = await driver.jsAsync(VERIFY, base, game);
  clearInterval(timer);
  if (r.err) throw new Error(`verify_game_files: ${r.err}`);
  await sleep(5000);
  const at5 = { ui: rssKib(ui), web: rssKib(web) };
  await sleep(Math.max(0, AFTER - 5) * 1000);
  const atEnd = { ui: rssKib(ui), web: rssKib(web) };
  const un = await driver.jsAsync(UNLISTEN);
  if (un !== true) throw new Error(`unlisten: ${un}`);
  const want = FILES + 2;
  const delivered = r.seen.every((s) => s.n === want && s.last === FILES && s.disorder === 0 && s.completed);
  return { seconds: r.ms / 1000, bad: r.bad, delivered, seen: r.seen, before, peak, at5, atEnd };
}

const mib = (kib) => (kib / 1024).toFixed(1);
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
function spread(label, xs, f = (x) => x.toFixed(3)) {
  const s = sorted(xs);
  const best = s[0], worst = s[s.length - 1];
  return `${label}: best ${f(best)}, median ${f(median(xs))}, worst ${f(worst)}, spread ${(((worst - best) / best) * 100).toFixed(0)} %`;
}

async function main() {
  for (const [what, file] of [['launcher', binary], ['verify_reference', reference]]) {
    if (!file || !fs.existsSync(file)) throw new Error(`${what}: no such file: ${file || '(none given)'}`);
  }
  const { list, game } = buildTree();
  const { srv, base, bytes } = await serveList(list);
  console.log(`checksums.dat: ${FILES} lines, ${bytes} bytes (${(bytes / MiB).toFixed(2)} MiB); ${game}`);
  const profile = makeProfile('verify-events');
  let driver = null;
  try {
    const display = process.env.DISPLAY || (await startXvfb('1920x1080x24')).display;
    driver = new Driver(profileEnv(profile, display), binary);
    const opened = await openMainPage(driver, binary);
    await driver.s('POST', '/timeouts', { script: 600000 });
    const ui = opened.pid;
    const web = webProcessOf(ui);
    if (!web) throw new Error('no web process below the launcher');
    const scenarios = [['l0', 0], ['l1', 1], ['l2', 2]];
    const rows = { ref: [], l0: [], l1: [], l2: [] };
    for (let round = 0; round <= ROUNDS; round++) {
      const tag = round === 0 ? 'warm-up' : `round ${round}`;
      const ref = await runReference(base, game);
      if (ref.events !== FILES + 2 || ref.bad !== 0) throw new Error(`reference: ${JSON.stringify(ref)}`);
      console.log(`${tag} load ${loadavg()}: reference ${ref.seconds.toFixed(3)} s (peak ${mib(ref.hwm_kib)} MiB)`);
      const res = {};
      for (const [key, n] of scenarios) {
        const r = await launcherRound(driver, ui, web, base, game, n);
        res[key] = r;
        console.log(
          `  ${n} listener${n !== 1 ? 's' : ' '}: ${r.seconds.toFixed(3)} s = ${(r.seconds / ref.seconds).toFixed(2)}x; ` +
            `all events in order before the reply: ${r.delivered ? 'yes' : 'NO ' + JSON.stringify(r.seen)}; ` +
            `launcher RSS ${mib(r.before.ui)} -> peak +${mib(r.peak.ui - r.before.ui)}, +${mib(r.at5.ui - r.before.ui)} at 5 s, ` +
            `+${mib(r.atEnd.ui - r.before.ui)} at ${AFTER} s; web process ${mib(r.before.web)} -> peak +${mib(r.peak.web - r.before.web)}, ` +
            `+${mib(r.at5.web - r.before.web)} at 5 s, +${mib(r.atEnd.web - r.before.web)} at ${AFTER} s`,
        );
      }
      if (round === 0) continue;
      rows.ref.push(ref);
      for (const [key] of scenarios) rows[key].push({ ...res[key], ratio: res[key].seconds / ref.seconds });
    }
    console.log(`\nsummary of ${ROUNDS} rounds (seconds; ratio to the reference of the same round; MiB):`);
    console.log(spread('reference', rows.ref.map((r) => r.seconds)));
    for (const [key, label] of [['l0', '0 listeners'], ['l1', '1 listener'], ['l2', '2 listeners']]) {
      const xs = rows[key];
      console.log(spread(`${label} time`, xs.map((r) => r.seconds)));
      console.log(spread(`${label} ratio`, xs.map((r) => r.ratio), (x) => x.toFixed(2) + 'x'));
      console.log(spread(`${label} launcher peak extra`, xs.map((r) => (r.peak.ui - r.before.ui) / 1024), (x) => x.toFixed(1)));
      console.log(spread(`${label} launcher extra after ${AFTER} s`, xs.map((r) => (r.atEnd.ui - r.before.ui) / 1024), (x) => x.toFixed(1)));
      console.log(spread(`${label} web process peak extra`, xs.map((r) => (r.peak.web - r.before.web) / 1024), (x) => x.toFixed(1)));
      console.log(spread(`${label} web process extra after ${AFTER} s`, xs.map((r) => (r.atEnd.web - r.before.web) / 1024), (x) => x.toFixed(1)));
      console.log(`${label}: every event reached every listener in order before the reply in ${xs.filter((r) => r.delivered).length} of ${xs.length} rounds`);
    }
  } finally {
    srv.close();
    await endBench(driver, profile.root);
  }
}

runBench('verify_events_bench', main);
