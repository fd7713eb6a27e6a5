'use strict';
// The real service as a child process behind a test CA, and a small client.

const { spawn, spawnSync, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

const SERVER = path.join(__dirname, '..', 'server.js');
const HOST = 'account.test';
const CLIENT_ID = 'belvane-printer';
const REDIRECT = 'http://127.0.0.1:48211/callback';

function tempDir(prefix = 'bv-account-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A CA of the test's own and a server certificate for HOST signed by it.
function makeCa(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Belvane test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', ...ec, '-keyout', 'key.pem', '-out', 'server.csr', '-subj', `/CN=${HOST}`);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    `subjectAltName=DNS:${HOST},IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'cert.pem', '-days', '2', '-extfile', 'server.ext');
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'cert.pem'), key: path.join(dir, 'key.pem') };
}

let sharedCa = null;
function testCa() {
  if (!sharedCa) {
    const dir = tempDir('bv-account-ca-');
    process.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    sharedCa = makeCa(dir);
  }
  return sharedCa;
}

function addAccount(data, user, password) {
  const r = spawnSync(process.execPath, [SERVER, 'add-account', '--data', data, '--user', user],
    { input: `${password}\n`, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`add-account failed: ${r.stderr}`);
}

function revokeTokens(data, user) {
  const r = spawnSync(process.execPath, [SERVER, 'revoke-tokens', '--data', data, '--user', user], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`revoke-tokens failed: ${r.stderr}`);
  return r.stdout;
}

class Service {
  // command: how to start it, for a service run under another program (unshare).
  constructor({ data, args = [], wrap = null } = {}) {
    this.ca = testCa();
    this.data = data || tempDir();
    this.args = args;
    this.wrap = wrap;
    this.stderr = '';
    this.port = null;
  }

  start() {
    const argv = [SERVER, 'serve', '--listen', '127.0.0.1:0', '--origin', `https://${HOST}`,
      '--cert', this.ca.cert, '--key', this.ca.key, '--data', this.data, ...this.args];
    const [cmd, ...rest] = this.wrap ? this.wrap(process.execPath, argv) : [process.execPath, ...argv];
    this.child = spawn(cmd, rest, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    return new Promise((resolve, reject) => {
      let out = '';
      this.child.stdout.setEncoding('utf8');
      this.child.stdout.on('data', (d) => {
        out += d;
        const m = /^listening (\d+)\n/.exec(out);
        if (m && this.port === null) {
          this.port = Number(m[1]);
          resolve(this);
        }
      });
      this.exited.then(({ code }) => reject(new Error(`service exited (${code}) before listening: ${this.stderr}`)));
    });
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGTERM');
    const result = await this.exited;
    this.port = null;
    return result;
  }

  async restart() {
    await this.stop();
    return this.start();
  }

  remove() {
    fs.rmSync(this.data, { recursive: true, force: true });
  }

  // One request on its own connection; resolves with status, headers and body.
  request(method, target, { headers = {}, body } = {}) {
    return new Promise((resolve, reject) => {
      const req = https.request({
        host: '127.0.0.1', port: this.port, servername: HOST, ca: fs.readFileSync(this.ca.ca),
        method, path: target, headers, agent: false,
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  async json(method, target, options) {
    const r = await this.request(method, target, options);
    r.json = JSON.parse(r.body.toString('utf8'));
    return r;
  }

  form(target, fields, headers = {}) {
    return this.request('POST', target, {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers },
      body: new URLSearchParams(fields).toString(),
    });
  }
}

function pkce() {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  return { verifier, challenge };
}

function authorizeQuery(overrides = {}) {
  const { challenge } = overrides.pkce || pkce();
  const params = {
    response_type: 'code', client_id: CLIENT_ID, redirect_uri: REDIRECT, state: 'state-1',
    code_challenge: challenge, code_challenge_method: 'S256', ...overrides,
  };
  delete params.pkce;
  for (const k of Object.keys(params)) if (params[k] === undefined) delete params[k];
  return `/oauth/authorize?${new URLSearchParams(params)}`;
}

function setCookies(res) {
  const list = res.headers['set-cookie'] || [];
  const out = {};
  for (const line of list) {
    const [pair] = line.split(';');
    const eq = pair.indexOf('=');
    out[pair.slice(0, eq)] = { value: pair.slice(eq + 1), line };
  }
  return out;
}

// The sign-in form of a page: its hidden token and the browser cookie it is bound to.
function formOf(res, cookieJar = {}) {
  const html = res.body.toString('utf8');
  const m = /name="form_token" value="([^"]+)"/.exec(html);
  const jar = { ...cookieJar };
  for (const [name, c] of Object.entries(setCookies(res))) jar[name] = c.value;
  return { token: m ? m[1] : null, jar, html };
}

function cookieHeader(jar) {
  return Object.entries(jar).map(([k, v]) => `${k}=${v}`).join('; ');
}

// Opens the authorize page and submits it as a browser would.
async function signIn(service, { user, password, action = 'sign-in', query } = {}) {
  const page = await service.request('GET', query || authorizeQuery());
  const form = formOf(page);
  const res = await service.form('/oauth/authorize',
    { form_token: form.token, username: user, password, action }, { Cookie: cookieHeader(form.jar) });
  return { page, form, res };
}

function redirectParams(res) {
  const url = new URL(res.headers.location);
  return { url, params: Object.fromEntries(url.searchParams) };
}

// A full grant for a new account: the tokens and the account's name.
async function connect(service, user = 'alice', password = 'correct horse') {
  const p = pkce();
  const { res } = await signIn(service, { user, password, query: authorizeQuery({ pkce: p }) });
  if (res.status !== 302) throw new Error(`sign-in answered ${res.status}`);
  const { params } = redirectParams(res);
  const tok = await service.form('/oauth/token', {
    grant_type: 'authorization_code', code: params.code, redirect_uri: REDIRECT, client_id: CLIENT_ID, code_verifier: p.verifier,
  });
  if (tok.status !== 200) throw new Error(`token answered ${tok.status}: ${tok.body}`);
  const session = setCookies(res).bv_session.value;
  return { ...JSON.parse(tok.body.toString('utf8')), session };
}

// The smallest document the service takes as a PDF, made distinct by its text.
function pdf(text = 'page') {
  return Buffer.from(`%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n% ${text}\n%%EOF\n`, 'latin1');
}

// headers may override or, with undefined, drop any of the usual ones.
function upload(service, token, key, body, { title = 'Invoice 1', type = 'application/pdf', headers = {} } = {}) {
  const all = {
    Authorization: `Bearer ${token}`, 'Idempotency-Key': key, 'Content-Type': type,
    'X-Document-Title': encodeURIComponent(title), ...headers,
  };
  for (const k of Object.keys(all)) if (all[k] === undefined) delete all[k];
  return service.json('POST', '/api/print-operations', { headers: all, body });
}

module.exports = {
  Service, addAccount, revokeTokens, makeCa, testCa, tempDir, pkce, authorizeQuery, setCookies, formOf, cookieHeader,
  signIn, redirectParams, connect, pdf, upload, HOST, CLIENT_ID, REDIRECT, SERVER,
};
