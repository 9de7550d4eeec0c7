#!/usr/bin/env node
// The page's shell in the real window: the splash as the first paint, then
// the shell with its title bar, background and empty main page over the real
// bridge; state the page writes survives a restart of the launcher.
//
//   node tests/e2e/shell.mjs <path of sorvel-launcher (automation build)>
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  Driver, check, cleanupOnSignal, expectEqual, finish, endChildren, removeTree, makeProfile, openLauncherSession, profileEnv, record, skip,
  startSecretService, startXvfb, waitFor, sleep,
} from './lib.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const SERVER_ID = 'e2e-server';
const PASSWORD = `pw-${process.pid}-${Date.now()}`;

const stores = (expr) => `return (() => { const s = window.__SORVEL_TEST__.stores; return ${expr}; })()`;

async function session(env) {
  const driver = new Driver(env, binary);
  await driver.start();
  const opened = await openLauncherSession(driver, binary);
  if (opened.error) throw new Error(opened.error);
  await waitFor(() => driver.js('return document.readyState === "complete" && !!window.__SORVEL_TEST__'), 'the page and its test handle');
  return driver;
}

function screenshot(display, name) {
  const shot = path.join(os.tmpdir(), `sorvel-e2e-${name}-${process.pid}.png`);  // two runs at once keep apart
  const r = spawnSync('import', ['-window', 'root', shot], { env: { ...process.env, DISPLAY: display } });
  if (r.status !== 0) return { err: `import failed: ${r.stderr}` };
  const stat = spawnSync('convert', [shot, '-crop', '1280x720+320+180', '+repage', '-colorspace', 'gray', '-format', '%[fx:mean] %[fx:standard_deviation]', 'info:']);
  const [mean, sd] = String(stat.stdout).trim().split(' ').map(Number);
  console.log(`     screenshot: ${shot} (mean ${mean}, sd ${sd})`);
  return { mean, sd };
}

async function firstRun(env, display, ownDisplay) {
  const driver = await session(env);
  try {
    await check('the served document paints the splash before any script', async () => {
      const html = await driver.jsAsync(
        `const done = arguments[0]; fetch('/index.html').then((r) => r.text()).then(done, (e) => done('fetch failed: ' + e));`,
      );
      for (const part of ['class="splash"', 'Sorvel Launcher', 'Initializing...', 'splash-bar-fill']) {
        if (!html.includes(part)) return `index.html lacks ${part}`;
      }
    });

    await check('the splash runs its steps, then the shell replaces it', async () => {
      const early = await driver.js(`return { t: performance.now(), splash: !!document.querySelector('[data-testid=splash]'), shell: !!document.querySelector('[data-testid=shell]') }`);
      // Whenever the test looks in before 2.5 s, the splash must still be there.
      if (early.t < 2500 && (!early.splash || early.shell)) return `at ${early.t} ms: ${JSON.stringify(early)}`;
      const shownAt = await waitFor(
        () => driver.js(`return document.querySelector('[data-testid=shell]') ? performance.now() : null`),
        'the shell',
      );
      if (await driver.js(`return !!document.querySelector('[data-testid=splash]')`)) return 'the splash is still there';
      return shownAt >= 2700 ? true : `the shell came at ${shownAt} ms, before the splash's 2.7 s`;
    });

    await check('the shell shows the title bar with the version, the background and an empty main page', async () => {
      await waitFor(() => driver.js(`return document.querySelector('[data-testid=version]')?.textContent === '1.4.0'`), 'the version');
      await waitFor(() => driver.js(`return document.querySelector('[data-testid=page-main]') !== null`), 'the main page');
      const v = await driver.js(`
        const q = (s) => document.querySelector(s);
        const bar = q('[data-testid=titlebar]').getBoundingClientRect();
        return {
          name: q('.titlebar-name').textContent,
          barHeight: bar.height,
          buttons: [...document.querySelectorAll('[data-testid=titlebar] button:not([data-testid=update-button])')].map((b) => b.getAttribute('aria-label')),
          update: !!q('[data-testid=titlebar] [data-testid=update-button]'),
          image: q('[data-testid=slide-layer][data-visible=true]').dataset.image,
          sidebar: q('[data-testid=server-sidebar]').getBoundingClientRect().width,
          fonts: ['Geist', 'Geist Mono'].every((family) => [...document.fonts].some((f) => f.family.replace(/"/g, '') === family && f.status === 'loaded')),
        };`);
      return expectEqual(
        v,
        { name: 'SORVEL LAUNCHER', barHeight: 48, buttons: ['Home', 'Diagnostics', 'Settings', 'Minimize', 'Close'], update: true, image: '/imgs/01.png', sidebar: 280, fonts: true },
        'shell',
      );
    });

    await check('the visible background layer holds its image in a canvas that just covers the area, and keeps zooming', async () => {
      const canvas = `document.querySelector('[data-testid=slide-layer][data-visible=true] canvas')`;
      await waitFor(() => driver.js(`return !!${canvas}`), 'the fitted background image', 10000);
      // The canvas holds the bitmap itself; what it shows is read back through a small copy.
      const sample = `const c = ${canvas}; const layer = c.parentElement;
        const t = document.createElement('canvas'); t.width = 64; t.height = 36;
        const g = t.getContext('2d'); g.drawImage(c, 0, 0, 64, 36);
        const px = g.getImageData(0, 0, 64, 36).data;
        let lit = 0; for (let i = 0; i < px.length; i += 4) lit += px[i] + px[i + 1] + px[i + 2] > 30 ? 1 : 0;
        return { size: [c.width, c.height], area: [Math.round(layer.clientWidth * devicePixelRatio), Math.round(layer.clientHeight * devicePixelRatio)], lit,
                 transform: layer.style.transform, scale: parseFloat(layer.style.transform.slice('scale('.length)), image: layer.dataset.image };`;
      const a = await driver.js(sample);
      await sleep(1500);
      const b = await driver.js(sample);
      if (a.image !== b.image) return true;  // switched meanwhile: nothing to compare
      const [w, h] = a.size, [aw, ah] = a.area;
      if (!(w >= aw - 1 && h >= ah - 1 && (Math.abs(w - aw) <= 1 || Math.abs(h - ah) <= 1)))
        return `the canvas (${w} x ${h}) does not just cover the area (${aw} x ${ah})`;
      if (a.lit < 64) return `the canvas shows no image (${a.lit} of 2304 samples lit)`;
      if (!a.transform.startsWith('scale(')) return `the layer carries no zoom: ${a.transform}`;
      return b.scale > a.scale ? true : `the background did not zoom in 1.5 s (${a.transform} -> ${b.transform})`;
    });

    await check('the backgrounds are decoded in a worker, not on the page\'s thread', async () => {
      const v = await driver.js(`return { ...window.__SORVEL_TEST__.slideDecoding }`);
      return v.inWorker >= 1 && v.workerFailed === false ? true : `slide decoding: ${JSON.stringify(v)}`;
    });

    await check('the background images and the page scripts are served from the executable', async () => {
      const v = await driver.jsAsync(
        `const done = arguments[0];
         Promise.all(['/imgs/01.png', '/imgs/10.png', '/animations/sorvel.json'].map((u) => fetch(u).then((r) => [u, r.status, r.headers.get('content-type')])))
           .then(done, (e) => done(String(e)));`,
      );
      return expectEqual(
        v,
        [['/imgs/01.png', 200, 'image/png'], ['/imgs/10.png', 200, 'image/png'], ['/animations/sorvel.json', 200, 'application/json']],
        'assets',
      );
    });

    if (ownDisplay) {
      await check('a screenshot of the shell shows the background, not a flat window', async () => {
        await waitFor(() => driver.js(`return document.querySelector('[data-testid=slideshow]')?.style.opacity === '1'`), 'the background to fade in');
        const { err, mean, sd } = screenshot(display, 'shell');
        if (err) return err;
        if (!(mean < 0.5)) return `window area is bright (mean ${mean})`;
        return sd > 0.01 ? true : `window area is nearly flat (sd ${sd})`;
      });
    }

    await check('a setting changed in the page is written to local storage at once', async () => {
      await driver.js(stores(`s.settings.getState().setSettings({ disableSlideshow: true, language: 'DE' })`));
      const v = await driver.js(`return JSON.parse(localStorage.getItem('launcher-settings'))`);
      if (v.version !== 1) return `version ${v.version}`;
      if (v.state.settings.disableSlideshow !== true || v.state.settings.language !== 'DE') return JSON.stringify(v);
      const paused = await driver.js(`return document.querySelector('[data-testid=slideshow]').dataset.paused`);
      return expectEqual(paused, 'true', 'slideshow paused');
    });

    let secretStoreReady = false;
    await check('a password handed to the secret store never lands in local storage', async () => {
      const r = await driver.jsAsync(
        `const [id, pw, done] = arguments;
         window.__SORVEL_IPC__.invoke('store_server_password', { serverId: id, password: pw })
           .then(() => done({ ok: true }), (e) => done({ err: String(e) }));`,
        SERVER_ID,
        PASSWORD,
      );
      // Until the native secret store lands the command is missing or answers "... is not available yet".
      const unavailable = r.err && (r.err.endsWith('is not available yet') || r.err === 'Command store_server_password not found');
      let failure = null;
      if (unavailable) console.log(`     (${r.err}: the restart check of the password is skipped)`);
      else if (r.err) failure = `store_server_password: ${r.err}`;
      else secretStoreReady = true;
      await driver.jsAsync(
        `const [id, pw, done] = arguments;
         window.__SORVEL_TEST__.stores.credentials.getState().saveCredentials(id, 'e2e@sorvel.test', pw).then(() => done(true));`,
        SERVER_ID,
        PASSWORD,
      );
      if (failure) return failure;
      const all = await driver.js(`return Object.keys(localStorage).map((k) => localStorage.getItem(k)).join('\\n')`);
      if (all.includes(PASSWORD)) return 'the password is in local storage';
      const creds = await driver.js(`return JSON.parse(localStorage.getItem('launcher-credentials'))`);
      return expectEqual(creds, { state: { credentials: { [SERVER_ID]: { email: 'e2e@sorvel.test' } } }, version: 1 }, 'stored credentials');
    });
    return secretStoreReady;
  } finally {
    if (driver.session) await driver.s('DELETE', '').catch(() => {});
    await driver.stop();
  }
}

async function secondRun(env, secretStoreReady) {
  const driver = await session(env);
  try {
    await check('after a restart the page has its settings back and applies them', async () => {
      const v = await driver.js(stores(`({ ...s.settings.getState().settings })`));
      if (v.disableSlideshow !== true || v.language !== 'DE') return `settings ${JSON.stringify(v)}`;
      await waitFor(() => driver.js(`return document.querySelector('[data-testid=slideshow]') !== null`), 'the shell');
      const layers = await driver.js(`return [...document.querySelectorAll('[data-testid=slide-layer]')].map((l) => getComputedStyle(l).animationName)`);
      return layers.every((a) => a === 'none') ? true : `zoom runs: ${JSON.stringify(layers)}`;
    });

    await check('after a restart the saved e-mail is back and the user is signed out', async () => {
      const v = await driver.js(stores(`({ creds: s.credentials.getState().credentials, signedIn: s.app.getState().isLoggedIn })`));
      return expectEqual(v, { creds: { [SERVER_ID]: { email: 'e2e@sorvel.test' } }, signedIn: false }, 'state');
    });

    const name = 'a password stored through the secret store is read back after a restart';
    if (!secretStoreReady) {
      skip(name, 'the secret store commands are not available yet');
    } else {
      await check(name, async () => {
        const v = await driver.jsAsync(
          `const [id, done] = arguments;
           window.__SORVEL_TEST__.stores.credentials.getState().getCredentials(id).then(done, (e) => done(String(e)));`,
          SERVER_ID,
        );
        return expectEqual(v, { email: 'e2e@sorvel.test', password: PASSWORD }, 'credentials');
      });
    }
  } finally {
    if (driver.session) await driver.s('DELETE', '').catch(() => {});
    await driver.stop();
  }
}

async function main() {
  if (!binary || !fs.existsSync(binary)) {
    record('the launcher binary exists', false, `no such file: ${process.argv[2] || '(none given)'}`);
    return;
  }
  const profile = makeProfile('shell');
  const root = profile.root;
  cleanupOnSignal(() => removeTree(root));
  try {
    let display = process.env.DISPLAY;
    let own = false;
    if (!display) {
      display = (await startXvfb('1920x1080x24')).display;
      own = true;
    }
    const secrets = await startSecretService(profile).catch((e) => {
      console.log(`     (no private secret service: ${e.message})`);
      return null;
    });
    const env = { ...profileEnv(profile, display), ...(secrets || {}) };
    const ready = await firstRun(env, display, own);
    await secondRun(env, ready);
  } finally {
    await endChildren();
    removeTree(root);
  }
}

main()
  .catch((e) => record('e2e shell run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e shell'));
