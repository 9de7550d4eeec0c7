#!/usr/bin/env node
// Downloads, verifies and repairs a game through the page of the real
// launcher window, against a synthetic CDN on 127.0.0.1, and checks the
// progress events the page receives and the files on disk.
//
//   node tests/e2e/game_files.mjs <sorvel-launcher (automation build)> <cdn_serve>
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure,
// also when no window can be had.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  Driver, canonical, check, cleanupOnSignal, expectEqual, expectReply, finish, invokeCollecting,
  listenForEvents, freePort, endChildren, removeTree, closeSessionAndWait, profileEnv, record, startXvfb, startToolServer,
  stopToolServer, openShownLauncher, makeProfile,
} from './lib.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const cdnServe = process.argv[3] ? path.resolve(process.argv[3]) : '';

const DOWNLOAD_KEYS = ['status', 'file_name', 'current_file', 'total_files', 'downloaded_bytes', 'total_bytes', 'speed', 'eta', 'error'];
const VERIFY_KEYS = ['status', 'current_file', 'current_index', 'total_files', 'corrupted_count'];

const md5 = (file) => crypto.createHash('md5').update(fs.readFileSync(file)).digest('base64');

// Relative paths of every entry below dir that is not a folder.
function listTree(dir, prefix = '') {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(...listTree(path.join(dir, e.name), rel));
    else out.push(rel);
  }
  return out;
}

// Statuses with repeats folded: ["verifying", "downloading", ...].
function phases(events) {
  const out = [];
  for (const e of events) if (out[out.length - 1] !== e.payload.status) out.push(e.payload.status);
  return out;
}

function problems(list) {
  return list.length ? list.slice(0, 8).join('; ') + (list.length > 8 ? ` (and ${list.length - 8} more)` : '') : true;
}

// Request targets the CDN saw since the last call.
async function newRequests(cdn) {
  const all = await (await fetch(`${cdn.info.server}/__requests`)).json();
  const fresh = all.slice(cdn.seen || 0);
  cdn.seen = all.length;
  return fresh;
}


function downloadEvent(status, fileName, current = 0, total = 0, bytes = 0, totalBytes = 0) {
  return {
    status, file_name: fileName, current_file: current, total_files: total,
    downloaded_bytes: bytes, total_bytes: totalBytes, speed: 0, eta: 0, error: null,
  };
}

// The verifying events of a download over the whole CDN: E1, then per
// offered package its start and a count every 50 checks and at the end.
function expectedVerifying(info) {
  const out = [downloadEvent('verifying', 'Analyse des packages...')];
  for (const label of ['Core', 'Tracks']) {
    const n = info.packages[label];
    out.push(downloadEvent('verifying', `[${label}] Verifying...`, 0, n));
    for (let k = 1; k <= n; k++) {
      if (k % 50 === 0 || k === n) out.push(downloadEvent('verifying', `[${label}] Verifying... ${k}/${n}`, k, n));
    }
  }
  return out;
}

function checkKeys(events, name, keys) {
  const bad = [];
  for (const e of events) {
    if (e.event !== name) bad.push(`unexpected ${e.event} event ${JSON.stringify(e.payload)}`);
    else if (JSON.stringify(e.keys) !== JSON.stringify(keys)) bad.push(`keys ${JSON.stringify(e.keys)}`);
    else if (name === 'download-progress' && e.payload.error !== null) bad.push(`error ${JSON.stringify(e.payload.error)}`);
  }
  return problems(bad);
}

// Installed files that are missing or differ from what the CDN holds.
function damaged(game, files) {
  const bad = [];
  for (const f of files) {
    const p = path.join(game, f.path);
    if (!fs.existsSync(p)) bad.push(`${f.path} missing`);
    else if (fs.statSync(p).size !== f.size) bad.push(`${f.path} has ${fs.statSync(p).size} bytes, not ${f.size}`);
    else if (md5(p) !== f.md5) bad.push(`${f.path} differs`);
  }
  return bad;
}

async function gameSession(display, profile, cdn) {
  const { info } = cdn;
  const files = info.files;
  const game = path.join(profile.root, 'game');
  fs.mkdirSync(game);
  const driver = new Driver(profileEnv(profile, display), binary);
  await driver.start();
  let launcherPid = null;
  try {
    await check('a session opens the launcher window and the page shows it', async () => {
      const opened = await openShownLauncher(driver, binary);
      if (opened.error) return opened.error;
      launcherPid = opened.pid;
    });
    if (!driver.session) return;

    await check('the page subscribes to download and verify progress', async () => {
      const v = await listenForEvents(driver, ['download-progress', 'verify-progress']);
      if (v.err) return v.err;
      return v.ids.length === 2 && v.ids.every((id) => typeof id === 'number') ? true : `listen ids ${JSON.stringify(v.ids)}`;
    });

    // ---- 1. a fresh download ----
    const total = files.length;
    const totalBytes = info.total_bytes;
    const first = await invokeCollecting(driver, 'download_game', { cdnUrl: info.base, gamePath: game });
    const ev = first.events;
    const requests1 = await newRequests(cdn);

    await check('download_game into an empty folder resolves null', () => expectReply(first, null));

    await check('download events: nine keys in order, error null, download-progress only', () => {
      if (ev.length === 0) return 'no events';
      return checkKeys(ev, 'download-progress', DOWNLOAD_KEYS);
    });

    await check('verifying comes first: the start, then Core and Tracks with counts every 50 checks; no Speech', () => {
      const verifying = ev.filter((e) => e.payload.status === 'verifying').map((e) => e.payload);
      const leading = ev.slice(0, verifying.length).every((e) => e.payload.status === 'verifying');
      if (!leading) return `verifying events after others: ${JSON.stringify(phases(ev))}`;
      if (ev.some((e) => e.payload.file_name.startsWith('[Speech]'))) return 'a Speech event was sent';
      return expectEqual(verifying, expectedVerifying(info), 'verifying events');
    });

    await check('sections are fetched before extraction; one completed event ends the download', () => {
      const folded = phases(ev);
      // A short extraction may end before its reporter first wakes up, so
      // its reports may be missing; when present they come in this order.
      const allowed = [['verifying', 'downloading', 'extracting', 'completed'], ['verifying', 'downloading', 'completed']];
      if (!allowed.some((a) => canonical(folded) === canonical(a))) return `phases ${JSON.stringify(folded)}`;
      const bad = [];
      let lastBytes = 0;
      const downloading = ev.filter((e) => e.payload.status === 'downloading').map((e) => e.payload);
      for (const p of downloading) {
        if (p.file_name !== `Sections ${p.current_file}/${info.sections}`) bad.push(`line ${p.file_name}`);
        if (p.total_files !== info.sections || p.total_bytes !== totalBytes) bad.push(`totals ${JSON.stringify(p)}`);
        if (p.current_file > info.sections || p.downloaded_bytes < lastBytes) bad.push(`counts ${JSON.stringify(p)}`);
        lastBytes = p.downloaded_bytes;
      }
      console.log(`     (${downloading.length} section reports, ${ev.filter((e) => e.payload.status === 'extracting').length} extraction reports)`);
      if (downloading[downloading.length - 1].current_file !== info.sections) bad.push('the last section report is not the full count');
      const extracting = ev.filter((e) => e.payload.status === 'extracting').map((e) => e.payload);
      for (const p of extracting) {
        if (p.file_name !== `${p.current_file}/${total} files`) bad.push(`line ${p.file_name}`);
        if (p.total_files !== total || p.total_bytes !== totalBytes || p.downloaded_bytes > totalBytes) bad.push(`totals ${JSON.stringify(p)}`);
      }
      const lastX = extracting[extracting.length - 1];
      if (lastX && (lastX.current_file !== total || lastX.downloaded_bytes !== totalBytes)) bad.push(`last extraction report ${JSON.stringify(lastX)}`);
      if (ev.filter((e) => e.payload.status === 'completed').length !== 1) bad.push('more than one completed event');
      const last = expectEqual(ev[ev.length - 1].payload, downloadEvent('completed', 'Download complete', total, total, totalBytes, totalBytes), 'last event');
      if (last !== true) bad.push(last);
      return problems(bad);
    });

    await check('every file is installed with its content, and nothing else is left in the folder', () => {
      const bad = damaged(game, files);
      const expected = new Set(files.map((f) => f.path));
      for (const rel of listTree(game)) if (!expected.has(rel)) bad.push(`extra ${rel}`);
      return problems(bad);
    });

    await check('each section was fetched once and nothing from the unpacked tree', () => {
      const sections = requests1.filter((t) => /\/section\d+\.dat$/.test(t));
      if (new Set(sections).size !== sections.length) return 'a section was fetched twice';
      if (sections.length !== info.sections) return `${sections.length} section requests, ${info.sections} sections`;
      const unpacked = requests1.filter((t) => t.includes('/unpacked/'));
      return unpacked.length ? `fetched ${unpacked.join(', ')}` : true;
    });

    // ---- 2. nothing left to fetch ----
    await check('a second download_game finds nothing to download', async () => {
      const r = await invokeCollecting(driver, 'download_game', { cdnUrl: info.base, gamePath: game });
      const reply = expectReply(r, null);
      if (reply !== true) return reply;
      const keys = checkKeys(r.events, 'download-progress', DOWNLOAD_KEYS);
      if (keys !== true) return keys;
      const sections = (await newRequests(cdn)).filter((t) => t.includes('/section'));
      if (sections.length) return `fetched ${sections.length} sections`;
      return expectEqual(r.events.map((e) => e.payload), [...expectedVerifying(info), downloadEvent('completed', 'Nothing to download')], 'events');
    });

    // ---- 3. one changed file ----
    const victim = files.find((f) => f.path.includes('/') && f.size > 1000 && f.size < 100000);
    const victimPath = path.join(game, victim.path);
    {
      // Same size, one byte changed: only the content check can tell.
      const bytes = fs.readFileSync(victimPath);
      bytes[Math.floor(bytes.length / 2)] ^= 0x5a;
      fs.writeFileSync(victimPath, bytes);
    }
    const victimIndex = files.indexOf(victim);

    await check('verify_game_files names exactly the changed file', async () => {
      const r = await invokeCollecting(driver, 'verify_game_files', { cdnUrl: info.base, gamePath: game });
      const reply = expectReply(r, [victim.path]);
      if (reply !== true) return reply;
      const keys = checkKeys(r.events, 'verify-progress', VERIFY_KEYS);
      if (keys !== true) return keys;
      const expected = [
        { status: 'scanning', current_file: 'Verifying...', current_index: 0, total_files: 0, corrupted_count: 0 },
        ...files.map((f, i) => ({
          status: 'scanning', current_file: `[Game] ${f.path}`, current_index: i + 1, total_files: total,
          corrupted_count: i > victimIndex ? 1 : 0,
        })),
        { status: 'completed', current_file: '', current_index: 0, total_files: 0, corrupted_count: 1 },
      ];
      return expectEqual(r.events.map((e) => e.payload), expected, 'verify events');
    });

    // ---- 4. repair ----
    await check('repair_game_files restores the file from the unpacked tree', async () => {
      await newRequests(cdn);
      const r = await invokeCollecting(driver, 'repair_game_files', { cdnUrl: info.base, gamePath: game, corruptedFiles: [victim.path] });
      const reply = expectReply(r, null);
      if (reply !== true) return reply;
      if (md5(victimPath) !== victim.md5) return 'the file still differs';
      const seen = r.events.map((e) => [e.event, e.keys, e.payload]);
      const want = [
        ['verify-progress', VERIFY_KEYS, { status: 'repairing', current_file: victim.path, current_index: 1, total_files: 1, corrupted_count: 0 }],
        ['download-progress', DOWNLOAD_KEYS, downloadEvent('completed', 'Repair complete')],
      ];
      const events = expectEqual(seen, want, 'repair events');
      if (events !== true) return events;
      return expectEqual(await newRequests(cdn), [`/cdn/unpacked/${victim.path}`], 'requests');
    });

    await check('after the repair verify_game_files finds nothing', async () => {
      const r = await invokeCollecting(driver, 'verify_game_files', { cdnUrl: info.base, gamePath: game });
      const reply = expectReply(r, []);
      if (reply !== true) return reply;
      const last = r.events[r.events.length - 1];
      return expectEqual(last && last.payload, { status: 'completed', current_file: '', current_index: 0, total_files: 0, corrupted_count: 0 }, 'last event');
    });

    // A whole folder gone: verify lists its files in list order and repair
    // brings back the folder too.
    await check('a removed folder is found by verify and brought back by repair', async () => {
      const gone = files.filter((f) => f.path.startsWith('Tracks/Route1/')).map((f) => f.path);
      if (gone.length < 2) return `the CDN has ${gone.length} files below Tracks/Route1`;
      fs.rmSync(path.join(game, 'Tracks', 'Route1'), { recursive: true });
      const v = await invokeCollecting(driver, 'verify_game_files', { cdnUrl: info.base, gamePath: game });
      const listed = expectReply(v, gone);
      if (listed !== true) return listed;
      await newRequests(cdn);
      const r = await invokeCollecting(driver, 'repair_game_files', { cdnUrl: info.base, gamePath: game, corruptedFiles: v.ok });
      const reply = expectReply(r, null);
      if (reply !== true) return `repair ${reply}`;
      const repairing = r.events.filter((e) => e.payload.status === 'repairing').map((e) => e.payload);
      const indexes = repairing.map((p) => p.current_index);
      if (expectEqual(indexes, gone.map((_, i) => i + 1)) !== true) return `repair indexes ${JSON.stringify(indexes)}`;
      if (expectEqual(repairing.map((p) => p.current_file).sort(), [...gone].sort()) !== true) return `repaired ${JSON.stringify(repairing)}`;
      const fetched = (await newRequests(cdn)).sort();
      if (expectEqual(fetched, gone.map((p) => `/cdn/unpacked/${p}`).sort()) !== true) return `requests ${JSON.stringify(fetched)}`;
      const bad = damaged(game, files);
      if (bad.length) return problems(bad);
      return expectReply(await invokeCollecting(driver, 'verify_game_files', { cdnUrl: info.base, gamePath: game }), []);
    });

    // ---- 5. an unreachable CDN ----
    await check('download_game from a closed port rejects with the Core index error and writes nothing', async () => {
      const port = await freePort();
      const empty = path.join(profile.root, 'unreachable');
      fs.mkdirSync(empty);
      const r = await invokeCollecting(driver, 'download_game', { cdnUrl: `http://127.0.0.1:${port}`, gamePath: empty });
      if (!('err' in r)) return `resolved ${JSON.stringify(r.ok)}`;
      if (!r.err.startsWith('[Core] index.xml: ') || r.err.length <= '[Core] index.xml: '.length) return `error ${JSON.stringify(r.err)}`;
      const events = expectEqual(r.events.map((e) => e.payload), [downloadEvent('verifying', 'Analyse des packages...')], 'events');
      if (events !== true) return events;
      const left = listTree(empty);
      return left.length ? `wrote ${left.join(', ')}` : true;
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
  for (const [what, file] of [['the launcher binary', binary], ['cdn_serve', cdnServe]]) {
    if (!file || !fs.existsSync(file)) {
      record(`${what} exists`, false, `no such file: ${file || '(none given)'}`);
      return;
    }
  }
  const profile = makeProfile('game');
  cleanupOnSignal(() => removeTree(profile.root));
  let cdn = null;
  try {
    cdn = await startToolServer(cdnServe);
    let display = process.env.DISPLAY;
    if (!display) display = (await startXvfb('1920x1080x24')).display;
    await gameSession(display, profile, cdn);
  } finally {
    await stopToolServer(cdn);
    await endChildren();
    removeTree(profile.root);
  }
}

main()
  .catch((e) => record('e2e game files run', false, e && e.stack ? e.stack : String(e)))
  .finally(() => finish('e2e-game-files'));
