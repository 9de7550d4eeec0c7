#!/usr/bin/env node
// The server sidebar, the server panel, sign-in, recovery and registration in
// the real window, against the tests' own game server on 127.0.0.1: the list
// comes through fetch_server_list from the local API, every request to a game
// server through the native fetch_url, and the game server checks what
// arrives on the wire (methods, query encoding, bodies, content types, the
// password transformation). Screenshots of each screen are kept.
//
//   node tests/e2e/sign_in.mjs <sorvel-launcher (automation build)> [SCREENSHOT_DIR]
//
// Starts its own Xvfb when DISPLAY is unset. Exits non-zero on any failure.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  Driver, check, cleanupOnSignal, expectEqual, finish, freePort, endChildren, removeTree, settled, makeProfile, openLauncherSession, profileEnv,
  record, startSecretService, startXvfb, waitFor, restartPageWith,
} from './lib.mjs';
import { startGameServer } from '../tools/game_server.mjs';

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
const shots = path.resolve(process.argv[3] || path.join(os.tmpdir(), 'sorvel-e2e-sign-in'));
const sha1 = (t) => crypto.createHash('sha1').update(t, 'utf8').digest('hex');

const MODERN = { email: 'erin+race@sorvel.test', password: 'Night Run 1!' };
const LEGACY = { email: 'lee+race@sorvel.test', password: 'p&ss wörd=1' };
const BANNED = { email: 'banned@sorvel.test', password: 'whatever' };
const NEW = { email: 'new.driver@sorvel.test', password: 'fresh start', ticket: 'INV 42&more' };

function gameServers(closedPort) {
  const servers = [
    {
      key: 'modern',
      dialect: 'modern',
      info: {
        authHash: '2.1', onlineNumber: 12, maxUsersAllowed: 200, numberOfRegistered: 1500, serverVersion: '3.1',
        homePageUrl: 'https://quorvane.example', discordUrl: 'https://discord.example/quorvane', cashRewardMultiplier: 2, repRewardMultiplier: 1,
      },
      accounts: [{ ...MODERN, userId: 42, token: 'modern-token' }],
    },
    {
      key: 'legacy',
      dialect: 'legacy',
      info: { onlineNumber: 3, maxUsersAllowed: 0, numberOfRegistered: 88, serverVersion: 'unspecified', requireTicket: true },
      accounts: [{ ...LEGACY, userId: 7 }, { ...BANNED, userId: 8, ban: { reason: 'Cheating' } }],
      tickets: [NEW.ticket],
    },
    { key: 'broken', dialect: 'modern', info: { onlineNumber: 0, authHash: '1.0' }, registration: 'error-page', recovery: 'error-page' },
  ];
  // A duplicate id, an empty address, mixed-case ids, addresses with a path prefix.
  const list = [
    { id: 'quorvane', name: 'Quorvane Modern', ip_address: '{base}/modern/Engine.svc', category: 'Race', is_special: true },
    { id: 'Calvenry', name: 'Calvenry Legacy', ip_address: '{base}/legacy/Engine.svc', category: 'Classic', icon_url: '' },
    { id: 'quorvane', name: 'Quorvane Mirror', ip_address: '{base}/broken/Engine.svc', category: 'Race' },
    { id: 'void', name: 'No Address', ip_address: '' },
    { id: 'DOWN', name: 'Down Server', ip_address: `http://127.0.0.1:${closedPort}/Engine.svc` },
  ];
  return { servers, list };
}

const rows = (driver) =>
  driver.js(`return [...document.querySelectorAll('[data-testid=server-row]')].map((r) => ({
    name: r.querySelector('.server-row-title').textContent,
    dot: r.querySelector('[data-testid=server-dot]')?.dataset.ping ?? null,
    disabled: r.disabled,
    selected: r.getAttribute('aria-pressed') === 'true',
    img: r.querySelector('img')?.getAttribute('src') ?? null,
    imgWidth: r.querySelector('img')?.naturalWidth ?? 0,
    globe: !!r.querySelector('[data-testid=server-icon-globe]'),
  }))`);
const text = (driver, selector) => driver.js(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
const rowByName = (name) => `//button[@data-testid='server-row'][.//span[@class='server-row-title' and text()=${JSON.stringify(name)}]]`;
const SIGN_IN = "//form[@data-testid='auth-form']//button[@type='submit']";
// The game server's error page as the page shows it: the page's words where
// the reply is a failure anyway (registration), the status before them where
// the page would otherwise pass for an answer (recovery).
const ERROR_PAGE_WORDS = '500 Error The server is having a bad day.';
const ERROR_PAGE_TEXT = `HTTP 500: ${ERROR_PAGE_WORDS}`;

// Once the page's fades and rises have ended (the background's slow zoom and endless pulses aside).
async function shot(driver, name) {
  await settled(driver);
  fs.mkdirSync(shots, { recursive: true });
  const file = await driver.screenshot(path.join(shots, `${name}.png`));
  console.log(`     screenshot: ${file}`);
}

async function panelShows(driver, name) {
  await waitFor(
    () => driver.js(`const p = document.querySelector('[data-testid=page-main]');
      return p && p.dataset.visible === 'true' && document.querySelector('[data-testid=panel-server-name]')?.textContent === ${JSON.stringify(name)};`),
    `the panel to show ${name}`,
  );
}

async function floating(driver, tone, want) {
  return waitFor(async () => {
    const t = await text(driver, `[data-testid=floating-${tone}][data-visible=true]`);
    return t === want ? t : null;
  }, `the ${tone} "${want}"`).catch(async () => `the ${tone} reads ${JSON.stringify(await text(driver, `[data-testid=floating-${tone}]`))}, not ${JSON.stringify(want)}`);
}

async function signIn(driver, who) {
  await driver.type('#email', who.email);
  await driver.type('#password', who.password);
  await driver.click(SIGN_IN);
}

const requestsTo = (gs, suffix) => gs.requests.filter((r) => r.path.endsWith(suffix));

async function run(driver, gs) {
  await check('the list comes from the local API through fetch_server_list, quirks and all', async () => {
    await waitFor(async () => {
      const r = await rows(driver);
      return r.length === 5 && r.filter((x) => x.dot === '1').length === 3 && r.find((x) => x.name === 'Down Server')?.dot === '-1';
    }, 'five rows with their probe answers', 30000);
    const r = await rows(driver);
    const lists = requestsTo(gs, '/serverlist.json');
    if (lists.length !== 1 || lists[0].path !== '/api/serverlist.json' || lists[0].method !== 'GET') return `list requests ${JSON.stringify(lists)}`;
    return expectEqual(
      r.map((x) => [x.name, x.dot, x.disabled]),
      [['Quorvane Modern', '1', false], ['Calvenry Legacy', '1', false], ['Quorvane Mirror', '1', false], ['No Address', null, false], ['Down Server', '-1', true]],
      'rows',
    );
  });

  await check('each reachable address is probed at its own path prefix; the empty one never', async () => {
    const probed = new Set(requestsTo(gs, '/GetServerInformation').map((r) => r.path));
    return expectEqual([...probed].sort(), ['/broken/Engine.svc/GetServerInformation', '/legacy/Engine.svc/GetServerInformation', '/modern/Engine.svc/GetServerInformation'], 'probed');
  });

  await check('the shipped icon decodes for its exact id; a mixed-case id falls back to the globe', async () => {
    const r = await rows(driver);
    const q = r.find((x) => x.name === 'Quorvane Modern');
    const c = r.find((x) => x.name === 'Calvenry Legacy');
    if (!/^\/assets\/quorvane[^/]*\.webp$/.test(q.img ?? '')) return `icon ${q.img}`;
    if (q.imgWidth !== 128) return `icon width ${q.imgWidth}`;
    return c.globe && c.img === null ? true : `Calvenry icon ${JSON.stringify(c)}`;
  });

  await check('the first server is selected and the panel shows its figures and statistics', async () => {
    await panelShows(driver, 'Quorvane Modern');
    const v = await driver.js(`const t = (id) => document.querySelector('[data-testid=' + id + ']')?.textContent ?? null;
      return { players: t('panel-players'), version: t('panel-version'), stats: t('stat-players'), cash: t('stat-cash'), title: t('signin-title'),
               selected: document.querySelector('[data-testid=server-row][aria-pressed=true] .server-row-title')?.textContent };`);
    await shot(driver, '01-servers-and-panel');
    return expectEqual(v, { players: '12 / 200', version: 'v3.1', stats: '12 / 1500', cash: 'Cash MultiplierX2', title: 'SIGN IN', selected: 'Quorvane Modern' }, 'panel');
  });

  // Addresses the engine's own e-mail check refuses too: the page's check
  // speaks, on the sign-in card and on the registration form, and nothing is
  // sent. A different text between the two shows each answer is a new one.
  await check('an address with a blank or a second "@" reads "Invalid email address." on the card and the registration form', async () => {
    gs.clear();
    const attempts = async (submit, between) => {
      for (const [email, password, want] of [['a b@c.d', 'Night Run 1!', 'Invalid email address.'], between, ['a@@b.c', 'Night Run 1!', 'Invalid email address.']]) {
        await driver.type('#email', email);
        await driver.type('#password', password);
        if (await driver.js(`return !!document.querySelector('#confirm-password')`)) await driver.type('#confirm-password', password);
        await driver.click(submit);
        const shown = await floating(driver, 'error', want);
        if (shown !== want) return `${JSON.stringify(email)}: ${shown}`;
      }
      return true;
    };
    const card = await attempts(SIGN_IN, ['racer@sorvel.test', '', 'Password is required.']);
    if (card !== true) return `sign-in card, ${card}`;
    await shot(driver, '01b-sign-in-invalid-email');
    await driver.click('button[aria-label="Register"]');
    await waitFor(() => driver.js(`return !!document.querySelector('[data-testid=register-form]')`), 'the registration form');
    const form = await attempts("//form[@data-testid='register-form']//button[@type='submit']", ['racer@sorvel.test', 'pw', 'Password must be at least 4 characters.']);
    if (form !== true) return `registration form, ${form}`;
    await shot(driver, '01c-register-invalid-email');
    await driver.click("//form[@data-testid='register-form']//button[normalize-space()='Back']");
    await panelShows(driver, 'Quorvane Modern');
    const sent = gs.requests.filter((r) => /\/User\//.test(r.path));
    return sent.length ? `sent ${sent.map((r) => r.path).join(', ')}` : true;
  });

  await check('searching by address narrows the list, and clearing it brings all back', async () => {
    await driver.type('[data-testid=server-search]', '/LEGACY/');
    await waitFor(async () => (await rows(driver)).length === 1, 'one row');
    const one = (await rows(driver)).map((x) => x.name);
    const count = await text(driver, '[data-testid=server-count]');
    await driver.type('[data-testid=server-search]', '');
    await waitFor(async () => (await rows(driver)).length === 5, 'five rows again');
    return expectEqual({ one, count }, { one: ['Calvenry Legacy'], count: '1' }, 'search');
  });

  await check('modern sign-in: one JSON POST with the SHA-1 of e-mail and password; the card offers PLAY', async () => {
    gs.clear();
    await signIn(driver, MODERN);
    await waitFor(async () => (await text(driver, '[data-testid=signin-title]')) === 'Launch', 'the card to read Launch');
    const logins = requestsTo(gs, '/User/modernAuth');
    if (logins.length !== 1) return `${logins.length} sign-in requests`;
    const login = logins[0];
    const before = gs.requests.slice(0, gs.requests.indexOf(login));
    if (!before.some((r) => r.path === '/modern/Engine.svc/GetServerInformation')) return 'the details were not asked for before the sign-in';
    if (login.method !== 'POST' || login.path !== '/modern/Engine.svc/User/modernAuth' || login.contentType !== 'application/json') return `request ${JSON.stringify(login)}`;
    const body = JSON.parse(login.body);
    if (Object.keys(body).join() !== 'email,password,upgrade') return `body keys ${Object.keys(body)}`;
    if (!/^[0-9A-F]{40}$/.test(login.headers['x-hwid'] ?? '')) return `X-HWID ${login.headers['x-hwid']}`;
    const app = await driver.js(`const s = window.__SORVEL_TEST__.stores.app.getState(); return { in: s.isLoggedIn, token: s.loginToken, user: s.userId }`);
    const button = await text(driver, '[data-testid=play-button]');
    await shot(driver, '02-signed-in');
    return expectEqual({ body, app, button }, { body: { email: MODERN.email, password: sha1(MODERN.email + MODERN.password), upgrade: true }, app: { in: true, token: 'modern-token', user: '42' }, button: 'PLAY' }, 'sign-in');
  });

  await check('while signed in only the selected row can be chosen; the e-mail is remembered', async () => {
    const r = await rows(driver);
    const enabled = r.filter((x) => !x.disabled).map((x) => x.name);
    const saved = await driver.js(`return JSON.parse(localStorage.getItem('launcher-credentials'))?.state?.credentials?.quorvane ?? null`);
    return expectEqual({ enabled, saved }, { enabled: ['Quorvane Modern'], saved: { email: MODERN.email } }, 'signed in');
  });

  await check('legacy server: the query is URI-component encoded; a wrong password shows the server text', async () => {
    await driver.click('button[aria-label="Sign out"]');
    await waitFor(async () => (await text(driver, '[data-testid=signin-title]')) === 'SIGN IN', 'signed out');
    await driver.click(rowByName('Calvenry Legacy'));
    await panelShows(driver, 'Calvenry Legacy');
    gs.clear();
    await signIn(driver, { email: LEGACY.email, password: 'wrong pass' });
    const shown = await floating(driver, 'error', 'Invalid e-mail or password');
    if (shown !== 'Invalid e-mail or password') return shown;
    await shot(driver, '03-sign-in-refused');
    const [login] = requestsTo(gs, '/User/authenticateUser');
    const pw = await driver.js(`return document.querySelector('#password').value`);
    return expectEqual({ method: login.method, query: login.query, body: login.body, pw },
      { method: 'GET', query: `email=lee%2Brace%40sorvel.test&password=${sha1('wrong pass')}`, body: '', pw: '' }, 'legacy request');
  });

  await check('a banned account is refused with its reason and a permanent end', async () => {
    await signIn(driver, BANNED);
    const shown = await floating(driver, 'error', 'Account banned: Cheating (expires: Permanent)');
    return shown === 'Account banned: Cheating (expires: Permanent)' ? true : shown;
  });

  await check('legacy sign-in with blanks and marks in the password succeeds', async () => {
    gs.clear();
    await signIn(driver, LEGACY);
    await waitFor(async () => (await text(driver, '[data-testid=signin-title]')) === 'Launch', 'the card to read Launch');
    const [login] = requestsTo(gs, '/User/authenticateUser');
    const panel = await driver.js(`return { players: document.querySelector('[data-testid=panel-players]').textContent, version: !!document.querySelector('[data-testid=panel-version]') }`);
    return expectEqual({ query: login.query, panel }, { query: `email=lee%2Brace%40sorvel.test&password=${sha1(LEGACY.password)}`, panel: { players: '3', version: false } }, 'legacy');
  });

  await check('password recovery posts the address as a form and shows the answer as a notice', async () => {
    await driver.click('button[aria-label="Sign out"]');
    await waitFor(async () => (await text(driver, '[data-testid=signin-title]')) === 'SIGN IN', 'signed out');
    gs.clear();
    await driver.type('#email', LEGACY.email);
    await driver.click("//button[normalize-space()='Forgot Password?']");
    const shown = await floating(driver, 'notice', 'A password reset link has been sent to your email.');
    if (shown !== 'A password reset link has been sent to your email.') return shown;
    await shot(driver, '04-recovery-notice');
    const [post] = requestsTo(gs, '/RecoveryPassword/forgotPassword');
    return expectEqual({ method: post.method, type: post.contentType, body: post.body, path: post.path },
      { method: 'POST', type: 'application/x-www-form-urlencoded', body: 'email=lee%2Brace%40sorvel.test', path: '/legacy/Engine.svc/RecoveryPassword/forgotPassword' }, 'recovery');
  });

  await check('registration on the legacy server sends the ticket in the query; the new account signs in', async () => {
    await driver.click('button[aria-label="Register"]');
    await waitFor(() => driver.js(`return !!document.querySelector('#invitation-ticket')`), 'the registration form with its ticket field');
    if ((await text(driver, '[data-testid=register-server]')) !== 'Calvenry Legacy') return 'wrong server on the registration page';
    gs.clear();
    await driver.type('#email', NEW.email);
    await driver.type('#password', NEW.password);
    await driver.type('#confirm-password', NEW.password);
    await driver.type('#invitation-ticket', NEW.ticket);
    await shot(driver, '05-register-form');
    await driver.click("//form[@data-testid='register-form']//button[@type='submit']");
    await waitFor(() => driver.js(`return !!document.querySelector('[data-testid=register-done]')`), 'the success view');
    await shot(driver, '06-registered');
    const [create] = requestsTo(gs, '/User/createUser');
    const query = `email=new.driver%40sorvel.test&password=${sha1(NEW.password)}&inviteTicket=INV%2042%26more`;
    if (create?.query !== query) return `createUser query ${create?.query}`;
    await driver.click("//button[normalize-space()='Back to SIGN IN']");
    await panelShows(driver, 'Calvenry Legacy');
    await signIn(driver, NEW);
    await waitFor(async () => (await text(driver, '[data-testid=signin-title]')) === 'Launch', 'the new account signed in');
    await driver.click('button[aria-label="Sign out"]');
    await waitFor(async () => (await text(driver, '[data-testid=signin-title]')) === 'SIGN IN', 'signed out');
  });

  await check('an error page is never a success: registration shows its words, recovery its status and its words', async () => {
    await driver.click(rowByName('Quorvane Mirror'));
    // The same id as the first server, another address: the details come from that address.
    await waitFor(() => driver.js(`return document.querySelector('[data-testid=panel-players]')?.textContent === '0 / 100'`), 'the mirror\'s figures');
    if (!requestsTo(gs, '/GetServerInformation').some((r) => r.path.startsWith('/broken/'))) return 'no details from the mirror';
    await driver.click('button[aria-label="Register"]');
    await waitFor(() => driver.js(`return !!document.querySelector('[data-testid=register-form]')`), 'the registration form');
    gs.clear();
    await driver.type('#email', NEW.email);
    await driver.type('#password', NEW.password);
    await driver.type('#confirm-password', NEW.password);
    await driver.click("//form[@data-testid='register-form']//button[@type='submit']");
    const shown = await floating(driver, 'error', ERROR_PAGE_WORDS);
    if (shown !== ERROR_PAGE_WORDS) return shown;
    await shot(driver, '07-register-error-page');
    if (await driver.js(`return !!document.querySelector('[data-testid=register-done]')`)) return 'the success view is shown';
    const [post] = requestsTo(gs, '/User/modernRegister');
    const body = JSON.parse(post.body);
    if (post.contentType !== 'application/json' || Object.keys(body).join() !== 'email,password,ticket' || body.ticket !== null || body.password !== NEW.password)
      return `register request ${JSON.stringify(post)}`;
    await driver.click("//form[@data-testid='register-form']//button[normalize-space()='Back']");
    await panelShows(driver, 'Quorvane Mirror');
    await driver.type('#email', MODERN.email);
    await driver.click("//button[normalize-space()='Forgot Password?']");
    const again = await floating(driver, 'error', ERROR_PAGE_TEXT);
    return again === ERROR_PAGE_TEXT ? true : `recovery: ${again}`;
  });
}

async function main() {
  if (!binary || !fs.existsSync(binary)) {
    record('the launcher binary exists', false, `no such file: ${binary || '(none given)'}`);
    return;
  }
  const profile = makeProfile('sign-in');
  const root = profile.root;
  const gameDir = path.join(root, 'game');
  fs.mkdirSync(gameDir);
  fs.writeFileSync(path.join(gameDir, 'nfsw.exe'), '');
  cleanupOnSignal(() => removeTree(root));

  const { servers, list } = gameServers(await freePort());
  const gs = await startGameServer({ servers, list });
  let driver = null;
  try {
    let display = process.env.DISPLAY;
    if (!display) display = (await startXvfb('1920x1080x24')).display;
    const env = profileEnv(profile, display);
    Object.assign(env, (await startSecretService(profile)) ?? {});
    driver = new Driver(env, binary);
    await driver.start();
    const opened = await openLauncherSession(driver, binary);
    if (opened.error) throw new Error(opened.error);
    // Point the page at the local API and a game folder, then start it again with them.
    await restartPageWith(driver, {
      'sorvel-test-endpoints': { API_MAIN: gs.api },
      'launcher-settings': { state: { settings: { installationDirectory: gameDir } }, version: 1 },
    });
    await run(driver, gs);
  } catch (e) {
    record('the window test ran to its end', false, e && e.stack ? e.stack.split('\n').slice(0, 3).join(' | ') : String(e));
    if (driver?.log) console.log(driver.log.split('\n').slice(-30).join('\n'));
  } finally {
    try {
      if (driver?.session) await driver.call('DELETE', `/session/${driver.session}`, undefined, 20000).catch(() => {});
    } finally {
      await driver?.stop();
      await gs.close();
      await endChildren();
      removeTree(root);
    }
  }
}

await main();
finish('sign-in window test');
