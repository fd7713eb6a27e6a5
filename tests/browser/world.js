'use strict';
// The web account's world inside `bv-sandbox --net` (set up by
// web_account_test.sh): the account service on the private name, a TLS
// proxy in front of it that the faults go through, the reference runtime as
// alice, and alice's headless chromium opened through xdg-open.
//
// Where this machine has no agent to run, the agent's side of the runtime's
// protocol is played here, doing what the agent does: the state file in
// alice's home, the one keyring item (in memory; refused while "locked"),
// and a "browser" request vetted against the origin and its two paths and
// handed to xdg-open as alice.

const { spawn, spawnSync, execFile, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const ACCOUNT_DIR = process.env.BV_ACCOUNT_DIR || path.join(ROOT, 'companions/account');
const SANDBOX = process.env.BV_SANDBOX;
const NAME = process.env.BV_SERVICE_NAME || 'books.belvane.test';
const CA_DIR = process.env.BV_CA_DIR;
const ALICE = { uid: 1001, gid: 1001, home: `${SANDBOX}/home/alice` };
const BOB = { uid: 1002, gid: 1002 };
const SERVICE_PORT = 8443;  // the network namespace is ours: fixed ports are free
const PROXY_PORT = 8444;
const ORIGIN = `https://${NAME}:${PROXY_PORT}`;
const BROWSER_PATHS = ['/oauth/authorize', '/accounting/incoming-invoices/print-operations'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, fn, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function aliceEnv(extra = {}) {
  return {
    HOME: ALICE.home, USER: 'alice', LOGNAME: 'alice', PATH: '/usr/local/bin:/usr/bin:/bin',
    XDG_RUNTIME_DIR: '/run/user/1001', LANG: 'C.UTF-8', ...extra,
  };
}

// ---- the account service ----------------------------------------------------

class Service {
  constructor({ origin = ORIGIN } = {}) {
    this.origin = origin;
    this.dir = `${SANDBOX}/account-data`;
    this.script = path.join(ACCOUNT_DIR, 'server.js');
    fs.mkdirSync(this.dir, { recursive: true });
  }

  cli(args, input) {
    const r = spawnSync(process.execPath, [this.script, ...args, '--data', this.dir],
      { input, encoding: 'utf8', timeout: 20000 });
    if (r.status !== 0) throw new Error(`server.js ${args[0]}: ${r.stderr}`);
    return r.stdout;
  }

  addAccount(user, password) { this.cli(['add-account', '--user', user], `${password}\n`); }
  revokeTokens(user) { this.cli(['revoke-tokens', '--user', user]); }

  async start() {
    this.child = spawn(process.execPath, [this.script, 'serve', '--listen', `127.0.0.1:${SERVICE_PORT}`,
      '--origin', this.origin, '--cert', `${CA_DIR}/${NAME}.pem`, '--key', `${CA_DIR}/${NAME}.key`,
      '--data', this.dir], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.log = '';
    this.child.stderr.on('data', (d) => { this.log += d; });
    let out = '';
    this.child.stdout.on('data', (d) => { out += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    await until('the account service', () => /^listening \d+/m.test(out) || this.child.exitCode !== null);
    if (this.child.exitCode !== null) throw new Error(`the account service ended: ${this.log}`);
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill('SIGTERM');
    await this.exited;
  }

  // The documents the service holds under this key: [{sha256, size}], read
  // from its database by the service's own SQLite binding.
  stored(key) {
    const Database = require(path.join(ACCOUNT_DIR, 'node_modules/better-sqlite3'));
    const db = new Database(path.join(this.dir, fs.readdirSync(this.dir).find((f) => /\.(db|sqlite3?)$/.test(f))),
      { readonly: true, fileMustExist: true });
    try {
      // The table of documents: a "key" column beside a BLOB one.
      const tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'").all().map((t) => t.name);
      const [table, blob] = tables.map((name) => {
        const columns = db.prepare(`PRAGMA table_info("${name}")`).all();
        const body = columns.find((c) => /BLOB/i.test(c.type));
        return columns.some((c) => c.name === 'key') && body ? [name, body.name] : null;
      }).find(Boolean) || [];
      if (!table) throw new Error(`no table of documents among ${tables}`);
      return db.prepare(`SELECT "${blob}" AS pdf FROM "${table}" WHERE key = ?`).all(key)
        .map((r) => ({ sha256: sha256(r.pdf), size: r.pdf.length }));
    } finally {
      db.close();
    }
  }
}

const { FaultProxy } = require(path.join(ROOT, 'companions/runtime/test/fault-proxy'));

// In front of the service on the proxy's port, holding its certificate, so
// that it sees the requests and answers as they are.
function serviceProxy() {
  return new FaultProxy({ cert: `${CA_DIR}/${NAME}.pem`, key: `${CA_DIR}/${NAME}.key`, ca: `${CA_DIR}/ca.pem`,
    port: PROXY_PORT, upstream: SERVICE_PORT, servername: NAME });
}

// ---- alice's browser ----------------------------------------------------------

const PROFILE = `${ALICE.home}/.cache/belvane-test-browser`;

// Asynchronous: the proxy in this process must keep serving the browser.
function driver(...args) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(__dirname, 'driver.js'), '--profile', PROFILE, ...args],
      { encoding: 'utf8', timeout: 60000 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`driver ${args[0]}: ${stderr.trim() || error.message}`));
        else resolve(JSON.parse(stdout.trim().split('\n').pop()));
      });
  });
}

// ---- the runtime, and the agent's side of it -----------------------------------

const STATE_DIR = `${ALICE.home}/.local/share/com.belvane.printer`;
const STATE_FILE = `${STATE_DIR}/state.json`;

function installRuntime(config) {
  const resources = `${SANDBOX}/app-${config.account}/resources`;
  const scripts = `${resources}/platforms/linux`;
  fs.mkdirSync(scripts, { recursive: true });
  for (const name of fs.readdirSync(path.join(ROOT, 'companions/runtime')).filter((n) => n.endsWith('.js'))) {
    fs.copyFileSync(path.join(ROOT, 'companions/runtime', name), path.join(scripts, name));
  }
  fs.copyFileSync(path.join(__dirname, 'short-clock.js'), `${resources}/short-clock.js`);
  fs.writeFileSync(`${resources}/config.json`, JSON.stringify(config));
  execFileSync('chmod', ['-R', 'a+rX', `${SANDBOX}/app-${config.account}`]);
  return { resources, script: `${scripts}/adapter.js` };
}

class Agent {
  // keyring: {secret?: string, locked: bool} — shared across runtime restarts.
  // origin: where the runtime finds the service (the proxy unless said).
  // stateFile: alice's state file, or another one for a second runtime.
  // shortClock: the runtime's retries in seconds (short-clock.js).
  constructor({ keyring, account = 'web', origin = ORIGIN, stateFile = STATE_FILE, shortClock = true }) {
    this.keyring = keyring;
    this.shortClock = shortClock;
    this.origin = origin;
    this.stateFile = stateFile;
    this.config = { appOrigin: origin, account, caFile: `${CA_DIR}/ca.pem` };
    this.messages = [];
    this.state = null;
    this.results = new Map();
    this.browserUrls = [];
    this.lines = [];
    this.waiters = [];
  }

  start({ locked = false } = {}) {
    const { resources, script } = installRuntime(this.config);
    for (const dir of [`${ALICE.home}/.local`, `${ALICE.home}/.local/share`, path.dirname(this.stateFile)]) {
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      fs.chownSync(dir, ALICE.uid, ALICE.gid);
    }
    // The runtime's own clock, shortened: its retries inside the job's budget
    // are seconds here, not minutes.
    const preload = this.shortClock ? ['--require', `${resources}/short-clock.js`] : [];
    this.child = spawn('/usr/bin/node', [...preload, script], {
      env: aliceEnv(), cwd: ALICE.home, uid: ALICE.uid, gid: ALICE.gid, stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    let pending = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (text) => {
      pending += text;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        this.line(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
    });
    this.send({ type: 'start', generation: '6f1c3a2e-8b4d-4e7a-9c0f-2d5b7e9a1c3f', locked });
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    await this.exited;
    clearTimeout(timer);
  }

  line(text) {
    this.lines.push(text);
    const m = JSON.parse(text);
    this.messages.push(m);
    if (m.type === 'state') this.state = m;
    if (m.type === 'jobResult') this.results.set(m.id, m.ok === true);
    if (m.type === 'request') this.answer(m);
    for (const w of [...this.waiters]) w();
  }

  reply(id, ok, value, code) {
    this.send({ type: 'reply', id, ok, value: value === undefined ? null : value, code });
  }

  send(message) {
    if (!this.child.stdin.writableEnded) this.child.stdin.write(`${JSON.stringify(message)}\n`);
  }

  answer({ id, action, value }) {
    if (typeof id !== 'string') return;
    switch (action) {
      case 'stateLoad': {
        let doc = null;
        try { doc = JSON.parse(fs.readFileSync(this.stateFile, 'utf8')); } catch { doc = null; }
        return this.reply(id, true, doc, 'NATIVE_UNAVAILABLE');
      }
      case 'stateSave': {
        if (value === null || typeof value !== 'object') return this.reply(id, false, null, 'NATIVE_UNAVAILABLE');
        fs.writeFileSync(`${this.stateFile}.tmp`, JSON.stringify(value), { mode: 0o600 });
        fs.chownSync(`${this.stateFile}.tmp`, ALICE.uid, ALICE.gid);
        fs.renameSync(`${this.stateFile}.tmp`, this.stateFile);
        return this.reply(id, true, null, 'NATIVE_UNAVAILABLE');
      }
      case 'secretLoad':
      case 'secretSave':
      case 'secretClear':
        return this.secret(id, action, value);
      case 'browser':
        return this.reply(id, this.open(value), null, 'BROWSER_UNAVAILABLE');
      default:
        return this.reply(id, false, null, 'NATIVE_UNAVAILABLE');
    }
  }

  secret(id, action, value) {
    const k = this.keyring;
    // A locked keyring fails at once: the store never prompts.
    if (k.locked) return this.reply(id, false, null, 'SECRET_UNAVAILABLE');
    if (action === 'secretLoad') return this.reply(id, true, k.secret ?? null, 'SECRET_UNAVAILABLE');
    if (action === 'secretClear') {
      delete k.secret;
      return this.reply(id, true, null, 'SECRET_UNAVAILABLE');
    }
    if (typeof value !== 'string') return this.reply(id, false, null, 'SECRET_UNAVAILABLE');
    k.secret = value;
    return this.reply(id, true, null, 'SECRET_UNAVAILABLE');
  }

  // The agent's vetting, then the desktop's opener as alice.
  open(value) {
    let url;
    try { url = new URL(value); } catch { return false; }
    const origin = new URL(this.origin);
    if (url.username || url.password || url.hash || value.endsWith('#')) return false;
    if (url.protocol !== origin.protocol || url.hostname !== origin.hostname || url.port !== origin.port) return false;
    if (!BROWSER_PATHS.includes(url.pathname)) return false;
    this.browserUrls.push(value);
    const opener = spawn('xdg-open', [value], {
      env: aliceEnv({ DISPLAY: process.env.BV_DISPLAY }), cwd: ALICE.home, uid: ALICE.uid, gid: ALICE.gid,
      stdio: 'ignore', detached: true,
    });
    opener.unref();
    return true;
  }

  control(action, extra = {}) { this.send({ type: 'control', action, ...extra }); }

  // Resolves with the first state (from now on, or the current one) that matches.
  waitState(what, predicate, timeoutMs = 20000) {
    return this.waitFor(what, () => (this.state && predicate(this.state) ? this.state : null), timeoutMs);
  }

  waitFor(what, fn, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let value;
        try { value = fn(); } catch (error) { value = null; }
        if (!value) return false;
        this.waiters = this.waiters.filter((w) => w !== check);
        clearTimeout(timer);
        resolve(value);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timed out waiting for ${what}; state: ${JSON.stringify(this.state)}; stderr: ${this.stderr.slice(-500)}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }

  // One print job as the agent hands it over; resolves with the job's verdict.
  // job: the CUPS job's UUID and the document's place in it, for a job of
  // several documents (a fresh job of one document by default).
  print(pdf, title = 'Rechnung', timeoutMs = 60000, job = {}) {
    const id = crypto.randomUUID().toUpperCase();
    const nativeJobUuid = job.nativeJobUuid || crypto.randomUUID();
    const place = job.document === undefined ? {} : { document: job.document };
    this.send({ type: 'job', id, generation: '6f1c3a2e-8b4d-4e7a-9c0f-2d5b7e9a1c3f', nativeJobUuid, title,
      ...place, pdf: pdf.toString('base64') });
    const verdict = this.waitFor(`the verdict on ${title}`, () => (this.results.has(id) ? { ok: this.results.get(id) } : null), timeoutMs);
    return { id, nativeJobUuid, verdict };
  }

  row(nativeJobUuid) {
    return (this.state?.jobs || []).find((r) => r.nativeJobUuid === nativeJobUuid || r.operationId === nativeJobUuid);
  }

  // The sign-in a person does: press connect, then fill the page.
  async connect(user = 'alice', password = PASSWORD) {
    const before = this.browserUrls.length;
    this.control('connect');
    const url = await this.waitFor('the sign-in page requested', () => this.browserUrls[before]);
    return { url, page: await driver('sign-in', url, user, password) };
  }
}

const PASSWORD = 'Rechnung-2026!';

// bob (bob.js as uid 1002) watching for alice's next sign-in: resolves once
// he watches; result then resolves with what her listener answered him.
function bobWatches(password, mode) {
  const child = spawn('/usr/bin/node', [path.join(__dirname, 'bob.js'), ORIGIN, `${CA_DIR}/ca.pem`, 'bob', password,
    ...(mode ? [mode] : [])], { uid: BOB.uid, gid: BOB.gid, cwd: '/', env: { PATH: '/usr/bin:/bin' },
    stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const lines = [];
  let wake = () => {};
  child.stdout.on('data', (d) => {
    out += d;
    let nl;
    while ((nl = out.indexOf('\n')) >= 0) {
      lines.push(out.slice(0, nl));
      out = out.slice(nl + 1);
      wake();
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const line = (n) => new Promise((resolve, reject) => {
    const check = () => {
      if (lines.length > n) return resolve(lines[n]);
      if (child.exitCode !== null) return reject(new Error(`bob.js ended: ${err}`));
      return undefined;
    };
    wake = check;
    exited.then(check);
    check();
  });
  return line(0).then(() => ({
    result: line(1).then((l) => JSON.parse(l)),
    stop: () => { if (child.exitCode === null) child.kill('SIGKILL'); },
  }));
}

// A one-page PDF, distinct per text.
function pdf(text) {
  const body = `BT /F1 18 Tf 72 720 Td (${text}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${body.length} >>\nstream\n${body}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Files under these trees that hold this text (the refresh token must be in
// none of them).
function filesHolding(text, trees) {
  const found = [];
  for (const tree of trees) {
    const r = spawnSync('grep', ['-rlsF', '--', text, tree], { encoding: 'utf8' });
    found.push(...r.stdout.split('\n').filter(Boolean));
  }
  return found;
}

module.exports = {
  Agent, serviceProxy, Service, driver, pdf, sha256, filesHolding, until, sleep, bobWatches,
  ORIGIN, ALICE, STATE_FILE, PASSWORD, SANDBOX, NAME, SERVICE_PORT,
};
