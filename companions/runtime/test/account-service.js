'use strict';
// The reference account service for the runtime's tests: started from
// companions/account on a test CA made here, with a user who signs in the
// way a browser does, and a proxy for the faults the service cannot show.

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SERVER = path.join(__dirname, '..', '..', 'account', 'server.js');
const USER = 'alice';
const PASSWORD = 'correct horse battery staple';

// Why the service cannot run here, or null.
function unavailable() {
  if (!fs.existsSync(SERVER)) return 'no companions/account/server.js';
  try {
    require.resolve('better-sqlite3', { paths: [path.dirname(SERVER)] });
  } catch {
    return 'the account service has no node_modules (npm ci --omit=dev in companions/account)';
  }
  try {
    execFileSync('openssl', ['version'], { stdio: 'ignore' });
  } catch {
    return 'no openssl to make a test CA';
  }
  return null;
}

// A CA and a certificate for 127.0.0.1 signed by it.
function makeCa(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Belvane test CA', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server.key', '-out', 'server.csr']);
  fs.writeFileSync(path.join(dir, 'ext.cnf'),
    'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'ext.cnf', '-out', 'server.pem']);
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function cli(args, input) {
  return execFileSync(process.execPath, [SERVER, ...args], { input, stdio: ['pipe', 'pipe', 'ignore'] }).toString();
}

class AccountService {
  static async start({ accessTtl } = {}) {
    const s = new AccountService();
    await s.launch({ accessTtl });
    return s;
  }

  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'account-service-'));
    this.data = path.join(this.root, 'data');
    fs.mkdirSync(this.data);
    this.files = makeCa(this.root);
    this.caPem = fs.readFileSync(this.files.ca, 'utf8');
    cli(['add-account', '--data', this.data, '--user', USER], `${PASSWORD}\n`);
  }

  async launch({ accessTtl } = {}) {
    this.port = this.port || await freePort();
    this.origin = `https://127.0.0.1:${this.port}`;
    const args = [SERVER, 'serve', '--listen', `127.0.0.1:${this.port}`, '--origin', this.origin,
      '--cert', this.files.cert, '--key', this.files.key, '--data', this.data];
    if (accessTtl) args.push('--access-ttl', String(accessTtl));
    this.child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    await new Promise((resolve, reject) => {
      let out = '';
      this.child.stdout.setEncoding('utf8');
      this.child.stdout.on('data', (t) => {
        out += t;
        if (/^listening \d+\n/m.test(out)) resolve();
      });
      this.child.on('exit', (code) => reject(new Error(`account service ended with ${code}`)));
    });
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
  }

  revokeTokens() {
    return cli(['revoke-tokens', '--data', this.data, '--user', USER]);
  }

  async close() {
    await this.stop();
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // One HTTPS request to the service; resolves {status, headers, body}.
  fetch(pathname, { method = 'GET', headers = {}, body } = {}) {
    return new Promise((resolve, reject) => {
      const req = https.request({
        host: '127.0.0.1', port: this.port, path: pathname, method, headers, ca: this.caPem,
      }, (res) => {
        const pieces = [];
        res.on('data', (c) => pieces.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(pieces) }));
      });
      req.on('error', reject);
      req.end(body);
    });
  }
}

function loopbackGet(location) {
  return new Promise((resolve, reject) => {
    http.get(location, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

// The user in the browser: opens the sign-in page the runtime asked for,
// signs in (or cancels), and follows the service's redirect to the loopback
// listener. Resolves with the redirect and the page the runtime showed.
async function browse(service, url, { action = 'sign-in', password = PASSWORD, tamper } = {}) {
  const u = new URL(url);
  assert.equal(u.hostname, '127.0.0.1');  // the service itself, or a proxy in front of it
  const page = await service.fetch(`${u.pathname}${u.search}`);
  assert.equal(page.status, 200, page.body.toString());
  const cookie = [].concat(page.headers['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
  const token = /name="form_token" value="([^"]+)"/.exec(page.body.toString())[1];
  const form = new URLSearchParams({ form_token: token, action, username: USER, password }).toString();
  const answer = await service.fetch('/oauth/authorize', {
    method: 'POST', body: form,
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(form), Cookie: cookie },
  });
  assert.equal(answer.status, 302, answer.body.toString());
  let location = answer.headers.location;
  if (tamper) location = tamper(location);
  const shown = await loopbackGet(location);
  return { location, shown, result: (/data-result="([a-z]+)"/.exec(shown.body) || [])[1] };
}

// Sits between the runtime and the service and, when told to, cuts an upload
// after its whole body has passed and before the service's answer comes back:
// the one fault where the service has the document and the runtime cannot know.
class CuttingProxy {
  static async start(target) {
    const p = new CuttingProxy(target);
    await new Promise((resolve) => p.server.listen(0, '127.0.0.1', resolve));
    p.port = p.server.address().port;
    return p;
  }

  constructor(target) {
    this.target = target;
    this.cutAfter = null;   // bytes from the client after which the answer is dropped
    this.connections = 0;
    this.cuts = 0;
    this.sockets = new Set();
    this.server = net.createServer((client) => this.join(client));
  }

  join(client) {
    this.connections++;
    const upstream = net.connect(this.target, '127.0.0.1');
    this.sockets.add(client).add(upstream);
    let fromClient = 0;
    const limit = this.cutAfter;
    let cut = false;
    client.on('data', (chunk) => {
      fromClient += chunk.length;
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => {
      // TLS hides where the body ends: the answer is dropped once the client
      // has sent more than the document's size.
      if (limit !== null && fromClient > limit) {
        if (!cut) {
          cut = true;
          this.cuts++;
          client.destroy();
          // Held open a moment so that the service reads the request whole.
          setTimeout(() => upstream.destroy(), 1000);
        }
        return;
      }
      client.write(chunk);
    });
    const end = () => { client.destroy(); upstream.destroy(); };
    client.on('error', end);
    upstream.on('error', end);
    client.on('close', () => { if (!cut) upstream.destroy(); });
    upstream.on('close', () => client.destroy());
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

module.exports = { AccountService, CuttingProxy, browse, unavailable, USER, PASSWORD };
