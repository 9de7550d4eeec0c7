// Helpers shared by the window tests: check bookkeeping, Xvfb, a small
// W3C WebDriver client for WebKitWebDriver, and process inspection.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const BROWSER_NAME = 'sorvel-launcher';

export const results = [];
// Processes started here; killChildren() ends those still running.
export const children = [];

export function record(name, ok, detail = '') {
  results.push({ name, ok });
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : `: ${detail}`}`);
}

// A check that cannot run here yet; shown, not counted as passed or failed.
export const skipped = [];
export function skip(name, reason) {
  skipped.push(name);
  console.log(`skip ${name}: ${reason}`);
}

export async function check(name, fn) {
  try {
    const detail = await fn();
    if (detail === true || detail === undefined) record(name, true);
    else record(name, false, String(detail));
  } catch (e) {
    record(name, false, e && e.stack ? e.stack.split('\n').slice(0, 3).join(' | ') : String(e));
  }
}

// JSON with object keys sorted, so key order does not matter.
export function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object') return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  return JSON.stringify(v);
}

export function expectEqual(actual, expected, what = 'value') {
  const a = canonical(actual);
  const b = canonical(expected);
  return a === b ? true : `${what}: expected ${b}, got ${a}`;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it gives a truthy value or the deadline passes.
export async function waitFor(probe, what, deadlineMs = 60000) {
  const end = Date.now() + deadlineMs;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`gave up waiting for ${what}`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function startXvfb(screen) {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    children.push(x);
    let out = '';
    let err = '';
    x.stderr.on('data', (d) => (err += d));
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ proc: x, display: `:${out.trim()}` });
    });
    x.on('error', reject);
    x.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${err.trim().split('\n').pop()}`)));
  });
}

export function profileEnv(profile, display) {
  const env = { ...process.env, XDG_DATA_HOME: profile.data, XDG_CONFIG_HOME: profile.config, XDG_CACHE_HOME: profile.cache };
  if (display) env.DISPLAY = display;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// A private session bus with an unlocked secret service (gnome-keyring),
// keeping its keyring under the profile's data folder. Gives the variables
// to add to the launcher's environment, or null when the programs are missing.
export async function startSecretService(profile) {
  const has = (p) => fs.existsSync(`/usr/bin/${p}`);
  if (!has('dbus-daemon') || !has('gnome-keyring-daemon')) return null;
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(bus);
  let out = '';
  bus.stdout.on('data', (d) => (out += d));
  const address = await waitFor(() => (out.includes('\n') ? out.trim() : null), 'the session bus', 60000);
  const env = { ...process.env, XDG_DATA_HOME: profile.data, XDG_CONFIG_HOME: profile.config, XDG_RUNTIME_DIR: profile.root, DBUS_SESSION_BUS_ADDRESS: address };
  const unlock = spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  unlock.stdin.end('e2e-keyring');
  await new Promise((r) => unlock.on('exit', r));
  const start = spawn('gnome-keyring-daemon', ['--start', '--components=secrets'], { env, stdio: 'ignore' });
  await new Promise((r) => start.on('exit', r));
  return { DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: profile.root };
}

// ---- a small W3C WebDriver client ----

export class Driver {
  constructor(env, launch) {
    this.env = env;
    this.launch = launch;  // what the driver starts: the launcher or its wrapper
  }

  async start() {
    this.port = await freePort();
    this.proc = spawn('WebKitWebDriver', [`--port=${this.port}`], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(this.proc);
    this.log = '';
    this.proc.stdout.on('data', (d) => (this.log += d));
    this.proc.stderr.on('data', (d) => (this.log += d));
    await waitFor(async () => {
      try {
        const r = await fetch(`http://127.0.0.1:${this.port}/status`);
        return r.ok;
      } catch {
        return false;
      }
    }, 'WebKitWebDriver to listen');
  }

  // `deadlineMs` bounds requests that may never be answered, such as a
  // session whose program did not start.
  async call(method, route, body, deadlineMs) {
    const r = await fetch(`http://127.0.0.1:${this.port}${route}`, {
      method,
      signal: deadlineMs ? AbortSignal.timeout(deadlineMs) : undefined,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json().catch(() => ({}));
    if (!r.ok) {
      const v = json.value || {};
      const e = new Error(`${method} ${route}: ${v.error || r.status}: ${v.message || ''}`);
      e.webdriver = v.error;
      throw e;
    }
    return json.value;
  }

  async newSession() {
    const caps = {
      capabilities: {
        alwaysMatch: {
          browserName: BROWSER_NAME,
          'webkitgtk:browserOptions': { binary: this.launch, args: [] },
        },
      },
    };
    const v = await this.call('POST', '/session', caps, 120000).catch((e) => {
      if (e && e.name === 'TimeoutError') {
        const out = this.log.trim() ? `; what the driver and the program wrote:\n${this.log.trim().slice(-3000)}` : '';
        throw new Error(`no session within 120 s: the program did not bring up its window${out}`);
      }
      throw e;
    });
    this.session = v.sessionId;
    await this.s('POST', '/timeouts', { script: 60000 });
    return v;
  }

  s(method, route, body) {
    return this.call(method, `/session/${this.session}${route}`, body);
  }

  js(script, ...args) {
    return this.s('POST', '/execute/sync', { script, args });
  }

  // `script` ends by calling the last argument with its result.
  jsAsync(script, ...args) {
    return this.s('POST', '/execute/async', { script, args });
  }

  // {ok: value} or {err: text} from window.__SORVEL_IPC__.invoke.
  invoke(cmd, args) {
    return this.jsAsync(
      `const [cmd, args, done] = arguments;
       window.__SORVEL_IPC__.invoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: e }));`,
      cmd,
      args,
    );
  }

  // The first element a CSS selector (or, starting with "/", an XPath) finds.
  async element(selector) {
    const using = selector.startsWith('/') ? 'xpath' : 'css selector';
    const v = await this.s('POST', '/element', { using, value: selector });
    return Object.values(v)[0];
  }

  // A real click and real typing, as the user does them.
  async click(selector) {
    await this.s('POST', `/element/${await this.element(selector)}/click`, {});
  }

  // Replaces a field's text by typing: Ctrl+A and Backspace, then the text
  // (a WebDriver "clear" is not seen by React as an edit; keys sent after a
  // modifier in the same call are lost here).
  async type(selector, text) {
    const id = await this.element(selector);
    await this.s('POST', `/element/${id}/value`, { text: '\uE009a\uE000\uE003' });
    if (text !== '') await this.s('POST', `/element/${id}/value`, { text });
  }

  // The page as shown, saved as a PNG file.
  async screenshot(file) {
    const png = await this.s('GET', '/screenshot');
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  async stop() {
    if (this.proc) await endProcess(this.proc);
  }
}

// Asks a child to end and waits for it; one that does not end within `ms`
// is killed outright.
export async function endProcess(proc, ms = 5000) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const ended = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill('SIGTERM');
  const timer = setTimeout(() => proc.kill('SIGKILL'), ms);
  await ended;
  clearTimeout(timer);
}

// Processes below `pid` running `exe`.
export function descendantsRunning(pid, exe) {
  const byParent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(d));
    } catch {}
  }
  const found = [];
  const walk = (p) => {
    for (const c of byParent.get(p) || []) {
      try {
        if (fs.readlinkSync(`/proc/${c}/exe`) === exe) found.push(c);
      } catch {}
      walk(c);
    }
  };
  walk(pid);
  return found;
}

// Opens a session, which starts the launcher; gives its one process id, or
// the reason it could not be told.
export async function openLauncherSession(driver, binary) {
  const v = await driver.newSession();
  if (!v || !v.sessionId) return { error: 'no session id' };
  const pids = descendantsRunning(driver.proc.pid, fs.realpathSync(binary));
  if (pids.length !== 1) return { error: `expected one launcher process, found ${pids.length}` };
  return { pid: pids[0] };
}

// Opens the launcher as openLauncherSession does and waits until the page
// has shown the window.
export async function openShownLauncher(driver, binary) {
  const opened = await openLauncherSession(driver, binary);
  if (opened.error) return opened;
  await waitFor(() => driver.js('return document.visibilityState === "visible"'), 'the window to be shown', 60000);
  return opened;
}

// Sets local-storage items on the open page (name -> value, stored as JSON;
// with `clear`, on an emptied storage) and starts the page again with them;
// resolves once the shell is back.
export async function restartPageWith(driver, items, { clear = false } = {}) {
  await waitFor(() => driver.js('return document.readyState === "complete" && !!window.__SORVEL_TEST__'), 'the page', 60000);
  await driver.js(
    `if (arguments[1]) localStorage.clear();
     for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, JSON.stringify(v));`,
    items,
    clear,
  );
  await driver.s('POST', '/refresh', {});
  await waitFor(() => driver.js('return document.readyState === "complete" && !!document.querySelector("[data-testid=server-sidebar]")'), 'the shell after the restart of the page', 60000);
}

// A fresh profile under the temporary folder: data, config and cache
// folders, plus `more` (name -> path inside the profile), all created.
export function makeProfile(label, more = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `sorvel-e2e-${label}-`));
  const dirs = { root };
  for (const [name, rel] of Object.entries({ data: 'data', config: 'config', cache: 'cache', ...more })) {
    dirs[name] = path.join(root, rel);
    fs.mkdirSync(dirs[name], { recursive: true });
  }
  return dirs;
}

// Waits, at most `deadlineMs`, until the page's fades and rises have ended:
// endless pulses and the background slideshow do not count. A page that does
// not settle in time is shown as it is.
export async function settled(driver, deadlineMs = 20000) {
  await waitFor(
    () => driver.js(`return document.getAnimations().every((a) => {
      const t = a.effect && a.effect.getComputedTiming();
      return a.playState !== 'running' || !t || t.endTime === Infinity || (a.effect.target && a.effect.target.closest && a.effect.target.closest('[data-testid=slideshow]'));
    })`),
    'the page to settle',
    deadlineMs,
  ).catch(() => {});
}

// Ends the WebDriver session, which closes the window, and waits for the
// launcher process to end.
export async function closeSessionAndWait(driver, pid) {
  await driver.s('DELETE', '');
  driver.session = null;
  await waitFor(() => !alive(pid), 'the launcher process to end');
}

export function alive(pid) {
  try {
    return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

export function killChildren() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
}

// Ends every child and waits until all are gone.
export async function endChildren() {
  await Promise.all(children.map((c) => endProcess(c)));
}

// Removes a test's folder. The engine's helper processes can still be
// flushing into it for a moment after the window has closed, so a folder
// that is not empty yet is tried again.
export function removeTree(dir) {
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

// Run, besides killChildren(), when the test itself is stopped by a signal.
const onStop = [];
export function cleanupOnSignal(fn) {
  onStop.push(fn);
}
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => {
    console.log(`FAIL stopped by ${sig}`);
    killChildren();
    for (const fn of onStop) {
      try {
        fn();
      } catch {}
    }
    process.exit(1);
  });
}

// Starts one of the test servers of tests/tools and reads the JSON line in
// which it describes itself: {proc, info}. Closing its input ends it.
export function startToolServer(program, args = []) {
  const name = program.split('/').pop();
  return new Promise((resolve, reject) => {
    const proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(proc);
    readline.createInterface({ input: proc.stdout }).once('line', (line) => {
      try {
        resolve({ proc, info: JSON.parse(line) });
      } catch {
        reject(new Error(`${name} said ${JSON.stringify(line)}`));
      }
    });
    proc.on('error', reject);
    proc.on('exit', (code, sig) => reject(new Error(`${name} ended (${code ?? sig}) before it described itself`)));
  });
}

// Ends a server of startToolServer: its input closed, then SIGTERM after 5 s.
export async function stopToolServer(server) {
  if (!server || server.proc.exitCode !== null) return;
  const ended = new Promise((r) => server.proc.once('exit', r));
  server.proc.stdin.end();
  await Promise.race([ended, sleep(5000)]);
  if (server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGTERM');
}

// Subscribes the page to the named events; each lands in a page array as
// {event, keys, payload}. Answers {ids} or {err}.
export function listenForEvents(driver, events) {
  return driver.jsAsync(
    `const [events, done] = arguments;
     const ipc = window.__SORVEL_IPC__;
     window.__e2eEvents = [];
     const handler = ipc.callback((m) =>
       window.__e2eEvents.push({ event: m.event, keys: Object.keys(m.payload || {}), payload: m.payload }));
     Promise.all(events.map((event) => ipc.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler })))
       .then((ids) => done({ ids }), (e) => done({ err: String(e) }));`,
    events,
  );
}

// Runs one command from the page: {ok} or {err}, with the events seen
// between the call and its answer.
export function invokeCollecting(driver, cmd, args) {
  return driver.jsAsync(
    `const [cmd, args, done] = arguments;
     const box = window.__e2eEvents || [];
     box.length = 0;
     window.__SORVEL_IPC__.invoke(cmd, args).then(
       (v) => done({ ok: v, events: box.slice() }),
       (e) => done({ err: String(e), events: box.slice() }));`,
    cmd,
    args,
  );
}

export function expectReply(r, value) {
  if ('err' in r) return `rejected: ${r.err}`;
  return expectEqual(r.ok, value, 'reply');
}

// Prints the summary line and ends the process: non-zero on any failure or
// when no check ran.
export function finish(label) {
  const failed = results.filter((r) => !r.ok).length;
  if (results.length === 0) record('any check ran', false);
  const skips = skipped.length ? `, ${skipped.length} skipped` : '';
  console.log(`${label}: ${results.length - failed} passed, ${failed} failed${skips}`);
  process.exit(failed || results.length === 0 ? 1 : 0);
}
