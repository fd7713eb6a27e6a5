'use strict';
// Reference account service: OAuth sign-in for the printer's runtime, an upload
// of print operations keyed by the job's UUID, and a page listing them. Runs on
// HTTPS with the certificate it is given; keeps everything in one SQLite file.

const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const path = require('path');
const Database = require('better-sqlite3');

const CLIENT_ID = 'belvane-printer';
const AUTHORIZE_PATH = '/oauth/authorize';
const TOKEN_PATH = '/oauth/token';
const REVOKE_PATH = '/oauth/revoke';
const UPLOAD_PATH = '/api/print-operations';
const BY_KEY_PREFIX = '/api/print-operations/by-key/';
const PAGE_PATH = '/accounting/incoming-invoices/print-operations';
const PDF_PATH = new RegExp(`^${PAGE_PATH}/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\\.pdf$`);

const MAX_DOCUMENT = 20 * 1024 * 1024;
const MAX_FORM = 16 * 1024;
const MAX_TITLE_UNITS = 1024;
const MAX_STATE = 1024;
const MAX_NAME = 64;
const MAX_PASSWORD = 1024;
const FORM_TTL_MS = 15 * 60 * 1000;
const SESSION_TTL_MS = 12 * 60 * 60 * 1000;
const DEFAULT_CODE_TTL_S = 60;
const DEFAULT_ACCESS_TTL_S = 3600;
// A request that is refused before its body was read gets this long to take
// the answer before its connection is dropped.
const LINGER_MS = 2000;

const KEY = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const TOKEN = /^[A-Za-z0-9_-]{43}$/;
const VERIFIER = /^[A-Za-z0-9._~-]{43,128}$/;
const CHALLENGE = /^[A-Za-z0-9_-]{43}$/;
// Loopback redirects as native apps use them: a literal address, a stated port.
const LOOPBACK = /^http:\/\/(?:127\.0\.0\.1|\[::1\]):([0-9]{1,5})(?:[/?][^#]*)?$/;

// The pages' words, in the languages of the printer's window. The buttons
// and the window's own buttons are named alike.
const TEXTS = {
  en: {
    account: 'Belvane account',
    signIn: 'Sign in',
    cancel: 'Cancel',
    userName: 'User name',
    password: 'Password',
    purposeOauth: 'Belvane Drucker asks to deliver printed documents to your account.',
    purposeSession: 'Sign in to see your print history.',
    chooseAction: 'Choose “Sign in” or “Cancel”.',
    wrongPassword: 'The user name or the password is wrong.',
    history: 'Print history',
    signedInAs: 'Signed in as',
    received: 'Documents received from Belvane Drucker, newest first.',
    columns: ['Title', 'Received', 'Size', 'Document'],
    untitled: 'untitled',
    none: 'No documents have been received yet.',
    bytes: 'bytes',
    pages: {
      storageFull: ['Storage full', 'The service has no room left to store this. Try again later.'],
      failed: ['Something went wrong', 'The service could not complete this request.'],
      refused: ['Request refused', 'The request could not be read. Start again from where you came.'],
      repeated: ['Sign-in refused', 'A parameter of the sign-in request is repeated.'],
      client: ['Sign-in refused', 'The application asking to sign in is not known to this service.'],
      redirect: ['Sign-in refused', 'The application asked to be answered at an address this service does not allow.'],
      responseType: ['Sign-in refused', 'The sign-in request asks for an unsupported response type.'],
      challenge: ['Sign-in refused', 'The sign-in request lacks a valid S256 code challenge.'],
      state: ['Sign-in refused', 'The sign-in request lacks a valid state value.'],
      expired: ['Sign-in form expired', 'This sign-in form has expired or was already used. Start the sign-in again from where you came.'],
      cancelled: ['Sign-in cancelled', 'You cancelled the sign-in. Nothing was changed.'],
      notFound: ['Not found', 'There is no such document in your account.'],
    },
  },
  de: {
    account: 'Belvane-Konto',
    signIn: 'Anmelden',
    cancel: 'Abbrechen',
    userName: 'Benutzername',
    password: 'Passwort',
    purposeOauth: 'Belvane Drucker möchte gedruckte Dokumente in Ihr Konto übergeben.',
    purposeSession: 'Melden Sie sich an, um den Druckverlauf zu sehen.',
    chooseAction: 'Bitte „Anmelden“ oder „Abbrechen“ wählen.',
    wrongPassword: 'Benutzername oder Passwort ist falsch.',
    history: 'Druckverlauf',
    signedInAs: 'Angemeldet als',
    received: 'Von Belvane Drucker empfangene Dokumente, die neuesten zuerst.',
    columns: ['Titel', 'Empfangen', 'Größe', 'Dokument'],
    untitled: 'ohne Titel',
    none: 'Es wurden noch keine Dokumente empfangen.',
    bytes: 'Byte',
    pages: {
      storageFull: ['Speicher voll', 'Der Dienst hat keinen Platz mehr, um dies zu speichern. Bitte später erneut versuchen.'],
      failed: ['Etwas ist schiefgegangen', 'Der Dienst konnte diese Anfrage nicht ausführen.'],
      refused: ['Anfrage abgelehnt', 'Die Anfrage konnte nicht gelesen werden. Bitte dort neu beginnen, wo Sie herkamen.'],
      repeated: ['Anmeldung abgelehnt', 'Ein Parameter der Anmeldeanfrage kommt mehrfach vor.'],
      client: ['Anmeldung abgelehnt', 'Die Anwendung, die sich anmelden möchte, ist diesem Dienst nicht bekannt.'],
      redirect: ['Anmeldung abgelehnt', 'Die Anwendung möchte eine Antwort an eine Adresse, die dieser Dienst nicht zulässt.'],
      responseType: ['Anmeldung abgelehnt', 'Die Anmeldeanfrage verlangt eine nicht unterstützte Antwortart.'],
      challenge: ['Anmeldung abgelehnt', 'Der Anmeldeanfrage fehlt eine gültige S256-Code-Challenge.'],
      state: ['Anmeldung abgelehnt', 'Der Anmeldeanfrage fehlt ein gültiger state-Wert.'],
      expired: ['Anmeldeformular abgelaufen', 'Dieses Anmeldeformular ist abgelaufen oder wurde schon benutzt. Bitte die Anmeldung dort neu beginnen, wo Sie herkamen.'],
      cancelled: ['Anmeldung abgebrochen', 'Sie haben die Anmeldung abgebrochen. Es wurde nichts geändert.'],
      notFound: ['Nicht gefunden', 'Dieses Dokument gibt es in Ihrem Konto nicht.'],
    },
  },
};

// The browser's first language (by its weights) that the pages have; English otherwise.
function pageLanguage(req) {
  const header = req.headers['accept-language'];
  if (typeof header !== 'string') return 'en';
  let best = null;
  let bestQ = 0;
  for (const part of header.split(',').slice(0, 32)) {
    const [tag, ...params] = part.trim().split(';');
    const code = tag.trim().toLowerCase().split('-')[0];
    let q = 1;
    for (const p of params) {
      const m = /^\s*q\s*=\s*([0-9.]+)\s*$/.exec(p);
      if (m) q = Number(m[1]);
    }
    if (!Number.isFinite(q) || q <= bestQ) continue;
    if (Object.hasOwn(TEXTS, code)) {
      best = code;
      bestQ = q;
    } else if (code === '*' && !best) {
      best = 'en';
      bestQ = q;
    }
  }
  return best || 'en';
}

// Writes each received time in the viewer's own time zone and language; the
// page's text (UTC) stays for a browser without scripts. Allowed by its hash.
const LOCAL_TIMES = `for (const t of document.querySelectorAll('time[data-ms]')) {
  t.textContent = new Date(Number(t.dataset.ms)).toLocaleString(document.documentElement.lang,
    { dateStyle: 'short', timeStyle: 'short' });
}`;
const LOCAL_TIMES_HASH = `'sha256-${crypto.createHash('sha256').update(LOCAL_TIMES).digest('base64')}'`;

const FORM_COOKIE = 'bv_form';
const SESSION_COOKIE = 'bv_session';

// Cost 2^15 as recommended for interactive logins; the parameters are stored
// with each hash so that they can be raised later.
const SCRYPT = { N: 32768, r: 8, p: 1, maxmem: 64 * 1024 * 1024 };
const SCRYPT_LENGTH = 32;

const SCHEMA = `
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  salt BLOB NOT NULL,
  hash BLOB NOT NULL,
  params TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS forms (
  hash BLOB PRIMARY KEY,
  browser BLOB NOT NULL,
  request TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS grants (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  refresh_hash BLOB NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS codes (
  hash BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  challenge TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  grant_id INTEGER REFERENCES grants(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS access_tokens (
  hash BLOB PRIMARY KEY,
  grant_id INTEGER NOT NULL REFERENCES grants(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS access_tokens_grant ON access_tokens(grant_id);
CREATE TABLE IF NOT EXISTS sessions (
  hash BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS operations (
  id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  title TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  body BLOB NOT NULL,
  UNIQUE (account_id, key)
);
CREATE INDEX IF NOT EXISTS operations_listing ON operations(account_id, received_at);
`;

class Usage extends Error {}

function openDatabase(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const db = new Database(path.join(dir, 'account.db'));
  db.pragma('journal_mode = WAL');
  // An answer promises the document is kept: every commit reaches the disk.
  db.pragma('synchronous = FULL');
  db.pragma('foreign_keys = ON');
  db.pragma('busy_timeout = 5000');
  // Without a limit the write-ahead log keeps the size of the largest
  // document ever written, on top of the database itself.
  db.pragma(`journal_size_limit = ${4 * 1024 * 1024}`);
  db.exec(SCHEMA);
  return db;
}

const newToken = () => crypto.randomBytes(32).toString('base64url');
const digest = (text) => crypto.createHash('sha256').update(text, 'utf8').digest();

function scrypt(password, salt, params) {
  return new Promise((resolve, reject) => {
    crypto.scrypt(password, salt, SCRYPT_LENGTH, params, (err, key) => (err ? reject(err) : resolve(key)));
  });
}

function parseParams(text) {
  const out = { maxmem: SCRYPT.maxmem };
  for (const part of text.split(',')) {
    const [k, v] = part.split('=');
    if (k === 'N' || k === 'r' || k === 'p') out[k] = Number(v);
  }
  return out;
}

const PARAMS_TEXT = `N=${SCRYPT.N},r=${SCRYPT.r},p=${SCRYPT.p}`;

function validName(name) {
  // eslint-disable-next-line no-control-regex
  return typeof name === 'string' && name.length >= 1 && name.length <= MAX_NAME && !/[\u0000-\u001f\u007f]/.test(name);
}

function escapeHtml(value) {
  return String(value).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function diskFull(err) {
  return err !== null && typeof err === 'object' && (err.code === 'SQLITE_FULL' || err.code === 'ENOSPC');
}

function timingSafeEqualText(a, b) {
  const x = Buffer.from(a, 'utf8');
  const y = Buffer.from(b, 'utf8');
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// One value per name, or null: a repeated OAuth parameter is a bad request.
function singleParams(search, names) {
  const out = {};
  for (const name of names) {
    const all = search.getAll(name);
    if (all.length > 1) return null;
    out[name] = all.length === 1 ? all[0] : undefined;
  }
  return out;
}

function parseCookies(header) {
  const out = {};
  if (typeof header !== 'string') return out;
  for (const part of header.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    const name = part.slice(0, eq).trim();
    if (!(name in out)) out[name] = part.slice(eq + 1).trim();
  }
  return out;
}

function cookie(name, value, { path: cookiePath = '/', maxAge } = {}) {
  let text = `${name}=${value}; Path=${cookiePath}; HttpOnly; Secure; SameSite=Lax`;
  if (maxAge !== undefined) text += `; Max-Age=${maxAge}`;
  return text;
}

function mediaType(header) {
  return typeof header === 'string' ? header.split(';')[0].trim().toLowerCase() : '';
}

function validRedirect(uri) {
  if (typeof uri !== 'string') return false;
  const m = LOOPBACK.exec(uri);
  if (!m) return false;
  const port = Number(m[1]);
  if (port < 1 || port > 65535) return false;
  try {
    const url = new URL(uri);
    return url.protocol === 'http:' && url.username === '' && url.password === '';
  } catch {
    return false;
  }
}

class Service {
  constructor(db, { origin, codeTtl = DEFAULT_CODE_TTL_S, accessTtl = DEFAULT_ACCESS_TTL_S } = {}) {
    this.db = db;
    this.origin = origin;
    this.codeTtlMs = codeTtl * 1000;
    this.accessTtl = accessTtl;
    const q = (sql) => db.prepare(sql);
    this.sql = {
      accountByName: q('SELECT id, name, salt, hash, params FROM accounts WHERE name = ?'),
      accountById: q('SELECT id, name FROM accounts WHERE id = ?'),
      addForm: q('INSERT INTO forms (hash, browser, request, expires_at) VALUES (?, ?, ?, ?)'),
      takeForm: q('DELETE FROM forms WHERE hash = ? RETURNING browser, request, expires_at'),
      addCode: q('INSERT INTO codes (hash, account_id, client_id, redirect_uri, challenge, expires_at) VALUES (?, ?, ?, ?, ?, ?)'),
      code: q('SELECT account_id, client_id, redirect_uri, challenge, expires_at, used, grant_id FROM codes WHERE hash = ?'),
      useCode: q('UPDATE codes SET used = 1 WHERE hash = ?'),
      codeGrant: q('UPDATE codes SET grant_id = ? WHERE hash = ?'),
      addGrant: q('INSERT INTO grants (account_id, client_id, refresh_hash, created_at) VALUES (?, ?, ?, ?)'),
      grantByRefresh: q('SELECT id, account_id, client_id FROM grants WHERE refresh_hash = ?'),
      grantAccount: q('SELECT a.name AS name FROM grants g JOIN accounts a ON a.id = g.account_id WHERE g.id = ?'),
      deleteGrant: q('DELETE FROM grants WHERE id = ?'),
      addAccess: q('INSERT INTO access_tokens (hash, grant_id, expires_at) VALUES (?, ?, ?)'),
      accessOwner: q(`SELECT g.account_id AS account_id, g.client_id AS client_id, a.grant_id AS grant_id
                      FROM access_tokens a JOIN grants g ON g.id = a.grant_id
                      WHERE a.hash = ? AND a.expires_at > ?`),
      accessAny: q(`SELECT a.hash AS hash, g.client_id AS client_id FROM access_tokens a
                    JOIN grants g ON g.id = a.grant_id WHERE a.hash = ?`),
      deleteAccess: q('DELETE FROM access_tokens WHERE hash = ?'),
      addSession: q('INSERT INTO sessions (hash, account_id, expires_at) VALUES (?, ?, ?)'),
      session: q('SELECT account_id FROM sessions WHERE hash = ? AND expires_at > ?'),
      operationByKey: q('SELECT id, key, title, size, sha256, received_at FROM operations WHERE account_id = ? AND key = ?'),
      addOperation: q(`INSERT INTO operations (id, account_id, key, title, size, sha256, received_at, body)
                       VALUES (?, ?, ?, ?, ?, ?, ?, ?)`),
      operations: q(`SELECT id, key, title, size, received_at FROM operations WHERE account_id = ?
                     ORDER BY received_at DESC, id`),
      operationBody: q('SELECT body FROM operations WHERE account_id = ? AND id = ?'),
      purge: [
        q('DELETE FROM forms WHERE expires_at <= ?'),
        q('DELETE FROM codes WHERE expires_at <= ?'),
        q('DELETE FROM access_tokens WHERE expires_at <= ?'),
        q('DELETE FROM sessions WHERE expires_at <= ?'),
      ],
    };
    this.storeOnce = db.transaction((accountId, key, title, body, sha256) => {
      const old = this.sql.operationByKey.get(accountId, key);
      if (old) return { status: old.sha256 === sha256 ? 200 : 409, row: old };
      const row = { id: crypto.randomUUID(), key, title, size: body.length, sha256, received_at: Date.now() };
      this.sql.addOperation.run(row.id, accountId, key, title, row.size, sha256, row.received_at, body);
      return { status: 201, row };
    });
    this.exchange = db.transaction((p) => this.exchangeCode(p));
    this.dummySalt = crypto.randomBytes(16);
  }

  purge() {
    const now = Date.now();
    for (const s of this.sql.purge) s.run(now);
  }

  // --- HTTP plumbing ---

  async handle(req, res) {
    let url;
    try {
      url = new URL(req.url, 'https://service.invalid');
    } catch {
      return this.json(req, res, 400, { error: 'bad_request', error_description: 'unreadable request target' });
    }
    const route = url.pathname;
    const method = req.method;
    try {
      if (route === AUTHORIZE_PATH && method === 'GET') return this.authorizePage(req, res, url);
      if (route === AUTHORIZE_PATH && method === 'POST') return await this.authorizeForm(req, res);
      if (route === TOKEN_PATH && method === 'POST') return await this.token(req, res);
      if (route === REVOKE_PATH && method === 'POST') return await this.revoke(req, res);
      if (route === UPLOAD_PATH && method === 'POST') return await this.upload(req, res);
      if (route.startsWith(BY_KEY_PREFIX) && method === 'GET') return this.byKey(req, res, route.slice(BY_KEY_PREFIX.length));
      if (route === PAGE_PATH && method === 'GET') return this.listing(req, res);
      const pdf = PDF_PATH.exec(route);
      if (pdf && method === 'GET') return this.document(req, res, pdf[1]);
      const known = [AUTHORIZE_PATH, TOKEN_PATH, REVOKE_PATH, UPLOAD_PATH, PAGE_PATH].includes(route);
      if (known) return this.json(req, res, 405, { error: 'method_not_allowed' });
      return this.json(req, res, 404, { error: 'not_found' });
    } catch (err) {
      // A client that went away mid-request gets no answer, and is no fault of ours.
      if (err && err.code === 'ECONNRESET') {
        res.destroy();
        return undefined;
      }
      const api = route.startsWith('/api/') || route === TOKEN_PATH || route === REVOKE_PATH;
      if (diskFull(err)) {
        if (api) return this.json(req, res, 507, { error: 'insufficient_storage' });
        return this.page(req, res, 507, 'storageFull');
      }
      // The code and message only: never the request, which may carry secrets.
      console.error(`account: ${method} ${route} failed: ${err && err.code ? err.code : ''} ${err && err.message}`);
      if (res.headersSent) {
        res.destroy();
        return undefined;
      }
      if (api) return this.json(req, res, 500, { error: 'server_error' });
      return this.page(req, res, 500, 'failed');
    }
  }

  // A refusal sent before the body was read closes the connection, so that the
  // rest of a large body is never waited for. Node would drop the connection as
  // soon as the answer is written, and a client still sending would then see a
  // reset instead of the answer: the close lingers a moment, as web servers do.
  finish(req, res, status, headers, body) {
    if (bodyPending(req)) {
      headers.Connection = 'close';
      req.socket.destroySoon = function lingeringClose() {
        this.end();
        const timer = setTimeout(() => this.destroy(), LINGER_MS);
        timer.unref();
        this.once('close', () => clearTimeout(timer));
      };
    }
    headers['Content-Length'] = body.length;
    res.writeHead(status, headers);
    res.end(body);
  }

  json(req, res, status, value, extra = {}) {
    const body = Buffer.from(JSON.stringify(value));
    this.finish(req, res, status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...extra }, body);
  }

  html(req, res, status, markup, extra = {}) {
    this.finish(req, res, status, {
      'Content-Type': 'text/html; charset=utf-8',
      'Cache-Control': 'no-store',
      'Content-Security-Policy': `default-src 'none'; style-src 'unsafe-inline'; script-src ${LOCAL_TIMES_HASH}; frame-ancestors 'none'; base-uri 'none'`,
      'Content-Language': pageLanguage(req),
      Vary: 'Accept-Language',
      'X-Frame-Options': 'DENY',
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer',
      ...extra,
    }, Buffer.from(markup));
  }

  redirect(req, res, location, cookies = []) {
    const headers = { Location: location, 'Cache-Control': 'no-store', 'Referrer-Policy': 'no-referrer' };
    if (cookies.length) headers['Set-Cookie'] = cookies;
    this.finish(req, res, 302, headers, Buffer.alloc(0));
  }

  // A page of one heading and one text, by its key in TEXTS.
  page(req, res, status, key, extra) {
    const lang = pageLanguage(req);
    const [title, text] = TEXTS[lang].pages[key];
    this.html(req, res, status, layout(lang, title, `<h1 id="title">${escapeHtml(title)}</h1>
<p id="error">${escapeHtml(text)}</p>`), extra);
  }

  // Reads the body up to limit bytes; null when it is longer.
  readBody(req, limit) {
    const stated = req.headers['content-length'];
    if (stated !== undefined && Number(stated) > limit) return Promise.resolve(null);
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      let done = false;
      const onData = (chunk) => {
        size += chunk.length;
        if (size > limit) {
          done = true;
          req.off('data', onData);
          req.pause();
          chunks.length = 0;
          resolve(null);
          return;
        }
        chunks.push(chunk);
      };
      req.on('data', onData);
      req.once('end', () => {
        if (!done) resolve(Buffer.concat(chunks, size));
      });
      req.once('error', (err) => {
        if (!done) reject(err);
      });
      req.once('aborted', () => {
        if (!done) reject(Object.assign(new Error('request aborted'), { code: 'ECONNRESET' }));
      });
    });
  }

  async readForm(req, res, api) {
    if (mediaType(req.headers['content-type']) !== 'application/x-www-form-urlencoded') {
      this.refuse(req, res, api, 400, 'invalid_request', 'the body must be application/x-www-form-urlencoded');
      return null;
    }
    const body = await this.readBody(req, MAX_FORM);
    if (body === null) {
      this.refuse(req, res, api, 413, 'invalid_request', 'the form is too large');
      return null;
    }
    return new URLSearchParams(body.toString('utf8'));
  }

  refuse(req, res, api, status, error, description) {
    if (api) this.json(req, res, status, { error, error_description: description });
    else this.page(req, res, status, 'refused');
  }

  // --- Sign-in ---

  authorizePage(req, res, url) {
    const p = singleParams(url.searchParams,
      ['response_type', 'client_id', 'redirect_uri', 'state', 'code_challenge', 'code_challenge_method']);
    // Without a trusted client and redirect nothing may be sent anywhere: the
    // user sees the reason here instead.
    if (p === null) return this.page(req, res, 400, 'repeated');
    if (p.client_id !== CLIENT_ID) return this.page(req, res, 400, 'client');
    if (!validRedirect(p.redirect_uri)) {
      return this.page(req, res, 400, 'redirect');
    }
    if (p.response_type !== 'code') return this.page(req, res, 400, 'responseType');
    if (p.code_challenge_method !== 'S256' || !CHALLENGE.test(p.code_challenge || '')) {
      return this.page(req, res, 400, 'challenge');
    }
    if (typeof p.state !== 'string' || p.state.length === 0 || p.state.length > MAX_STATE) {
      return this.page(req, res, 400, 'state');
    }
    return this.signInPage(req, res, 200, { kind: 'oauth', redirectUri: p.redirect_uri, state: p.state, challenge: p.code_challenge });
  }

  // The form token is single-use and bound to a cookie of this browser, so a
  // form cannot be replayed or submitted from another site.
  // message: a key of the page's texts, or none.
  signInPage(req, res, status, request, message) {
    const lang = pageLanguage(req);
    const w = TEXTS[lang];
    const cookies = parseCookies(req.headers.cookie);
    let browser = cookies[FORM_COOKIE];
    const extra = {};
    if (!browser || !TOKEN.test(browser)) {
      browser = newToken();
      extra['Set-Cookie'] = cookie(FORM_COOKIE, browser, { path: AUTHORIZE_PATH });
    }
    const formToken = newToken();
    this.sql.addForm.run(digest(formToken), digest(browser), JSON.stringify(request), Date.now() + FORM_TTL_MS);
    const purpose = request.kind === 'oauth' ? w.purposeOauth : w.purposeSession;
    this.html(req, res, status, layout(lang, w.signIn, `<h1 id="title">${escapeHtml(w.signIn)}</h1>
<p>${escapeHtml(purpose)}</p>
${message ? `<p id="message" role="alert">${escapeHtml(w[message])}</p>` : ''}
<form method="post" action="${AUTHORIZE_PATH}">
<input type="hidden" name="form_token" value="${escapeHtml(formToken)}">
<p><label for="username">${escapeHtml(w.userName)}</label><br><input id="username" name="username" autocomplete="username" required></p>
<p><label for="password">${escapeHtml(w.password)}</label><br><input id="password" name="password" type="password" autocomplete="current-password" required></p>
<p><button id="sign-in" type="submit" name="action" value="sign-in">${escapeHtml(w.signIn)}</button>
<button id="cancel" type="submit" name="action" value="cancel" formnovalidate>${escapeHtml(w.cancel)}</button></p>
</form>`), extra);
  }

  async authorizeForm(req, res) {
    const form = await this.readForm(req, res, false);
    if (form === null) return;
    const p = singleParams(form, ['form_token', 'action', 'username', 'password']);
    const browser = parseCookies(req.headers.cookie)[FORM_COOKIE];
    const taken = p && typeof p.form_token === 'string' && TOKEN.test(p.form_token)
      ? this.sql.takeForm.get(digest(p.form_token)) : undefined;
    if (!taken || taken.expires_at <= Date.now() || !browser || !crypto.timingSafeEqual(taken.browser, digest(browser))) {
      return this.page(req, res, 400, 'expired');
    }
    const request = JSON.parse(taken.request);
    if (p.action === 'cancel') {
      if (request.kind === 'oauth') {
        const to = new URL(request.redirectUri);
        to.searchParams.set('error', 'access_denied');
        to.searchParams.set('state', request.state);
        return this.redirect(req, res, to.href);
      }
      return this.page(req, res, 200, 'cancelled');
    }
    if (p.action !== 'sign-in') return this.signInPage(req, res, 400, request, 'chooseAction');
    const account = await this.checkPassword(p.username, p.password);
    if (!account) return this.signInPage(req, res, 200, request, 'wrongPassword');

    const now = Date.now();
    const session = newToken();
    this.sql.addSession.run(digest(session), account.id, now + SESSION_TTL_MS);
    const cookies = [cookie(SESSION_COOKIE, session, { maxAge: SESSION_TTL_MS / 1000 })];
    if (request.kind === 'oauth') {
      const code = newToken();
      this.sql.addCode.run(digest(code), account.id, CLIENT_ID, request.redirectUri, request.challenge, now + this.codeTtlMs);
      const to = new URL(request.redirectUri);
      to.searchParams.set('code', code);
      to.searchParams.set('state', request.state);
      return this.redirect(req, res, to.href, cookies);
    }
    return this.redirect(req, res, this.origin + request.returnTo, cookies);
  }

  async checkPassword(name, password) {
    const valid = validName(name) && typeof password === 'string' && password.length > 0 && password.length <= MAX_PASSWORD;
    const row = valid ? this.sql.accountByName.get(name) : undefined;
    // An unknown name costs the same hashing, so timing does not tell names apart.
    const salt = row ? row.salt : this.dummySalt;
    const params = row ? parseParams(row.params) : SCRYPT;
    const hash = await scrypt(typeof password === 'string' ? password : '', salt, params);
    if (!row || !crypto.timingSafeEqual(hash, row.hash)) return null;
    return row;
  }

  sessionAccount(req) {
    const value = parseCookies(req.headers.cookie)[SESSION_COOKIE];
    if (!value || !TOKEN.test(value)) return null;
    const row = this.sql.session.get(digest(value), Date.now());
    return row ? row.account_id : null;
  }

  // --- Tokens ---

  async token(req, res) {
    const form = await this.readForm(req, res, true);
    if (form === null) return;
    const p = singleParams(form, ['grant_type', 'code', 'redirect_uri', 'client_id', 'code_verifier', 'refresh_token']);
    const fail = (error, description) => this.json(req, res, 400, { error, error_description: description }, { Pragma: 'no-cache' });
    if (p === null) return fail('invalid_request', 'a parameter is repeated');
    if (p.client_id !== CLIENT_ID) return fail('invalid_client', 'unknown client_id');
    let result;
    if (p.grant_type === 'authorization_code') {
      if (!p.code || !p.redirect_uri || !p.code_verifier) return fail('invalid_request', 'code, redirect_uri and code_verifier are required');
      if (!VERIFIER.test(p.code_verifier)) return fail('invalid_request', 'malformed code_verifier');
      result = this.exchange(p);
    } else if (p.grant_type === 'refresh_token') {
      if (!p.refresh_token) return fail('invalid_request', 'refresh_token is required');
      result = this.refresh(p);
    } else if (p.grant_type === undefined) {
      return fail('invalid_request', 'grant_type is required');
    } else {
      return fail('unsupported_grant_type', 'only authorization_code and refresh_token');
    }
    if (result.error) return fail(result.error, result.description);
    return this.json(req, res, 200, result, { Pragma: 'no-cache' });
  }

  exchangeCode(p) {
    const hash = digest(p.code);
    const row = TOKEN.test(p.code) ? this.sql.code.get(hash) : undefined;
    const invalid = (description) => ({ error: 'invalid_grant', description });
    if (!row) return invalid('unknown code');
    if (row.used) {
      // A code seen twice may have been stolen: what it granted is withdrawn.
      if (row.grant_id !== null) this.sql.deleteGrant.run(row.grant_id);
      return invalid('code already used');
    }
    this.sql.useCode.run(hash);
    if (row.expires_at <= Date.now()) return invalid('code expired');
    if (row.client_id !== p.client_id) return invalid('code issued to another client');
    if (row.redirect_uri !== p.redirect_uri) return invalid('redirect_uri differs from the authorization request');
    const computed = crypto.createHash('sha256').update(p.code_verifier, 'ascii').digest('base64url');
    if (!timingSafeEqualText(computed, row.challenge)) return invalid('code_verifier does not match the code challenge');
    const refreshToken = newToken();
    const grant = this.sql.addGrant.run(row.account_id, row.client_id, digest(refreshToken), Date.now());
    this.sql.codeGrant.run(grant.lastInsertRowid, hash);
    return { ...this.issueAccess(grant.lastInsertRowid), refresh_token: refreshToken };
  }

  refresh(p) {
    const grant = TOKEN.test(p.refresh_token) ? this.sql.grantByRefresh.get(digest(p.refresh_token)) : undefined;
    if (!grant || grant.client_id !== p.client_id) return { error: 'invalid_grant', description: 'unknown or revoked refresh token' };
    return this.issueAccess(grant.id);
  }

  issueAccess(grantId) {
    const access = newToken();
    this.sql.addAccess.run(digest(access), grantId, Date.now() + this.accessTtl * 1000);
    // The name, so that the printer can show whose account it delivers to.
    const { name } = this.sql.grantAccount.get(grantId);
    return { access_token: access, token_type: 'Bearer', expires_in: this.accessTtl, account: name };
  }

  async revoke(req, res) {
    const form = await this.readForm(req, res, true);
    if (form === null) return;
    const p = singleParams(form, ['token', 'token_type_hint', 'client_id']);
    if (p === null || !p.token) return this.json(req, res, 400, { error: 'invalid_request', error_description: 'token is required' });
    if (p.client_id !== CLIENT_ID) return this.json(req, res, 400, { error: 'invalid_client', error_description: 'unknown client_id' });
    if (TOKEN.test(p.token)) {
      const hash = digest(p.token);
      const grant = this.sql.grantByRefresh.get(hash);
      if (grant && grant.client_id === p.client_id) {
        this.sql.deleteGrant.run(grant.id);
      } else {
        const access = this.sql.accessAny.get(hash);
        if (access && access.client_id === p.client_id) this.sql.deleteAccess.run(hash);
      }
    }
    return this.json(req, res, 200, {});
  }

  bearer(req) {
    const m = /^Bearer ([A-Za-z0-9_-]{43})$/i.exec(req.headers.authorization || '');
    if (!m) return null;
    const row = this.sql.accessOwner.get(digest(m[1]), Date.now());
    return row ? row.account_id : null;
  }

  invalidToken(req, res) {
    this.json(req, res, 401, { error: 'invalid_token' }, { 'WWW-Authenticate': 'Bearer error="invalid_token"' });
  }

  // --- Print operations ---

  async upload(req, res) {
    const account = this.bearer(req);
    if (account === null) return this.invalidToken(req, res);
    const bad = (description) => this.json(req, res, 400, { error: 'bad_request', error_description: description });
    const key = req.headers['idempotency-key'];
    if (typeof key !== 'string' || !KEY.test(key)) return bad('Idempotency-Key must be a lower-case UUID');
    const title = decodeTitle(req.headers['x-document-title']);
    if (title === null) return bad(`X-Document-Title must be percent-encoded UTF-8 of at most ${MAX_TITLE_UNITS} characters`);
    if (mediaType(req.headers['content-type']) !== 'application/pdf') return bad('Content-Type must be application/pdf');
    const body = await this.readBody(req, MAX_DOCUMENT);
    if (body === null) return this.json(req, res, 413, { error: 'too_large' });
    if (body.length < 5 || body.toString('latin1', 0, 5) !== '%PDF-') return bad('the document is not a PDF');
    const sha256 = crypto.createHash('sha256').update(body).digest('hex');
    const { status, row } = this.storeOnce(account, key, title, body, sha256);
    if (status === 409) return this.json(req, res, 409, { error: 'key_reused' });
    return this.json(req, res, status, operation(row));
  }

  byKey(req, res, key) {
    const account = this.bearer(req);
    if (account === null) return this.invalidToken(req, res);
    if (!KEY.test(key)) return this.json(req, res, 400, { error: 'bad_request', error_description: 'the key must be a lower-case UUID' });
    const row = this.sql.operationByKey.get(account, key);
    if (!row) return this.json(req, res, 404, { error: 'not_found' });
    return this.json(req, res, 200, operation(row));
  }

  listing(req, res) {
    const account = this.sessionAccount(req);
    if (account === null) return this.signInPage(req, res, 200, { kind: 'session', returnTo: PAGE_PATH });
    const name = this.sql.accountById.get(account).name;
    const lang = pageLanguage(req);
    const w = TEXTS[lang];
    const rows = this.sql.operations.all(account).map((r) => {
      const when = new Date(r.received_at).toISOString();
      return `<tr data-operation-id="${r.id}" data-key="${r.key}">
<td class="title">${r.title ? escapeHtml(r.title) : `<em>${escapeHtml(w.untitled)}</em>`}</td>
<td class="time"><time datetime="${when}" data-ms="${r.received_at}">${when.replace('T', ' ').replace(/\.\d+Z$/, ' UTC')}</time></td>
<td class="size" data-bytes="${r.size}">${formatSize(r.size, w)}</td>
<td class="link"><a href="${PAGE_PATH}/${r.id}.pdf">PDF</a></td></tr>`;
    });
    const table = rows.length
      ? rows.join('\n')
      : `<tr class="empty"><td colspan="4">${escapeHtml(w.none)}</td></tr>`;
    this.html(req, res, 200, layout(lang, w.history, `<h1 id="title">${escapeHtml(w.history)}</h1>
<p>${escapeHtml(w.signedInAs)} <span id="account">${escapeHtml(name)}</span>. ${escapeHtml(w.received)}</p>
<table id="operations">
<thead><tr>${w.columns.map((c) => `<th>${escapeHtml(c)}</th>`).join('')}</tr></thead>
<tbody>
${table}
</tbody>
</table>
<script>${LOCAL_TIMES}</script>`));
  }

  document(req, res, id) {
    const account = this.sessionAccount(req);
    if (account === null) return this.signInPage(req, res, 200, { kind: 'session', returnTo: `${PAGE_PATH}/${id}.pdf` });
    const row = this.sql.operationBody.get(account, id);
    if (!row) return this.page(req, res, 404, 'notFound');
    return this.finish(req, res, 200, {
      'Content-Type': 'application/pdf',
      'Content-Disposition': `inline; filename="${id}.pdf"`,
      'Cache-Control': 'private, no-store',
      'X-Content-Type-Options': 'nosniff',
    }, row.body);
  }
}

// req.complete turns true only once the body's end was read, for a bodyless
// request too.
function bodyPending(req) {
  if (req.complete) return false;
  return req.headers['transfer-encoding'] !== undefined || Number(req.headers['content-length'] || 0) > 0;
}

function operation(row) {
  return { id: row.id, key: row.key, title: row.title, size: row.size, sha256: row.sha256, receivedAt: row.received_at };
}

function decodeTitle(header) {
  if (header === undefined) return '';
  if (typeof header !== 'string') return null;
  let title;
  try {
    title = decodeURIComponent(header);
  } catch {
    return null;
  }
  return title.length <= MAX_TITLE_UNITS ? title : null;
}

function formatSize(bytes, w = TEXTS.en) {
  if (bytes < 1024) return `${bytes} ${w.bytes}`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

function layout(lang, title, body) {
  return `<!doctype html>
<html lang="${lang}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)} · ${escapeHtml(TEXTS[lang].account)}</title>
<style>
body { font-family: sans-serif; margin: 2rem auto; max-width: 48rem; padding: 0 1rem; color: #222; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .4rem .6rem; border-bottom: 1px solid #ddd; }
#message, #error { color: #a00; }
input { font-size: 1rem; padding: .3rem; width: 18rem; }
button { font-size: 1rem; padding: .3rem 1rem; margin-right: .5rem; }
</style>
</head>
<body>
<main>
${body}
</main>
</body>
</html>
`;
}

// --- Command line ---

function parseArgs(argv, allowed) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    if (!name.startsWith('--') || !allowed.includes(name.slice(2)) || i + 1 >= argv.length) {
      throw new Usage(`unexpected argument: ${name}`);
    }
    out[name.slice(2)] = argv[i + 1];
  }
  return out;
}

function required(args, names) {
  for (const n of names) if (args[n] === undefined) throw new Usage(`--${n} is required`);
}

function seconds(text, name) {
  if (text === undefined) return undefined;
  const n = Number(text);
  if (!Number.isInteger(n) || n < 1) throw new Usage(`--${name} must be a whole number of seconds`);
  return n;
}

function parseListen(text) {
  const m = /^(\[[^\]]+\]|[^:]+):([0-9]{1,5})$/.exec(text);
  if (!m || Number(m[2]) > 65535) throw new Usage('--listen must be HOST:PORT');
  return { host: m[1].replace(/^\[|\]$/g, ''), port: Number(m[2]) };
}

function serve(argv) {
  const args = parseArgs(argv, ['listen', 'origin', 'cert', 'key', 'data', 'access-ttl', 'code-ttl']);
  required(args, ['listen', 'origin', 'cert', 'key', 'data']);
  const listen = parseListen(args.listen);
  let origin;
  try {
    origin = new URL(args.origin);
  } catch {
    throw new Usage('--origin must be a URL');
  }
  if (origin.protocol !== 'https:' || origin.pathname !== '/' || origin.search || origin.hash) {
    throw new Usage('--origin must be an https origin (scheme, host and port)');
  }
  const db = openDatabase(args.data);
  const service = new Service(db, {
    origin: origin.origin,
    accessTtl: seconds(args['access-ttl'], 'access-ttl'),
    codeTtl: seconds(args['code-ttl'], 'code-ttl'),
  });
  const server = https.createServer({
    cert: fs.readFileSync(args.cert),
    key: fs.readFileSync(args.key),
    // A 20 MiB upload over a slow link still fits; a stalled client does not stay.
    requestTimeout: 120 * 1000,
    headersTimeout: 20 * 1000,
    maxHeaderSize: 16 * 1024,
  }, (req, res) => service.handle(req, res));
  // Refuses an announced oversized document before the client sends it.
  server.on('checkContinue', (req, res) => {
    if (Number(req.headers['content-length']) > MAX_DOCUMENT) return service.json(req, res, 413, { error: 'too_large' });
    res.writeContinue();
    return service.handle(req, res);
  });
  const purge = setInterval(() => {
    try {
      service.purge();
    } catch (err) {
      if (!diskFull(err)) console.error(`account: purge failed: ${err.code || ''} ${err.message}`);
    }
  }, 60 * 1000);
  purge.unref();
  const stop = () => {
    clearInterval(purge);
    server.close(() => {
      db.close();
      process.exit(0);
    });
    server.closeIdleConnections();
    setTimeout(() => {
      server.closeAllConnections();
    }, 5000).unref();
  };
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
  server.listen(listen.port, listen.host, () => {
    process.stdout.write(`listening ${server.address().port}\n`);
  });
}

function readLine(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    stream.on('data', (chunk) => {
      chunks.push(chunk);
      size += chunk.length;
      if (size > MAX_PASSWORD + 2) stream.destroy();
    });
    stream.once('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
    stream.once('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    stream.once('error', reject);
  });
}

async function addAccount(argv) {
  const args = parseArgs(argv, ['data', 'user']);
  required(args, ['data', 'user']);
  if (!validName(args.user)) throw new Usage(`--user must be 1 to ${MAX_NAME} characters without control characters`);
  const text = await readLine(process.stdin);
  const password = text.split('\n')[0].replace(/\r$/, '');
  if (password.length === 0 || password.length > MAX_PASSWORD) throw new Usage('the password on stdin must be one line of 1 to 1024 characters');
  const salt = crypto.randomBytes(16);
  const hash = await scrypt(password, salt, SCRYPT);
  const db = openDatabase(args.data);
  // An existing account keeps its id, and so its documents; only the password changes.
  db.prepare(`INSERT INTO accounts (name, salt, hash, params) VALUES (?, ?, ?, ?)
              ON CONFLICT (name) DO UPDATE SET salt = excluded.salt, hash = excluded.hash, params = excluded.params`)
    .run(args.user, salt, hash, PARAMS_TEXT);
  db.close();
}

function revokeTokens(argv) {
  const args = parseArgs(argv, ['data', 'user']);
  required(args, ['data', 'user']);
  const db = openDatabase(args.data);
  const row = db.prepare('SELECT id FROM accounts WHERE name = ?').get(args.user);
  if (!row) {
    db.close();
    throw new Usage(`no account named ${args.user}`);
  }
  const n = db.prepare('DELETE FROM grants WHERE account_id = ?').run(row.id).changes;
  db.close();
  process.stdout.write(`revoked ${n}\n`);
}

async function main(argv) {
  const [command, ...rest] = argv;
  try {
    if (command === 'serve') return serve(rest);
    if (command === 'add-account') return await addAccount(rest);
    if (command === 'revoke-tokens') return revokeTokens(rest);
    throw new Usage('usage: server.js serve|add-account|revoke-tokens --data DIR ...');
  } catch (err) {
    if (!(err instanceof Usage)) throw err;
    process.stderr.write(`account: ${err.message}\n`);
    process.exitCode = 2;
    return undefined;
  }
}

if (require.main === module) {
  main(process.argv.slice(2)).catch((err) => {
    process.stderr.write(`account: ${err.code || ''} ${err.message}\n`);
    process.exitCode = 1;
  });
}

module.exports = { Service, openDatabase, escapeHtml, validRedirect, MAX_DOCUMENT };
