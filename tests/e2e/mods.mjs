#!/usr/bin/env node
// PLAY's work on the game folder, driven from the page of the real launcher
// window against a local game server and RuzEvu CDN on 127.0.0.1: the mod
// information, the RuzEvu modules and the server's mods are installed, the
// folder then holds exactly them, and after a simulated modded run
// clean_mods brings back the plain game.
//
//   node tests/e2e/mods.mjs <sorvel-launcher (automation build)>
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  Driver, check, cleanupOnSignal, expectEqual, expectReply, finish, invokeCollecting, endChildren, removeTree, closeSessionAndWait, makeProfile,
  listenForEvents, profileEnv, record, startXvfb, openShownLauncher,
} from './lib.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const SERVER_ID = 'E2E-Server';
const DOWNLOAD_KEYS = ['status', 'file_name', 'current_file', 'total_files', 'downloaded_bytes', 'total_bytes', 'speed', 'eta', 'error'];

const digest = (algo, bytes) => crypto.createHash(algo).update(bytes).digest('hex');
const content = (name, size) => {
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i++) out[i] = (i * 31 + name.length * 7 + name.charCodeAt(i % name.length)) & 0xff;
  return out;
};

// What the servers offer.
const MODS = [
  ...Array.from({ length: 14 }, (_, i) => ({ name: `mod${i}.dat`, bytes: content(`mod${i}`, 20000 + i * 3001) })),
  { name: 'cars/car1.bin', bytes: content('car1', 150000) },
  { name: 'cars/paint/car1.pnt', bytes: content('paint', 9000) },
];
const MODULES = [
  { name: 'lightfx.dll', bytes: content('lightfx', 40000) },
  { name: 'ModManager.dat', bytes: content('manager', 5000) },
  { name: 'PocoFoundation.dll', bytes: content('poco', 120000) },
];

// The plain game.
const GAME_FILES = {
  'nfsw.exe': content('nfsw', 30000),
  'Data/Global/global.bin': content('global', 20000),
  'Data/Cars/car1.bin': content('plain car', 10000),
  'Sound/speech.big': content('speech', 8000),
};

function startServers() {
  const files = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const body = files.get(req.url);
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('Not Found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    res.end(body);
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      files.set('/game/Modding/GetModInfo', Buffer.from(JSON.stringify({ basePath: `${base}/mods/`, serverID: SERVER_ID, features: ['e2e', 1] })));
      files.set('/mods/index.json', Buffer.from(JSON.stringify({
        built_at: '2024-05-01',
        entries: MODS.map((m) => ({ Name: m.name, Checksum: digest('sha1', m.bytes).toUpperCase() })),
      })));
      for (const m of MODS) files.set(`/mods/${m.name}`, m.bytes);
      files.set('/ruz/launcher-modules/modules.json', Buffer.from(JSON.stringify(
        Object.fromEntries(MODULES.map((m) => [m.name, digest('sha256', m.bytes)])))));
      for (const m of MODULES) files.set(`/ruz/launcher-modules/${m.name}`, m.bytes);
      resolve({ server, base, requests, files });
    });
  });
}

// path -> sha1 of every entry below dir that is not a folder; folders as "/".
function snapshot(dir, prefix = '') {
  const out = {};
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${e.name}` : e.name;
    const full = path.join(dir, e.name);
    if (e.isSymbolicLink()) out[rel] = `-> ${fs.readlinkSync(full)}`;
    else if (e.isDirectory()) {
      out[`${rel}/`] = '/';
      Object.assign(out, snapshot(full, rel));
    } else out[rel] = digest('sha1', fs.readFileSync(full));
  }
  return out;
}

function plainGame(game) {
  for (const [rel, bytes] of Object.entries(GAME_FILES)) {
    fs.mkdirSync(path.dirname(path.join(game, rel)), { recursive: true });
    fs.writeFileSync(path.join(game, rel), bytes);
  }
}


const ev = (status, line, current, total, bytes = 0, totalBytes = 0) => ({
  status, file_name: line, current_file: current, total_files: total, downloaded_bytes: bytes, total_bytes: totalBytes, speed: 0, eta: 0, error: null,
});

// The checks come first and one completed event ends; downloading reports in between.
function checkDownloadEvents(events, verifying, completed, line) {
  const bad = [];
  for (const e of events) if (JSON.stringify(e.keys) !== JSON.stringify(DOWNLOAD_KEYS)) bad.push(`keys ${JSON.stringify(e.keys)}`);
  const payloads = events.map((e) => e.payload);
  const head = expectEqual(payloads.slice(0, verifying.length), verifying, 'checks');
  if (head !== true) bad.push(head);
  const middle = payloads.slice(verifying.length, -1);
  if (middle.length === 0) bad.push('no downloading report');
  for (const p of middle) {
    if (p.status !== 'downloading' || p.file_name !== `${line} ${p.current_file}/${completed.total_files}`) bad.push(`report ${JSON.stringify(p)}`);
  }
  const tail = expectEqual(payloads[payloads.length - 1], completed, 'last event');
  if (tail !== true) bad.push(tail);
  return bad.length ? bad.slice(0, 6).join('; ') : true;
}

async function session(display, profile, srv) {
  const game = path.join(profile.root, 'game');
  plainGame(game);
  const plain = snapshot(game);
  const folder = crypto.createHash('md5').update(SERVER_ID).digest('hex');
  const modsDir = path.join(game, 'MODS', folder);
  const driver = new Driver(profileEnv(profile, display), binary);
  await driver.start();
  let launcherPid = null;
  try {
    await check('a session opens the launcher window', async () => {
      const opened = await openShownLauncher(driver, binary);
      if (opened.error) return opened.error;
      launcherPid = opened.pid;
    });
    if (!driver.session) return;

    await check('the page subscribes to download progress', async () => {
      const v = await listenForEvents(driver, ['download-progress']);
      return v.err ? v.err : typeof v.ids[0] === 'number' ? true : `listen id ${JSON.stringify(v.ids)}`;
    });

    await check('the page accepts the game folder: check_file_exists finds nfsw.exe', async () =>
      expectReply(await invokeCollecting(driver, 'check_file_exists', { path: path.join(game, 'nfsw.exe') }), true));

    // ---- the road of PLAY up to the launch ----
    await check('clean_mods on the plain game only adds the scripts folder', async () => {
      const r = await invokeCollecting(driver, 'clean_mods', { gamePath: game });
      const reply = expectReply(r, null);
      if (reply !== true) return reply;
      return expectEqual(snapshot(game), { ...plain, 'scripts/': '/' }, 'folder');
    });

    let info = null;
    await check('fetch_mod_info answers the server\'s base path and id under their snake-case keys', async () => {
      const r = await invokeCollecting(driver, 'fetch_mod_info', { serverIp: `${srv.base}/game` });
      info = r.ok;
      return expectReply(r, { base_path: `${srv.base}/mods/`, server_id: SERVER_ID, features: ['e2e', 1] });
    });
    if (!info) return;

    const moduleBytes = MODULES.reduce((n, m) => n + m.bytes.length, 0);
    await check('download_ruzevu_modules installs the modules into the game folder', async () => {
      const r = await invokeCollecting(driver, 'download_ruzevu_modules', { gamePath: game, ruzevuCdn: `${srv.base}/ruz/` });
      const reply = expectReply(r, null);
      if (reply !== true) return reply;
      const names = MODULES.map((m) => m.name).sort();
      const verifying = [ev('verifying', 'Checking RuzEvu modules...', 0, 3),
        ...names.map((_, i) => ev('verifying', `Checking RuzEvu modules... ${i + 1}/3`, i + 1, 3))];
      return checkDownloadEvents(r.events, verifying, ev('completed', 'RuzEvu modules installed', 3, 3, moduleBytes, moduleBytes), '[RuzEvu]');
    });

    const modBytes = MODS.reduce((n, m) => n + m.bytes.length, 0);
    await check('download_mods installs the server\'s mods below MODS/<md5 of the server id>', async () => {
      const r = await invokeCollecting(driver, 'download_mods', { basePath: info.base_path, serverId: info.server_id, gamePath: game });
      const reply = expectReply(r, null);
      if (reply !== true) return reply;
      const n = MODS.length;
      const verifying = [ev('verifying', 'Verifying mods...', 0, n), ev('verifying', 'Verifying mods... 10/16', 10, n),
        ev('verifying', `Verifying mods... ${n}/${n}`, n, n)];
      return checkDownloadEvents(r.events, verifying, ev('completed', 'Mods downloaded', n, n, modBytes, modBytes), '[MODS]');
    });

    const installed = { ...plain, 'scripts/': '/', 'MODS/': '/', [`MODS/${folder}/`]: '/', [`MODS/${folder}/cars/`]: '/', [`MODS/${folder}/cars/paint/`]: '/' };
    for (const m of MODULES) installed[m.name] = digest('sha1', m.bytes);
    for (const m of MODS) installed[`MODS/${folder}/${m.name}`] = digest('sha1', m.bytes);
    await check('the game folder then holds exactly the game, the modules and the mods', () => expectEqual(snapshot(game), installed, 'folder'));

    await check('list_game_files through the page lists the same files', async () => {
      const r = await invokeCollecting(driver, 'list_game_files', { directory: game });
      if ('err' in r) return r.err;
      const want = Object.keys(installed).filter((k) => !k.endsWith('/')).sort();
      return expectEqual([...r.ok].sort(), want, 'listing');
    });

    await check('a second PLAY fetches no module and no mod again', async () => {
      const before = srv.requests.length;
      const a = await invokeCollecting(driver, 'download_ruzevu_modules', { gamePath: game, ruzevuCdn: `${srv.base}/ruz` });
      const b = await invokeCollecting(driver, 'download_mods', { basePath: info.base_path, serverId: info.server_id, gamePath: game });
      if (expectReply(a, null) !== true || expectReply(b, null) !== true) return `replies ${JSON.stringify([a, b])}`;
      const last = a.events[a.events.length - 1].payload;
      if (expectEqual(last, ev('completed', 'RuzEvu modules up to date', 3, 3)) !== true) return `last module event ${JSON.stringify(last)}`;
      return expectEqual(srv.requests.slice(before), ['/ruz/launcher-modules/modules.json', '/mods/index.json'], 'requests');
    });

    // ---- a modded run: the loader links mod files over game files and keeps backups ----
    await check('after a modded run clean_mods restores the plain game (the installed mods stay in MODS)', async () => {
      const car = path.join(game, 'Data/Cars/car1.bin');
      fs.renameSync(car, `${car}.orig`);
      fs.symlinkSync(path.join(modsDir, 'cars/car1.bin'), car);
      fs.symlinkSync(path.join(modsDir, 'cars'), path.join(game, 'Data/ModCars'));
      const global = path.join(game, 'Data/Global/global.bin');
      fs.copyFileSync(global, `${global}.orig`);
      fs.writeFileSync(global, 'patched by a mod');
      fs.writeFileSync(path.join(game, 'scripts/mod.asi'), 'a script');
      fs.mkdirSync(path.join(game, 'modules'));
      fs.writeFileSync(path.join(game, 'modules/extra.mod'), 'x');
      fs.writeFileSync(path.join(game, '.links'), 'Data/Cars/car1.bin\t0\r\nData/ModCars\t1\r\nscripts/mod.asi\t0\r\n');
      const r = await invokeCollecting(driver, 'clean_mods', { gamePath: game });
      const reply = expectReply(r, null);
      if (reply !== true) return reply;
      const want = { ...installed };
      for (const m of MODULES) delete want[m.name];
      return expectEqual(snapshot(game), want, 'folder');
    });

    await check('remove_server_mods then leaves the plain game and its scripts folder', async () => {
      const r = await invokeCollecting(driver, 'remove_server_mods', { gamePath: game });
      const reply = expectReply(r, null);
      if (reply !== true) return reply;
      return expectEqual(snapshot(game), { ...plain, 'scripts/': '/' }, 'folder');
    });

    await check('a mod whose body does not match its checksum is refused and names itself', async () => {
      srv.files.set('/mods/mod3.dat', Buffer.from('tampered'));
      const r = await invokeCollecting(driver, 'download_mods', { basePath: info.base_path, serverId: info.server_id, gamePath: game });
      if (!('err' in r)) return `resolved ${JSON.stringify(r.ok)}`;
      if (!r.err.startsWith('mod mod3.dat: checksum mismatch')) return `error ${JSON.stringify(r.err)}`;
      if (fs.existsSync(path.join(modsDir, 'mod3.dat'))) return 'the bad body was installed';
      return fs.existsSync(path.join(modsDir, 'mod4.dat')) ? true : 'the other mods were not installed';
    });

    await check('closing the session ends the launcher', async () => {
      if (!launcherPid) return 'no launcher process was found';
      await closeSessionAndWait(driver, launcherPid);
    });
  } finally {
    if (driver.session) await driver.s('DELETE', '').catch(() => {});
    await driver.stop();
  }
}

async function main() {
  if (!binary || !fs.existsSync(binary)) {
    record('the launcher binary exists', false, `no such file: ${binary || '(none given)'}`);
    return;
  }
  const profile = makeProfile('mods');
  const root = profile.root;
  cleanupOnSignal(() => removeTree(root));
  let srv = null;
  try {
    srv = await startServers();
    let display = process.env.DISPLAY;
    if (!display) display = (await startXvfb('1920x1080x24')).display;
    await session(display, profile, srv);
  } finally {
    if (srv) srv.server.close();
    await endChildren();
    removeTree(root);
  }
}

main()
  .catch((e) => record('e2e mods run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e-mods'));
