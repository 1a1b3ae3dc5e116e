// A scripted stand-in for the clinic's API backend and web frontend behind the
// real front door (frontdoor_harness passes "/api/..." without its prefix, and
// "/auth/v1/..." and the rest as they are): the account panel's calls, with
// answers the tests set. For the one case of hub texts that the real hub
// never holds, it also serves the desk page and a status document the test
// sets, by the hub's rules. Every request is recorded for the tests to
// inspect.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
// The gathered desk folder of a build (runner/desk's build step).
export const deskDir = process.env.ZORVIN_DESK_DIR || path.join(repoRoot, 'build', 'desk');

const ASSET_TYPES = { '.png': 'image/png', '.woff2': 'font/woff2' };

export function statusDocument(fields = {}) {
  return {
    address: 'http://192.168.1.20:8080',
    detail: '',
    phase: 'starting',
    remote: '',
    step: 'device',
    update: '',
    version: '2026.11.30.1',
    ...fields,
  };
}

// The clinic backend's accounts and answers. Tests change them freely.
export function demoBackend() {
  return {
    anonKey: 'anon-key-for-tests',
    accounts: new Map(),
    role: { title: 'الكمبيوتر الرئيسي للعيادة', computer_name: 'Reception-Mac' },
    link: { sync_status: 'ok', sync_error: null, pending: 0, last_pulled_at: '2026-11-30T08:05:00Z' },
    floor: {
      main: true,
      backups_offline: false,
      devices: [
        { name: 'د. سارة', email: 'sara@clinic.test', role: 'doctor', here: true, address: '' },
        { name: '', email: 'desk@clinic.test', role: 'secretary', here: false, address: '192.168.1.31' },
      ],
      backups: [{ id: 'offer-7', computer_name: 'Office-Mac', full_name: 'سارة أحمد' }],
    },
    // Answers forced for a path: a status code with a plain body, e.g.
    // failures.set('/hub/sync', 500), or { status, body } for JSON.
    failures: new Map(),
  };
}

export function addAccount(backend, { email, password, token, boot, session }) {
  backend.accounts.set(email, {
    password,
    token,
    boot,
    session: session || { access_token: token, token_type: 'bearer', expires_in: 3600, refresh_token: 'r-' + token, user: { email } },
  });
}

export async function startHub() {
  const hub = {
    status: statusDocument(),
    // null, 'reset' (connection dropped), 'not-json', or an HTTP status code.
    statusFailure: null,
    retryAnswer: 202,
    backend: demoBackend(),
    requests: [],
    server: null,
    port: 0,
    get url() {
      return `http://127.0.0.1:${this.port}`;
    },
    seen(method, pathname) {
      return this.requests.filter((r) => r.method === method && r.path === pathname);
    },
    // Ends the listener and every open connection, as a hub that is gone.
    async stop() {
      await new Promise((resolve) => {
        this.server.close(resolve);
        this.server.closeAllConnections();
      });
    },
    async listen(port = 0) {
      this.server = http.createServer((req, res) => handle(hub, req, res));
      await new Promise((resolve, reject) => {
        this.server.once('error', reject);
        this.server.listen(port, '127.0.0.1', resolve);
      });
      this.port = this.server.address().port;
    },
  };
  await hub.listen();
  return hub;
}

function send(res, status, body, headers = {}) {
  res.writeHead(status, headers);
  res.end(body);
}

function sendJSON(res, status, value) {
  send(res, status, JSON.stringify(value), { 'Content-Type': 'application/json; charset=utf-8' });
}

function notFound(res) {
  send(res, 404, '404 page not found\n', { 'Content-Type': 'text/plain; charset=utf-8' });
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function handle(hub, req, res) {
  const url = new URL(req.url, 'http://hub');
  const body = await readBody(req);
  hub.requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body, at: Date.now() });
  const forced = hub.backend.failures.get(url.pathname);
  if (typeof forced === 'number') return send(res, forced, 'failure\n');
  if (forced) return sendJSON(res, forced.status, forced.body);

  if (url.pathname === '/desk') {
    return send(res, 200, fs.readFileSync(path.join(deskDir, 'desk.html')), {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
    });
  }
  if (url.pathname === '/desk/status') return answerStatus(hub, req, res);
  if (url.pathname.startsWith('/desk/assets/')) return answerAsset(url.pathname, res);
  if (url.pathname === '/desk/retry' && req.method === 'POST') {
    if (hub.retryAnswer === 'reset') return req.socket.destroy();
    return send(res, hub.retryAnswer, hub.retryAnswer === 202 ? '' : 'forbidden\n');
  }
  if (url.pathname === '/desk/update' && req.method === 'POST') return send(res, 202, '');
  return answerBackend(hub.backend, req, url, body, res);
}

function answerStatus(hub, req, res) {
  const failure = hub.statusFailure;
  if (failure === 'reset') return req.socket.destroy();
  if (failure === 'not-json') return send(res, 200, '<html>proxy error</html>', { 'Content-Type': 'text/html' });
  if (failure) return send(res, failure, 'failure\n');
  // Members in byte order, as the hub writes them.
  const doc = Object.fromEntries(Object.entries(hub.status).sort(([a], [b]) => (a < b ? -1 : 1)));
  send(res, 200, JSON.stringify(doc) + '\n', { 'Content-Type': 'application/json; charset=utf-8' });
}

// The hub's asset rule: the last element of the path names a file of the
// desk folder; "desk.html" is never an asset.
function answerAsset(pathname, res) {
  const name = pathname.replace(/\/+$/, '').split('/').pop();
  const file = path.join(deskDir, name);
  if (name === 'desk.html' || name === '..' || !fs.existsSync(file) || !fs.statSync(file).isFile()) return notFound(res);
  const headers = { 'Cache-Control': 'public, max-age=86400' };
  const type = ASSET_TYPES[path.extname(name)];
  if (type) headers['Content-Type'] = type;
  send(res, 200, fs.readFileSync(file), headers);
}

function accountByToken(backend, req) {
  const auth = req.headers.authorization || '';
  for (const account of backend.accounts.values()) {
    if (auth === 'Bearer ' + account.token) return account;
  }
  return null;
}

function answerBackend(backend, req, url, body, res) {
  const route = `${req.method} ${url.pathname}`;
  switch (route) {
    case 'GET /auth/v1/hub-config':
      return sendJSON(res, 200, { anon_key: backend.anonKey, url: 'http://hub' });
    case 'POST /auth/v1/token': {
      let form = {};
      try {
        form = JSON.parse(body);
      } catch {
        return sendJSON(res, 400, { msg: 'bad request body' });
      }
      const account = backend.accounts.get(form.email);
      if (!form.email || !form.password) {
        const required = 'An e-mail address and a password are required';
        return sendJSON(res, 400, { error: 'invalid_request', error_description: required, msg: required });
      }
      if (url.searchParams.get('grant_type') !== 'password' || req.headers.apikey !== backend.anonKey) {
        return sendJSON(res, 401, { msg: 'Invalid API key' });
      }
      if (!account || account.password !== form.password) {
        return sendJSON(res, 400, { error: 'invalid_grant', error_description: 'Invalid login credentials' });
      }
      return sendJSON(res, 200, account.session);
    }
    case 'GET /auth/bootstrap': {
      const account = accountByToken(backend, req);
      return account ? sendJSON(res, 200, account.boot) : sendJSON(res, 401, { msg: 'invalid token' });
    }
    case 'GET /hub/role':
      return sendJSON(res, 200, backend.role);
    case 'GET /hub/status':
      return sendJSON(res, 200, backend.link);
    case 'GET /hub/floor':
      return accountByToken(backend, req) ? sendJSON(res, 200, backend.floor) : sendJSON(res, 401, { msg: 'no token' });
    case 'POST /hub/computer/move':
      return accountByToken(backend, req) ? sendJSON(res, 200, { moved: true }) : sendJSON(res, 401, { msg: 'no token' });
    case 'POST /hub/sync':
      return sendJSON(res, 200, { ok: true });
    default:
      break;
  }
  if (url.pathname === '/brands/korel-mark.jpg') {
    return send(res, 200, fs.readFileSync(path.join(deskDir, 'icon.png')), { 'Content-Type': 'image/png' });
  }
  if (url.pathname === '/dashboard' || url.pathname.startsWith('/dashboard/')) {
    return send(res, 200, '<!doctype html><title>clinic</title><p>clinic screens</p>', { 'Content-Type': 'text/html; charset=utf-8' });
  }
  return notFound(res);
}
