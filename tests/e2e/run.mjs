#!/usr/bin/env node
// Drives the real launcher window through WebKitWebDriver and checks the
// window, the command channel and its refusals, events from worker threads,
// link handling, the shell's scaling and the end of the process. The page's
// shell itself (splash, title bar, persistence) is checked by shell.mjs.
//
//   node tests/e2e/run.mjs <path of sorvel-launcher (automation build)>
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure,
// also when no window can be had.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  Driver, alive, canonical, check, cleanupOnSignal, descendantsRunning, openLauncherSession, expectEqual, finish, endChildren, removeTree, closeSessionAndWait, profileEnv, record, startXvfb,
  waitFor,
} from './lib.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const HEX40 = /^[0-9A-F]{40}$/;

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';

// A default handler for web, mail and phone addresses that writes each
// address it is given to a file, so the test can see what left the window.
function makeProfile() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-e2e-'));
  const dirs = {
    root,
    data: path.join(root, 'data'),
    config: path.join(root, 'config'),
    cache: path.join(root, 'cache'),
    opened: path.join(root, 'opened.log'),
    downloads: path.join(root, 'downloads'),
    mark: `mark-${process.pid}-${Date.now()}`,
  };
  for (const d of [dirs.data, dirs.config, dirs.cache, dirs.downloads]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(dirs.config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${dirs.downloads}"\n`);
  const handler = path.join(root, 'open-handler.sh');
  fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dirs.opened}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(dirs.data, 'applications'), { recursive: true });
  const schemes = ['http', 'https', 'mailto', 'tel'];
  fs.writeFileSync(
    path.join(dirs.data, 'applications', 'sorvel-e2e-opener.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Address recorder',
      `Exec=${handler} %u`,
      'NoDisplay=true',
      `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join('')}`,
      '',
    ].join('\n'),
  );
  fs.writeFileSync(
    path.join(dirs.config, 'mimeapps.list'),
    ['[Default Applications]', ...schemes.map((s) => `x-scheme-handler/${s}=sorvel-e2e-opener.desktop`), ''].join('\n'),
  );
  return dirs;
}

function opened(profile) {
  try {
    return fs.readFileSync(profile.opened, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// A shell wrapper the driver starts instead of the launcher: it runs the
// launcher and writes its exit status to a file, so the test can see how the
// process ended.
function statusWrapper(profile, name) {
  const script = path.join(profile.root, `${name}.sh`);
  const statusFile = path.join(profile.root, `${name}.status`);
  const q = (t) => `'${t.replace(/'/g, `'\\''`)}'`;
  fs.writeFileSync(script, `#!/bin/sh\n${q(binary)} "$@"\nstatus=$?\necho "$status" > ${q(statusFile)}\nexit "$status"\n`, { mode: 0o755 });
  return {
    script,
    status: () => {
      try {
        return fs.readFileSync(statusFile, 'utf8').trim();
      } catch {
        return null;
      }
    },
  };
}

// ---- the checks ----

async function mainSession(display, ownDisplay, profile) {
  const wrapper = statusWrapper(profile, 'main-session');
  const driver = new Driver(profileEnv(profile, display), wrapper.script);
  await driver.start();
  let launcherPid = null;
  try {
    await check('a session opens the launcher window', async () => {
      const opened = await openLauncherSession(driver, binary);
      if (opened.error) return opened.error;
      launcherPid = opened.pid;
    });
    if (!driver.session) return;

    await check('the page is the application page with its bridge', async () => {
      await waitFor(() => driver.js('return document.readyState === "complete"'), 'the page to load');
      const url = await driver.s('GET', '/url');
      if (!url.startsWith('app://localhost/')) return `page at ${url}`;
      return expectEqual(await driver.js('return typeof window.__SORVEL_IPC__'), 'object', 'bridge');
    });

    await check('the window stays hidden until the page calls show_window, with its 512 x 512 icon set by then', async () => {
      await waitFor(() => driver.js('return document.visibilityState === "visible"'), 'the window to be shown');
      const r = await driver.invoke('__test_window_log', {});
      if (!r.ok) return `window log: ${r.err}`;
      const log = r.ok;
      if (log[0] !== 'created-hidden') return `first entry ${JSON.stringify(log[0])}`;
      const mapped = log.indexOf('mapped');
      const shown = log.indexOf('command:show_window');
      const icon = log.indexOf('icon 512x512');
      if (mapped < 0 || shown < 0 || icon < 0) return `log ${JSON.stringify(log)}`;
      if (icon > shown) return `icon set after show_window: ${JSON.stringify(log)}`;
      return shown < mapped ? true : `mapped before show_window: ${JSON.stringify(log)}`;
    });

    if (ownDisplay) {
      await check('the window is 1280 x 720 on a 1920 x 1080 screen', async () => {
        const size = await driver.js('return [window.innerWidth, window.innerHeight]');
        return expectEqual(size, [1280, 720], 'page size');
      });
    }

    await check('the bridge is frozen and offers exactly invoke, callback and uncallback', async () => {
      const v = await driver.js(`
        const ipc = window.__SORVEL_IPC__;
        const d = Object.getOwnPropertyDescriptor(window, '__SORVEL_IPC__');
        const before = ipc.invoke;
        try { window.__SORVEL_IPC__ = null; } catch (e) {}
        try { ipc.invoke = () => 1; } catch (e) {}
        return {
          keys: Object.keys(ipc).sort(),
          frozen: Object.isFrozen(ipc),
          writable: d.writable, configurable: d.configurable,
          same: window.__SORVEL_IPC__ === ipc && ipc.invoke === before,
          deliver: typeof ipc.__deliver,
        };`);
      return expectEqual(
        v,
        { keys: ['callback', 'invoke', 'uncallback'], frozen: true, writable: false, configurable: false, same: true, deliver: 'function' },
        'bridge',
      );
    });

    await check('a launcher command replies through invoke (get_hwid_info)', async () => {
      const r = await driver.invoke('get_hwid_info', {});
      if (!r.ok) return `rejected: ${r.err}`;
      if (!Array.isArray(r.ok) || r.ok.length !== 2 || !r.ok.every((h) => HEX40.test(h))) return `reply ${JSON.stringify(r.ok)}`;
    });

    await check('launcher command errors reach the page as their exact text', async () => {
      const cases = [
        ['nope', {}, 'Command nope not found'],
        ['', {}, 'Command  not found'],
        // The secret-store commands need no capability entry either (refused before the store is reached).
        ['read_server_password', { serverId: '' }, 'Failed to read the password: the server id is empty'],
        ['store_server_password', { serverId: '', password: 'x' }, 'Failed to store the password: the server id is empty'],
        ['Show_window', {}, 'Command Show_window not found'],
        ['check_dxvk', {}, 'invalid args `gamePath` for command `check_dxvk`: command check_dxvk missing required key gamePath'],
        ['plugin:window|show', { label: 'main' }, 'Command plugin:window|show not allowed by ACL'],
        ['plugin:nothing|here', {}, 'Command plugin:nothing|here not allowed by ACL'],
        ['plugin:fs|read_dir', { path: '/' }, 'plugin:fs|read_dir is not available'],
        ['plugin:http|fetch', { clientConfig: { url: 'https://example.com/', method: 'GET' } }, 'url not allowed on the configured scope: https://example.com/'],
        ['plugin:shell|execute', { program: 'sh', args: ['-c', 'id'] }, 'program not allowed on the configured shell scope: sh'],
      ];
      const bad = [];
      for (const [cmd, args, text] of cases) {
        const r = await driver.invoke(cmd, args);
        if (r.err !== text) bad.push(`${cmd}: ${JSON.stringify(r)}`);
      }
      return bad.length ? bad.join('; ') : true;
    });

    await check('plug-in commands the page uses answer (app version, home folder)', async () => {
      const v = await driver.invoke('plugin:app|version', {});
      const home = await driver.invoke('plugin:path|resolve_directory', { directory: 21 });
      if (v.ok !== '1.4.0') return `version ${JSON.stringify(v)}`;
      return expectEqual(home, { ok: os.homedir() }, 'home');
    });

    await check('events from a worker thread all arrive, in order, before the reply', async () => {
      const n = 200;
      const v = await driver.jsAsync(
        `const [n, done] = arguments;
         const ipc = window.__SORVEL_IPC__;
         const seen = [];
         const handler = ipc.callback((m) => seen.push([m.event, m.payload.seq]));
         ipc.invoke('plugin:event|listen', { event: 'e2e-burst', target: { kind: 'Any' }, handler })
           .then((eventId) => ipc.invoke('__test_emit', { count: n, event: 'e2e-burst' })
             .then((reply) => {
               const atReply = seen.slice();
               return ipc.invoke('plugin:event|unlisten', { event: 'e2e-burst', eventId })
                 .then(() => done({ reply, eventId, atReply }));
             }))
           .catch((e) => done({ err: String(e) }));`,
        n,
      );
      if (v.err) return v.err;
      if (v.reply !== String(n) && v.reply !== n) return `reply ${JSON.stringify(v.reply)}`;
      if (typeof v.eventId !== 'number') return `event id ${JSON.stringify(v.eventId)}`;
      const expected = Array.from({ length: n }, (_, i) => ['e2e-burst', i]);
      return expectEqual(v.atReply, expected, 'events seen when the reply came');
    });

    await check('page events reach listeners; unlisten stops them', async () => {
      const v = await driver.jsAsync(
        `const done = arguments[0];
         const ipc = window.__SORVEL_IPC__;
         const got = [];
         const a = ipc.callback((m) => got.push('a:' + JSON.stringify(m.payload)));
         const b = ipc.callback((m) => { got.push('b:' + JSON.stringify(m.payload)); if (m.payload.last) finish(); });
         let finish;
         const ended = new Promise((r) => (finish = r));
         (async () => {
           const ida = await ipc.invoke('plugin:event|listen', { event: 'e2e-page', target: { kind: 'Any' }, handler: a });
           await ipc.invoke('plugin:event|listen', { event: 'e2e-other', target: { kind: 'Any' }, handler: b });
           await ipc.invoke('plugin:event|emit', { event: 'e2e-page', payload: { n: 1 } });
           await ipc.invoke('plugin:event|unlisten', { event: 'e2e-page', eventId: ida });
           await ipc.invoke('plugin:event|emit', { event: 'e2e-page', payload: { n: 2 } });
           await ipc.invoke('plugin:event|emit_to', { target: { kind: 'Any' }, event: 'e2e-other', payload: { last: true } });
           await ended;
           const bad = await ipc.invoke('plugin:event|listen', { event: 'bad name!', target: { kind: 'Any' }, handler: a })
             .then(() => 'accepted', (e) => e);
           done({ got, bad });
         })().catch((e) => done({ got, err: String(e) }));`,
      );
      if (v.err) return v.err;
      if (!String(v.bad).startsWith('invalid args `event` for command `listen`')) return `bad name: ${v.bad}`;
      return expectEqual(v.got, ['a:{"n":1}', 'b:{"last":true}'], 'deliveries');
    });

    await check('window operations of the title bar answer', async () => {
      const bad = [];
      for (const cmd of ['plugin:window|start_dragging', 'plugin:window|minimize']) {
        const r = await driver.invoke(cmd, { label: 'main' });
        if (canonical(r) !== canonical({ ok: null })) bad.push(`${cmd}: ${JSON.stringify(r)}`);
      }
      const other = await driver.invoke('plugin:window|minimize', { label: 'elsewhere' });
      if (other.err !== 'window not found: elsewhere') bad.push(`other window: ${JSON.stringify(other)}`);
      return bad.length ? bad.join('; ') : true;
    });

    await check('a reload starts the page with no listeners', async () => {
      // Listen under a high callback id, reload, and own that id again in the
      // new page: a listener left over from the old page would call it.
      const stale = await driver.jsAsync(
        `const done = arguments[0];
         const ipc = window.__SORVEL_IPC__;
         let id = 0;
         while (id < 5000) id = ipc.callback(() => {});
         ipc.invoke('plugin:event|listen', { event: 'e2e-reload', target: { kind: 'Any' }, handler: id })
           .then(() => done(id), (e) => done('listen failed: ' + e));`,
      );
      if (typeof stale !== 'number') return stale;
      await driver.js('location.reload()');
      await waitFor(
        () => driver.js('return document.readyState === "complete" && typeof window.__SORVEL_IPC__ === "object"').catch(() => false),
        'the page to load again',
      );
      const v = await driver.jsAsync(
        `const [stale, done] = arguments;
         const ipc = window.__SORVEL_IPC__;
         const got = [];
         let id = 0;
         while (id < stale) id = ipc.callback((m) => got.push(m.event));
         ipc.invoke('__test_emit', { count: 3, event: 'e2e-reload' })
           .then(() => done({ id, got }), (e) => done({ err: String(e) }));`,
        stale,
      );
      if (v.err) return v.err;
      if (v.id !== stale) return `could not own callback ${stale} again (got ${v.id})`;
      return expectEqual(v.got, [], 'deliveries to the old listener');
    });

    await check('calls without the token are refused (top frame)', async () => {
      const v = await driver.jsAsync(
        `const done = arguments[0];
         const h = window.webkit.messageHandlers.sorvel;
         const send = (m) => h.postMessage(m).then((r) => 'answered ' + r, (e) => String(e && e.message || e));
         Promise.all([
           send(JSON.stringify({ cmd: 'get_hwid_info', args: {} })),
           send(JSON.stringify({ token: '0'.repeat(32), cmd: 'get_hwid_info', args: {} })),
           send('not json'),
           send(42),
         ]).then(done);`,
      );
      const refused = "IPC call refused: not from the application's page";
      return v.every((t) => t === refused) ? true : JSON.stringify(v);
    });

    await check('a foreign frame cannot reach the commands', async () => {
      await driver.jsAsync(`
        const done = arguments[0];
        const f = document.createElement('iframe');
        f.id = 'e2e-foreign';
        f.setAttribute('sandbox', 'allow-scripts');  // an opaque origin: a foreign frame
        f.onload = () => done(true);
        document.body.appendChild(f);`);
      const el = await driver.s('POST', '/element', { using: 'css selector', value: '#e2e-foreign' });
      await driver.s('POST', '/frame', { id: el });
      let v;
      try {
        v = await driver.jsAsync(
          `const done = arguments[0];
           const bridge = typeof window.__SORVEL_IPC__;
           const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sorvel;
           if (!h) return done({ bridge, handler: false });
           h.postMessage(JSON.stringify({ token: '0'.repeat(32), cmd: 'get_hwid_info', args: {} }))
             .then((r) => done({ bridge, answered: r }), (e) => done({ bridge, refused: String(e && e.message || e) }));`,
        );
      } finally {
        await driver.s('POST', '/frame', { id: null });
        await driver.js('document.getElementById("e2e-foreign").remove()');
      }
      if (v.bridge !== 'undefined') return `bridge in the frame: ${v.bridge}`;
      if (v.handler === false) {
        console.log('     (the frame has no message handler at all)');
        return true;
      }
      return expectEqual(v.refused, "IPC call refused: not from the application's page", 'refusal');
    });

    await check('the page runs under a content security policy that blocks inline script', async () => {
      const v = await driver.jsAsync(`
        const done = arguments[0];
        window.__e2eInline = false;
        const s = document.createElement('script');
        s.textContent = 'window.__e2eInline = true';
        document.head.appendChild(s);
        fetch('/index.html').then((r) => done({ inline: window.__e2eInline, csp: r.headers.get('content-security-policy'), type: r.headers.get('content-type') }),
                                  (e) => done({ inline: window.__e2eInline, err: String(e) }));`);
      if (v.inline !== false) return 'an inline script ran';
      if (!v.csp || !v.csp.includes("script-src 'self'")) return `policy header ${JSON.stringify(v.csp || v.err)}`;
      if (!String(v.type).startsWith('text/html')) return `content type ${v.type}`;
    });

    await check('the window does not navigate away from the application', async () => {
      const bad = [];
      // A refused navigation never loads: do not wait long for it.
      await driver.s('POST', '/timeouts', { pageLoad: 5000 });
      for (const target of ['data:text/html,<p>elsewhere</p>', 'https://example.org/elsewhere']) {
        try {
          await driver.s('POST', '/url', { url: target });
        } catch {}
        const now = await driver.s('GET', '/url');
        if (!now.startsWith('app://localhost/')) bad.push(`${target} -> ${now}`);
      }
      for (const target of ['data:text/html,<p>scripted</p>', 'about:blank', 'about:srcdoc']) {
        await driver.js(`location.href = ${JSON.stringify(target)}`);
        const round = await driver.invoke('plugin:app|version', {});
        const now = await driver.s('GET', '/url');
        if (!round.ok || !now.startsWith('app://localhost/')) bad.push(`scripted ${target} -> ${now}`);
      }
      return bad.length ? bad.join('; ') : true;
    });

    await check('open operations hand allowed addresses to the default handler and refuse others', async () => {
      const inScope = 'https://gitlab.winehq.org/wine/wine/-/wikis/Download';
      const cases = [
        ['plugin:opener|open_url', { url: inScope }, { ok: null }],
        ['plugin:opener|open_url', { url: 'https://example.com/x' }, { err: 'Not allowed to open url https://example.com/x' }],
        ['plugin:opener|open_url', { url: 'https://gitlab.winehq.org.example.com/x' }, { err: 'Not allowed to open url https://gitlab.winehq.org.example.com/x' }],
        ['plugin:shell|open', { path: 'https://e2e.example/shell' }, { ok: null }],
        ['plugin:shell|open', { path: 'mailto:someone@e2e.example' }, { ok: null }],
      ];
      const bad = [];
      for (const [cmd, args, want] of cases) {
        const r = await driver.invoke(cmd, args);
        if (canonical(r) !== canonical(want)) bad.push(`${cmd} ${JSON.stringify(args)}: ${JSON.stringify(r)}`);
      }
      for (const p of ['file:///etc/passwd', 'javascript:alert(1)', 'https://', 'https://a b', 'smb://host/share']) {
        const r = await driver.invoke('plugin:shell|open', { path: p });
        if (!r.err || !r.err.startsWith('Not allowed to open path ')) bad.push(`shell open ${p}: ${JSON.stringify(r)}`);
      }
      if (bad.length) return bad.join('; ');
      await waitFor(() => {
        const got = opened(profile);
        return [inScope, 'https://e2e.example/shell', 'mailto:someone@e2e.example'].every((u) => got.includes(u));
      }, 'the default handler to receive the addresses');
    });

    await check('new-window links and window.open go to the default handler, not into the window', async () => {
      await driver.js(`
        const style = 'position:fixed;left:40px;z-index:2147483647;padding:8px;background:#fff;color:#000';
        const a = document.createElement('a');
        a.id = 'e2e-link';
        a.href = 'https://e2e.example/blank-link';
        a.target = '_blank';
        a.textContent = 'outside';
        a.style.cssText = style + ';top:40px';
        const b = document.createElement('button');
        b.id = 'e2e-popup';
        b.textContent = 'popup';
        b.style.cssText = style + ';top:120px';
        b.onclick = () => { window.__e2ePopup = window.open('https://e2e.example/window-open'); };
        document.body.append(a, b);`);
      for (const id of ['#e2e-link', '#e2e-popup']) {
        const el = await driver.s('POST', '/element', { using: 'css selector', value: id });
        await driver.s('POST', `/element/${el[ELEMENT]}/click`, {});
      }
      const popup = await driver.js('return window.__e2ePopup === null');
      await driver.js('document.getElementById("e2e-link").remove(); document.getElementById("e2e-popup").remove()');
      await waitFor(() => opened(profile).includes('https://e2e.example/blank-link'), 'the link address');
      await waitFor(() => opened(profile).includes('https://e2e.example/window-open'), 'the window.open address');
      const url = await driver.s('GET', '/url');
      if (!url.startsWith('app://localhost/')) return `window navigated to ${url}`;
      const handles = await driver.s('GET', '/window/handles');
      if (handles.length !== 1) return `${handles.length} browsing contexts`;
      return popup ? true : 'window.open returned a window';
    });

    await check('a Ctrl-click on a web link goes to the default handler', async () => {
      await driver.js(`
        const a = document.createElement('a');
        a.id = 'e2e-ctrl';
        a.href = 'https://e2e.example/ctrl-link';
        a.textContent = 'ctrl';
        a.style.cssText = 'position:fixed;left:40px;top:200px;z-index:2147483647;padding:8px;background:#fff;color:#000';
        document.body.append(a);`);
      const el = await driver.s('POST', '/element', { using: 'css selector', value: '#e2e-ctrl' });
      const CTRL = '\uE009';
      await driver.s('POST', '/actions', {
        actions: [
          { type: 'key', id: 'kbd', actions: [{ type: 'keyDown', value: CTRL }, { type: 'pause' }, { type: 'pause' }, { type: 'pause' }, { type: 'keyUp', value: CTRL }] },
          {
            type: 'pointer',
            id: 'mouse',
            parameters: { pointerType: 'mouse' },
            actions: [
              { type: 'pause' },
              { type: 'pointerMove', origin: el, x: 0, y: 0 },
              { type: 'pointerDown', button: 0 },
              { type: 'pointerUp', button: 0 },
              { type: 'pause' },
            ],
          },
        ],
      });
      await driver.s('DELETE', '/actions');
      await driver.js('document.getElementById("e2e-ctrl").remove()');
      await waitFor(() => opened(profile).includes('https://e2e.example/ctrl-link'), 'the Ctrl-clicked address');
      const url = await driver.s('GET', '/url');
      return url.startsWith('app://localhost/') ? true : `window navigated to ${url}`;
    });

    await check('download links do not download', async () => {
      await driver.js(`
        const a = document.createElement('a');
        a.id = 'e2e-download';
        a.href = '/favicon.ico';
        a.download = 'e2e.ico';
        a.textContent = 'download';
        a.style.cssText = 'position:fixed;left:40px;top:280px;z-index:2147483647;padding:8px;background:#fff;color:#000';
        document.body.append(a);`);
      const el = await driver.s('POST', '/element', { using: 'css selector', value: '#e2e-download' });
      await driver.s('POST', `/element/${el[ELEMENT]}/click`, {});
      await driver.js('document.getElementById("e2e-download").remove()');
      await waitFor(() => driver.log.includes('[WINDOW] refused a download'), 'the download to be refused');
      const files = fs.readdirSync(profile.downloads);
      return files.length === 0 ? true : `downloaded ${files.join(', ')}`;
    });

    await check('refused addresses never reached the default handler', async () => {
      const leaked = opened(profile).filter((u) => /example\.com|example\.org|etc\/passwd|^javascript:|^smb:|^data:/.test(u));
      return leaked.length ? `opened ${leaked.join(', ')}` : true;
    });

    if (ownDisplay) {
      await check('a screenshot shows the shell, not a blank window', async () => {
        await waitFor(() => driver.js('return document.querySelector("[data-testid=slideshow]")?.style.opacity === "1"'), 'the shell and its background');
        const shot = path.join(os.tmpdir(), 'sorvel-e2e-shot.png');
        const r = spawnSync('import', ['-window', 'root', shot], { env: { ...process.env, DISPLAY: display } });
        if (r.status !== 0) return `import failed: ${r.stderr}`;
        console.log(`     screenshot: ${shot}`);
        // The window's area: dark background, not white, and not one flat colour.
        const stat = spawnSync('convert', [shot, '-crop', '1280x720+320+180', '+repage', '-colorspace', 'gray', '-format', '%[fx:mean] %[fx:standard_deviation]', 'info:']);
        const [mean, sd] = String(stat.stdout).trim().split(' ').map(Number);
        if (!(mean < 0.5)) return `window area is bright (mean ${mean})`;
        return sd > 0.005 ? true : `window area is one flat colour (sd ${sd})`;
      });
    }

    await check('the page can write its local storage', async () => {
      await driver.js('localStorage.setItem("e2e-persist", arguments[0])', profile.mark);
      return expectEqual(await driver.js('return localStorage.getItem("e2e-persist")'), profile.mark, 'stored value');
    });

    await check('closing the session ends the launcher process with status 0', async () => {
      if (!launcherPid) return 'no launcher process was found';
      await closeSessionAndWait(driver, launcherPid);
      const status = await waitFor(wrapper.status, 'the exit status');
      return expectEqual(status, '0', 'exit status');
    });
  } finally {
    if (driver.session) await driver.s('DELETE', '').catch(() => {});
    await driver.stop();
  }
}

// On a screen below 1920 x 1080 the set-up step shrinks the window; the page's
// close button ends the process.
async function smallScreenSession(profile) {
  const x = await startXvfb('1600x900x24');
  const wrapper = statusWrapper(profile, 'small-screen');
  const driver = new Driver(profileEnv(profile, x.display), wrapper.script);
  await driver.start();
  try {
    let pid = null;
    await check('on a 1600 x 900 screen the window is 1088 x 612', async () => {
      await driver.newSession();
      pid = descendantsRunning(driver.proc.pid, fs.realpathSync(binary))[0];
      await waitFor(() => driver.js('return document.visibilityState === "visible"'), 'the window to be shown');
      return expectEqual(await driver.js('return [window.innerWidth, window.innerHeight]'), [1088, 612], 'page size');
    });
    await check('local storage survives a restart', async () => {
      if (!pid) return 'no launcher process was found';
      return expectEqual(await driver.js('return localStorage.getItem("e2e-persist")'), profile.mark, 'stored value');
    });

    await check('the 1280 x 720 shell is scaled by 0.85 into the window, nothing cut off', async () => {
      await waitFor(() => driver.js('return !!document.querySelector("[data-testid=shell]")'), 'the shell');
      const v = await driver.js(`
        const close = document.querySelector('[data-testid=titlebar] button[aria-label=Close]').getBoundingClientRect();
        const shell = document.querySelector('[data-testid=shell]').getBoundingClientRect();
        return { transform: document.documentElement.style.transform, right: Math.round(close.right), shell: [Math.round(shell.width), Math.round(shell.height)] };`);
      if (v.transform !== 'scale(0.85)') return `transform ${v.transform}`;
      if (!(v.right <= 1088 && v.right > 1000)) return `Close button ends at ${v.right}`;
      return expectEqual(v.shell, [1088, 612], 'shell on screen');
    });

    await check("the title bar's Close button ends the launcher process with status 0", async () => {
      if (!pid) return 'no launcher process was found';
      const el = await driver.s('POST', '/element', { using: 'css selector', value: '[data-testid=titlebar] button[aria-label=Close]' });
      driver.s('POST', `/element/${el[ELEMENT]}/click`, {}).catch(() => {});
      await waitFor(() => !alive(pid), 'the launcher process to end');
      const status = await waitFor(wrapper.status, 'the exit status');
      return expectEqual(status, '0', 'exit status');
    });
  } finally {
    await driver.stop();
    x.proc.kill('SIGTERM');
  }
}

async function noDisplay() {
  await check('without a display: one line on stderr and exit status 101', async () => {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = spawnSync(binary, [], { env, encoding: 'utf8', timeout: 60000 });
    const lines = r.stderr.split('\n').filter(Boolean);
    if (r.status !== 101) return `status ${r.status}, stderr ${JSON.stringify(r.stderr)}`;
    if (lines.length !== 1) return `stderr ${JSON.stringify(r.stderr)}`;
    return /running the application failed: /.test(lines[0]) ? true : `message ${lines[0]}`;
  });
}

async function main() {
  if (!binary || !fs.existsSync(binary)) {
    record('the launcher binary exists', false, `no such file: ${process.argv[2] || '(none given)'}`);
    return;
  }
  const profile = makeProfile();
  cleanupOnSignal(() => removeTree(profile.root));
  let display = process.env.DISPLAY;
  let own = false;
  try {
    if (!display) {
      const x = await startXvfb('1920x1080x24');
      display = x.display;
      own = true;
    }
    await mainSession(display, own, profile);
    if (own) await smallScreenSession(profile);
    await noDisplay();
  } finally {
    await endChildren();
    removeTree(profile.root);
  }
}

main()
  .catch((e) => record('e2e run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e'));
