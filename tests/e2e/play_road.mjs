#!/usr/bin/env node
// The player's road in the real launcher window, against local servers only:
// the game download with its live progress on the main page, the automatic
// check and repair of a picked folder, a failing download in the error
// banner, and PLAY. Screenshots of each step are kept in the artefact folder.
//
//   node tests/e2e/play_road.mjs <sorvel-launcher (automation build)> <cdn_serve> [artefact folder]
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import {
  Driver, alive, check, children, cleanupOnSignal, expectEqual, finish, freePort, killChildren, openLauncherSession, profileEnv,
  record, skip, sleep, startXvfb, waitFor,
} from './lib.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const cdnServe = process.argv[3] ? path.resolve(process.argv[3]) : '';
const artefacts = path.resolve(process.argv[4] || path.join(os.tmpdir(), 'sorvel-e2e-play-road'));
// Each section and repaired file answers this late, so the cards can be watched.
const PACE_MS = 300;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

function startCdn() {
  return new Promise((resolve, reject) => {
    const proc = spawn(cdnServe, ['--pace-ms', String(PACE_MS)], { stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(proc);
    const lines = readline.createInterface({ input: proc.stdout });
    lines.once('line', (line) => {
      try {
        resolve({ proc, info: JSON.parse(line) });
      } catch {
        reject(new Error(`cdn_serve said ${JSON.stringify(line)}`));
      }
    });
    proc.on('error', reject);
    proc.on('exit', (code, sig) => reject(new Error(`cdn_serve ended (${code ?? sig}) before describing its CDN`)));
  });
}

async function stopCdn(cdn) {
  if (!cdn || cdn.proc.exitCode !== null) return;
  const ended = new Promise((r) => cdn.proc.once('exit', r));
  cdn.proc.stdin.end();
  await Promise.race([ended, sleep(5000)]);
  if (cdn.proc.exitCode === null && cdn.proc.signalCode === null) cdn.proc.kill('SIGTERM');
}

const md5 = (file) => crypto.createHash('md5').update(fs.readFileSync(file)).digest('base64');

function damaged(game, files) {
  const bad = [];
  for (const f of files) {
    const p = path.join(game, f.path);
    if (!fs.existsSync(p)) bad.push(`${f.path} missing`);
    else if (md5(p) !== f.md5) bad.push(`${f.path} differs`);
  }
  return bad;
}

let shots = 0;
// The window as WebDriver draws it, into the artefact folder.
async function screenshot(driver, name) {
  const data = await driver.s('GET', '/screenshot');
  const file = path.join(artefacts, `play-road-${String(++shots).padStart(2, '0')}-${name}.png`);
  fs.writeFileSync(file, Buffer.from(data, 'base64'));
  console.log(`     screenshot: ${file}`);
  return file;
}

// Waits until an element has finished fading in, so a screenshot shows it whole.
function opaque(driver, selector) {
  return waitFor(() => driver.js(`const e = document.querySelector(arguments[0]); return !!e && getComputedStyle(e).opacity === '1'`, selector), `${selector} to show`);
}

// Records every text a card shows, as the page draws it (a sampled look can miss a fast phase).
function recordCard(driver, selector, parts) {
  return driver.js(`
    const card = document.querySelector(arguments[0]);
    const seen = (window.__e2eCardTexts = []);
    const note = () => {
      if (!card.classList.contains('gf-shown')) return;
      const t = [...card.querySelectorAll(arguments[1])].map((e) => e.textContent).join(' | ');
      if (seen[seen.length - 1] !== t) seen.push(t);
    };
    window.__e2eCardObserver?.disconnect();
    window.__e2eCardObserver = new MutationObserver(note);
    window.__e2eCardObserver.observe(card, { subtree: true, childList: true, characterData: true, attributes: true });`, selector, parts);
}
const recorded = (driver) => driver.js('return window.__e2eCardTexts');

const store = (expr) => `return (() => { const s = window.__SORVEL_TEST__.stores; return ${expr}; })()`;

async function click(driver, selector) {
  const el = await driver.s('POST', '/element', { using: 'css selector', value: selector });
  await driver.s('POST', `/element/${el[ELEMENT]}/click`, {});
}

// What the two cards, the banner and the sign-in card show now.
const LOOK = `
  const q = (s) => document.querySelector(s);
  const card = q('[data-testid=download-card]');
  const check = q('[data-testid=verification-card]');
  const banner = q('[data-testid=game-file-error]');
  const app = window.__SORVEL_TEST__.stores.app.getState();
  return {
    download: card && {
      shown: card.classList.contains('gf-shown'),
      title: card.querySelector('.gf-title')?.textContent,
      badge: card.querySelector('.gf-badge')?.textContent,
      percent: card.querySelector('[data-testid=download-percent]')?.textContent,
      file: card.querySelector('.gf-file')?.textContent,
    },
    check: check && {
      shown: check.classList.contains('gf-shown'),
      status: check.dataset.status,
      message: check.querySelector('[data-testid=check-message]')?.textContent ?? '',
      file: check.querySelector('.gf-file')?.textContent ?? '',
      percent: check.querySelector('.progress-percent')?.textContent ?? '',
    },
    banner: banner && { shown: banner.classList.contains('gf-shown'), text: banner.querySelector('.gf-banner-text')?.textContent },
    downloadButton: q('[data-testid=download-game]')?.textContent ?? null,
    play: q('[data-testid=play-button]') && { label: q('[data-testid=play-button]').textContent, disabled: q('[data-testid=play-button]').disabled },
    playMessage: q('[data-testid=play-message]')?.textContent ?? null,
    progress: app.downloadProgress.status,
    gameStatus: app.gameStatus,
    verifying: app.isAutoVerifying,
  };`;

// Samples the page until `done(look)` holds; `onLook` sees every sample.
async function watch(driver, done, onLook, deadlineMs = 60000) {
  const end = Date.now() + deadlineMs;
  const looks = [];
  while (Date.now() < end) {
    const look = await driver.js(LOOK);
    looks.push(look);
    if (onLook) await onLook(look, looks);
    if (done(look)) return looks;
    await sleep(20);
  }
  throw new Error(`gave up watching; last look ${JSON.stringify(looks[looks.length - 1])}`);
}

const percentOf = (text) => Number(String(text).replace('%', ''));

async function road(display, profile, cdn) {
  const { info } = cdn;
  const game = path.join(profile.root, 'game');
  fs.mkdirSync(game);
  const driver = new Driver(profileEnv(profile, display), binary);
  await driver.start();
  let launcherPid = null;
  try {
    await check('the launcher opens on the main page', async () => {
      const opened = await openLauncherSession(driver, binary);
      if (opened.error) return opened.error;
      launcherPid = opened.pid;
      await waitFor(() => driver.js('return !!window.__SORVEL_TEST__ && !!document.querySelector("[data-testid=page-main]")'), 'the main page', 30000);
    });
    if (!driver.session) return;

    const setFolder = (folder) => driver.js(store(`s.settings.getState().setSettings({ installationDirectory: ${JSON.stringify(folder)} })`));

    // ---- the download ----
    await check('a folder without the game offers the download', async () => {
      await driver.js(store(`s.settings.getState().setSettings({ selectedCDN: ${JSON.stringify(info.base)} })`));
      await setFolder(game);
      await waitFor(async () => (await driver.js(LOOK)).downloadButton === 'Download Game', 'the Download Game button');
      await opaque(driver, '[data-testid=download-game]');
      await screenshot(driver, 'download-offered');
    });

    await check('the download card shows the download live, from the file check to the last section, and goes', async () => {
      await recordCard(driver, '[data-testid=download-card]', '.gf-title, .gf-badge, [data-testid=download-percent], .gf-file');
      await click(driver, '[data-testid=download-game]');
      let shotDownloading = false;
      const looks = await watch(
        driver,
        (l) => l.progress === 'idle' && !l.download.shown && l.downloadButton === null,
        async (l) => {
          if (!shotDownloading && l.download.shown && l.download.title === 'Downloading' && percentOf(l.download.percent) > 0 && percentOf(l.download.percent) < 100) {
            shotDownloading = true;
            await screenshot(driver, 'downloading');
          }
        },
      );
      // Each drawn state: title | badge | percentage | file line.
      const drawn = (await recorded(driver)).map((t) => t.split(' | '));
      const titles = drawn.map((d) => d[0]).filter((t, i, all) => i === 0 || all[i - 1] !== t);
      const sections = drawn.filter((d) => d[0] === 'Downloading' && /^Sections \d+\/\d+$/.test(d[3]));
      const percents = [...new Set(sections.map((d) => d[2]))];
      console.log(`     (${drawn.length} drawn states; titles ${titles.join(', ')}; download percentages ${percents.join(' ')})`);
      if (titles[0] !== 'Downloading' || titles[1] !== 'Verifying' || !titles.slice(2).includes('Downloading')) return `titles in order ${JSON.stringify(titles)}`;
      if (!drawn.some((d) => d[0] === 'Verifying' && d[3].startsWith('[Core] Verifying... '))) return 'the file check was not shown';
      if (percents.length < 2) return `the percentage did not move: ${JSON.stringify(percents)}`;
      const values = percents.map(percentOf);
      if (values.some((v, i) => i > 0 && v < values[i - 1])) return `the percentage went back: ${percents.join(' ')}`;
      if (!sections.every((d) => d[1].endsWith(` / ${info.sections}`))) return 'the badge does not count the sections';
      if (!shotDownloading) return 'no look caught the download under way for a screenshot';
      const bad = damaged(game, info.files);
      return bad.length ? bad.slice(0, 5).join('; ') : true;
    });

    // The synthetic CDN has no nfsw.exe; the folder gets one, as the game's own would.
    fs.writeFileSync(path.join(game, 'nfsw.exe'), 'MZ');

    await check('after the download the card offers sign-in, not the download', async () => {
      const l = await driver.js(LOOK);
      await screenshot(driver, 'downloaded');
      return expectEqual({ button: l.downloadButton, banner: l.banner.shown }, { button: null, banner: false }, 'after download');
    });

    // ---- the automatic check ----
    const picked = path.join(profile.root, 'picked');
    fs.cpSync(game, picked, { recursive: true });
    const victims = info.files.filter((f) => f.path.includes('/') && f.size > 1000 && f.size < 50000).slice(0, 3);
    fs.writeFileSync(path.join(picked, victims[0].path), 'changed');
    fs.rmSync(path.join(picked, victims[1].path));
    fs.appendFileSync(path.join(picked, victims[2].path), 'x');

    await check('picking a folder that holds the game checks it on the card with the running count and repairs what is bad', async () => {
      await recordCard(driver, '[data-testid=verification-card]', '.gf-title, [data-testid=check-message], .gf-file');
      await setFolder(picked);
      let shotRepairing = false;
      const looks = await watch(
        driver,
        (l) => l.check.status === 'done' || l.check.status === 'error',
        async (l) => {
          if (!shotRepairing && l.check.status === 'repairing') {
            shotRepairing = true;
            await screenshot(driver, 'repairing');
          }
        },
      );
      const last = looks[looks.length - 1];
      await screenshot(driver, 'repaired');
      if (last.check.status !== 'done') return `the check ended with ${JSON.stringify(last.check)}`;
      const texts = await recorded(driver);
      const n = info.files.length;
      const counts = texts.filter((t) => new RegExp(`^Verifying \\| \\d+ / ${n} files \\| \\[Game\\] `).test(t));
      console.log(`     (${texts.length} drawn states of the card, ${counts.length} with the running count, e.g. ${counts[0]})`);
      if (texts[0] !== 'Verifying | Scanning game files...') return `the card began with ${JSON.stringify(texts[0])}`;
      if (!looks.some((l) => l.verifying)) return 'the launcher was never marked as verifying';
      if (counts.length < 2) return `the running count was not drawn: ${JSON.stringify(texts.slice(0, 6))}`;
      if (!texts.some((t) => t.startsWith(`Verifying | ${n} / ${n} files`))) return 'the count never reached the last file';
      const repairing = looks.filter((l) => l.check.status === 'repairing');
      if (!repairing.length || !shotRepairing) return 'the repair was never seen on the card';
      if (!repairing.some((l) => l.check.message === 'Found 3 corrupted files, repairing...')) return `repair messages ${JSON.stringify([...new Set(repairing.map((l) => l.check.message))])}`;
      if (last.check.message !== 'Repaired 3 files successfully.') return `message ${JSON.stringify(last.check.message)}`;
      const bad = damaged(picked, info.files);
      if (bad.length) return bad.join('; ');
      return last.verifying ? 'still marked as verifying' : true;
    });

    await check('the card goes about 10 s after the check', async () => {
      const start = Date.now();
      await waitFor(async () => !(await driver.js(LOOK)).check.shown, 'the verification card to hide', 20000);
      const took = Date.now() - start;
      return took > 5000 ? true : `hid after ${took} ms`;
    });

    await check('a picked folder without a fault reads as all verified', async () => {
      await setFolder(game);
      const looks = await watch(driver, (l) => l.check.status === 'done' || l.check.status === 'error');
      const last = looks[looks.length - 1];
      await opaque(driver, '[data-testid=verification-card]');
      await screenshot(driver, 'all-verified');
      return expectEqual(last.check.message, 'All files verified — no issues found.', 'message');
    });

    // ---- a failing download ----
    await check('a download from an unreachable CDN shows the failure in the banner until dismissed', async () => {
      await waitFor(async () => !(await driver.js(LOOK)).check.shown, 'the verification card to hide', 20000);
      const port = await freePort();
      const empty = path.join(profile.root, 'empty');
      fs.mkdirSync(empty);
      await driver.js(store(`s.settings.getState().setSettings({ selectedCDN: 'http://127.0.0.1:${port}' })`));
      await setFolder(empty);
      await waitFor(async () => (await driver.js(LOOK)).downloadButton === 'Download Game', 'the Download Game button');
      await click(driver, '[data-testid=download-game]');
      const looks = await watch(driver, (l) => l.banner.shown);
      const last = looks[looks.length - 1];
      await opaque(driver, '[data-testid=game-file-error]');
      await screenshot(driver, 'download-failed');
      if (!last.banner.text.startsWith('[Core] index.xml: ')) return `banner ${JSON.stringify(last.banner.text)}`;
      if (last.progress !== 'error' || last.download.shown) return `progress ${last.progress}, card ${last.download.shown}`;
      await click(driver, '[data-testid=game-file-error] .gf-dismiss');
      await waitFor(async () => !(await driver.js(LOOK)).banner.shown, 'the banner to go');
      return fs.readdirSync(empty).length === 0 ? true : `wrote ${fs.readdirSync(empty).join(', ')}`;
    });

    // ---- PLAY ----
    // Until the game launch lands, launch_game answers that it is not available.
    const probe = await driver.invoke('launch_game', {
      gamePath: path.join(profile.root, 'no-game'), serverId: 'probe', serverName: 'probe', serverIp: 'http://127.0.0.1:9',
      loginToken: 't', userId: '1', discordAppId: null, closeOnExit: false, disableProxy: false,
    });
    const launchAvailable = !(probe.err && String(probe.err).endsWith('is not available yet'));
    await driver.js(store(`s.settings.getState().setSettings({ selectedCDN: ${JSON.stringify(info.base)} })`));
    await setFolder(game);
    const closed = await freePort();
    await driver.js(store(`(s.servers.getState().selectServer({ id: 'e2e-local', name: 'Local Test Server', ip: 'http://127.0.0.1:${closed}', category: 'Test' }), s.app.getState().setAuth('racer@sorvel.test', 'e2e-token', '7'))`));

    if (!launchAvailable) {
      await check('PLAY prepares the folder and shows the launch failure on the card, back to idle', async () => {
        await waitFor(async () => {
          const l = await driver.js(LOOK);
          return l.play && l.play.label === 'PLAY' && !l.play.disabled;
        }, 'PLAY to be offered');
        await opaque(driver, '[data-testid=play-button] .play-label');
        await screenshot(driver, 'play-offered');
        // The run's steps as the stores see them (a sampled look can miss the short launch).
        await driver.js(store(`(window.__e2eRun = [], s.app.subscribe((now, was) => {
          if (now.downloadProgress !== was.downloadProgress) window.__e2eRun.push(\`progress \${now.downloadProgress.status} \${now.downloadProgress.fileName}\`);
          if (now.gameStatus !== was.gameStatus) window.__e2eRun.push(now.gameStatus);
        }), true)`));
        await click(driver, '[data-testid=play-button]');
        const looks = await watch(driver, (l) => l.playMessage !== null && l.gameStatus === 'idle' && l.play && !l.play.disabled);
        const last = looks[looks.length - 1];
        await opaque(driver, '[data-testid=play-message]');
        await screenshot(driver, 'play-failed');
        if (last.playMessage !== 'launch_game is not available yet') return `message ${JSON.stringify(last.playMessage)}`;
        const steps = await driver.js('return window.__e2eRun');
        const want = ['progress verifying Preparing...', 'progress idle Preparing...', 'launching', 'idle'];
        if (expectEqual(steps, want) !== true) return `the run went ${JSON.stringify(steps)}`;
        return expectEqual(last.play.label, 'PLAY', 'label');
      });
      skip('the whole road (sign-in on the local game server, PLAY with the fake wine through the proxy, the end, the play time)',
        'launch_game is not in this build yet');
    } else {
      skip('the whole road (sign-in on the local game server, PLAY with the fake wine through the proxy, the end, the play time)',
        'needs the local game server and the fake wine of the launch tests');
    }

    await check('closing the session ends the launcher', async () => {
      if (!launcherPid) return 'no launcher process was found';
      await driver.s('DELETE', '');
      driver.session = null;
      await waitFor(() => !alive(launcherPid), 'the launcher process to end');
    });
  } finally {
    if (driver.session) await driver.s('DELETE', '').catch(() => {});
    await driver.stop();
  }
}

async function main() {
  for (const [what, file] of [['the launcher binary', binary], ['cdn_serve', cdnServe]]) {
    if (!file || !fs.existsSync(file)) {
      record(`${what} exists`, false, `no such file: ${file || '(none given)'}`);
      return;
    }
  }
  fs.rmSync(artefacts, { recursive: true, force: true });
  fs.mkdirSync(artefacts, { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-e2e-road-'));
  const profile = { root, data: path.join(root, 'data'), config: path.join(root, 'config'), cache: path.join(root, 'cache') };
  for (const d of [profile.data, profile.config, profile.cache]) fs.mkdirSync(d, { recursive: true });
  cleanupOnSignal(() => fs.rmSync(root, { recursive: true, force: true }));
  let cdn = null;
  try {
    cdn = await startCdn();
    let display = process.env.DISPLAY;
    if (!display) display = (await startXvfb('1920x1080x24')).display;
    await road(display, profile, cdn);
  } finally {
    await stopCdn(cdn);
    killChildren();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main()
  .catch((e) => record('e2e play road run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e-play-road'));
