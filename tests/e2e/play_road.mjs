#!/usr/bin/env node
// The player's whole road in the real launcher window, against local servers
// only: a new user sees the server list of the tests' own game server,
// selects a server, sets a game folder and a CDN in the settings page (the
// default CDN is down: the failure shows in the banner), downloads the game
// from the local test CDN with live progress, has a picked folder checked
// and repaired, signs in, presses PLAY (mods and modules from the local
// servers), plays through the launcher's proxy with the fake `wine` until
// the game ends, and sees the play time while signed out. Screenshots of
// each step are kept in the artefact folder.
//
//   node tests/e2e/play_road.mjs <sorvel-launcher (automation build)> <cdn_serve> <folder of the fake wine> [artefact folder]
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  Driver, alive, check, cleanupOnSignal, expectEqual, finish, freePort, endChildren, removeTree, closeSessionAndWait, makeProfile, settled, openLauncherSession,
  profileEnv, record, sleep, startSecretService, startXvfb, waitFor, startToolServer, stopToolServer,
  restartPageWith,
} from './lib.mjs';
import { startGameServer } from '../tools/game_server.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const cdnServe = process.argv[3] ? path.resolve(process.argv[3]) : '';
const fakeBin = process.argv[4] ? path.resolve(process.argv[4]) : '';
const artefacts = path.resolve(process.argv[5] || path.join(os.tmpdir(), 'sorvel-e2e-play-road'));
// Each section and repaired file answers this late, so the cards can be watched.
const PACE_MS = 300;

const sha = (algo, bytes) => crypto.createHash(algo).update(bytes).digest('hex');
const md5 = (file) => crypto.createHash('md5').update(fs.readFileSync(file)).digest('base64');

const RACER = { email: 'road.racer@sorvel.test', password: 'Long Road 7!' };
const ROAD = { id: 'road-e2e', name: 'Road Test Server' };
const MOD_SERVER_ID = 'ROAD-MODS';
const SESSION = '<UserInfo><ProfileData><Name>Roadie</Name><Level>30</Level><IconIndex>2</IconIndex>'
  + '<PersonaId>5</PersonaId></ProfileData></UserInfo>';
const bytesOf = (seed, size) => Buffer.from(Array.from({ length: size }, (_, i) => (i * 13 + seed * 7) & 0xff));
const MODS = [
  { name: 'road.dat', bytes: bytesOf(1, 24000) },
  { name: 'cars/roadster.bin', bytes: bytesOf(2, 60000) },
];
const MODULES = [
  { name: 'lightfx.dll', bytes: bytesOf(3, 30000) },
  { name: 'ModManager.dat', bytes: bytesOf(4, 4000) },
];

// A gate the test opens: answers held behind it wait until then.
function gate() {
  let open;
  const opened = new Promise((r) => (open = r));
  return { opened, open };
}

// The game servers, the server list, the CDN list, and what PLAY asks for:
// mod information, mods, RuzEvu modules, the name tables and the session.
async function startServers(cdnBase, downCdn) {
  const servers = [
    { key: 'harbor', dialect: 'legacy', info: { onlineNumber: 2, maxUsersAllowed: 50, numberOfRegistered: 40, serverVersion: '0.9' } },
    {
      key: 'road',
      dialect: 'modern',
      info: {
        authHash: '2.1', onlineNumber: 5, maxUsersAllowed: 100, numberOfRegistered: 250, serverVersion: '1.4',
        cashRewardMultiplier: 1, repRewardMultiplier: 2,
      },
      accounts: [{ ...RACER, userId: 77, token: 'road-token-77' }],
    },
  ];
  const list = [
    { id: 'harbor', name: 'Harbor Legacy', ip_address: '{base}/harbor/Engine.svc', category: 'Classic' },
    { id: ROAD.id, name: ROAD.name, ip_address: '{base}/road/Engine.svc', category: 'Race' },
  ];
  const gs = await startGameServer({ servers, list });
  const send = (res, status, type, body) => {
    res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body), connection: 'close' });
    res.end(body);
  };
  const modGate = gate();
  gs.route('GET', '/api/cdn_list.json', (req, res) => send(res, 200, 'application/json', JSON.stringify([
    { name: 'Default Mirror', url: downCdn },
    { name: 'Local Test CDN', url: cdnBase },
  ])));
  gs.route('GET', '/road/Engine.svc/Modding/GetModInfo', (req, res) => send(res, 200, 'application/json',
    JSON.stringify({ basePath: `${gs.base}/mods/`, serverID: MOD_SERVER_ID, features: [] })));
  gs.route('GET', '/mods/index.json', (req, res) => send(res, 200, 'application/json', JSON.stringify({
    built_at: '2024-06-01', entries: MODS.map((m) => ({ Name: m.name, Checksum: sha('sha1', m.bytes).toUpperCase() })),
  })));
  // The rest of the first mod waits for the gate, so the preparation can be seen on screen.
  MODS.forEach((m, i) => gs.route('GET', `/mods/${m.name}`, async (req, res) => {
    if (i !== 0) return send(res, 200, 'application/octet-stream', m.bytes);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': m.bytes.length, connection: 'close' });
    const half = m.bytes.length / 2;
    res.write(m.bytes.subarray(0, half));
    await modGate.opened;
    res.end(m.bytes.subarray(half));
  }));
  gs.route('GET', '/mods/cars.json', (req, res) => send(res, 200, 'application/json', '[]'));
  gs.route('GET', '/mods/events.json', (req, res) => send(res, 200, 'application/json', '[]'));
  gs.route('GET', '/ruz/launcher-modules/modules.json', (req, res) => send(res, 200, 'application/json',
    JSON.stringify(Object.fromEntries(MODULES.map((m) => [m.name, sha('sha256', m.bytes)])))));
  for (const m of MODULES) gs.route('GET', `/ruz/launcher-modules/${m.name}`, (req, res) => send(res, 200, 'application/octet-stream', m.bytes));
  gs.route('GET', '/road/Engine.svc/User/GetPermanentSession', (req, res) => send(res, 200, 'application/xml', SESSION));
  return { gs, modGate };
}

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
// The window as WebDriver draws it; with `settle`, once the page's fades and
// rises have ended (endless pulses and the background aside).
async function screenshot(driver, name, settle = true) {
  if (settle) await settled(driver, 5000);
  const file = await driver.screenshot(path.join(artefacts, `play-road-${String(++shots).padStart(2, '0')}-${name}.png`));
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
const text = (driver, selector) => driver.js(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
const rowByName = (name) => `//button[@data-testid='server-row'][.//span[@class='server-row-title' and text()=${JSON.stringify(name)}]]`;
const AUTH_BUTTON = (label) => `//form[@data-testid='auth-form']//button[normalize-space()=${JSON.stringify(label)}]`;
const SIGN_IN = "//form[@data-testid='auth-form']//button[@type='submit']";

// What the panel, its cards, the banner and the sign-in card show now.
const LOOK = `
  const q = (s) => document.querySelector(s);
  const card = q('[data-testid=download-card]');
  const check = q('[data-testid=verification-card]');
  const banner = q('[data-testid=game-file-error]');
  const main = q('[data-testid=auth-form] .auth-main');
  const app = window.__SORVEL_TEST__.stores.app.getState();
  return {
    title: q('[data-testid=signin-title]')?.textContent ?? null,
    main: main && { label: main.textContent.trim(), disabled: main.disabled },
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
    },
    banner: banner && { shown: banner.classList.contains('gf-shown'), text: banner.querySelector('.gf-banner-text')?.textContent },
    playtime: q('[data-testid=stat-playtime]')?.textContent ?? null,
    progress: app.downloadProgress.status,
    progressLine: app.downloadProgress.fileName,
    gameStatus: app.gameStatus,
    signedIn: app.isLoggedIn,
    verifying: app.isAutoVerifying,
  };`;
const look = (driver) => driver.js(LOOK);

// Where the cards lie: 8 px under the sign-in card, in one place with the
// download card on top, and inside the window.
async function cardsInPlace(driver) {
  const v = await driver.js(`
    const root = document.documentElement;
    const scale = root.getBoundingClientRect().width / root.offsetWidth || 1;
    const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, width: r.width }; };
    const signIn = box(document.querySelector('[data-testid=signin-card]'));
    const cards = {};
    for (const [name, id] of [['download', 'download-card'], ['check', 'verification-card']]) {
      const e = document.querySelector('[data-testid=' + id + ']');
      if (e.classList.contains('gf-shown') && getComputedStyle(e).opacity === '1') cards[name] = box(e);
    }
    let onTop = null;
    if (cards.download && cards.check) {
      const hit = document.elementFromPoint(cards.check.left + cards.check.width / 2, (cards.check.top + cards.check.bottom) / 2);
      onTop = !!hit?.closest('[data-testid=download-card]');
    }
    return { scale, signIn, cards, onTop, height: window.innerHeight };`);
  const faults = [];
  for (const [name, r] of Object.entries(v.cards)) {
    if (Math.abs(r.top - v.signIn.bottom - 8 * v.scale) > 1) faults.push(`${name} card ${r.top - v.signIn.bottom} px under the sign-in card`);
    // (The card's 1 px border aside.)
    if (Math.abs(r.left - v.signIn.left) > 1 || Math.abs(r.width - v.signIn.width) > 2) faults.push(`${name} card not as wide as the sign-in card`);
    if (r.bottom > v.height) faults.push(`${name} card cut off at ${v.height} px (bottom ${r.bottom})`);
  }
  if (v.onTop === false) faults.push('the verification card shows over the download card');
  return { shown: Object.keys(v.cards), faults };
}

// Samples the page until `done(look)` holds; `onLook` sees every sample.
async function watch(driver, done, onLook, deadlineMs = 60000) {
  const end = Date.now() + deadlineMs;
  const looks = [];
  while (Date.now() < end) {
    const at = Date.now();  // the page is looked at after this moment
    const l = await look(driver);
    l.at = at;
    looks.push(l);
    if (onLook) await onLook(l, looks);
    if (done(l)) return looks;
    await sleep(20);
  }
  throw new Error(`gave up watching; last look ${JSON.stringify(looks[looks.length - 1])}`);
}

const percentOf = (t) => Number(String(t).replace('%', ''));

async function panelShows(driver, name) {
  await waitFor(
    () => driver.js(`const p = document.querySelector('[data-testid=page-main]');
      return p && p.dataset.visible === 'true' && document.querySelector('[data-testid=panel-server-name]')?.textContent === ${JSON.stringify(name)};`),
    `the panel to show ${name}`,
  );
}

async function goSettings(driver) {
  await driver.click('button[aria-label="Settings"]');
  await waitFor(() => driver.js('return !!document.querySelector("#game-directory")'), 'the settings page', 60000);
}

async function goHome(driver) {
  await driver.click('button[aria-label="Home"]');
  await waitFor(() => driver.js(`const p = document.querySelector('[data-testid=page-main]'); return !!p && p.dataset.visible === 'true'`), 'the main page', 60000);
}

async function pickCdn(driver, label) {
  await driver.click('[data-testid=card-network] .select-trigger');
  await driver.click(`//div[@role='option'][normalize-space()=${JSON.stringify(label)}]`);
  await waitFor(async () => (await text(driver, '[data-testid=card-network] .select-value')) === label, `the CDN "${label}" to be chosen`);
}

async function road(driver, ctx) {
  const { gs, modGate, info, game, profile, env, mayEnd } = ctx;
  const setFolder = (folder) => driver.js(store(`s.settings.getState().setSettings({ installationDirectory: ${JSON.stringify(folder)} })`));

  // ---- the server list ----
  await check('a new user sees the server list of the local game server, the first one selected', async () => {
    await waitFor(async () => {
      const rows = await driver.js(`return [...document.querySelectorAll('[data-testid=server-row] [data-testid=server-dot]')].map((d) => d.dataset.ping)`);
      return rows.length === 2 && rows.every((p) => p === '1');
    }, 'two rows with their probe answers', 30000);
    await panelShows(driver, 'Harbor Legacy');
    const settings = await driver.js(store('s.settings.getState().settings'));
    if (settings.installationDirectory !== '' || settings.selectedCDN !== ctx.downCdn) return `not a new user's settings: ${JSON.stringify(settings)}`;
    const names = await driver.js(`return [...document.querySelectorAll('[data-testid=server-row] .server-row-title')].map((e) => e.textContent)`);
    await screenshot(driver, 'server-list');
    const lists = gs.requests.filter((r) => r.path === '/api/serverlist.json');
    if (lists.length !== 1 || lists[0].method !== 'GET') return `list requests ${JSON.stringify(lists)}`;
    return expectEqual(names, ['Harbor Legacy', ROAD.name], 'rows');
  });

  await check('selecting a server shows its panel; without a game folder the card asks for one', async () => {
    await driver.click(rowByName(ROAD.name));
    await panelShows(driver, ROAD.name);
    await waitFor(async () => (await text(driver, '[data-testid=panel-players]')) === '5 / 100', 'the server\'s figures');
    const l = await look(driver);
    const selected = await text(driver, '[data-testid=server-row][aria-pressed=true] .server-row-title');
    await screenshot(driver, 'server-selected');
    return expectEqual({ selected, title: l.title, main: l.main, playtime: l.playtime },
      { selected: ROAD.name, title: 'SIGN IN', main: { label: 'Select Directory', disabled: false }, playtime: '0 hrs' }, 'panel');
  });

  // ---- folder and CDN in the settings page ----
  await check('in the settings page the user types the game folder; the page says the game will be downloaded', async () => {
    await goSettings(driver);
    await driver.type('#game-directory', `${game}\uE007`);
    await waitFor(async () => (await text(driver, '[data-testid=folder-note]'))?.includes('game will be downloaded'), 'the folder note');
    const stored = await driver.js(store('s.settings.getState().settings.installationDirectory'));
    const cdn = await text(driver, '[data-testid=card-network] .select-value');
    const wine = await text(driver, '[data-testid=wine-version]');
    await screenshot(driver, 'settings-folder');
    return expectEqual({ stored, cdn, wine }, { stored: game, cdn: 'Default Mirror', wine: 'Version: wine-9.0 (fake)' }, 'settings');
  });

  await check('with the default CDN down, "Download Game" fails in the banner until dismissed and writes nothing', async () => {
    await goHome(driver);
    await panelShows(driver, ROAD.name);
    await waitFor(async () => {
      const l = await look(driver);
      return l.title === 'Download' && l.main?.label === 'Download Game' && !l.main.disabled;
    }, 'the card to offer the download');
    await screenshot(driver, 'download-offered');
    await driver.click(AUTH_BUTTON('Download Game'));
    const looks = await watch(driver, (l) => l.banner.shown);
    const last = looks[looks.length - 1];
    await opaque(driver, '[data-testid=game-file-error]');
    await screenshot(driver, 'download-failed');
    if (!last.banner.text.startsWith('[Core] index.xml: ')) return `banner ${JSON.stringify(last.banner.text)}`;
    if (last.progress !== 'error' || last.download.shown) return `progress ${last.progress}, card ${last.download.shown}`;
    await driver.click('[data-testid=game-file-error] .gf-dismiss');
    await waitFor(async () => !(await look(driver)).banner.shown, 'the banner to go');
    // The page's mod clean-up makes "scripts" in a new folder; the download added nothing.
    const left = fs.readdirSync(game).filter((n) => !(n === 'scripts' && fs.readdirSync(path.join(game, n)).length === 0));
    return left.length === 0 ? true : `wrote ${left.join(', ')}`;
  });

  await check('the user picks the local test CDN from the list in the settings page', async () => {
    await goSettings(driver);
    await pickCdn(driver, 'Local Test CDN');
    const cdn = await driver.js(store('s.settings.getState().settings.selectedCDN'));
    await screenshot(driver, 'settings-cdn');
    await goHome(driver);
    await panelShows(driver, ROAD.name);
    return expectEqual(cdn, info.base, 'selectedCDN');
  });

  // ---- the download ----
  await check('the download card shows the download live, from the file check to the last section, and goes', async () => {
    await waitFor(async () => (await look(driver)).main?.label === 'Download Game', 'the Download Game button');
    await recordCard(driver, '[data-testid=download-card]', '.gf-title, .gf-badge, [data-testid=download-percent], .gf-file');
    await driver.click(AUTH_BUTTON('Download Game'));
    let shotDownloading = false;
    let placed = null;
    await watch(
      driver,
      (l) => l.progress === 'idle' && !l.download.shown && l.main?.label === 'SIGN IN',
      async (l) => {
        if (!shotDownloading && l.download.shown && l.download.title === 'Downloading' && percentOf(l.download.percent) > 0 && percentOf(l.download.percent) < 100) {
          shotDownloading = true;
          await screenshot(driver, 'downloading', false);
          placed = await cardsInPlace(driver);
        }
      },
      120000,
    );
    if (placed?.faults.length) return placed.faults.join('; ');
    // Each drawn state: title | badge | percentage | file line.
    const drawn = (await recorded(driver)).map((t) => t.split(' | '));
    const titles = drawn.map((d) => d[0]).filter((t, i, all) => i === 0 || all[i - 1] !== t);
    const sections = drawn.filter((d) => d[0] === 'Downloading' && /^Sections \d+\/\d+$/.test(d[3]));
    const percents = [...new Set(sections.map((d) => d[2]))];
    console.log(`     (${drawn.length} drawn states; titles ${titles.join(', ')}; download percentages ${percents.join(' ')})`);
    if (titles[0] !== 'Downloading' || titles[1] !== 'Verifying' || !titles.slice(2).includes('Downloading')) return `titles in order ${JSON.stringify(titles)}`;
    if (!drawn.some((d) => d[0] === 'Verifying' && d[3].startsWith('[Core] Verifying... '))) return `the file check was not shown: ${JSON.stringify(drawn.filter((d) => d[0] === 'Verifying'))}`;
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
    const l = await look(driver);
    await screenshot(driver, 'downloaded');
    return expectEqual({ title: l.title, main: l.main, banner: l.banner.shown }, { title: 'SIGN IN', main: { label: 'SIGN IN', disabled: false }, banner: false }, 'after download');
  });

  // ---- the automatic check ----
  // The card's folder dialog is native; the test sets the folder it would give.
  const picked = path.join(profile.root, 'picked');
  fs.cpSync(game, picked, { recursive: true });
  const victims = info.files.filter((f) => f.path.includes('/') && f.size > 1000 && f.size < 50000).slice(0, 3);
  fs.writeFileSync(path.join(picked, victims[0].path), 'changed');
  fs.rmSync(path.join(picked, victims[1].path));
  fs.appendFileSync(path.join(picked, victims[2].path), 'x');

  let checkEndedAt = null;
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
          await opaque(driver, '[data-testid=verification-card]');
          await screenshot(driver, 'repairing', false);
        }
      },
      120000,
    );
    const last = looks[looks.length - 1];
    // The check ended after the last look that saw it running was asked for
    // (on a busy machine the look that sees it ended may come much later).
    checkEndedAt = looks[Math.max(0, looks.length - 2)].at;
    await opaque(driver, '[data-testid=verification-card]');
    await screenshot(driver, 'repaired');
    if (last.check.status !== 'done') return `the check ended with ${JSON.stringify(last.check)}`;
    const placed = await cardsInPlace(driver);
    if (placed.faults.length || !placed.shown.includes('check')) return `cards ${JSON.stringify(placed)}`;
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
    await waitFor(async () => !(await look(driver)).check.shown, 'the verification card to hide', 60000);
    // Seen ended a moment after it ended: the card cannot go much sooner than 10 s after that.
    const took = Date.now() - checkEndedAt;
    return took > 9000 ? true : `hid ${took} ms after the check was seen to end`;
  });

  await check('a picked folder without a fault reads as all verified', async () => {
    const before = (await look(driver)).check;
    await setFolder(game);
    // The card still holds the last check's end until the new one begins.
    let began = false;
    const looks = await watch(driver, (l) => {
      const ended = l.check.status === 'done' || l.check.status === 'error';
      began ||= l.verifying || !ended || l.check.message !== before?.message;
      return began && ended;
    }, null, 120000);
    const last = looks[looks.length - 1];
    await opaque(driver, '[data-testid=verification-card]');
    await screenshot(driver, 'all-verified');
    return expectEqual(last.check.message, 'All files verified — no issues found.', 'message');
  });

  // ---- sign-in ----
  await check('the user signs in on the local game server; the card offers PLAY', async () => {
    await waitFor(async () => !(await look(driver)).verifying, 'the check to end');
    gs.clear();
    await driver.type('#email', RACER.email);
    await driver.type('#password', RACER.password);
    await driver.click(SIGN_IN);
    await waitFor(async () => {
      const l = await look(driver);
      return l.title === 'Launch' && l.main?.label === 'PLAY' && !l.main.disabled;
    }, 'the card to offer PLAY');
    const logins = gs.requests.filter((r) => r.path === '/road/Engine.svc/User/modernAuth');
    if (logins.length !== 1 || logins[0].method !== 'POST' || logins[0].contentType !== 'application/json') return `sign-in requests ${JSON.stringify(logins)}`;
    const body = JSON.parse(logins[0].body);
    const app = await driver.js(store('(({ isLoggedIn, loginToken, userId }) => ({ isLoggedIn, loginToken, userId }))(s.app.getState())'));
    await screenshot(driver, 'signed-in');
    return expectEqual({ body, app },
      { body: { email: RACER.email, password: sha('sha1', RACER.email + RACER.password), upgrade: true }, app: { isLoggedIn: true, loginToken: 'road-token-77', userId: '77' } },
      'sign-in');
  });

  // ---- PLAY ----
  // The run's steps as the stores see them (a sampled look can miss a short one), with the page's clock.
  await driver.js(store(`(window.__e2eRun = [], s.app.subscribe((now, was) => {
    if (now.downloadProgress.fileName !== was.downloadProgress.fileName || now.downloadProgress.status !== was.downloadProgress.status)
      window.__e2eRun.push({ at: Date.now(), step: \`progress \${now.downloadProgress.status} \${now.downloadProgress.fileName}\` });
    if (now.gameStatus !== was.gameStatus) window.__e2eRun.push({ at: Date.now(), step: now.gameStatus });
    if (now.isLoggedIn !== was.isLoggedIn) window.__e2eRun.push({ at: Date.now(), step: now.isLoggedIn ? 'signed in' : 'signed out' });
  }), true)`));
  const steps = async () => (await driver.js('return window.__e2eRun')).map((s) => s.step);
  const stepAt = async (step) => (await driver.js('return window.__e2eRun')).find((s) => s.step === step)?.at ?? null;
  const modsDir = path.join(game, 'MODS', sha('md5', MOD_SERVER_ID));
  // What an earlier modded run may leave: a game file replaced, its original kept beside it.
  const backedUp = info.files.find((f) => f.size > 1000 && f.size < 50000);
  fs.renameSync(path.join(game, backedUp.path), path.join(game, `${backedUp.path}.orig`));
  fs.writeFileSync(path.join(game, backedUp.path), 'modded');

  await check('PLAY prepares the folder: an earlier run\'s mods cleaned, the mod information, the RuzEvu modules and the mods from the local servers, live on the card', async () => {
    gs.clear();
    await driver.click('[data-testid=play-button]');
    // The first mod is held back until the card has been seen.
    await waitFor(async () => {
      const l = await look(driver);
      return l.download.shown && l.progress === 'downloading' && gs.requests.some((r) => r.path === `/mods/${MODS[0].name}`);
    }, 'the mod download to be under way', 60000);
    await opaque(driver, '[data-testid=download-card]');
    const during = await look(driver);
    await screenshot(driver, 'preparing-mods', false);
    const placed = await cardsInPlace(driver);
    console.log(`     (cards shown while preparing: ${placed.shown.join(', ')}; card ${during.download.percent}, ${during.download.badge}, ${during.download.file})`);
    modGate.open();
    if (placed.faults.length) return placed.faults.join('; ');
    await waitFor(async () => (await look(driver)).gameStatus !== 'idle', 'the launch', 60000);
    if (during.main?.label !== 'PLAY' || !during.main.disabled) return `PLAY while preparing ${JSON.stringify(during.main)}`;
    const asked = gs.requests.map((r) => r.path);
    for (const p of ['/road/Engine.svc/Modding/GetModInfo', '/ruz/launcher-modules/modules.json', '/mods/index.json', ...MODULES.map((m) => `/ruz/launcher-modules/${m.name}`), ...MODS.map((m) => `/mods/${m.name}`)])
      if (!asked.includes(p)) return `never asked for ${p}: ${asked.join(', ')}`;
    const s = await steps();
    // The run's own steps, with the native module and mod events between them.
    const want = [/^progress verifying Preparing\.\.\.$/, /^progress downloading Installing RuzEvu modules\.\.\.$/, /^progress completed RuzEvu modules installed$/,
      /^progress downloading Downloading mods\.\.\.$/, /^progress downloading \[MODS\] /, /^progress completed Mods downloaded$/, /^progress idle /, /^launching$/];
    let from = 0;
    const at = want.map((w) => {
      const i = s.findIndex((x, j) => j >= from && w.test(x));
      from = i < 0 ? s.length : i + 1;
      return i;
    });
    if (at.includes(-1)) return `the run went ${JSON.stringify(s)}`;
    if (damaged(game, [backedUp]).length || fs.existsSync(path.join(game, `${backedUp.path}.orig`))) return 'clean_mods did not put the backed-up game file back';
    for (const m of MODULES) if (sha('sha1', fs.readFileSync(path.join(game, m.name))) !== sha('sha1', m.bytes)) return `module ${m.name} not installed`;
    for (const m of MODS) if (sha('sha1', fs.readFileSync(path.join(modsDir, m.name))) !== sha('sha1', m.bytes)) return `mod ${m.name} not installed`;
    return true;
  });

  let runningAt = null;
  await check('the fake game starts its session through the proxy; the page shows GAME RUNNING', async () => {
    await waitFor(async () => {
      const l = await look(driver);
      return l.gameStatus === 'running' && l.main?.label === 'GAME RUNNING';
    }, 'GAME RUNNING', 60000);
    runningAt = await stepAt('running');
    await screenshot(driver, 'game-running');
    // The game writes its record once its request is answered.
    await waitFor(() => fs.existsSync(env.FAKE_WINE_RECORD), 'the game\'s record', 60000);
    const rec = JSON.parse(fs.readFileSync(env.FAKE_WINE_RECORD, 'utf8'));
    if (rec.args[0] !== path.join(game, 'nfsw.exe') || rec.cwd !== game) return `started as ${JSON.stringify(rec)}`;
    if (!/^http:\/\/127\.0\.0\.1:\d+\/road\/Engine\.svc$/.test(rec.args[2])) return `game address ${rec.args[2]}`;
    const sessions = gs.requests.filter((r) => r.path === '/road/Engine.svc/User/GetPermanentSession');
    if (sessions.length !== 1) return `the game server saw ${sessions.length} session requests`;
    const s = await steps();
    if (s.filter((x) => !x.startsWith('progress')).join() !== 'launching,running') return `statuses ${JSON.stringify(s)}`;
    return expectEqual({ args: rec.args.slice(1).filter((a, i) => i !== 1), answers: rec.answers.map((a) => [a.path, a.status, a.body]) },
      { args: ['ROAD-E2E', 'road-token-77', '77'], answers: [['/User/GetPermanentSession', 200, SESSION]] }, 'the game');
  });

  await check('while the game runs the process watch finds it by name and the run stays on across its periods', async () => {
    const found = await driver.invoke('check_process_running', { processName: 'nfsw.exe' });
    if (found.ok !== true) return `check_process_running says ${JSON.stringify(found)}`;
    // Three periods of the 2 s watch, each look still running.
    const end = Date.now() + 6500;
    while (Date.now() < end) {
      const l = await look(driver);
      if (l.gameStatus !== 'running' || !l.signedIn) return `the run ended early: ${JSON.stringify(l)}`;
      await sleep(200);
    }
    // The main page stays on screen: no sign-out, no other page.
    const offered = await driver.js(`return ['Sign out', 'Settings', 'Home'].filter((l) => document.querySelector('button[aria-label="' + l + '"]')?.disabled === false)`);
    return expectEqual(offered, [], 'buttons offered while the game runs');
  });

  await check('the game ends: the page shows the play time for the server and the user is signed out', async () => {
    const letGo = Date.now();
    fs.writeFileSync(mayEnd, '');
    await waitFor(async () => {
      const l = await look(driver);
      return l.gameStatus === 'idle' && !l.signedIn && l.title === 'SIGN IN' && l.playtime === '0 mins';
    }, 'the end of the run', 60000);
    const signedOutAt = await stepAt('signed out');
    const seconds = await driver.js(store(`s.playtime.getState().getSeconds(${JSON.stringify(ROAD.id)})`));
    const stored = await driver.js(`return JSON.parse(localStorage.getItem('launcher-playtime'))?.state?.playtime ?? null`);
    await screenshot(driver, 'game-ended');
    // The page starts counting a moment after it marks the run as running.
    const low = Math.floor((letGo - runningAt) / 1000) - 1;
    const high = Math.floor((signedOutAt - runningAt) / 1000);
    console.log(`     (${seconds} s recorded; the game ran ${low}-${high} s after it reached its server)`);
    if (!(seconds >= Math.max(1, low) && seconds <= high)) return `${seconds} s recorded, expected ${low} to ${high}`;
    if (JSON.stringify(stored) !== JSON.stringify({ [ROAD.id]: seconds })) return `stored play time ${JSON.stringify(stored)}`;
    // The mod installation is undone after the game; the server's mods stay for the next run.
    const left = MODULES.filter((m) => fs.existsSync(path.join(game, m.name))).map((m) => m.name);
    if (left.length) return `the loader's files are still there: ${left.join(', ')}`;
    if (!MODS.every((m) => fs.existsSync(path.join(modsDir, m.name)))) return 'the server\'s mods went';
    const gone = await driver.invoke('check_process_running', { processName: 'nfsw.exe' });
    return gone.ok === false ? true : `check_process_running after the end says ${JSON.stringify(gone)}`;
  });

  await check('the play time belongs to that server', async () => {
    await driver.click(rowByName('Harbor Legacy'));
    await panelShows(driver, 'Harbor Legacy');
    const other = await text(driver, '[data-testid=stat-playtime]');
    await driver.click(rowByName(ROAD.name));
    await panelShows(driver, ROAD.name);
    const own = await text(driver, '[data-testid=stat-playtime]');
    return expectEqual({ other, own }, { other: '0 hrs', own: '0 mins' }, 'play time');
  });
}

// A game still waiting (a check failed before its end) is let go and awaited.
async function letGameGo(root) {
  const rec = path.join(root, 'game-record.json');
  fs.writeFileSync(path.join(root, 'game-may-end'), '');
  if (!fs.existsSync(rec)) return;
  const { pid } = JSON.parse(fs.readFileSync(rec, 'utf8'));
  await waitFor(() => !alive(pid), 'the fake game to end', 60000).catch(() => {});
}

async function main() {
  for (const [what, file] of [['the launcher binary', binary], ['cdn_serve', cdnServe], ['the fake wine', path.join(fakeBin, 'wine')]]) {
    if (!file || !fs.existsSync(file)) {
      record(`${what} exists`, false, `no such file: ${file || '(none given)'}`);
      return;
    }
  }
  fs.rmSync(artefacts, { recursive: true, force: true });
  fs.mkdirSync(artefacts, { recursive: true });
  const profile = makeProfile('road');
  const root = profile.root;
  const game = path.join(root, 'game');
  fs.mkdirSync(game);
  cleanupOnSignal(() => removeTree(root));
  let cdn = null;
  let servers = null;
  let driver = null;
  let launcherPid = null;
  try {
    cdn = await startToolServer(cdnServe, ['--pace-ms', String(PACE_MS)]);
    const downCdn = `http://127.0.0.1:${await freePort()}/game`;
    servers = await startServers(cdn.info.base, downCdn);
    const { gs } = servers;
    let display = process.env.DISPLAY;
    if (!display) display = (await startXvfb('1920x1080x24')).display;
    const env = profileEnv(profile, display);
    // The session bus and secret store, and the folder where a Discord client would listen (none does).
    Object.assign(env, (await startSecretService(profile)) ?? { XDG_RUNTIME_DIR: root });
    // Nothing leaves the machine: the shipped addresses are HTTPS, and go nowhere.
    env.https_proxy = env.HTTPS_PROXY = `http://127.0.0.1:${await freePort()}`;
    env.no_proxy = env.NO_PROXY = '127.0.0.1,localhost';
    env.SORVEL_TEST_UPDATE_HOST = `${gs.base}/updates`;
    // The fake game: named as the game's own process, through the proxy to its session, then waits to be let go.
    const mayEnd = path.join(root, 'game-may-end');
    env.PATH = `${fakeBin}:${env.PATH}`;
    env.FAKE_WINE_NAME = 'nfsw.exe';
    env.FAKE_WINE_RECORD = path.join(root, 'game-record.json');
    env.FAKE_WINE_REQUESTS = '/User/GetPermanentSession';
    env.FAKE_WINE_WAIT = mayEnd;

    driver = new Driver(env, binary);
    await driver.start();
    await check('the launcher opens, and starts again as a new user with the local endpoints', async () => {
      const opened = await openLauncherSession(driver, binary);
      if (opened.error) return opened.error;
      launcherPid = opened.pid;
      await restartPageWith(
        driver,
        { 'sorvel-test-endpoints': { API_MAIN: gs.api, RUZEVU_CDN: `${gs.base}/ruz`, DEFAULT_CDN: downCdn } },
        { clear: true },
      );
    });
    if (!launcherPid) return;
    await road(driver, { gs, modGate: servers.modGate, info: cdn.info, game, profile, env, mayEnd, downCdn });

    await check('closing the session ends the launcher', async () => {
      await closeSessionAndWait(driver, launcherPid);
    });
  } catch (e) {
    record('the window test ran to its end', false, e && e.stack ? e.stack.split('\n').slice(0, 3).join(' | ') : String(e));
    if (driver?.log) console.log(driver.log.split('\n').slice(-30).join('\n'));
  } finally {
    try {
      if (driver?.session) await driver.call('DELETE', `/session/${driver.session}`, undefined, 20000).catch(() => {});
    } finally {
      await driver?.stop();
      await letGameGo(root);
      servers?.modGate.open();
      await servers?.gs.close();
      await stopToolServer(cdn);
      await endChildren();
      removeTree(root);
    }
  }
}

main()
  .catch((e) => record('e2e play road run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e-play-road'));
