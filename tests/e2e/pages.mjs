#!/usr/bin/env node
// The game settings editor, the diagnostics page and the update button in the
// real window, driven like a user would: the editor against a settings file in
// a temporary Wine prefix (load, change, save, reload, a refused save); the
// diagnostics text copied and read back from the desktop clipboard; the update
// check against a local update host, first with nothing newer, then with a
// newer release installed over a copy of the launcher.
//
//   node tests/e2e/pages.mjs <sorvel-launcher (automation build)> <update_serve> <clipboard_read> [screenshot folder]
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  Driver, alive, check, cleanupOnSignal, expectEqual, finish, endChildren, removeTree, openLauncherSession, profileEnv,
  record, startXvfb, waitFor, startToolServer, makeProfile,
} from './lib.mjs';
import { xDialogs } from './x_dialogs.mjs';

const [binary, updateServe, clipboardRead] = process.argv.slice(2, 5).map((p) => (p ? path.resolve(p) : ''));
const shots = path.resolve(process.argv[5] || path.join(os.tmpdir(), 'sorvel-e2e-pages'));
const here = path.dirname(fileURLToPath(import.meta.url));
// The file as the launcher writes it, so a save changes exactly the values it changes.
const FIXTURE = path.join(here, '..', 'data', 'game_settings', 'full_written.xml');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const CTRL = '\uE009';
const OFFERED = 'SorvelLauncher-1.5.0.AppImage';

const startUpdateHost = async (file, version) => {
  const { proc, info } = await startToolServer(updateServe, [file, OFFERED, version]);
  return { proc, base: info.base };
};

const requestsSeen = async (host) => (await fetch(`${host.base}/__requests`)).json();

// ---- driving the page ----

async function find(driver, css) {
  const v = await driver.s('POST', '/element', { using: 'css selector', value: css });
  return v[ELEMENT];
}
async function click(driver, css) {
  await driver.s('POST', `/element/${await find(driver, css)}/click`, {});
}
// Clicks the first element matching `css` whose text is `text`.
async function clickText(driver, css, text) {
  const id = await driver.js(
    `const [css, text] = arguments; return [...document.querySelectorAll(css)].find((e) => e.textContent.trim() === text) || null;`,
    css,
    text,
  );
  if (!id) throw new Error(`no ${css} reading ${JSON.stringify(text)}`);
  await driver.s('POST', `/element/${id[ELEMENT]}/click`, {});
}
// Replaces a text field's content the way a user does: select all, type.
// (WebKitWebDriver drops what follows a modifier release in one text.)
async function retype(driver, css, text) {
  const id = await find(driver, css);
  await driver.s('POST', `/element/${id}/value`, { text: `${CTRL}a` });
  await driver.s('POST', `/element/${id}/value`, { text });
}
// Waits until the finite animations below `css` (entrances, fades) have run.
const settled = (driver, css) =>
  waitFor(() => driver.js(`const root = document.querySelector(arguments[0]);
    return !!root && root.getAnimations({ subtree: true }).every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);`, css),
  `the animations of ${css}`);
async function pressCtrl(driver, key) {
  await driver.s('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: CTRL }, { type: 'keyDown', value: key }, { type: 'keyUp', value: key }, { type: 'keyUp', value: CTRL }] }],
  });
}
const text = (driver, css) => driver.js(`return document.querySelector(arguments[0])?.textContent ?? null`, css);

async function screenshot(driver, display, ownDisplay, name) {
  fs.mkdirSync(shots, { recursive: true });
  const file = path.join(shots, `${name}.png`);
  if (ownDisplay) {
    // The whole screen, so what WebKit draws outside the page (an alert box) is in it too.
    const r = spawnSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: display } });
    if (r.status === 0) {
      console.log(`     screenshot: ${file}`);
      return;
    }
  }
  const png = await driver.s('GET', '/screenshot');
  fs.writeFileSync(file, Buffer.from(png, 'base64'));
  console.log(`     screenshot: ${file}`);
}

function readClipboard(display) {
  const r = spawnSync(clipboardRead, [], { env: { ...process.env, DISPLAY: display }, timeout: 30000 });
  if (r.status !== 0) throw new Error(`clipboard_read: status ${r.status} ${String(r.stderr).trim()}`);
  return String(r.stdout);
}

async function session(env, launch) {
  const driver = new Driver(env, launch);
  await driver.start();
  const opened = await openLauncherSession(driver, launch);
  if (opened.error) throw new Error(opened.error);
  await waitFor(() => driver.js('return !!document.querySelector("[data-testid=shell]") && !!window.__SORVEL_TEST__'), 'the shell', 60000);
  return { driver, pid: opened.pid };
}

// ---- the copy text, built here from what the native side answers ----

const gb = (bytes) => `${(bytes / 1073741824).toFixed(1)} GB`;
function cpuBrand(brand) {
  if (!brand) return 'Unknown';
  const t = brand
    .replace(/AMD\s+/, 'AMD ')
    .replace(/Intel\(R\) Core\(TM\)\s*/, 'Intel\u00ae Core\u2122 ')
    .replace(/CPU\s+@\s+\d+(?:\.\d+)?(?:GHz|MHz)/i, '')
    .trim();
  return t || 'Unknown';
}
function expectedCopy(si, ids, page) {
  return [
    `Operating System: ${si.os_name} ${si.os_version}`, `Kernel Version: ${si.kernel_version}`, `Hostname: ${si.hostname}`,
    `Screen Resolution: ${page.screen}`, '',
    'Launcher Version: 1.4.0', `Language: ${page.language || 'en-US'}`, 'Install Directory: /games/e2e world', 'Credentials Saved: No',
    'Proxy: Disabled', 'Discord RPC: Enabled', 'Insider: Release Only', '',
    'Server Name: E2E Server', 'Server Address: http://127.0.0.1:9', `CDN Address: ${page.cdn}`, 'Client Method: HTTP', '',
    `CPU: ${cpuBrand(si.cpu_brand)}`, `CPU Cores: ${si.cpu_cores}`, `RAM: ${gb(si.total_memory)} (${page.used} used)`,
    `GPU: ${si.gpu_name}`, `GPU Driver: ${si.gpu_driver}`, `Disk Free: ${page.diskFree}`, `Disk Total: ${gb(si.disk_total)}`,
    `Disk Type: ${si.disk_kind}`, '',
    `X-HWID: ${ids[0]}`, `X-HiddenHWID: ${ids[1]}`,
  ].join('\n');
}

// ---- the checks ----

async function updateWithNothingNewer(driver, host) {
  const state = () => driver.js(`const b = document.querySelector('[data-testid=update-button]');
    return { label: b.getAttribute('aria-label'), disabled: b.disabled, angle: b.querySelector('[data-angle]').dataset.angle,
             card: !!document.querySelector('[data-testid=update-card]') }`);
  await check('with nothing newer the update button comes to rest after its first check', async () => {
    await waitFor(async () => (await requestsSeen(host)).length === 1, 'the first check');
    const v = await waitFor(async () => {
      const s = await state();
      return !s.disabled && s.label === 'Check for updates' ? s : null;
    }, 'the spin to end');
    return expectEqual(v, { label: 'Check for updates', disabled: false, angle: '0', card: false }, 'button');
  });

  await check('a click spins the icon and checks again 2 s later', async () => {
    await click(driver, '[data-testid=update-button]');
    const spinning = await state();
    if (!spinning.disabled) return 'the button is not disabled while it spins';
    await waitFor(async () => (await requestsSeen(host)).length === 2, 'the second check', 60000);
    await waitFor(async () => !(await state()).disabled, 'the spin to end', 60000);
    return expectEqual(await state(), { label: 'Check for updates', disabled: false, angle: '0', card: false }, 'button');
  });
}

async function diagnostics(driver, display, own) {
  let expectedCopyText = null;
  await check('Ctrl+D shows the Diagnostics button and the page lists the native facts', async () => {
    await pressCtrl(driver, 'd');
    await waitFor(() => driver.js(`return document.querySelector('[data-testid=diagnostics-holder]').classList.contains('is-shown')`), 'the button');
    await click(driver, 'button[aria-label=Diagnostics]');
    await waitFor(() => driver.js(`return /^[0-9A-F]{40}$/.test([...document.querySelectorAll('.diag-row')].find((r) => r.firstChild.textContent === 'X-HWID')?.lastChild.textContent)`), 'the identifiers');
    await waitFor(() => driver.js(`return !document.querySelector('.diag-page').textContent.includes('...')`), 'the system facts');
    await settled(driver, '.page-column');
    await screenshot(driver, display, own, 'diagnostics');
    const cards = await driver.js(`return [...document.querySelectorAll('.diag-card-title')].map((t) => t.textContent)`);
    return expectEqual(cards, ['System', 'Identification', 'Launcher', 'Server', 'Hardware'], 'cards');
  });

  await check('Copy All puts the diagnostics text on the desktop clipboard, byte for byte', async () => {
    const si = (await driver.invoke('get_system_info', {})).ok;
    const ids = (await driver.invoke('get_hwid_info', {})).ok;
    // Memory in use and free disk space move between two asks: those two as the page shows them.
    const page = await driver.js(`const row = (label) => [...document.querySelectorAll('.diag-row')].find((r) => r.firstChild.textContent === label).lastChild.textContent;
      return { screen: screen.width + 'x' + screen.height, language: navigator.language,
        cdn: window.__SORVEL_TEST__.stores.settings.getState().settings.selectedCDN,
        used: row('RAM').slice(row('RAM').indexOf('(') + 1, -' used)'.length), diskFree: row('Disk Free') }`);
    await click(driver, '[data-testid=copy-all]');
    await waitFor(async () => (await text(driver, '[data-testid=copy-all]')) === 'Copied!', 'Copied!');
    const copied = readClipboard(display);
    const expected = expectedCopy(si, ids, page);
    expectedCopyText = expected;
    if (copied !== expected) return `clipboard holds ${JSON.stringify(copied)}, expected ${JSON.stringify(expected)}`;
    await waitFor(async () => (await text(driver, '[data-testid=copy-all]')) === 'Copy All', 'the label to turn back', 60000);
    return true;
  });

  await check('a copy the clipboard refuses says so on the page', async () => {
    // A click from a script is no user's: the webview refuses the write.
    await driver.js(`document.querySelector('[data-testid=copy-all]').click()`);
    await waitFor(async () => (await text(driver, '[data-testid=copy-all]')) === 'Copy failed', 'Copy failed');
    const said = await text(driver, '.diag-copy-error');
    await screenshot(driver, display, own, 'diagnostics-copy-refused');
    if (!/^Could not copy to the clipboard: .+/.test(said)) return `the page says ${JSON.stringify(said)}`;
    await waitFor(async () => (await text(driver, '[data-testid=copy-all]')) === 'Copy All', 'the label to turn back', 60000);
    return readClipboard(display) === expectedCopyText ? true : 'the clipboard changed';
  });
}

async function editor(driver, display, own, settingsFile) {
  const original = fs.readFileSync(settingsFile, 'utf8');
  const open = async () => {
    await driver.js('window.__SORVEL_TEST__.gameSettingsEditor.open()');
    await waitFor(() => driver.js(`return !!document.querySelector('[data-testid=gse-content]') && !!document.querySelector('.modal-visible')`), 'the editor');
    await settled(driver, '.modal-layer');
  };
  const value = (css) => driver.js(`return document.querySelector(arguments[0]).value`, css);
  const pressed = () => driver.js(`return [...document.querySelectorAll('.gse-preset[aria-pressed=true]')].map((b) => b.textContent)`);
  const closed = () => waitFor(() => driver.js(`return !document.querySelector('[data-testid=game-settings-editor]')`), 'the editor to close');

  await check('the editor shows the file in the Wine prefix', async () => {
    await open();
    await screenshot(driver, display, own, 'editor-video');
    const video = {
      width: await value('#gse-screen_width'),
      height: await value('#gse-screen_height'),
      windowed: await driver.js(`return document.querySelector('.gse-check input').checked`),
      brightness: await text(driver, 'label[for=gse-brightness]'),
      fsaa: await text(driver, '[data-field=fsaa_level] .select-value'),
      shadow: await text(driver, '[data-field=shadow_detail] .select-value'),
      presets: await pressed(),
    };
    const v = expectEqual(video, { width: '2560', height: '1080', windowed: false, brightness: 'Brightness: 60%', fsaa: '4x', shadow: 'Select...', presets: [] }, 'video');
    if (v !== true) return v;
    await clickText(driver, '.gse-tab', 'Audio');
    await settled(driver, '.modal-layer');
    await screenshot(driver, display, own, 'editor-audio');
    const labels = await driver.js(`return [...document.querySelectorAll('[data-testid=gse-content] .gse-label')].map((l) => l.textContent)`);
    return expectEqual(labels, ['Audio Mode', 'Audio Quality', 'Master Volume: 100%', 'SFX Volume: 52%', 'Car Volume: 50%',
      'Speech Volume: 75%', 'Event Music Volume: 10%', 'Menu Music Volume: 30%'], 'audio labels');
  });

  await check('a preset, a typed width and a chosen camera are saved, and the file changes only there', async () => {
    await clickText(driver, '.gse-tab', 'Video');
    await clickText(driver, '.gse-preset', 'High');
    await retype(driver, '#gse-screen_width', '1600');
    if ((await value('#gse-screen_width')) !== '1600') return `width field reads ${await value('#gse-screen_width')}`;
    await clickText(driver, '.gse-tab', 'Gameplay');
    await click(driver, '[data-field=camera] .select-trigger');
    await clickText(driver, '[role=option]', 'Bumper');
    await clickText(driver, '.gse-footer .btn', 'Save Settings');
    await closed();
    const set = (xml, tag, v) => xml.replace(new RegExp(`<${tag}>[^<]*</${tag}>`), `<${tag}>${v}</${tag}>`);
    let expected = set(original, 'screenwidth', 1600);
    const high = { performancelevel: 3, basetexturefilter: 2, basetexturemaxani: 8, roadtexturefilter: 2, roadtexturemaxani: 8,
      carenvironmentmapenable: 3, globaldetaillevel: 3, roadreflectionenable: 2, shaderdetail: 4, shadowdetail: 2, fsaalevel: 2,
      motionblurenable: 1, particlesystemenable: 1, postprocessingenable: 1, rainenable: 1, watersimenable: 1, visualtreatment: 1,
      maxskidmarks: 2 };
    for (const [tag, v] of Object.entries(high)) expected = set(expected, tag, v);
    expected = set(expected, 'CameraPOV', 0).replace(/camera="\d+"/, 'camera="0"');
    if (expected === original) return 'the expected file equals the original';
    const after = fs.readFileSync(settingsFile, 'utf8');
    if (after === expected) return true;
    const a = after.split('\n');
    const e = expected.split('\n');
    const diff = a.map((line, i) => (line === e[i] ? null : `${i + 1}: ${JSON.stringify(line)} != ${JSON.stringify(e[i])}`)).filter(Boolean);
    return `the file differs from the expected one: ${diff.slice(0, 6).join('; ')}`;
  });

  await check('opening again reads the saved values back', async () => {
    await open();
    const v = { presets: await pressed(), tab: await text(driver, '.gse-tab-active'), camera: await text(driver, '[data-field=camera] .select-value') };
    await clickText(driver, '.gse-tab', 'Video');
    v.width = await value('#gse-screen_width');
    return expectEqual(v, { presets: ['High'], width: '1600', tab: 'Gameplay', camera: 'Bumper' }, 'reloaded');
  });

  await check('a refused save alerts with its own words, keeps the entry and leaves the file alone', async () => {
    const before = fs.readFileSync(settingsFile, 'utf8');
    await clickText(driver, '.gse-tab', 'Video');
    await retype(driver, '#gse-screen_width', '99999999999');
    await clickText(driver, '.gse-footer .btn', 'Save Settings');
    const alert = await waitFor(() => driver.s('GET', '/alert/text').catch(() => null), 'the alert');
    await screenshot(driver, display, own, 'editor-save-refused').catch((e) => console.log(`     (no screenshot with the alert: ${e.message})`));
    // The alert is the launcher's own dialog, which WebDriver reads but cannot
    // answer: Return in it, as a player does (x_windows is built beside clipboard_read).
    await xDialogs(path.join(path.dirname(clipboardRead), 'x_windows'), display).answer(['Return'], 'the alert');
    const expectedAlert = 'Failed to save settings. Make sure the game has been launched at least once.';
    if (alert !== expectedAlert) return `alert ${JSON.stringify(alert)}`;
    await waitFor(async () => (await text(driver, '.gse-footer .btn-primary')) === 'Save Settings', 'Save Settings again');
    const v = { width: await value('#gse-screen_width'), open: await driver.js(`return !!document.querySelector('[data-testid=gse-content]')`),
      enabled: await driver.js(`return !document.querySelector('.gse-footer .btn-primary').disabled`) };
    const kept = expectEqual(v, { width: '99999999999', open: true, enabled: true }, 'after the refusal');
    if (kept !== true) return kept;
    await clickText(driver, '.gse-footer .btn', 'Cancel');
    await closed();
    return fs.readFileSync(settingsFile, 'utf8') === before ? true : 'the file changed';
  });
}

async function updateInstalled(driver, display, own, host, pid, launcherCopy, payload) {
  await check('a newer release turns the button into an offer and opens the card 4 s after the check', async () => {
    await waitFor(async () => (await requestsSeen(host)).length === 1, 'the first check');
    const label = await waitFor(async () => {
      const l = await driver.js(`return document.querySelector('[data-testid=update-button]').getAttribute('aria-label')`);
      return l.startsWith('Update available') ? l : null;
    }, 'the offer');
    if (label !== 'Update available: 1.5.0') return `tooltip ${label}`;
    await waitFor(() => driver.js(`return !!document.querySelector('.update-card-shown')`), 'the card', 60000);
    await settled(driver, '[data-testid=update-card]');
    await screenshot(driver, display, own, 'update-offer');
    return expectEqual(await text(driver, '.update-card-subtitle'), 'Version 1.5.0', 'subtitle');
  });

  await check('Install downloads the release, replaces the launcher and starts the new version', async () => {
    await clickText(driver, '.update-install', 'Install');
    await waitFor(() => !alive(pid), 'the old launcher to end', 60000);
    driver.session = null;
    if (!fs.readFileSync(launcherCopy).equals(payload)) return 'the copy does not hold the new version';
    const seen = await requestsSeen(host);
    return expectEqual(seen, ['/latest.json', `/${OFFERED}`], 'requests');
  });
}

async function main() {
  for (const [what, file] of [['the launcher binary', binary], ['update_serve', updateServe], ['clipboard_read', clipboardRead]]) {
    if (!file || !fs.existsSync(file)) {
      record(`${what} exists`, false, `no such file: ${file || '(none given)'}`);
      return;
    }
  }
  const profile = makeProfile('pages', { home: 'home/erin', tmp: 'tmp', app: 'app' });
  cleanupOnSignal(() => removeTree(profile.root));
  try {
    let display = process.env.DISPLAY;
    let own = false;
    if (!display) {
      display = (await startXvfb('1920x1080x24')).display;
      own = true;
    }
    const settingsFile = path.join(profile.home, '.wine/drive_c/users/erin/AppData/Roaming/Need for Speed World/Settings/UserSettings.xml');
    fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
    fs.copyFileSync(FIXTURE, settingsFile);
    const env = profileEnv(profile, display);
    env.HOME = profile.home;
    env.TMPDIR = profile.tmp;
    delete env.APPDATA;

    // First run: the launcher is current.
    const current = await startUpdateHost(binary, '1.4.0');
    let s = await session({ ...env, SORVEL_TEST_UPDATE_HOST: current.base }, binary);
    try {
      await s.driver.js(`const st = window.__SORVEL_TEST__.stores;
        st.settings.getState().setSettings({ installationDirectory: '/games/e2e world', disableProxy: true });
        st.servers.getState().selectServer({ id: 'e2e', name: 'E2E Server', ip: 'http://127.0.0.1:9', category: 'Custom' });`);
      await updateWithNothingNewer(s.driver, current);
      await diagnostics(s.driver, display, own);
      await editor(s.driver, display, own, settingsFile);
    } finally {
      if (s.driver.session) await s.driver.s('DELETE', '').catch(() => {});
      await s.driver.stop();
      current.proc.stdin.end();
    }

    // Second run, from a copy of the launcher: a newer release is offered and installed.
    const payload = fs.readFileSync(binary);
    const launcherCopy = path.join(profile.app, 'sorvel-launcher');
    fs.writeFileSync(launcherCopy, Buffer.concat([payload, Buffer.from('\nthe copy before the update\n')]));
    fs.chmodSync(launcherCopy, 0o755);
    const newer = await startUpdateHost(binary, '1.5.0');
    s = await session({ ...env, SORVEL_TEST_UPDATE_HOST: newer.base }, launcherCopy);
    try {
      await updateInstalled(s.driver, display, own, newer, s.pid, launcherCopy, payload);
    } finally {
      if (s.driver.session) await s.driver.s('DELETE', '').catch(() => {});
      await s.driver.stop();
      newer.proc.stdin.end();
      // The new version started from the copy; end it.
      for (const d of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(d)) continue;
        try {
          if (fs.readlinkSync(`/proc/${d}/exe`) === launcherCopy) process.kill(Number(d), 'SIGTERM');
        } catch {}
      }
    }
  } finally {
    await endChildren();
    removeTree(profile.root);
  }
}

main()
  .catch((e) => record('e2e pages run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e pages'));
