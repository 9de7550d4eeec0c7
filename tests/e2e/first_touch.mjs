#!/usr/bin/env node
// What a new player first meets in the real window when things go wrong:
// the first Tab lands on a control that can be seen; a download that fails
// on every one of its 110 sections (a text of over 5,000 characters) stays
// inside its banner, in a box that scrolls, from its first failure; the
// settings page's game folder is stored and checked as it is typed; the game
// settings editor's last slider keeps its thumb whole; and a sign-in
// answered by a server's HTML error page shows the page's words, not its
// source. Against the tests' own game server on 127.0.0.1, which is also the
// failing CDN. Screenshots of each screen are kept.
//
//   node tests/e2e/first_touch.mjs <sorvel-launcher (automation build)> [SCREENSHOT_DIR]
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  Driver, check, cleanupOnSignal, closeSessionAndWait, endChildren, expectEqual, finish, makeProfile, openLauncherSession, profileEnv,
  record, removeTree, restartPageWith, settled, startXvfb, waitFor,
} from './lib.mjs';
import { startGameServer } from '../tools/game_server.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const shots = path.resolve(process.argv[3] || path.join(os.tmpdir(), 'sorvel-e2e-first-touch'));

const SERVER = { id: 'first-touch', name: 'First Touch Server' };
const ACCOUNT = { email: 'new.player@sorvel.test', password: 'first race' };
// One file across this many 4 KiB sections; every section answers 500.
const SECTIONS = 110;
const SECTION_SIZE = 4096;
const TAB = '\uE004';
const PAGE_DOWN = '\uE00F';

// A server's error page as web frameworks write it: a long head, a style
// sheet, a script and a body far longer than a message.
const ERROR_PAGE = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>500 Internal Server Error</title>
<style>${'body { font-family: sans-serif; margin: 2em; } .trace { color: #900; } '.repeat(30)}</style>
<script>window.__errorContext = { request: "7f3a9c", retry: false };</script></head>
<body><h1>Internal Server Error</h1>
<p>The server encountered an unexpected condition that prevented it from fulfilling the request.</p>
<div class="trace">${'at Engine.Auth.ModernLogin(Request r) in /srv/engine/Auth.cs:line 214 '.repeat(25)}</div>
</body></html>`;

function indexXml() {
  return `<?xml version="1.0" encoding="utf-8"?>
<index>
  <header>
    <length>${SECTIONS * SECTION_SIZE}</length>
    <firstcab>${SECTION_SIZE}</firstcab>
  </header>
  <fileinfo>
    <path>CDN</path>
    <file>GameClient.bin</file>
    <length>${SECTIONS * SECTION_SIZE}</length>
    <section>1</section>
    <offset>0</offset>
  </fileinfo>
</index>
`;
}

async function shot(driver, name) {
  await settled(driver, 8000);
  fs.mkdirSync(shots, { recursive: true });
  const file = await driver.screenshot(path.join(shots, `${name}.png`));
  console.log(`     screenshot: ${file}`);
}

const keys = (driver, ...values) =>
  driver.s('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: values.flatMap((v) => [{ type: 'keyDown', value: v }, { type: 'keyUp', value: v }]) }],
  });
const store = (expr) => `const s = window.__SORVEL_TEST__.stores; return ${expr};`;
const textOf = (driver, css) => driver.js(`return document.querySelector(arguments[0])?.textContent ?? null`, css);

// What the player can see of the focused element: its name, its box and
// whether anything makes it invisible (no size, no opacity, hidden, inert).
const FOCUSED = `
  const el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return { none: true };
  const r = el.getBoundingClientRect();
  const why = [];
  if (r.width < 1 || r.height < 1) why.push('no size');
  if (r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) why.push('off screen');
  for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
    const cs = getComputedStyle(n);
    if (Number(cs.opacity) < 0.05) why.push('opacity ' + cs.opacity + ' at ' + (n.className || n.tagName));
    if (cs.visibility !== 'visible' || cs.display === 'none') why.push('hidden at ' + (n.className || n.tagName));
    if (n.hasAttribute('inert')) why.push('inert at ' + (n.className || n.tagName));
    if (n.getAttribute('aria-hidden') === 'true') why.push('aria-hidden at ' + (n.className || n.tagName));
  }
  return { name: el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40) || el.tagName, why, box: [r.left, r.top, r.width, r.height].map(Math.round) };`;

// The banner, its text box and what shows of the first failure.
const BANNER = `
  const banner = document.querySelector('[data-testid=game-file-error]');
  const box = document.querySelector('[data-testid=game-file-error] .gf-banner-text');
  const main = document.querySelector('[data-testid=page-main]');
  if (!banner || !box) return null;
  const b = banner.getBoundingClientRect();
  const t = box.getBoundingClientRect();
  const m = main.getBoundingClientRect();
  const scale = b.height > 0 && banner.offsetHeight > 0 ? b.height / banner.offsetHeight : 1;
  const text = box.textContent;
  const first = text.split('; ')[0];
  // The first failure's lines on screen, with the box at its top.
  box.scrollTop = 0;
  const node = box.firstChild;
  let lines = [];
  if (node && node.nodeType === Node.TEXT_NODE) {
    const range = document.createRange();
    range.setStart(node, 0);
    range.setEnd(node, first.length);
    lines = [...range.getClientRects()];
  }
  const inside = (r, o) => r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5 && r.left >= o.left - 0.5 && r.right <= o.right + 0.5;
  return {
    shown: banner.classList.contains('gf-shown'),
    text, first,
    bannerHeight: b.height / scale,
    boxInBanner: inside(t, b),
    bannerInPage: inside(b, m),
    firstShown: lines.length > 0 && lines.every((l) => inside(l, t)),
    overflowY: getComputedStyle(box).overflowY,
    scrollHeight: box.scrollHeight,
    clientHeight: box.clientHeight,
    dismissInBanner: inside(banner.querySelector('.gf-dismiss').getBoundingClientRect(), b),
  };`;

async function run(driver, { game, other, gs }) {
  await check('the main page shows the server with a game folder that lacks the game', async () => {
    await waitFor(async () => {
      const v = await driver.js(`return {
        page: document.querySelector('[data-testid=page-column]')?.dataset.page ?? null,
        title: document.querySelector('[data-testid=signin-title]')?.textContent ?? null,
        name: document.querySelector('[data-testid=panel-server-name]')?.textContent ?? null,
      }`);
      return v.page === 'main' && v.title === 'Download' && v.name === SERVER.name;
    }, 'the main page with "Download"', 60000);
    await settled(driver, 8000);
  });

  await check('the first Tab on the main page lands on a control the player can see', async () => {
    await driver.js('document.activeElement && document.activeElement.blur()');
    await keys(driver, TAB);
    const f = await driver.js(FOCUSED);
    if (f.none) return 'nothing took the focus';
    console.log(`     (first focus: ${f.name} at ${f.box.join(', ')})`);
    return f.why.length === 0 ? true : `the focus went to "${f.name}", which is ${f.why.join(', ')}`;
  });

  await check(`a download failing on all ${SECTIONS} sections holds its whole text inside the banner, in a box that scrolls`, async () => {
    await driver.click("//form[@data-testid='auth-form']//button[normalize-space()='Download Game']");
    const v = await waitFor(async () => {
      const b = await driver.js(BANNER);
      return b && b.shown && b.text.length > 0 ? b : null;
    }, 'the error banner', 120000);
    await settled(driver, 8000);
    const b = await driver.js(BANNER);
    await shot(driver, '01-download-error-banner');
    const stored = await driver.js(store('s.app.getState().downloadProgress.status'));
    console.log(`     (error of ${b.text.length} characters; banner ${Math.round(b.bannerHeight)} px; box ${b.clientHeight} of ${b.scrollHeight} px)`);
    if (b.text.length < 5000) return `the error has ${b.text.length} characters, fewer than the 5,000 this test is about: ${b.text.slice(0, 200)}`;
    if (!/^section1\.dat: HTTP 500/.test(b.first)) return `the first failure reads ${JSON.stringify(b.first)}`;
    const counted = b.text.split('; ').length;
    return expectEqual(
      {
        status: stored, sections: counted, bounded: b.bannerHeight <= 200, boxInBanner: b.boxInBanner, bannerInPage: b.bannerInPage,
        firstShown: b.firstShown, scrolls: b.overflowY === 'auto' && b.scrollHeight > b.clientHeight, dismiss: b.dismissInBanner,
      },
      { status: 'error', sections: SECTIONS, bounded: true, boxInBanner: true, bannerInPage: true, firstShown: true, scrolls: true, dismiss: true },
      `the banner (${v.text.length} characters)`,
    );
  });

  await check('the banner\'s text box scrolls from the keyboard to its last failure', async () => {
    await driver.click('[data-testid=game-file-error] .gf-banner-text');
    const focused = await driver.js(`return document.activeElement === document.querySelector('[data-testid=game-file-error] .gf-banner-text')`);
    if (!focused) return 'the text box takes no focus';
    await keys(driver, ...Array(40).fill(PAGE_DOWN));
    const end = await waitFor(async () => {
      const s = await driver.js(`const b = document.querySelector('[data-testid=game-file-error] .gf-banner-text');
        return { top: b.scrollTop, max: b.scrollHeight - b.clientHeight };`);
      return s.top > 0 && s.top >= s.max - 1 ? s : null;
    }, 'the box to scroll to its end', 20000).catch(async () => driver.js(`const b = document.querySelector('[data-testid=game-file-error] .gf-banner-text'); return { top: b.scrollTop, max: b.scrollHeight - b.clientHeight, stuck: true };`));
    await shot(driver, '02-download-error-scrolled');
    if (end.stuck) return `the box stopped at ${end.top} of ${end.max} px`;
    return true;
  });

  await check('the settings page stores and checks the game folder as it is typed, without Enter', async () => {
    fs.writeFileSync(path.join(game, 'nfsw.exe'), 'MZ');
    await driver.click('button[aria-label="Settings"]');
    await waitFor(() => driver.js(`return !!document.querySelector('#game-directory')`), 'the settings page', 60000);
    await waitFor(async () => (await textOf(driver, '[data-testid=folder-note]')) === ' nfsw.exe found', 'the note for the stored folder', 30000);
    await driver.type('#game-directory', other);
    const away = await waitFor(async () => {
      const v = await driver.js(`return { note: document.querySelector('[data-testid=folder-note]')?.textContent ?? null,
        stored: window.__SORVEL_TEST__.stores.settings.getState().settings.installationDirectory }`);
      return v.note === ' nfsw.exe not found — game will be downloaded' && v.stored === other ? v : null;
    }, 'the note for the folder without the game', 30000).catch((e) => e.message);
    if (typeof away === 'string') return away;
    await shot(driver, '03-settings-folder-without-game');
    await driver.type('#game-directory', game);
    const back = await waitFor(async () => {
      const v = await driver.js(`return { note: document.querySelector('[data-testid=folder-note]')?.textContent ?? null,
        stored: window.__SORVEL_TEST__.stores.settings.getState().settings.installationDirectory }`);
      return v.note === ' nfsw.exe found' && v.stored === game ? v : null;
    }, 'the note for the folder with the game', 30000).catch((e) => e.message);
    if (typeof back === 'string') return back;
    // The new folder with the game is verified by itself (against this CDN, which fails); let it end.
    await waitFor(() => driver.js(store('!s.app.getState().isAutoVerifying')), 'the check to end', 120000);
    await shot(driver, '04-settings-folder-with-game');
    return true;
  });

  await check('the game settings editor keeps its last slider\'s thumb inside the scroll area', async () => {
    await waitFor(() => driver.js(`return !document.querySelector('[data-testid=verify-panel]')`), 'the verification panel to go', 60000);
    await driver.click("//button[normalize-space()='Advanced Settings Editor']");
    await waitFor(() => driver.js(`return !!document.querySelector('[data-testid=gse-content]') && !!document.querySelector('.modal-visible')`), 'the editor', 60000);
    await driver.click("//button[contains(@class,'gse-tab') and normalize-space()='Audio']");
    await settled(driver, 8000);
    const v = await driver.js(`
      const area = document.querySelector('[data-testid=gse-content]');
      area.scrollTop = area.scrollHeight;
      const sliders = [...area.querySelectorAll('input[type=range]')];
      const last = sliders[sliders.length - 1];
      const a = area.getBoundingClientRect();
      const s = last.getBoundingClientRect();
      const scale = a.height / area.offsetHeight;
      return { count: sliders.length, label: last.id, below: (a.bottom - s.bottom) / scale, left: (s.left - a.left) / scale, right: (a.right - s.right) / scale };`);
    await shot(driver, '05-editor-last-slider');
    console.log(`     (last slider ${v.label}: ${v.below.toFixed(1)} px above the area's bottom edge, ${v.left.toFixed(1)} px from its left)`);
    // The thumb stands out of the slider's box by a few pixels; the area keeps more than that free.
    if (v.below < 8) return `the last slider ends ${v.below.toFixed(1)} px above the scroll area's edge`;
    if (v.left < 1) return `the sliders touch the area's left edge (${v.left.toFixed(1)} px)`;
    await driver.click("//div[contains(@class,'gse-footer')]//button[normalize-space()='Cancel']");
    await waitFor(() => driver.js(`return !document.querySelector('[data-testid=gse-content]')`), 'the editor to close');
    return expectEqual(v.count, 6, 'sliders on the Audio tab');
  });

  await check('a sign-in answered by an HTML error page shows the page\'s words, cut short, not its source', async () => {
    await driver.click('button[aria-label="Home"]');
    await waitFor(async () => (await textOf(driver, '[data-testid=signin-title]')) === 'SIGN IN', 'the sign-in card', 60000);
    await driver.type('#email', ACCOUNT.email);
    await driver.type('#password', ACCOUNT.password);
    await driver.click("//form[@data-testid='auth-form']//button[@type='submit']");
    const v = await waitFor(() => driver.js(`
      const m = document.querySelector('[data-testid=floating-error][data-visible=true]');
      if (!m) return null;
      const r = m.getBoundingClientRect();
      const card = document.querySelector('[data-testid=signin-card]').getBoundingClientRect();
      return { text: m.textContent, height: m.offsetHeight, width: r.width, cardWidth: card.width };`), 'the sign-in error', 60000);
    await shot(driver, '06-sign-in-error-page');
    const asked = gs.requests.filter((r) => r.path.endsWith('/User/modernAuth')).length;
    if (asked !== 1) return `${asked} sign-in requests`;
    if (/[<>{}]/.test(v.text) || /DOCTYPE|font-family|__errorContext/.test(v.text)) return `the card shows markup: ${v.text.slice(0, 200)}`;
    if (!v.text.startsWith('Internal Server Error The server encountered an unexpected condition')) return `the card reads ${JSON.stringify(v.text)}`;
    if (v.text.length > 200) return `the card shows ${v.text.length} characters`;
    const signedIn = await driver.js(store('s.app.getState().isLoggedIn'));
    return expectEqual({ signedIn, tall: v.height <= 120 }, { signedIn: false, tall: true }, 'after the error page');
  });
}

async function main() {
  if (!binary || !fs.existsSync(binary)) {
    record('the launcher binary exists', false, `no such file: ${binary || '(none given)'}`);
    return;
  }
  const profile = makeProfile('first-touch');
  const game = path.join(profile.root, 'game');
  const other = path.join(profile.root, 'other');
  fs.mkdirSync(game);
  fs.mkdirSync(other);
  cleanupOnSignal(() => removeTree(profile.root));
  let gs = null;
  let driver = null;
  let launcherPid = null;
  try {
    gs = await startGameServer({
      servers: [{ key: 'touch', dialect: 'modern', info: { authHash: '1.0', onlineNumber: 2, serverVersion: '1.0' }, accounts: [{ ...ACCOUNT, userId: 5 }] }],
      list: [{ id: SERVER.id, name: SERVER.name, ip_address: '{base}/touch/Engine.svc', category: 'Race' }],
    });
    const send = (res, status, type, body) => {
      res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body), connection: 'close' });
      res.end(body);
    };
    const cdn = `${gs.base}/cdn`;
    gs.route('GET', '/api/cdn_list.json', (req, res) => send(res, 200, 'application/json', JSON.stringify([{ name: 'Failing CDN', url: cdn }])));
    gs.route('GET', '/cdn/index.xml', (req, res) => send(res, 200, 'application/xml', indexXml()));
    for (let s = 1; s <= SECTIONS; s++) gs.route('GET', `/cdn/section${s}.dat`, (req, res) => send(res, 500, 'text/plain', 'no'));
    gs.route('POST', '/touch/Engine.svc/User/modernAuth', (req, res) => send(res, 500, 'text/html; charset=utf-8', ERROR_PAGE));

    let display = process.env.DISPLAY;
    if (!display) display = (await startXvfb('1920x1080x24')).display;
    driver = new Driver(profileEnv(profile, display), binary);
    await driver.start();
    await check('the launcher opens with the local endpoints, a game folder without the game and the failing CDN', async () => {
      const opened = await openLauncherSession(driver, binary);
      if (opened.error) return opened.error;
      launcherPid = opened.pid;
      await restartPageWith(driver, {
        'sorvel-test-endpoints': { API_MAIN: gs.api, DEFAULT_CDN: cdn },
        'launcher-settings': { state: { settings: { installationDirectory: game, selectedCDN: cdn } }, version: 1 },
      }, { clear: true });
    });
    if (!launcherPid) return;
    await run(driver, { game, other, gs });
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
      await endChildren();
      removeTree(profile.root);
    }
  }
}

main()
  .catch((e) => record('e2e first touch run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e-first-touch'));
