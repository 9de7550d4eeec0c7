#!/usr/bin/env node
// The launcher's own dialogs in the real window, seen and answered through
// the X server as a player meets them: the page's alert, confirm and prompt
// (a dialog with the launcher's caption, modal over its window, not the
// engine's box titled with the page's address) and the folder chooser's
// first folder (the home folder, not the recent files, when the page names
// none). Screenshots of the whole screen land in the artefact folder.
//
//   node tests/e2e/dialogs.mjs <sorvel-launcher (automation build)> <x_windows> <artefact folder>
//
// Always on its own Xvfb: without a window manager the top-level windows are
// the root's own children, as x_windows reads them. Exits non-zero on any
// failure, also when no window can be had.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { xDialogs } from './x_dialogs.mjs';
import {
  Driver, check, cleanupOnSignal, closeSessionAndWait, endChildren, expectEqual, finish, makeProfile, openShownLauncher,
  profileEnv, record, removeTree, sleep, startXvfb, waitFor,
} from './lib.mjs';

const [binary, xWindows] = process.argv.slice(2, 4).map((p) => (p ? path.resolve(p) : ''));
const shots = path.resolve(process.argv[4] || path.join(os.tmpdir(), 'sorvel-e2e-dialogs'));
const CAPTION = 'SorvelLauncher';
const SAVE_FAILED = 'Failed to save settings. Make sure the game has been launched at least once.';
const SCREEN = { width: 1920, height: 1080 };

let display = '';
let x = null;  // xDialogs on that display

// After a moment, so that a window just mapped has drawn itself.
async function screenshot(name) {
  await sleep(700);
  fs.mkdirSync(shots, { recursive: true });
  const file = path.join(shots, `${name}.png`);
  const r = spawnSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: display }, timeout: 60000 });
  console.log(r.status === 0 ? `     screenshot: ${file}` : `     (no screenshot ${name}: status ${r.status})`);
}

async function windowLog(driver, prefix) {
  const r = await driver.invoke('__test_window_log', {});
  if (!('ok' in r)) throw new Error(`window log: ${r.err}`);
  return r.ok.filter((e) => e.startsWith(prefix)).map((e) => JSON.parse(e.slice(prefix.length)));
}

// Calls window[kind](...args) from a timer, so that the script returns
// before the page blocks in the dialog; the answer lands in window.__answer.
const openPageDialog = (driver, kind, args) =>
  driver.js(
    `const [kind, args] = arguments;
     window.__answer = undefined;
     setTimeout(() => { const v = window[kind](...args); window.__answer = { v: v === undefined ? 'undefined' : v }; }, 0);
     return true;`,
    kind,
    args,
  );
const pageAnswer = (driver) => waitFor(() => driver.js('return window.__answer ?? null'), 'the page to get its answer', 30000);

// The X facts of a dialog of the launcher over its main window.
function dialogFacts(shown) {
  const { dialog, owner } = shown;
  const inside = (w, box) => w.x >= box.x && w.y >= box.y && w.x + w.width <= box.x + box.width && w.y + w.height <= box.y + box.height;
  return {
    title: dialog.name,
    over: owner ? { name: owner.name, width: owner.width, height: owner.height } : null,
    dialog: dialog.types.includes('_NET_WM_WINDOW_TYPE_DIALOG'),
    modal: dialog.states.includes('_NET_WM_STATE_MODAL'),
    onScreen: inside(dialog, { x: 0, y: 0, ...SCREEN }),
    centredOverOwner: !!owner && Math.abs(dialog.x + dialog.width / 2 - (owner.x + owner.width / 2)) <= 2 &&
      Math.abs(dialog.y + dialog.height / 2 - (owner.y + owner.height / 2)) <= 2,
  };
}
const EXPECTED_FACTS = {
  title: CAPTION, over: { name: CAPTION, width: 1280, height: 720 }, dialog: true, modal: true, onScreen: true, centredOverOwner: true,
};

// Runs `run` for each case; gathers what differs. A case that throws ends the
// table: its dialog may still be open, and the page waiting on it.
async function eachCase(cases, labelOf, run) {
  const problems = [];
  for (const c of cases) {
    const label = labelOf(c);
    try {
      const r = await run(c, label);
      if (r !== true) problems.push(r);
    } catch (e) {
      problems.push(`${label}: ${e.message}`);
      break;
    }
  }
  return problems.length ? problems.join('\n') : true;
}

async function pageDialogs(driver) {
  await check("the page's alert is the launcher's own dialog: its caption, modal over the main window, the page's text, OK", async () => {
    const before = (await windowLog(driver, 'script-dialog ')).length;
    await openPageDialog(driver, 'alert', [SAVE_FAILED]);
    const shown = await x.shown("the alert's dialog over the launcher window (the engine's own box is drawn inside the page)");
    await screenshot('alert-save-failed');
    // WebDriver still sees the text the page is waiting on.
    const seen = await driver.s('GET', '/alert/text').catch((e) => `(${e.message})`);
    x.press(shown.dialog.id, 'Return');
    await x.gone('the alert to close on Return');
    const answer = await pageAnswer(driver);
    const logged = (await windowLog(driver, 'script-dialog ')).slice(before);
    return expectEqual(
      { facts: dialogFacts(shown), seen, answer, logged },
      {
        facts: EXPECTED_FACTS,
        seen: SAVE_FAILED,
        answer: { v: 'undefined' },
        logged: [{ type: 'alert', title: CAPTION, message: SAVE_FAILED, default_text: null, transient_for: 'main', modal: true }],
      },
      'alert',
    );
  });

  await check('confirm and prompt give the page what the player answered: OK, Escape, the default text or typed text', async () => {
    const cases = [
      { kind: 'confirm', args: ['Remove this server?'], keys: [['key', 'Return']], answer: true },
      { kind: 'confirm', args: ['Remove this server?'], keys: [['key', 'Escape']], answer: false },
      { kind: 'prompt', args: ['Server name', 'My server'], keys: [['key', 'Return']], answer: 'My server' },
      { kind: 'prompt', args: ['Server name', 'My server'], keys: [['key', 'Control_L+a'], ['type', 'Race night 2'], ['key', 'Return']], answer: 'Race night 2' },
      { kind: 'prompt', args: ['Server name', 'My server'], keys: [['key', 'Escape']], answer: null },
    ];
    return eachCase(cases, (c) => `${c.kind}(${c.args.map((a) => JSON.stringify(a)).join(', ')}) with ${c.keys.map((k) => k[1]).join(' ')}`, async (c, label) => {
      const before = (await windowLog(driver, 'script-dialog ')).length;
      await openPageDialog(driver, c.kind, c.args);
      const shown = await x.shown(`the dialog of ${label}`);
      if (c.kind === 'prompt' && c.keys.length > 1) await screenshot('prompt');
      for (const [op, arg] of c.keys) (op === 'type' ? x.type : x.press)(shown.dialog.id, arg);
      await x.gone(`the dialog of ${label} to close`);
      const got = (await pageAnswer(driver)).v;
      const logged = (await windowLog(driver, 'script-dialog ')).slice(before);
      const want = [{ type: c.kind, title: CAPTION, message: c.args[0], default_text: c.kind === 'prompt' ? c.args[1] : null, transient_for: 'main', modal: true }];
      return expectEqual({ facts: dialogFacts(shown), got, logged }, { facts: EXPECTED_FACTS, got: c.answer, logged: want }, label);
    });
  });

  await check('a long alert stays on the screen, its text scrolled inside the dialog, and OK still answers it', async () => {
    const long = Array.from({ length: 120 }, (_, i) => `section${i}.dat: transfer failed`).join('; ');
    await openPageDialog(driver, 'alert', [long]);
    const shown = await x.shown('the long alert');
    await screenshot('alert-long');
    x.press(shown.dialog.id, 'Return');
    await x.gone('the long alert to close');
    const answer = await pageAnswer(driver);
    const facts = dialogFacts(shown);
    const low = shown.dialog.height <= 720;
    return expectEqual({ onScreen: facts.onScreen, low, answer }, { onScreen: true, low: true, answer: { v: 'undefined' } }, `dialog ${shown.dialog.width} x ${shown.dialog.height}`);
  });
}

async function folderChooser(driver, profile) {
  await check('the folder chooser opens at the home folder without a default path, else at the given folder or the one it would be in', async () => {
    const cases = [
      { label: 'no default path', defaultPath: undefined, folder: profile.home, key: 'Escape', chosen: null, shot: 'folder-chooser-home' },
      { label: 'the game folder', defaultPath: profile.games, folder: profile.games, key: 'Escape', chosen: null },
      { label: 'a folder not made yet', defaultPath: path.join(profile.games, 'not-made-yet'), folder: profile.games, key: 'Escape', chosen: null },
      // Select without clicking a place first gives the folder shown.
      { label: 'Select at once', defaultPath: undefined, folder: profile.home, key: 'Return', chosen: profile.home },
    ];
    return eachCase(cases, (c) => c.label, async (c) => {
      const before = (await windowLog(driver, 'file-chooser ')).length;
      await driver.js(
        `const [defaultPath] = arguments;
         window.__chosen = undefined;
         const options = { directory: true, multiple: false, title: 'Select game folder' };
         if (defaultPath !== null) options.defaultPath = defaultPath;
         window.__SORVEL_IPC__.invoke('plugin:dialog|open', { options }).then((v) => (window.__chosen = { v }), (e) => (window.__chosen = { err: String(e) }));
         return true;`,
        c.defaultPath ?? null,
      );
      const shown = await x.shown(`the folder chooser (${c.label})`);
      const logged = await waitFor(async () => {
        const all = (await windowLog(driver, 'file-chooser ')).slice(before);
        return all.length ? all : null;
      }, 'the chooser in the window log', 30000);
      if (c.shot) await screenshot(c.shot);
      x.press(shown.dialog.id, c.key);
      await x.gone(`the folder chooser (${c.label}) to close`);
      const chosen = await waitFor(() => driver.js('return window.__chosen ?? null'), 'the reply of plugin:dialog|open', 30000);
      return expectEqual(
        { title: shown.dialog.name, over: shown.owner && shown.owner.name, logged, chosen },
        { title: 'Select game folder', over: CAPTION, logged: [{ title: 'Select game folder', directory: true, current_folder: c.folder }], chosen: { v: c.chosen } },
        c.label,
      );
    });
  });
}

async function main() {
  if (!binary || !fs.existsSync(binary) || !xWindows || !fs.existsSync(xWindows)) {
    record('the launcher and x_windows are given', false, `got ${process.argv.slice(2).join(' ')}`);
    return;
  }
  const profile = makeProfile('dialogs', { home: 'home/erin', games: 'games/world' });
  cleanupOnSignal(() => removeTree(profile.root));
  fs.writeFileSync(path.join(profile.games, 'nfsw.exe'), 'MZ');
  try {
    display = (await startXvfb(`${SCREEN.width}x${SCREEN.height}x24`)).display;
    x = xDialogs(xWindows, display);
    const driver = new Driver({ ...profileEnv(profile, display), HOME: profile.home }, binary);
    await driver.start();
    let pid = null;
    try {
      await check('a session opens the launcher window and the page shows it', async () => {
        const opened = await openShownLauncher(driver, binary);
        if (opened.error) return opened.error;
        pid = opened.pid;
        await waitFor(() => driver.js('return document.readyState === "complete" && !!window.__SORVEL_IPC__'), 'the page');
      });
      if (!pid) return;
      await pageDialogs(driver);
      await folderChooser(driver, profile);
      await closeSessionAndWait(driver, pid);
    } finally {
      if (driver.session) await driver.s('DELETE', '').catch(() => {});
      await driver.stop();
    }
  } finally {
    await endChildren();
    removeTree(profile.root);
  }
}

main()
  .catch((e) => record('e2e dialogs run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e dialogs'));
