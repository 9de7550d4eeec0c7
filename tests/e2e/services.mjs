#!/usr/bin/env node
// Through the page of the real launcher window: reads the game's settings
// file, changes one value, saves it and reads it back; then checks for an
// update on a local update host, downloads it and installs it over a copy of
// the launcher, which ends while the new version starts.
//
//   node tests/e2e/services.mjs <sorvel-launcher (automation build)> <update_serve>
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure,
// also when no window can be had.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  Driver, alive, check, cleanupOnSignal, expectEqual, expectReply, finish, endChildren, removeTree, profileEnv, record,
  startXvfb, waitFor, startToolServer, openShownLauncher, makeProfile,
} from './lib.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const updateServe = process.argv[3] ? path.resolve(process.argv[3]) : '';
const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.join(here, '..', 'data', 'game_settings', 'full.xml');
const OFFERED = 'SorvelLauncher-1.5.0.AppImage';

const startUpdateHost = async (file) => {
  const { proc, info } = await startToolServer(updateServe, [file, OFFERED, '1.5.0']);
  return { proc, base: info.base };
};

// Processes whose executable is `exe`.
function processesOf(exe) {
  const found = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (fs.readlinkSync(`/proc/${d}/exe`) === exe && alive(Number(d))) found.push(Number(d));
    } catch {}
  }
  return found;
}

// {ok, keys} or {err}: the keys as the page sees them, in order (WebDriver
// does not keep the order of what it hands back).
function invokeWithKeys(driver, cmd, args) {
  return driver.jsAsync(
    `const [cmd, args, done] = arguments;
     window.__SORVEL_IPC__.invoke(cmd, args).then(
       (v) => done({ ok: v, keys: v && typeof v === 'object' ? Object.keys(v) : null }),
       (e) => done({ err: String(e) }));`,
    cmd,
    args,
  );
}


async function servicesSession(display, profile, host, launcherCopy, payload) {
  const settingsFile = path.join(profile.home, '.wine/drive_c/users/erin/AppData/Roaming/Need for Speed World/Settings/UserSettings.xml');
  fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
  fs.copyFileSync(fixture, settingsFile);

  const env = profileEnv(profile, display);
  env.HOME = profile.home;
  env.TMPDIR = profile.tmp;
  env.SORVEL_TEST_UPDATE_HOST = host.base;
  delete env.APPDATA;
  const driver = new Driver(env, launcherCopy);
  await driver.start();
  let launcherPid = null;
  let newPid = null;
  try {
    await check('a session opens the copied launcher and the page shows it', async () => {
      const opened = await openShownLauncher(driver, launcherCopy);
      if (opened.error) return opened.error;
      launcherPid = opened.pid;
    });
    if (!driver.session) return;

    await check('the launcher ignores SIGXFSZ, so a write past the file-size limit fails instead of ending it', async () => {
      const status = fs.readFileSync(`/proc/${launcherPid}/status`, 'utf8');
      const ignored = BigInt(`0x${status.match(/^SigIgn:\s+([0-9a-f]+)/m)[1]}`);
      return (ignored >> 24n) & 1n ? true : `SigIgn ${ignored.toString(16)}`;  // SIGXFSZ is 25
    });

    // ---- the game's settings file ----
    let settings = null;
    await check('get_game_settings reads the file in the Wine prefix below HOME', async () => {
      const r = await invokeWithKeys(driver, 'get_game_settings', {});
      if ('err' in r) return `rejected: ${r.err}`;
      settings = r.ok;
      const keys = r.keys;
      if (keys.length !== 35 || keys[0] !== 'screen_width' || keys[34] !== 'speed_units') return `keys ${JSON.stringify(keys)}`;
      return expectEqual(
        { w: settings.screen_width, b: settings.brightness, cam: settings.camera, mv: settings.master_volume, dmg: settings.damage },
        { w: 1920, b: 60, cam: 3, mv: 0.8, dmg: false }, 'values');
    });

    await check('set_game_settings saves one changed value, and reading again gives it back', async () => {
      if (!settings) return 'nothing was read';
      const before = fs.readFileSync(settingsFile, 'utf8');
      const changed = { ...settings, brightness: 75 };
      const saved = await driver.invoke('set_game_settings', { settings: changed });
      const reply = expectReply(saved, null);
      if (reply !== true) return reply;
      const again = await driver.invoke('get_game_settings', {});
      const same = expectReply(again, changed);
      if (same !== true) return same;
      const after = fs.readFileSync(settingsFile, 'utf8');
      if (!after.includes('<brightness>75</brightness>')) return 'the file does not hold the new value';
      // What the launcher does not know is kept as it was.
      const kept = ['<!-- kept as it is -->', '<pixelaspectratiooverride>0</pixelaspectratiooverride>',
        '<![CDATA[<b>raw</b> & kept]]>', '<Steering>&#x35;</Steering>', '<DefaultChatGroup>EN</DefaultChatGroup>'];
      const lost = kept.filter((k) => before.includes(k) && !after.includes(k));
      return lost.length ? `lost ${JSON.stringify(lost)}` : true;
    });

    await check('an unreadable settings argument is refused and the file is untouched', async () => {
      const before = fs.readFileSync(settingsFile, 'utf8');
      const { rain, ...withoutRain } = settings || {};
      const r = await driver.invoke('set_game_settings', { settings: withoutRain });
      if (!('err' in r)) return `resolved ${JSON.stringify(r.ok)}`;
      if (r.err !== 'invalid args `settings` for command `set_game_settings`: missing field `rain`') return `error ${r.err}`;
      return fs.readFileSync(settingsFile, 'utf8') === before ? true : 'the file changed';
    });

    // ---- self-update ----
    let offer = null;
    await check('check_for_updates offers the newer release of the local update host', async () => {
      const r = await invokeWithKeys(driver, 'check_for_updates', {});
      if ('err' in r) return `rejected: ${r.err}`;
      offer = r.ok;
      const keys = expectEqual(r.keys, ['version', 'exe', 'publishDate', 'productName'], 'keys');
      if (keys !== true) return keys;
      return expectEqual(offer, { version: '1.5.0', exe: OFFERED, publishDate: '2025-01-01T00:00:00Z', productName: 'SorvelLauncher' });
    });

    let saved = null;
    await check('download_update saves the offered file in a private folder of the temporary folder', async () => {
      if (!offer) return 'no offer';
      const r = await driver.invoke('download_update', { exeName: offer.exe });
      if ('err' in r) return `rejected: ${r.err}`;
      saved = r.ok;
      const folder = path.dirname(saved);
      if (path.dirname(folder) !== profile.tmp || !path.basename(folder).startsWith('sorvel-update-')) return `saved at ${saved}`;
      if (path.basename(saved) !== OFFERED) return `named ${path.basename(saved)}`;
      if ((fs.statSync(folder).mode & 0o777) !== 0o700) return `folder mode ${(fs.statSync(folder).mode & 0o777).toString(8)}`;
      return fs.readFileSync(saved).equals(payload) ? true : 'the saved bytes differ';
    });

    await check('install_update replaces the copy, the new version starts and the old one ends', async () => {
      if (!saved || !launcherPid) return 'nothing to install';
      // The page's path is not what gets installed: only the launcher's own download.
      const r = await driver.invoke('install_update', { installerPath: '/etc/hostname' });
      const reply = expectReply(r, null);
      if (reply !== true) return reply;
      await waitFor(() => !alive(launcherPid), 'the old launcher to end', 60000);
      driver.session = null;
      if (!fs.readFileSync(launcherCopy).equals(payload)) return 'the copy does not hold the new version';
      if ((fs.statSync(launcherCopy).mode & 0o755) !== 0o755) return `mode ${(fs.statSync(launcherCopy).mode & 0o777).toString(8)}`;
      const leftovers = fs.readdirSync(profile.app).filter((n) => n !== path.basename(launcherCopy));
      if (leftovers.length) return `left beside it: ${leftovers.join(', ')}`;
      const started = await waitFor(() => processesOf(launcherCopy).filter((p) => p !== launcherPid)[0], 'the new version to start', 60000);
      newPid = started;
      return true;
    });

    await check('the new version keeps running with its window', async () => {
      if (!newPid) return 'it did not start';
      // It opens its window on the same display; a launcher that fails to start ends at once.
      await waitFor(() => {
        try {
          return fs.readFileSync(`/proc/${newPid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m)[1] > 3;
        } catch {
          return false;
        }
      }, 'the new version to settle', 30000);
      return alive(newPid) ? true : 'it ended';
    });
  } finally {
    if (newPid && alive(newPid)) {
      process.kill(newPid, 'SIGTERM');
      await waitFor(() => !alive(newPid), 'the new version to end', 60000).catch(() => process.kill(newPid, 'SIGKILL'));
    }
    if (driver.session) await driver.s('DELETE', '').catch(() => {});
    await driver.stop();
  }
}

async function main() {
  for (const [what, file] of [['the launcher binary', binary], ['update_serve', updateServe]]) {
    if (!file || !fs.existsSync(file)) {
      record(`${what} exists`, false, `no such file: ${file || '(none given)'}`);
      return;
    }
  }
  const profile = makeProfile('services', { home: 'home/erin', tmp: 'tmp', app: 'app' });
  cleanupOnSignal(() => removeTree(profile.root));
  let host = null;
  try {
    // The copy differs from the release it is replaced with; both run.
    const payload = fs.readFileSync(binary);
    const launcherCopy = path.join(profile.app, 'sorvel-launcher');
    fs.writeFileSync(launcherCopy, Buffer.concat([payload, Buffer.from('\nthe copy before the update\n')]));
    fs.chmodSync(launcherCopy, 0o755);
    host = await startUpdateHost(binary);
    let display = process.env.DISPLAY;
    if (!display) display = (await startXvfb('1920x1080x24')).display;
    await servicesSession(display, profile, host, launcherCopy, payload);
    await check('the update host was asked for the manifest and the file, nothing else', async () => {
      // The page's own update button also asks for the manifest.
      const seen = [...new Set(await (await fetch(`${host.base}/__requests`)).json())];
      return expectEqual(seen, ['/latest.json', `/${OFFERED}`], 'requests');
    });
  } finally {
    if (host && host.proc.exitCode === null) host.proc.stdin.end();
    await endChildren();
    removeTree(profile.root);
  }
}

main()
  .catch((e) => record('e2e services run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e-services'));
