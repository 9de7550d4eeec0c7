#!/usr/bin/env node
// A game server of the tests' own on 127.0.0.1 (port 0). One HTTP server
// holds several virtual game servers, each under its own path prefix
// ("/<key>/Engine.svc"), and the server-list API ("/api/serverlist.json").
// Each game server answers "/GetServerInformation" and speaks one dialect
// for its accounts:
//   modern: POST /User/modernAuth and /User/modernRegister with JSON bodies;
//   legacy: GET /User/authenticateUser and /User/createUser with the values
//           in the query (decoded as web servers do: "+" is a blank) and
//           XML answers;
// both: POST /RecoveryPassword/forgotPassword with a form-encoded e-mail.
// A password is accepted only in the form the server's authHash asks for,
// so a wrong transformation fails just as a wrong password does. Every
// request is logged with its method, path, raw query, content type, identity
// headers and body.
//
// A server is { key, dialect: 'modern' | 'legacy', info: {ServerInformation fields},
//   accounts: [{ email, password, userId?, token?, ban?: { reason, expires? } }],
//   tickets: [invitation tickets], registration: 'ok' | 'error-page',
//   recovery: 'ok' | 'error-page', down: true for a 503 at GetServerInformation }.
//
// As a module:
//   const gs = await startGameServer({ servers: [...], list: [...] });
//   gs.base, gs.api (the API base for the page), gs.url('modern') -> base URL
//   gs.requests (the log), gs.clear(), gs.setList(list), gs.server('modern') (its accounts),
//   gs.route('GET', '/modern/Engine.svc/Modding/GetModInfo', (req, res, body, entry) => ...)
//     answers that exact method and path itself (before the built-in routes), gs.close()
// As a program (for other tests and the benchmarks):
//   node tests/tools/game_server.mjs [--config FILE.json] [--list-size N]
//   prints one JSON line {base, api, servers: {key: url}}, serves until stdin
//   closes or SIGTERM; GET <base>/__requests gives the log, DELETE clears it.
//   --list-size N serves a list of N servers that all answer at "/s<i>/Engine.svc";
//   in a configured list, "{base}" in an ip_address stands for the server's address.
import crypto from 'node:crypto';
import http from 'node:http';
import fs from 'node:fs';
import { pathToFileURL } from 'node:url';

const digest = (alg, text) => crypto.createHash(alg).update(text, 'utf8').digest('hex');

/** The password as the server expects it on the wire. */
export function expectedPassword(server, email, password) {
  const authHash = server.info?.authHash;
  if (server.dialect === 'modern' && (authHash === undefined || authHash === null || authHash === false || authHash === '')) return password;
  switch (typeof authHash === 'string' ? authHash : '') {
    case '1.0':
    case 'true':
      return password;
    case '1.1':
      return digest('md5', password);
    case '1.3':
      return digest('sha256', password);
    case '2.0':
      return digest('md5', email + password);
    case '2.1':
      return digest('sha1', email + password);
    case '2.2':
      return digest('sha256', email + password);
    default:
      return digest('sha1', password);
  }
}

/** key=value pairs of a raw query or form body, decoded as web servers do ("+" is a blank). */
export function decodePairs(raw) {
  const out = {};
  if (!raw) return out;
  for (const part of raw.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const k = eq < 0 ? part : part.slice(0, eq);
    const v = eq < 0 ? '' : part.slice(eq + 1);
    try {
      out[decodeURIComponent(k.replace(/\+/g, ' '))] = decodeURIComponent(v.replace(/\+/g, ' '));
    } catch {
      out[k] = null; // not valid percent-encoding
    }
  }
  return out;
}

const xmlEscape = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const ERROR_PAGE = (status) => `<!DOCTYPE html><html><head><title>${status}</title></head><body><h1>${status} Error</h1><p>The server is having a bad day.</p></body></html>`;

const DEFAULT_INFO = { onlineNumber: 1, maxUsersAllowed: 100, numberOfRegistered: 10, serverVersion: 'test' };

class VirtualServer {
  constructor(config) {
    this.key = config.key;
    this.dialect = config.dialect ?? 'modern';
    this.info = { ...DEFAULT_INFO, ...(config.info ?? {}) };
    if (this.dialect === 'modern' && this.info.modernAuthSupport === undefined) this.info.modernAuthSupport = true;
    this.registration = config.registration ?? 'ok';
    this.recovery = config.recovery ?? 'ok';
    this.down = config.down ?? false;
    this.tickets = new Set(config.tickets ?? []);
    this.accounts = new Map();
    this.nextUserId = 1000;
    for (const a of config.accounts ?? []) this.addAccount(a);
  }

  addAccount({ email, password, sent, userId, token, ban }) {
    const id = userId ?? this.nextUserId++;
    this.accounts.set(email, {
      email,
      sent: sent ?? expectedPassword(this, email, password),
      userId: String(id),
      token: token ?? `${this.key}-token-${id}`,
      ban: ban ?? null,
    });
  }

  handle(req, rest, body, reply) {
    const method = req.method;
    if (rest === '/GetServerInformation' && (method === 'GET' || method === 'HEAD')) {
      if (this.down) return reply(503, 'text/plain', 'Service Unavailable');
      return reply(200, 'application/json', JSON.stringify(this.info));
    }
    if (rest === '/RecoveryPassword/forgotPassword' && method === 'POST') return this.recover(req, body, reply);
    if (this.dialect === 'modern') {
      if (rest === '/User/modernAuth' && method === 'POST') return this.modernSignIn(req, body, reply);
      if (rest === '/User/modernRegister' && method === 'POST') return this.modernRegister(req, body, reply);
    } else {
      if (rest.startsWith('/User/authenticateUser') && method === 'GET') return this.legacySignIn(req, reply);
      if (rest.startsWith('/User/createUser') && method === 'GET') return this.legacyRegister(req, reply);
    }
    return reply(404, 'text/html', ERROR_PAGE(404));
  }

  jsonBody(req, body) {
    if (!String(req.headers['content-type'] ?? '').startsWith('application/json')) return { error: 'Expected an application/json body' };
    try {
      const v = JSON.parse(body);
      return v && typeof v === 'object' ? { value: v } : { error: 'Expected a JSON object' };
    } catch {
      return { error: 'Body is not JSON' };
    }
  }

  modernSignIn(req, body, reply) {
    const parsed = this.jsonBody(req, body);
    if (parsed.error) return reply(415, 'application/json', JSON.stringify({ error: parsed.error }));
    const { email, password, upgrade } = parsed.value;
    const account = this.accounts.get(email);
    if (!account || account.sent !== password) return reply(401, 'application/json', JSON.stringify({ error: 'Invalid e-mail or password' }));
    if (account.ban) return reply(403, 'application/json', JSON.stringify({ error: `Banned: ${account.ban.reason}` }));
    return reply(200, 'application/json', JSON.stringify({ token: account.token, userId: Number(account.userId), upgraded: upgrade === true }));
  }

  modernRegister(req, body, reply) {
    if (this.registration === 'error-page') return reply(500, 'text/html', ERROR_PAGE(500));
    const parsed = this.jsonBody(req, body);
    if (parsed.error) return reply(415, 'application/json', JSON.stringify({ error: parsed.error }));
    const { email, password, ticket } = parsed.value;
    if (this.info.requireTicket && !this.tickets.has(ticket)) return reply(400, 'application/json', JSON.stringify({ error: 'Invalid invitation ticket' }));
    if (this.accounts.has(email)) return reply(409, 'application/json', JSON.stringify({ error: 'Email already registered' }));
    this.addAccount({ email, sent: password });
    return reply(200, 'application/json', JSON.stringify({ message: 'Account created' }));
  }

  legacySignIn(req, reply) {
    const q = decodePairs(new URL(req.url, 'http://x').search.slice(1));
    const account = this.accounts.get(q.email);
    const xml = (inner) => `<?xml version="1.0" encoding="utf-8"?>\n<LoginStatusVO xmlns:i="http://www.w3.org/2001/XMLSchema-instance">${inner}</LoginStatusVO>`;
    if (!account || account.sent !== q.password) {
      return reply(200, 'application/xml', xml('<UserId>0</UserId><LoginToken i:nil="true"/><Description>Invalid e-mail or password</Description>'));
    }
    const ban = account.ban
      ? `<Ban><Reason>${xmlEscape(account.ban.reason)}</Reason>${account.ban.expires ? `<Expires>${xmlEscape(account.ban.expires)}</Expires>` : ''}</Ban>`
      : '';
    return reply(200, 'application/xml', xml(`<UserId>${account.userId}</UserId><LoginToken>${xmlEscape(account.token)}</LoginToken>${ban}<Description/>`));
  }

  legacyRegister(req, reply) {
    if (this.registration === 'error-page') return reply(500, 'text/html', ERROR_PAGE(500));
    const q = decodePairs(new URL(req.url, 'http://x').search.slice(1));
    const fail = (text) => reply(200, 'application/xml', `<LoginStatusVO><UserId>0</UserId><Description>${xmlEscape(text)}</Description></LoginStatusVO>`);
    if (!q.email || !q.password) return fail('Missing e-mail or password');
    if (this.info.requireTicket && !this.tickets.has(q.inviteTicket)) return fail('Invalid invitation ticket');
    if (this.accounts.has(q.email)) return fail('Email already registered');
    this.addAccount({ email: q.email, sent: q.password });
    const a = this.accounts.get(q.email);
    return reply(200, 'application/xml', `<LoginStatusVO><UserId>${a.userId}</UserId><LoginToken>${a.token}</LoginToken></LoginStatusVO>`);
  }

  recover(req, body, reply) {
    if (this.recovery === 'error-page') return reply(500, 'text/html', ERROR_PAGE(500));
    if (req.headers['content-type'] !== 'application/x-www-form-urlencoded') return reply(415, 'text/plain', 'Expected a form');
    const { email } = decodePairs(body);
    if (!email || !this.accounts.has(email)) return reply(200, 'text/plain', 'Invalid email');
    return reply(200, 'text/plain', `Reset link sent to ${email}`);
  }
}

const IDENTITY_HEADERS = ['user-agent', 'x-useragent', 'x-gamelauncherhash', 'x-hwid', 'x-hiddenhwid', 'x-gamelaunchercertificate', 'x-discordid'];

/** A list of `count` servers at "/s<i>/Engine.svc", for the benchmarks. */
export function generatedList(base, count) {
  return Array.from({ length: count }, (_, i) => ({
    id: `bench-${i}`,
    name: `Bench Server ${String(i).padStart(3, '0')}`,
    ip_address: `${base}/s${i}/Engine.svc`,
    category: ['Race', 'Freeroam', 'Drift', ''][i % 4],
    is_special: i % 17 === 0,
    discord_presence_key: '',
  }));
}

export async function startGameServer({ servers = [], list = null, listSize = 0 } = {}) {
  const byKey = new Map(servers.map((s) => [s.key, new VirtualServer(s)]));
  const routes = new Map();
  const requests = [];
  let serverList = list;
  const generic = new VirtualServer({ key: 'generic', dialect: 'modern' });

  const httpServer = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://127.0.0.1');
      const entry = {
        method: req.method,
        path: url.pathname,
        query: url.search.slice(1),
        contentType: req.headers['content-type'] ?? null,
        headers: Object.fromEntries(IDENTITY_HEADERS.filter((h) => h in req.headers).map((h) => [h, req.headers[h]])),
        body,
      };
      const reply = (status, type, text) => {
        res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(text), connection: 'close' });
        res.end(req.method === 'HEAD' ? undefined : text);
      };
      if (url.pathname === '/__requests') {
        if (req.method === 'DELETE') requests.length = 0;
        return reply(200, 'application/json', JSON.stringify(requests));
      }
      requests.push(entry);
      const own = routes.get(`${req.method} ${url.pathname}`);
      if (own) return own(req, res, body, entry);
      if (url.pathname === '/api/serverlist.json' && req.method === 'GET') {
        return reply(200, 'application/json', JSON.stringify(serverList ?? []));
      }
      const m = /^\/([^/]+)\/Engine\.svc(\/.*)?$/.exec(url.pathname);
      if (m) {
        const target = byKey.get(m[1]) ?? (listSize > 0 && /^s\d+$/.test(m[1]) ? generic : null);
        if (target) return target.handle(req, (m[2] ?? '') + url.search, body, reply);
      }
      reply(404, 'text/html', ERROR_PAGE(404));
    });
  });
  await new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(0, '127.0.0.1', resolve);
  });
  const base = `http://127.0.0.1:${httpServer.address().port}`;
  if (serverList === null) serverList = listSize > 0 ? generatedList(base, listSize) : [];
  // A configured list may name the server's own address as "{base}".
  else serverList = serverList.map((e) => (e && typeof e.ip_address === 'string' ? { ...e, ip_address: e.ip_address.replace('{base}', base) } : e));

  return {
    base,
    api: `${base}/api`,
    url: (key) => `${base}/${key}/Engine.svc`,
    server: (key) => byKey.get(key),
    requests,
    clear: () => void (requests.length = 0),
    setList: (l) => void (serverList = l),
    route: (method, path, handler) => void routes.set(`${method} ${path}`, handler),
    close: () => new Promise((resolve) => httpServer.close(() => resolve())),
    httpServer,
  };
}

// ---- as a program ----
if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const config = opt('--config') ? JSON.parse(fs.readFileSync(opt('--config'), 'utf8')) : {};
  const gs = await startGameServer({ ...config, listSize: Number(opt('--list-size') ?? config.listSize ?? 0) });
  const servers = Object.fromEntries((config.servers ?? []).map((s) => [s.key, gs.url(s.key)]));
  process.stdout.write(JSON.stringify({ base: gs.base, api: gs.api, servers }) + '\n');
  const stop = () => gs.close().then(() => process.exit(0));
  process.stdin.on('end', stop);
  process.stdin.resume();
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
