'use strict';
// Plays the agent's side: starts adapter.js from a private resource directory
// with the agent's environment, answers its requests and records its output.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SOURCE_DIR = path.join(__dirname, '..');
const SOURCE = path.join(SOURCE_DIR, 'adapter.js');
const ORIGIN = 'https://app.belvane.test:8443';
const OUTPUT_LIMIT = 12582912;
const CODES = { stateLoad: 'NATIVE_UNAVAILABLE', stateSave: 'NATIVE_UNAVAILABLE', browser: 'BROWSER_UNAVAILABLE' };
const SECRET_ACTIONS = new Set(['secretLoad', 'secretSave', 'secretClear']);

class FakeAgent {
  // config: the resources' config.json object, or null for none.
  // load: the reply to "stateLoad" ({ok, value}).
  // browserOk: the answer to every "browser" request.
  // keyring: {secret, open}: what the keyring holds, and whether it answers
  // (false: locked); without it every secret request fails.
  // onBrowser(url): what the user does in the browser.
  // saveOk: whether a "stateSave" of an object succeeds; may be changed later.
  // source: the runtime script to run, adapter.js unless a benchmark says otherwise.
  constructor({ config = { appOrigin: ORIGIN }, load = { ok: true, value: null }, browserOk = true, saveOk = true,
    root, source = SOURCE, keyring = null, onBrowser = null } = {}) {
    this.root = root || fs.mkdtempSync(path.join(os.tmpdir(), 'runtime-test-'));
    this.home = path.join(this.root, 'home');
    this.resources = path.join(this.root, 'resources');
    this.script = path.join(this.resources, 'platforms', 'linux', 'adapter.js');
    fs.mkdirSync(this.home, { recursive: true });
    fs.mkdirSync(path.dirname(this.script), { recursive: true });
    // The script and the modules it loads, as the installation lays them out.
    for (const name of fs.readdirSync(SOURCE_DIR).filter((n) => n.endsWith('.js'))) {
      fs.copyFileSync(path.join(SOURCE_DIR, name), path.join(path.dirname(this.script), name));
    }
    if (source !== SOURCE) fs.copyFileSync(source, this.script);
    const configFile = path.join(this.resources, 'config.json');
    fs.rmSync(configFile, { force: true });
    if (config) fs.writeFileSync(configFile, JSON.stringify(config));
    this.load = load;
    this.browserOk = browserOk;
    this.saveOk = saveOk;
    this.keyring = keyring;
    this.onBrowser = onBrowser;
    this.lines = [];        // every output line as written
    this.messages = [];
    this.cursor = 0;
    this.requests = [];
    this.saved = [];        // every stateSave value, in order
    this.browser = [];      // every browser URL asked for
    this.setup = [];        // setup requests, held until answered by the test
    this.badLines = [];
    this.observers = [];
    this.waiters = [];
  }

  get outbox() {
    return path.join(this.home, '.local', 'share', 'belvane-outbox');
  }

  // stderr: a descriptor for the runtime's standard error (the agent discards it).
  // preload: a module node loads first, with `env` beside the agent's three
  // variables (a test's clock).
  start({ generation = crypto.randomUUID(), locked = false, sendStart = true, languages, stderr = 'ignore',
    preload = null, env = {} } = {}) {
    const args = preload ? ['--require', preload, this.script] : [this.script];
    this.child = spawn(process.execPath, args, {
      env: { ...env, PATH: '/usr/bin:/bin', HOME: this.home, LANG: 'en_US.UTF-8' },
      stdio: ['pipe', 'pipe', stderr],
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stdin.on('error', () => {});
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
    if (sendStart) this.send({ type: 'start', generation, locked, languages });
    return this;
  }

  line(text) {
    this.lines.push(text);
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      message = null;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message) ||
        Buffer.byteLength(text) >= OUTPUT_LIMIT) {
      this.badLines.push(text.slice(0, 200));
      return;
    }
    this.messages.push(message);
    for (const fn of this.observers) fn(message);
    if (message.type === 'request') this.answer(message);
    this.wake();
  }

  answer(message) {
    this.requests.push(message);
    const { id, action, value } = message;
    switch (action) {
      case 'stateLoad':
        return this.reply(id, this.load.ok, this.load.value, CODES.stateLoad);
      case 'stateSave': {
        const ok = this.saveOk && value !== null && typeof value === 'object';
        if (ok) this.saved.push(value);
        return this.reply(id, ok, null, CODES.stateSave);
      }
      case 'browser':
        this.browser.push(value);
        this.reply(id, this.browserOk, null, CODES.browser);
        if (this.browserOk && this.onBrowser) this.onBrowser(value);
        return undefined;
      case 'configure':
      case 'remove':
        this.setup.push(message);
        return undefined;
      default:
        if (SECRET_ACTIONS.has(action)) return this.secret(id, action, value);
        return this.reply(id, false, null, 'NATIVE_UNAVAILABLE');
    }
  }

  // The agent's keyring: one item; refused while the keyring is locked.
  secret(id, action, value) {
    const k = this.keyring;
    if (!k || !k.open) return this.reply(id, false, null, 'SECRET_UNAVAILABLE');
    if (action === 'secretLoad') return this.reply(id, true, k.secret === undefined ? null : k.secret, 'SECRET_UNAVAILABLE');
    if (action === 'secretClear') {
      delete k.secret;
      return this.reply(id, true, null, 'SECRET_UNAVAILABLE');
    }
    if (typeof value !== 'string') return this.reply(id, false, null, 'SECRET_UNAVAILABLE');
    k.secret = value;
    return this.reply(id, true, null, 'SECRET_UNAVAILABLE');
  }

  reply(id, ok, value, code) {
    this.send({ type: 'reply', id, ok, value: value === undefined ? null : value, code });
  }

  send(message) {
    // Like the agent after closing the runtime's input: later replies are dropped.
    if (this.child.stdin.writableEnded) return;
    this.child.stdin.write(`${JSON.stringify(message)}\n`);
  }

  observe(fn) {
    this.observers.push(fn);
  }

  // The first message at or after the cursor that matches; moves the cursor past it.
  next(match, timeoutMs = 15000) {
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve, timer: null };
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no matching message; last: ${JSON.stringify(this.messages.slice(-3)).slice(0, 600)}`));
      }, timeoutMs);
      this.waiters.push(waiter);
      this.wake();
    });
  }

  // The answers to these jobs, in whatever order they come.
  async results(ids, timeoutMs = 15000) {
    const wanted = new Set(ids);
    await this.next((m) => {
      if (m.type === 'jobResult') wanted.delete(m.id);
      return wanted.size === 0;
    }, timeoutMs);
    return new Map(this.messages.filter((m) => m.type === 'jobResult').map((m) => [m.id, m]));
  }

  wake() {
    for (const waiter of [...this.waiters]) {
      for (let i = this.cursor; i < this.messages.length; i++) {
        if (matches(this.messages[i], waiter.match)) {
          this.cursor = i + 1;
          clearTimeout(waiter.timer);
          this.waiters = this.waiters.filter((w) => w !== waiter);
          waiter.resolve(this.messages[i]);
          break;
        }
      }
    }
  }

  state() {
    return this.next({ type: 'state' });
  }

  // Waits for the first "state" after start-up.
  async ready() {
    await this.next({ type: 'request', action: 'stateLoad' });
    return this.state();
  }

  async connect() {
    this.send({ type: 'control', action: 'connect' });
    return this.next((m) => m.type === 'state' && m.connected === true);
  }

  // Returns the job's CUPS UUID, which names its outbox file; `extra` adds
  // members (the document's place).
  job(id, title, pdf, nativeJobUuid = crypto.randomUUID(), extra = {}) {
    const text = Buffer.isBuffer(pdf) ? pdf.toString('base64') : pdf;
    this.send({ type: 'job', id, generation: 'g', nativeJobUuid, title, ...extra, pdf: text });
    return nativeJobUuid;
  }

  async end() {
    this.child.stdin.end();
    return this.exited;
  }

  async close() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill();
      await this.exited;
    }
    for (const w of this.waiters) clearTimeout(w.timer);
    assert.deepEqual(this.badLines, [], 'every output line is a JSON object under the limit');
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

function matches(message, match) {
  if (typeof match === 'function') return match(message);
  return Object.entries(match).every(([k, v]) => message[k] === v);
}

function handoffId() {
  return crypto.randomUUID().toUpperCase();
}

function pdf(size = 4096) {
  const bytes = crypto.randomBytes(size);
  bytes.write('%PDF-1.7\n', 0, 'latin1');
  return bytes;
}

// Waits until the child has gone quiet for a moment, for checks that something did NOT happen.
function settle(ms = 300) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The agents a test file starts: each closed, then its folders removed, after
// every test (register with the file's afterEach).
function closedAfterEach(afterEach) {
  let started = [];
  afterEach(async () => {
    const list = started;
    started = [];
    for (const a of list) await a.close();
    for (const a of list) a.remove();
  });
  return { push: (...a) => started.push(...a) };
}

module.exports = { FakeAgent, ORIGIN, closedAfterEach, handoffId, pdf, settle };
