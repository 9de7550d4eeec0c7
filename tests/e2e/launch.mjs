#!/usr/bin/env node
// PLAY through the page of the real launcher window: the page launches a
// fake game (a stand-in `wine` on PATH) against a game server on 127.0.0.1,
// sees "game-running" and "game-exited", and a Discord client of the test's
// own (a Unix socket under a temporary XDG_RUNTIME_DIR) sees the presence.
// Last, a launch with closeOnExit ends the launcher once the page has
// handled "game-exited".
//
//   node tests/e2e/launch.mjs <sorvel-launcher (automation build)> <folder of the fake wine>
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import {
  Driver, alive, check, cleanupOnSignal, expectEqual, finish, endChildren, removeTree, profileEnv, record, startXvfb,
  waitFor, openShownLauncher,
} from './lib.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const fakeBin = process.argv[3] ? path.resolve(process.argv[3]) : '';

const SESSION = '<UserInfo><ProfileData><Name>Racer</Name><Level>12</Level><IconIndex>4</IconIndex>'
  + '<PersonaId>9</PersonaId></ProfileData></UserInfo>';

// The game server: its session and matchmaking answers, and its mod files.
function startGameServer() {
  const seen = [];
  const srv = http.createServer((req, res) => {
    seen.push(req.url);
    const base = `http://127.0.0.1:${srv.address().port}`;
    const routes = {
      '/Engine.svc/User/GetPermanentSession': SESSION,
      '/Engine.svc/matchmaking/joinqueueracenow': '',
      '/Engine.svc/Modding/GetModInfo': JSON.stringify({ basePath: `${base}/mods/` }),
      '/mods/cars.json': '[]',
      '/mods/events.json': '[]',
    };
    const body = routes[req.url.split('?')[0]];
    res.writeHead(body === undefined ? 404 : 200, { 'Content-Type': 'text/xml' });
    res.end(body ?? 'no');
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({ srv, seen, base: `http://127.0.0.1:${srv.address().port}` })));
}

// Discord: takes handshakes, records every frame.
function startDiscord(file) {
  const frames = [];
  const srv = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 8) {
        const op = buf.readUInt32LE(0);
        const len = buf.readUInt32LE(4);
        if (buf.length < 8 + len) break;
        const body = buf.subarray(8, 8 + len).toString('utf8');
        buf = buf.subarray(8 + len);
        frames.push({ op, body });
        if (op === 0) {
          const ready = Buffer.from('{"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null}');
          const head = Buffer.alloc(8);
          head.writeUInt32LE(1, 0);
          head.writeUInt32LE(ready.length, 4);
          sock.write(Buffer.concat([head, ready]));
        }
      }
    });
    sock.on('error', () => {});
  });
  return new Promise((resolve) => srv.listen(file, () => resolve({ srv, frames })));
}

// The page's listeners: events land in window.__e2eLaunch; with
// window.__e2eAck set, "game-exited" is acknowledged.
function subscribe(driver) {
  return driver.jsAsync(
    `const done = arguments[0];
     const ipc = window.__SORVEL_IPC__;
     window.__e2eLaunch = [];
     const handler = ipc.callback((m) => {
       window.__e2eLaunch.push({ event: m.event, payload: m.payload });
       if (m.event === 'game-exited' && window.__e2eAck) ipc.invoke('game_exit_handled', {});
     });
     Promise.all(['game-running', 'game-exited', 'game-crashed'].map((event) =>
       ipc.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler })))
       .then((ids) => done({ ids }), (e) => done({ err: String(e) }));`,
  );
}

const events = (driver) => driver.js('return window.__e2eLaunch.slice()');

// The activities sent after the handshake with appId (the page may have shown
// its own presence under the launcher's application before the game ran).
function activities(discord, appId) {
  const hello = discord.frames.findIndex((f) => f.op === 0 && JSON.parse(f.body).client_id === appId);
  if (hello < 0) return [];
  return discord.frames.slice(hello).filter((f) => f.op === 1).map((f) => JSON.parse(f.body).args.activity).filter(Boolean);
}

async function launchSession(display, root) {
  const game = path.join(root, 'game');
  fs.mkdirSync(game);
  fs.writeFileSync(path.join(game, 'nfsw.exe'), 'MZ');
  const runtime = path.join(root, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const server = await startGameServer();
  const discord = await startDiscord(path.join(runtime, 'discord-ipc-0'));
  const mayEnd = path.join(root, 'game-may-end');
  const profile = { data: path.join(root, 'data'), config: path.join(root, 'config'), cache: path.join(root, 'cache') };
  const env = profileEnv(profile, display);
  env.PATH = `${fakeBin}:${env.PATH}`;
  env.XDG_RUNTIME_DIR = runtime;
  env.FAKE_WINE_RECORD = path.join(root, 'record.json');
  env.FAKE_WINE_REQUESTS = '/User/GetPermanentSession|/matchmaking/joinqueueracenow';
  env.FAKE_WINE_WAIT = mayEnd;
  const driver = new Driver(env, binary);
  await driver.start();
  let pid = null;
  const args = {
    gamePath: game, serverId: 'e2e', serverName: 'E2E Server', serverIp: `${server.base}/Engine.svc`,
    loginToken: 'token', userId: '42', discordAppId: '112233445566778899', closeOnExit: false, disableProxy: false,
  };
  try {
    await check('a session opens the launcher window and the page shows it', async () => {
      const opened = await openShownLauncher(driver, binary);
      if (opened.error) return opened.error;
      pid = opened.pid;
    });
    if (!driver.session) return;
    await check('the page subscribes to the game events', async () => {
      const v = await subscribe(driver);
      return v.err ? v.err : true;
    });

    await check('launch_game resolves null once the game has started', async () => {
      // As PLAY does: the page's own presence stays quiet while a run is on.
      await driver.js('window.__SORVEL_TEST__.stores.app.getState().setGameStatus("launching")');
      const r = await driver.invoke('launch_game', args);
      return 'err' in r ? `rejected: ${r.err}` : expectEqual(r.ok, null, 'reply');
    });

    await check('the game went through the proxy and the page saw "game-running"', async () => {
      await waitFor(async () => (await events(driver)).some((e) => e.event === 'game-running'), '"game-running"', 60000);
      // The game writes its record once both of its requests are answered.
      await waitFor(() => fs.existsSync(env.FAKE_WINE_RECORD), 'the game\'s record', 60000);
      const rec = JSON.parse(fs.readFileSync(env.FAKE_WINE_RECORD, 'utf8'));
      if (!/^http:\/\/127\.0\.0\.1:\d+\/Engine\.svc$/.test(rec.args[2])) return `game address ${rec.args[2]}`;
      if (rec.args[1] !== 'E2E' || rec.args[3] !== 'token' || rec.args[4] !== '42') return `args ${JSON.stringify(rec.args)}`;
      if (rec.WINEDLLOVERRIDES !== 'dinput8=n,b') return `WINEDLLOVERRIDES ${rec.WINEDLLOVERRIDES}`;
      return expectEqual(rec.answers.map((a) => a.status), [200, 200], 'answers through the proxy');
    });

    await check('the game ends: the page sees "game-exited" with 0 and nothing crashed', async () => {
      fs.writeFileSync(mayEnd, '');
      await waitFor(async () => (await events(driver)).some((e) => e.event === 'game-exited'), '"game-exited"', 60000);
      const seen = (await events(driver)).map((e) => `${e.event} ${JSON.stringify(e.payload)}`);
      return expectEqual(seen, ['game-running null', 'game-exited 0'], 'events');
    });

    await check('Discord saw the server\'s application, "Launching Game" and the tracker\'s presence', async () => {
      await waitFor(() => activities(discord, args.discordAppId).length >= 2, 'two activities under the server\'s application', 60000);
      const [launching, searching] = activities(discord, args.discordAppId);
      if (launching.details !== 'Launching Game' || launching.state !== 'E2E Server') return `first ${JSON.stringify(launching)}`;
      if (searching.details !== 'Searching for event' || searching.assets.large_text !== 'Racer - Level: 12'
        || searching.assets.large_image !== 'avatar_4') return `second ${JSON.stringify(searching)}`;
      return server.seen.includes('/mods/events.json') ? true : `the name tables were not asked for: ${server.seen.join(', ')}`;
    });

    await check('with closeOnExit the launcher ends once the page has handled "game-exited"', async () => {
      fs.rmSync(mayEnd);
      await driver.js('window.__e2eAck = true; window.__e2eLaunch.length = 0;');
      const r = await driver.invoke('launch_game', { ...args, closeOnExit: true });
      if ('err' in r) return `rejected: ${r.err}`;
      fs.writeFileSync(mayEnd, '');
      const t0 = Date.now();
      await waitFor(() => !alive(pid), 'the launcher to end', 60000);
      driver.session = null;
      const took = Date.now() - t0;
      console.log(`     (ended ${took} ms after the game was let go)`);
      return true;
    });
  } finally {
    if (driver.session) await driver.s('DELETE', '').catch(() => {});
    await driver.stop();
    server.srv.close();
    discord.srv.close();
  }
}

async function main() {
  for (const [what, file] of [['the launcher binary', binary], ['the fake wine', path.join(fakeBin, 'wine')]]) {
    if (!fs.existsSync(file)) {
      record(`${what} exists`, false, `no such file: ${file}`);
      return;
    }
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvel-e2e-launch-'));
  cleanupOnSignal(() => removeTree(root));
  try {
    let display = process.env.DISPLAY;
    if (!display) display = (await startXvfb('1920x1080x24')).display;
    await launchSession(display, root);
  } finally {
    await endChildren();
    removeTree(root);
  }
}

main()
  .catch((e) => record('e2e launch run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e-launch'));
