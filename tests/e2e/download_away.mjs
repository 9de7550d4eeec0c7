#!/usr/bin/env node
// A game download started from the main page's card in the real window goes
// on while the user visits the settings page: the page keeps taking its
// progress, and back on the main page the card shows it running and then
// finished. The card's ETA follows each progress event. Against the local
// test CDN (which holds one section back until the test lets the download
// end) and the tests' own game server for the server list.
//
//   node tests/e2e/download_away.mjs <sorvel-launcher (automation build)> <cdn_serve> [SCREENSHOT_DIR]
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  Driver, check, cleanupOnSignal, closeSessionAndWait, endChildren, expectEqual, finish, makeProfile, openLauncherSession, profileEnv,
  record, removeTree, restartPageWith, settled, startToolServer, startXvfb, stopToolServer, waitFor,
} from './lib.mjs';
import { startGameServer } from '../tools/game_server.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const cdnServe = process.argv[3] ? path.resolve(process.argv[3]) : '';
const shots = path.resolve(process.argv[4] || path.join(os.tmpdir(), 'sorvel-e2e-download-away'));
// Each section answers this late, so the section phase lasts long enough to
// have a speed and an ETA of whole seconds to show.
const PACE_MS = 1500;

const SERVER = { id: 'away-e2e', name: 'Away Test Server' };
const md5 = (file) => crypto.createHash('md5').update(fs.readFileSync(file)).digest('base64');

// The ETA as the card writes it (seconds, whole; "--:--" for none).
function etaText(seconds) {
  if (!Number.isFinite(seconds) || seconds <= 0) return '--:--';
  const t = Math.floor(seconds);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${h}h ${m}m ${s}s` : m > 0 ? `${m}m ${s}s` : `${s}s`;
}

async function shot(driver, name, settle = true) {
  if (settle) await settled(driver, 5000);
  fs.mkdirSync(shots, { recursive: true });
  const file = await driver.screenshot(path.join(shots, `${name}.png`));
  console.log(`     screenshot: ${file}`);
}

const LOOK = `
  const q = (s) => document.querySelector(s);
  const card = q('[data-testid=download-card]');
  const main = q('[data-testid=auth-form] .auth-main');
  const app = window.__SORVEL_TEST__.stores.app.getState();
  return {
    page: q('[data-testid=page-column]')?.dataset.page ?? null,
    title: q('[data-testid=signin-title]')?.textContent ?? null,
    main: main && { label: main.textContent.trim(), disabled: main.disabled },
    card: card && { shown: card.classList.contains('gf-shown'), title: card.querySelector('.gf-title')?.textContent, file: card.querySelector('.gf-file')?.textContent },
    progress: app.downloadProgress.status,
    line: app.downloadProgress.fileName,
  };`;
const look = (driver) => driver.js(LOOK);

// From now on the page notes every change of the download progress (with
// the page shown at the time) and every ETA the card draws (with the record
// it drew from).
function startRecording(driver) {
  return driver.js(`
    const stores = window.__SORVEL_TEST__.stores;
    const changes = (window.__e2eProgress = []);
    stores.app.subscribe((now, was) => {
      if (now.downloadProgress !== was.downloadProgress)
        changes.push({ page: now.currentPage, ...now.downloadProgress });
    });
    const drawn = (window.__e2eEta = []);
    const note = () => {
      const card = document.querySelector('[data-testid=download-card]');
      if (!card || !card.classList.contains('gf-shown')) return;
      const p = stores.app.getState().downloadProgress;
      const eta = [...card.querySelectorAll('.gf-small .mono')].pop()?.textContent ?? null;
      const last = drawn[drawn.length - 1];
      if (!last || last.eta !== eta || last.record !== p.eta) drawn.push({ eta, record: p.eta, speed: p.speed, status: p.status });
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
}

async function run(driver, { cdn, game }) {
  const { info } = cdn;
  await check('the selected server\'s card offers the download of the missing game', async () => {
    await waitFor(async () => {
      const l = await look(driver);
      return l.page === 'main' && l.title === 'Download' && l.main?.label === 'Download Game' && !l.main.disabled;
    }, 'the card to offer "Download Game"', 30000);
  });

  await startRecording(driver);
  await check('the download starts from the card and runs on it', async () => {
    await driver.click("//form[@data-testid='auth-form']//button[normalize-space()='Download Game']");
    const l = await waitFor(async () => {
      const v = await look(driver);
      return v.card?.shown && v.progress === 'downloading' && /^Sections \d+\//.test(v.line) ? v : null;
    }, 'the section phase on the card', 60000);
    await shot(driver, '01-downloading', false);
    return expectEqual({ title: l.card.title, main: l.main }, { title: 'Downloading', main: { label: 'Downloading...', disabled: true } }, 'card');
  });

  await check('on the settings page the page goes on taking the download\'s progress', async () => {
    await driver.click('button[aria-label="Settings"]');
    await waitFor(async () => (await look(driver)).page === 'settings', 'the settings page');
    // A second or so on the page: the download reports every 200 ms.
    const seen = await waitFor(
      () => driver.js(`const c = window.__e2eProgress.filter((p) => p.page === 'settings'); return c.length >= 5 ? c.length : null`),
      'progress while the settings page is shown',
      60000,
    ).catch(() => 0);
    await shot(driver, '02-settings-during-download');
    return seen >= 5 ? true : `${await driver.js("return window.__e2eProgress.filter((p) => p.page === 'settings').length")} progress changes while on the settings page`;
  });

  await check('back on the main page the card shows the download still running', async () => {
    await driver.click('button[aria-label="Home"]');
    await waitFor(async () => (await look(driver)).page === 'main', 'the main page');
    const l = await waitFor(async () => {
      const v = await look(driver);
      return v.title !== null && v.card ? v : null;
    }, 'the card');
    await shot(driver, '03-back-during-download');
    return expectEqual(
      { title: l.title, main: l.main, card: l.card.shown, cardTitle: l.card.title, progress: l.progress },
      { title: 'Download', main: { label: 'Downloading...', disabled: true }, card: true, cardTitle: 'Downloading', progress: 'downloading' },
      'back on the main page',
    );
  });

  await check('let go, the download ends on the card: the game is installed and the card offers sign-in', async () => {
    await fetch(`${info.server}/__release`);
    const l = await waitFor(async () => {
      const v = await look(driver);
      return v.progress === 'idle' && !v.card?.shown && v.main?.label === 'SIGN IN' ? v : null;
    }, 'the end of the download', 120000);
    await shot(driver, '04-downloaded');
    const bad = info.files.filter((f) => !fs.existsSync(path.join(game, f.path)) || md5(path.join(game, f.path)) !== f.md5).map((f) => f.path);
    if (bad.length) return `not installed: ${bad.slice(0, 5).join(', ')}`;
    const phases = await driver.js('return [...new Set(window.__e2eProgress.map((p) => p.status))]');
    if (!phases.includes('completed')) return `the page never took the end of the download: ${JSON.stringify(phases)}`;
    return expectEqual(l.title, 'SIGN IN', 'title');
  });

  await check('the card\'s ETA follows each progress event', async () => {
    const drawn = await driver.js('return window.__e2eEta');
    const wrong = drawn.filter((d) => d.eta !== `ETA ${etaText(d.record)}`);
    if (wrong.length) return `drawn ${JSON.stringify(wrong.slice(0, 5))}`;
    const changes = await driver.js('return window.__e2eProgress');
    const known = changes.filter((p) => p.status === 'downloading' && p.speed > 0);
    const withEta = known.filter((p) => p.eta > 0);
    const shown = drawn.filter((d) => d.status === 'downloading' && d.speed > 0 && d.eta !== 'ETA --:--');
    console.log(`     (${known.length} section reports with a speed, ${withEta.length} with an ETA; ETAs drawn: ${[...new Set(shown.map((d) => d.eta))].join(', ')})`);
    if (withEta.length === 0) return 'no section report carried an ETA';
    return shown.length > 0 ? true : 'the card never drew an ETA';
  });
}

async function main() {
  for (const [what, file] of [['the launcher binary', binary], ['cdn_serve', cdnServe]]) {
    if (!file || !fs.existsSync(file)) {
      record(`${what} exists`, false, `no such file: ${file || '(none given)'}`);
      return;
    }
  }
  const profile = makeProfile('download-away');
  const game = path.join(profile.root, 'game');
  fs.mkdirSync(game);
  cleanupOnSignal(() => removeTree(profile.root));
  let cdn = null;
  let gs = null;
  let driver = null;
  let launcherPid = null;
  try {
    cdn = await startToolServer(cdnServe, ['--pace-ms', String(PACE_MS), '--hold']);
    gs = await startGameServer({
      servers: [{ key: 'away', dialect: 'modern', info: { onlineNumber: 1, serverVersion: '1.0' } }],
      list: [{ id: SERVER.id, name: SERVER.name, ip_address: '{base}/away/Engine.svc', category: 'Race' }],
    });
    gs.route('GET', '/api/cdn_list.json', (req, res) => {
      const body = JSON.stringify([{ name: 'Local Test CDN', url: cdn.info.base }]);
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), connection: 'close' });
      res.end(body);
    });
    let display = process.env.DISPLAY;
    if (!display) display = (await startXvfb('1920x1080x24')).display;
    driver = new Driver(profileEnv(profile, display), binary);
    await driver.start();
    await check('the launcher opens with the local endpoints, a game folder without the game and the local CDN', async () => {
      const opened = await openLauncherSession(driver, binary);
      if (opened.error) return opened.error;
      launcherPid = opened.pid;
      await restartPageWith(driver, {
        'sorvel-test-endpoints': { API_MAIN: gs.api, DEFAULT_CDN: cdn.info.base },
        'launcher-settings': { state: { settings: { installationDirectory: game, selectedCDN: cdn.info.base } }, version: 1 },
      }, { clear: true });
    });
    if (!launcherPid) return;
    await run(driver, { cdn, game });
    await check('closing the session ends the launcher', () => closeSessionAndWait(driver, launcherPid));
  } catch (e) {
    record('the window test ran to its end', false, e && e.stack ? e.stack.split('\n').slice(0, 3).join(' | ') : String(e));
    if (driver?.log) console.log(driver.log.split('\n').slice(-30).join('\n'));
  } finally {
    try {
      if (driver?.session) await driver.call('DELETE', `/session/${driver.session}`, undefined, 20000).catch(() => {});
    } finally {
      await driver?.stop();
      await gs?.close();
      await stopToolServer(cdn);
      await endChildren();
      removeTree(profile.root);
    }
  }
}

main()
  .catch((e) => record('e2e download away run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e-download-away'));
