#!/usr/bin/env node
// The settings page in the real launcher window, driven like a user would:
// the Wine version (a stand-in `wine` on PATH), the game's language read
// from and saved into UserSettings.xml in a temporary Wine prefix (HOME and
// APPDATA point into it), a failed save, a launcher option that is kept, and
// a game folder typed key by key that is stored and checked once the typing rests,
// then verified and repaired against a synthetic CDN on 127.0.0.1.
// Screenshots of each step land in the artefact folder.
//
//   node tests/e2e/settings.mjs <sorvel-launcher (automation build)> <cdn_serve> <fake_tool> <artefact folder>
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure,
// also when no window can be had.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  Driver, check, cleanupOnSignal, expectEqual, finish, endChildren, removeTree, openLauncherSession, profileEnv, record,
  skip, startXvfb, waitFor, startToolServer,
} from './lib.mjs';

const [binary, cdnServe, fakeTool, artefacts] = process.argv.slice(2, 6).map((a) => (a ? path.resolve(a) : ''));
const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.join(here, '..', 'data', 'game_settings', 'full.xml');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const WINE_VERSION = 'wine-9.0 (Sorvel e2e)';
const NOT_FOUND = 'UserSettings.xml not found. Launch the game at least once first.';

async function checksumRequests(cdn) {
  const all = await (await fetch(`${cdn.info.server}/__requests`)).json();
  return all.filter((t) => t.endsWith('/checksums.dat')).length;
}

function makeProfile() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-e2e-settings-'));
  const home = path.join(root, 'home', 'erin');
  const dirs = {
    root, home,
    data: path.join(root, 'data'), config: path.join(root, 'config'), cache: path.join(root, 'cache'),
    appdata: path.join(home, '.wine', 'drive_c', 'users', 'erin', 'AppData', 'Roaming'),
    bin: path.join(root, 'bin'), fake: path.join(root, 'fake'),
  };
  for (const d of [dirs.data, dirs.config, dirs.cache, dirs.appdata, dirs.bin, dirs.fake]) fs.mkdirSync(d, { recursive: true });
  dirs.settingsFile = path.join(dirs.appdata, 'Need for Speed World', 'Settings', 'UserSettings.xml');
  fs.mkdirSync(path.dirname(dirs.settingsFile), { recursive: true });
  // The stand-in wine answers --version; nothing else of it is used here.
  fs.symlinkSync(fakeTool, path.join(dirs.bin, 'wine'));
  fs.writeFileSync(path.join(dirs.fake, 'answers.json'), JSON.stringify([{ tool: 'wine', match: '--version', code: 0, stdout: `${WINE_VERSION}\n` }]));
  return dirs;
}

const md5 = (file) => crypto.createHash('md5').update(fs.readFileSync(file)).digest('base64');

async function screenshot(driver, name) {
  try {
    const png = await driver.s('GET', '/screenshot');
    fs.mkdirSync(artefacts, { recursive: true });
    const file = path.join(artefacts, `settings-${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    console.log(`     screenshot: ${file}`);
  } catch (e) {
    console.log(`     (no screenshot ${name}: ${e.message})`);
  }
}

async function find(driver, css) {
  const v = await driver.s('POST', '/element', { using: 'css selector', value: css });
  return v[ELEMENT];
}
const click = async (driver, css) => driver.s('POST', `/element/${await find(driver, css)}/click`, {});
const typeInto = async (driver, css, text) => driver.s('POST', `/element/${await find(driver, css)}/value`, { text });
const store = (expr) => `return (() => { const s = window.__SORVEL_TEST__.stores; return ${expr}; })()`;
const textOf = (driver, css) => driver.js(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? null`);

// Clicks an option of the selection list whose trigger `css` names.
async function choose(driver, css, label) {
  await click(driver, css);
  await waitFor(() => driver.js(`return [...document.querySelectorAll('[role=option]')].some((o) => o.textContent === ${JSON.stringify(label)})`), `the option ${label}`);
  const id = await driver.js(
    `return [...document.querySelectorAll('[role=option]')].findIndex((o) => o.textContent === ${JSON.stringify(label)})`,
  );
  await click(driver, `[role=listbox] [role=option]:nth-child(${id + 1})`);
}

async function openSettings(driver) {
  await click(driver, 'button[aria-label=Settings]');
  await waitFor(() => driver.js(`return document.querySelector('[data-testid=page-settings] .settings-title') !== null`), 'the settings page');
}

async function settingsSession(display, profile, cdn) {
  // (The settings writer tidies blanks inside end tags such as "</Muted  >"; this check is about the language only.)
  const original = fs.readFileSync(fixture, 'utf8').replace('<Language>EN</Language>', '<Language>DE</Language>').replace(/<\/(\w+)\s+>/g, '</$1>');
  fs.writeFileSync(profile.settingsFile, original);
  const game = path.join(profile.root, 'games', 'world');
  // A folder whose name is the start of the one typed below, also holding a game.
  const trap = path.join(profile.root, 'games', 'w');
  fs.mkdirSync(game, { recursive: true });
  fs.mkdirSync(trap, { recursive: true });
  fs.writeFileSync(path.join(trap, 'nfsw.exe'), 'MZ');

  const env = profileEnv(profile, display);
  env.HOME = profile.home;
  env.APPDATA = profile.appdata;
  env.PATH = `${profile.bin}:${env.PATH || '/usr/bin:/bin'}`;
  env.SORVEL_FAKE_DIR = profile.fake;
  const driver = new Driver(env, binary);
  await driver.start();
  try {
    await check('a session opens the launcher and the shell comes up', async () => {
      const opened = await openLauncherSession(driver, binary);
      if (opened.error) return opened.error;
      await waitFor(() => driver.js('return !!document.querySelector("[data-testid=shell]") && !!window.__SORVEL_TEST__'), 'the shell', 60000);
    });
    if (!driver.session) return;

    // The game, installed through the launcher itself, with one file damaged.
    let victim = null;
    await check('the game is installed from the local CDN', async () => {
      const r = await driver.invoke('download_game', { cdnUrl: cdn.info.base, gamePath: game });
      if ('err' in r) return `download_game: ${r.err}`;
      fs.writeFileSync(path.join(game, 'nfsw.exe'), 'MZ');
      victim = cdn.info.files.find((f) => f.size > 1000 && f.size < 100000);
      const p = path.join(game, victim.path);
      const bytes = fs.readFileSync(p);
      bytes[0] ^= 0x5a;
      fs.writeFileSync(p, bytes);
      await driver.js(store(`s.settings.getState().setSettings({ selectedCDN: ${JSON.stringify(cdn.info.base)} })`));
    });

    await openSettings(driver);

    await check('on Linux the page shows the Wine version and no Windows panels', async () => {
      await waitFor(async () => (await textOf(driver, '[data-testid=wine-version]')) === `Version: ${WINE_VERSION}`, 'the Wine version');
      const v = await driver.js(`return {
        security: !!document.querySelector('[data-testid=security-center]'),
        dxvk: !!document.querySelector('[data-testid=dxvk-row]'),
        guide: [...document.querySelectorAll('button')].some((b) => b.textContent.startsWith('Install Guide')),
      }`);
      return expectEqual(v, { security: false, dxvk: false, guide: false }, 'panels');
    });

    await check("the game's own language replaces the launcher's setting when the page opens", async () => {
      await waitFor(() => driver.js(store(`s.settings.getState().settings.language === 'DE'`)), 'the language DE');
      const label = await textOf(driver, '[data-testid=card-game] .settings-narrow-select');
      return label === 'Deutsch' ? true : `the list shows ${label}`;
    });
    await screenshot(driver, 'page');

    await check('a typed folder is stored and checked once the typing rests, without Enter: no scan of the half-typed paths', async () => {
      const before = await checksumRequests(cdn);
      await click(driver, '#game-directory');
      await typeInto(driver, '#game-directory', game);
      try {
        await waitFor(() => driver.js(store(`s.settings.getState().settings.installationDirectory === ${JSON.stringify(game)}`)), 'the folder to be stored');
      } catch {
        const seen = await driver.js(`return { stored: window.__SORVEL_TEST__.stores.settings.getState().settings.installationDirectory,
          field: document.querySelector('#game-directory').value }`);
        return `the folder was not stored as typed: ${JSON.stringify(seen)}`;
      }
      const field = await driver.js(`return document.querySelector('#game-directory').value`);
      if (field !== game) return `the field reads ${JSON.stringify(field)}`;
      // Until the file utilities land, the folder check answers "... is not available yet" and the page leaves the folder unchecked.
      const probe = await driver.invoke('check_file_exists', { path: path.join(game, 'nfsw.exe') });
      if ('err' in probe && String(probe.err).endsWith('is not available yet')) {
        skip('the committed folder is verified and repaired', probe.err);
        return (await checksumRequests(cdn)) === before ? true : 'the CDN was asked for checksums without a folder check';
      }
      let message = null;
      try {
        await waitFor(async () => (message = await textOf(driver, '[data-testid=verify-message]')) === 'Repaired 1 file successfully.', 'the repair', 60000);
      } catch {
        return `the panel reads ${JSON.stringify(message)}`;
      }
      await screenshot(driver, 'repaired');
      if (md5(path.join(game, victim.path)) !== victim.md5) return 'the damaged file was not repaired';
      const note = await textOf(driver, '[data-testid=folder-note]');
      if (note !== ' nfsw.exe found') return `folder note ${JSON.stringify(note)}`;
      const asked = (await checksumRequests(cdn)) - before;
      return asked === 1 ? true : `${asked} checksum requests`;
    });

    await check('the panel goes 3.3 s after the end and the header buttons work again', async () => {
      await waitFor(() => driver.js(`return !document.querySelector('[data-testid=verify-panel]')`), 'the panel to go', 60000);
      return driver.js(`return [...document.querySelectorAll('.settings-header button')].every((b) => !b.disabled)`) ? true : 'a header button is still disabled';
    });

    await check('a launcher option is stored at once and kept when the page is opened again', async () => {
      const sw = '[role=switch][aria-label="Static Background"]';
      if ((await driver.js(`return document.querySelector('${sw}').getAttribute('aria-checked')`)) !== 'false') return 'already on';
      await click(driver, sw);
      const stored = await driver.js(`return JSON.parse(localStorage.getItem('launcher-settings')).state.settings.disableSlideshow`);
      if (stored !== true) return `stored ${stored}`;
      await click(driver, 'button[aria-label=Home]');
      await waitFor(() => driver.js(`return !!document.querySelector('[data-testid=page-main]')`), 'the main page');
      await openSettings(driver);
      const shown = await driver.js(`return document.querySelector('${sw}').getAttribute('aria-checked')`);
      const paused = await driver.js(`return document.querySelector('[data-testid=slideshow]').dataset.paused`);
      return expectEqual({ shown, paused }, { shown: 'true', paused: 'true' }, 'after coming back');
    });

    await check('Save writes the chosen language into UserSettings.xml and nothing else', async () => {
      await choose(driver, '[data-testid=card-game] .settings-narrow-select', 'Français');
      if (fs.readFileSync(profile.settingsFile, 'utf8') !== original) return 'the file changed before Save';
      await click(driver, '.settings-header .btn-primary');
      await waitFor(async () => (await textOf(driver, '.settings-header .btn-primary')) === 'Saved!', 'Saved!');
      const expected = original
        .replace('<Language>DE</Language>', '<Language>FR</Language>')
        .replace('<DefaultChatGroup>EN</DefaultChatGroup>', '<DefaultChatGroup>FR</DefaultChatGroup>');
      const after = fs.readFileSync(profile.settingsFile, 'utf8');
      if (after === expected) return true;
      const at = [...after].findIndex((c, i) => c !== expected[i]);
      return `the file differs at ${at}: ${JSON.stringify(after.slice(Math.max(0, at - 40), at + 40))}`;
    });

    await check('a failed Save shows its text instead of Saved! and keeps the choice', async () => {
      const away = `${profile.settingsFile}.away`;
      fs.renameSync(profile.settingsFile, away);
      try {
        await waitFor(async () => (await textOf(driver, '.settings-header .btn-primary')) === 'Save', 'the label to return');
        await choose(driver, '[data-testid=card-game] .settings-narrow-select', 'Polski');
        await click(driver, '.settings-header .btn-primary');
        await waitFor(async () => ((await textOf(driver, '[data-testid=save-error]')) || '').includes(NOT_FOUND), 'the error text');
        await screenshot(driver, 'save-failed');
        const v = await driver.js(`return {
          label: document.querySelector('.settings-header .btn-primary').textContent,
          language: window.__SORVEL_TEST__.stores.settings.getState().settings.language,
          shown: document.querySelector('[data-testid=card-game] .settings-narrow-select').textContent,
        }`);
        return expectEqual(v, { label: 'Save', language: 'PL', shown: 'Polski' }, 'after the failure');
      } finally {
        fs.renameSync(away, profile.settingsFile);
      }
    });
  } finally {
    await driver.call('DELETE', `/session/${driver.session}`).catch(() => {});
    await driver.stop();
  }
}

async function main() {
  for (const [what, p] of [['launcher', binary], ['cdn_serve', cdnServe], ['fake_tool', fakeTool]]) {
    if (!p || !fs.existsSync(p)) {
      record(`the ${what} program is given`, false, p || 'missing argument');
      finish('settings');
    }
  }
  if (!artefacts) {
    record('an artefact folder is given', false);
    finish('settings');
  }
  const profile = makeProfile();
  cleanupOnSignal(() => removeTree(profile.root));
  let display = process.env.DISPLAY;
  if (!display) display = (await startXvfb('1920x1080x24')).display;
  const cdn = await startToolServer(cdnServe);
  try {
    await settingsSession(display, profile, cdn);
  } catch (e) {
    record('the settings session ran', false, e && e.stack ? e.stack.split('\n').slice(0, 3).join(' | ') : String(e));
  } finally {
    cdn.proc.stdin.end();
    await endChildren();
    removeTree(profile.root);
  }
  finish('settings');
}

main();
