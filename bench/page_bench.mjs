#!/usr/bin/env node
// The page under load in the real window: a server list of 500 entries from
// the tests' game server, probed every 60 s, while game downloads from the
// local test CDN send their progress events into the page.
//
//   node bench/page_bench.mjs <sorvel-launcher (automation build)> <cdn_serve> [--servers N] [--minutes M] [--keys N] [--static-background]
//
// Measures, in the page:
//   - the longest task on the page's event loop (a long-task observer where
//     the webview has one; else a 10 ms heartbeat, whose late ticks bound
//     the longest task from above);
//   - the list's first paint: parsing and mapping the list text, then from
//     the list reaching the store to its rows rendered, styled and laid out,
//     and to the next frame;
//   - a search keystroke: from the input event to the filtered rows laid out;
//   - the web process's memory (PSS) every 30 s over M minutes of probes.
// Prints a table and one JSON line with every figure.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { lib, benchArgs, endBench, runBench } = await import(path.join(here, 'window_bench.mjs'));
const { startGameServer } = await import(path.join(here, '..', 'tests', 'tools', 'game_server.mjs'));
const { Driver, children, openLauncherSession, profileEnv, startXvfb, waitFor, sleep } = lib;

const { args, positional, opt } = benchArgs();
const binary = positional[0] ? path.resolve(positional[0]) : '';
const cdnServe = positional[1] ? path.resolve(positional[1]) : '';
const SERVERS = opt('--servers', 500);
const MINUTES = opt('--minutes', 10);
const KEYS = opt('--keys', 12);
// The shell's background slideshow switches (and decodes) a full-window image every 15 s.
const STATIC_BACKGROUND = args.includes('--static-background');
const FRAME_MS = 1000 / 60;

function startCdn() {
  return new Promise((resolve, reject) => {
    const proc = spawn(cdnServe, [], { stdio: ['pipe', 'pipe', 'ignore'] });
    children.push(proc);
    readline.createInterface({ input: proc.stdout }).once('line', (line) => resolve({ proc, info: JSON.parse(line) }));
    proc.on('error', reject);
  });
}

// The web process of the launcher (a descendant named WebKitWebProcess).
function webProcessOf(pid) {
  const byParent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(d));
    } catch {}
  }
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const c of byParent.get(p) || []) {
      try {
        if (fs.readFileSync(`/proc/${c}/comm`, 'utf8').startsWith('WebKitWebProces')) return c;
      } catch {}
      queue.push(c);
    }
  }
  return null;
}

function pssMiB(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (k) => Number((new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(text) || [0, 0])[1]);
  // PSS shares pages with every other WebKit process on the machine; the private part does not.
  return { pss: kb('Pss') / 1024, rss: kb('Rss') / 1024, priv: (kb('Private_Clean') + kb('Private_Dirty')) / 1024 };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : String(x));

// Installed right after the page loads, before the list arrives.
const INSTRUMENT = `
  const stores = window.__SORVEL_TEST__.stores;
  const m = window.__BENCH__ = { longTasks: [], heartbeatMax: 0, heartbeatLate: [], keys: [], events: 0, observer: false };
  try {
    if ((PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
      new PerformanceObserver((l) => l.getEntries().forEach((e) => m.longTasks.push(e.duration))).observe({ type: 'longtask', buffered: true });
      m.observer = true;
    }
  } catch {}
  // The heartbeat: a tick every 10 ms; a tick that comes late waited for a task that long.
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    const late = now - last - 10;
    if (late > m.heartbeatMax) m.heartbeatMax = late;
    if (late > 50) m.heartbeatLate.push([Math.round(now), Math.round(late)]);
    last = now;
  }, 10);
  const layout = () => {
    const list = document.querySelector('[data-testid=server-list]');
    list.getBoundingClientRect();
    document.body.offsetHeight;
    return list.querySelectorAll('[data-testid=server-row]').length;
  };
  // First paint of the list: from the store getting it to its rows rendered, styled and laid
  // out (React renders in a microtask, the observer's callback is the next one), and to the
  // frame after the next one (the list has been painted by then).
  m.firstPaints = [];
  stores.servers.subscribe((s, prev) => {
    if (prev.servers.length !== 0 || s.servers.length === 0) return;
    const t0 = performance.now();
    const mo = new MutationObserver(() => {
      mo.disconnect();
      const rendered = performance.now() - t0;
      const rows = layout();
      const t1 = performance.now();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        m.firstPaints.push({ at: Math.round(t0), rendered, laidOut: t1 - t0, nextFrame: performance.now() - t0, rows });
      }));
    });
    mo.observe(document.querySelector('[data-testid=server-list]'), { childList: true, subtree: true });
  });
  // The first selection: the panel drawn for a server.
  stores.servers.subscribe((s, prev) => {
    if (prev.selectedServer !== null || s.selectedServer === null || m.firstSelection) return;
    const t0 = performance.now();
    m.firstSelection = {};
    const mo = new MutationObserver(() => {
      mo.disconnect();
      m.firstSelection.rendered = performance.now() - t0;
      layout();
      m.firstSelection.laidOut = performance.now() - t0;
    });
    mo.observe(document.querySelector('[data-testid=page-column]') || document.body, { childList: true, subtree: true });
  });
  // A keystroke in the search field: from its input event to the filtered rows laid out (React
  // has committed when the window's own listener runs), and to the next task.
  const isSearch = (e) => e.target instanceof HTMLInputElement && e.target.dataset.testid === 'server-search';
  let key = null;
  window.addEventListener('input', (e) => {
    if (isSearch(e)) key = { t0: performance.now() };
  }, true);
  window.addEventListener('input', (e) => {
    if (!isSearch(e) || !key) return;
    const k = key;
    key = null;
    const rows = layout();
    k.work = performance.now() - k.t0;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      m.keys.push({ at: Math.round(k.t0), work: k.work, nextTask: performance.now() - k.t0, rows });
    };
    channel.port2.postMessage(null);
  }, false);
  // The panel's part of a download: progress into the shared store, as the download card does.
  window.__SORVEL_IPC__.invoke('plugin:event|listen', {
    event: 'download-progress', target: { kind: 'Any' },
    handler: window.__SORVEL_IPC__.callback((msg) => {
      const p = msg.payload;
      m.events++;
      stores.app.getState().setDownloadProgress({
        fileName: p.file_name, currentFile: p.current_file, totalFiles: p.total_files, downloadedBytes: p.downloaded_bytes,
        totalBytes: p.total_bytes, speed: p.speed, eta: p.eta, status: ['completed', 'extracting', 'verifying'].includes(p.status) ? p.status : 'downloading',
      });
    }),
  });
  // Downloads one after the other into fresh folders until told to stop.
  m.downloading = true;
  m.downloads = 0;
  (async () => {
    while (m.downloading) {
      await window.__SORVEL_IPC__.invoke('download_game', { cdnUrl: arguments[0], gamePath: arguments[1] + '/' + m.downloads }).catch((e) => (m.downloadError = String(e)));
      m.downloads++;
      stores.app.getState().setDownloadProgress({ status: 'idle' });
    }
  })();
  return true;`;

async function main() {
  for (const [what, file] of [['launcher', binary], ['cdn_serve', cdnServe]]) {
    if (!file || !fs.existsSync(file)) throw new Error(`${what}: no such file: ${file || '(none given)'}`);
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-page-bench-'));
  const profile = { root, data: path.join(root, 'data'), config: path.join(root, 'config'), cache: path.join(root, 'cache') };
  const games = path.join(root, 'games');
  for (const d of [profile.data, profile.config, profile.cache, games]) fs.mkdirSync(d, { recursive: true });
  const gs = await startGameServer({ listSize: SERVERS });
  const cdn = await startCdn();
  let driver = null;
  try {
    const display = process.env.DISPLAY || (await startXvfb('1920x1080x24')).display;
    driver = new Driver(profileEnv(profile, display), binary);
    await driver.start();
    const opened = await openLauncherSession(driver, binary);
    if (opened.error) throw new Error(opened.error);
    await waitFor(() => driver.js('return document.readyState === "complete" && !!window.__SORVEL_TEST__'), 'the page');
    await driver.js(
      `localStorage.setItem('sorvel-test-endpoints', JSON.stringify({ API_MAIN: arguments[0] }));
       if (arguments[1]) localStorage.setItem('launcher-settings', JSON.stringify({ state: { settings: { disableSlideshow: true } }, version: 1 }));`,
      gs.api,
      STATIC_BACKGROUND,
    );
    await driver.s('POST', '/refresh', {});
    await waitFor(() => driver.js('return document.readyState === "complete" && !!window.__SORVEL_TEST__ && !!document.querySelector("[data-testid=splash]")'), 'the page again');
    await driver.js(INSTRUMENT, cdn.info.base, games);

    // The list, under a running download.
    await waitFor(() => driver.js('return window.__BENCH__.firstPaints.length === 1'), 'the first paint of the list', 60000);
    // The list again, four more times: emptied, the sidebar loads it anew.
    for (let i = 2; i <= 5; i++) {
      await driver.js("window.__SORVEL_TEST__.stores.servers.getState().setServers([])");
      await waitFor(() => driver.js(`return window.__BENCH__.firstPaints.length === ${i}`), 'the list painted again', 60000);
    }
    const listText = JSON.stringify(await (await fetch(`${gs.api}/serverlist.json`)).json());
    const parse = await driver.js(
      `const text = arguments[0]; const times = [];
       for (let i = 0; i < 15; i++) {
         const t = performance.now();
         const list = JSON.parse(text).map((raw) => ({ id: raw.id, name: raw.name, ip: raw.ip_address, category: raw.category || 'Uncategorized',
           bannerUrl: raw.banner_url, iconUrl: raw.icon_url, registeredCount: raw.number_of_registered, isOfficial: raw.is_special,
           discordAppId: raw.discord_presence_key, country: raw.country, ping: -1 }));
         times.push(performance.now() - t + list.length * 0);
       }
       times.sort((a, b) => a - b); return times[7];`,
      listText,
    );
    await waitFor(() => driver.js('return window.__BENCH__.events > 20'), 'download progress events', 60000);

    // Keystrokes: a search typed key by key, then taken back.
    const search = await driver.element('[data-testid=server-search]');
    for (const ch of 'Server 42'.slice(0, KEYS)) {
      await driver.s('POST', `/element/${search}/value`, { text: ch });
      await sleep(120);
    }
    for (let i = 0; i < 3; i++) {
      await driver.s('POST', `/element/${search}/value`, { text: '\uE003' });
      await sleep(120);
    }
    await waitFor(() => driver.js(`return window.__BENCH__.keys.length >= ${Math.min(KEYS, 9) + 3}`), 'every keystroke measured');
    const interactive = await driver.js('const m = window.__BENCH__; m.downloading = false; return JSON.parse(JSON.stringify(m))');
    await waitFor(() => driver.js('return window.__BENCH__.downloads > 0'), 'the last download to end', 60000);
    await driver.s('POST', `/element/${search}/value`, { text: '\uE009a\uE000' });
    await driver.s('POST', `/element/${search}/value`, { text: '\uE003' });

    // Memory over the probes every 60 s.
    const web = webProcessOf(opened.pid);
    const samples = [];
    const start = Date.now();
    const probesBefore = gs.requests.filter((r) => r.path.endsWith('/GetServerInformation')).length;
    while (Date.now() - start <= MINUTES * 60000) {
      samples.push({ t: (Date.now() - start) / 60000, ...pssMiB(web), nodes: await driver.js('return document.getElementsByTagName("*").length') });
      process.stderr.write(`  ${f1(samples.at(-1).t)} min: private ${f1(samples.at(-1).priv)} MiB, PSS ${f1(samples.at(-1).pss)} MiB, RSS ${f1(samples.at(-1).rss)} MiB\n`);
      await sleep(30000);
    }
    const probes = gs.requests.filter((r) => r.path.endsWith('/GetServerInformation')).length - probesBefore;
    const after = await driver.js('return JSON.parse(JSON.stringify(window.__BENCH__))');

    // Per measure: the median of the first and of the last minute, the range and the slope.
    const trend = (key) => {
      const xs = samples.map((s) => s[key]);
      const n = samples.length;
      const mt = samples.reduce((a, s) => a + s.t, 0) / n;
      const mx = xs.reduce((a, x) => a + x, 0) / n;
      const slope = samples.reduce((a, s) => a + (s.t - mt) * (s[key] - mx), 0) / Math.max(1e-9, samples.reduce((a, s) => a + (s.t - mt) ** 2, 0));
      return {
        firstMinute: median(samples.filter((s) => s.t <= 1.01).map((s) => s[key])),
        lastMinute: median(samples.filter((s) => s.t >= MINUTES - 1.01).map((s) => s[key])),
        min: Math.min(...xs),
        max: Math.max(...xs),
        slopePerMin: slope,
      };
    };
    const memory = { private: trend('priv'), pss: trend('pss'), rss: trend('rss') };
    const keys = interactive.keys.map((k) => k.work);
    const keysNext = interactive.keys.map((k) => k.nextTask);
    const paints = interactive.firstPaints;
    const longest = Math.max(after.heartbeatMax, ...after.longTasks, 0);
    // Past the page's own start (the shell replacing the splash, the first list and panel):
    // from one second after the list was first painted.
    const steadyFrom = interactive.firstPaints[0].at + 1000;
    const steadyLate = after.heartbeatLate.filter(([at]) => at >= steadyFrom);
    const steadyMax = Math.max(0, ...steadyLate.map(([, late]) => late));
    const figures = {
      servers: SERVERS,
      downloads: interactive.downloads,
      progressEvents: interactive.events,
      longTaskSource: after.observer ? 'PerformanceObserver longtask' : '10 ms heartbeat',
      longTasksOver50: after.observer ? after.longTasks.filter((d) => d > 50).length : after.heartbeatLate.length,
      lateTicks: after.heartbeatLate,
      steadyLongestTaskBoundMs: steadyMax,
      steadyTasksOver50: steadyLate.length,
      longestTaskBoundMs: longest,
      parseAndMapMs: parse,
      firstPaintAt: paints.map((p) => p.at),
      keysAt: interactive.keys.map((k) => k.at),
      firstPaintRenderedMs: paints.map((p) => p.rendered),
      firstPaintLaidOutMs: paints.map((p) => p.laidOut),
      firstPaintNextFrameMs: paints.map((p) => p.nextFrame),
      rowsDrawn: paints[0].rows,
      firstSelection: interactive.firstSelection ?? null,
      keystrokeMedianMs: median(keys),
      keystrokeMaxMs: Math.max(...keys),
      keystrokeNextTaskMedianMs: median(keysNext),
      keystrokeNextTaskMaxMs: Math.max(...keysNext),
      keystrokes: keys.length,
      minutes: MINUTES,
      probesSent: probes,
      staticBackground: STATIC_BACKGROUND,
      memoryMiB: memory,
      memorySamples: samples.map((s) => [Number(s.t.toFixed(2)), Math.round(s.priv), Math.round(s.pss), Math.round(s.rss)]),
      domNodesFirst: samples[0]?.nodes,
      domNodesLast: samples.at(-1)?.nodes,
      downloadError: interactive.downloadError ?? null,
    };
    console.log(`
page under load (${SERVERS} servers, ${figures.downloads} downloads with ${figures.progressEvents} progress events, probes every 60 s, ${STATIC_BACKGROUND ? 'static background' : 'background slideshow'})
  longest task on the event loop      ${f1(longest)} ms over the whole run (${figures.longTaskSource}; ${figures.longTasksOver50} over 50 ms)
    after the page's start            ${f1(steadyMax)} ms (${steadyLate.length} over 50 ms)
  list text parsed and mapped         ${f1(parse)} ms
  list in store -> rows laid out      median ${f1(median(figures.firstPaintLaidOutMs))} ms, max ${f1(Math.max(...figures.firstPaintLaidOutMs))} ms over ${paints.length} loads (${figures.rowsDrawn} rows drawn)
  list in store -> painted frame      median ${f1(median(figures.firstPaintNextFrameMs))} ms, max ${f1(Math.max(...figures.firstPaintNextFrameMs))} ms
  search keystroke -> rows laid out   median ${f1(figures.keystrokeMedianMs)} ms, max ${f1(figures.keystrokeMaxMs)} ms over ${keys.length} keys
  search keystroke -> next task       median ${f1(figures.keystrokeNextTaskMedianMs)} ms, max ${f1(figures.keystrokeNextTaskMaxMs)} ms
  one frame                           ${f1(FRAME_MS)} ms
${['private', 'pss', 'rss'].map((k) => `  web process ${k.padEnd(7)} over ${MINUTES} min  first minute ${f1(memory[k].firstMinute)} MiB, last minute ${f1(memory[k].lastMinute)} MiB, range ${f1(memory[k].min)}-${f1(memory[k].max)}, slope ${memory[k].slopePerMin.toFixed(2)} MiB/min`).join('\n')}
  probes answered meanwhile           ${probes}; DOM elements ${figures.domNodesFirst} -> ${figures.domNodesLast}`);
    console.log(JSON.stringify(figures));
  } finally {
    await endBench(driver, root, async () => {
      cdn.proc.stdin.end();
      await gs.close();
    });
  }
}

runBench('page_bench', main);
