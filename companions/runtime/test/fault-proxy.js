'use strict';
// A TLS proxy in front of the account service, holding its certificate, that
// shows each fault a network and a gateway can show, on cue. The runtime's
// tests and the fault campaign load it; the browser world runs it as a
// program (below).
//   pass      both ways as they are
//   down      no listener (connection refused)
//   slow      every chunk both ways held `slowMs`
//   hang      requests reach the service, no answer ever comes back
//   stall     an upload's head reaches the service, its body is held: an
//             upload under way that never ends
//   gateway   an upload reaches the service whole (it stores it), and the
//             client gets `status` (500, 502, 504) in place of its answer
//   cut       an upload reaches the service whole, the connection is cut
//             once the service begins to answer
// Other requests than uploads (token refreshes, lookups) pass in every mode
// but down, slow and hang. The runtime opens one connection per request.

const fs = require('node:fs');
const tls = require('node:tls');

const UPLOAD = 'POST /api/print-operations ';

class FaultProxy {
  // servername: the name the service's certificate holds, where it is not
  // the address it listens on.
  constructor({ cert, key, ca, upstream, port = 0, servername }) {
    this.tls = { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
    this.ca = fs.readFileSync(ca);
    this.upstream = upstream;
    this.servername = servername;
    this.mode = 'pass';
    this.status = 502;
    this.slowMs = 2000;
    this.sockets = new Set();
    this.counts = { connections: 0, refusedWindows: 0, gateway: 0, cut: 0, hung: 0, slowed: 0, stalled: 0 };
    this.server = null;
    this.port = port;
  }

  async listen() {
    this.server = tls.createServer(this.tls, (client) => this.serve(client));
    this.server.on('error', () => {});
    await new Promise((resolve) => this.server.listen(this.port, '127.0.0.1', resolve));
    this.port = this.server.address().port;
  }

  serve(client) {
    this.counts.connections++;
    const mode = this.mode;
    const upstream = tls.connect({ host: '127.0.0.1', port: this.upstream, ca: this.ca, servername: this.servername });
    this.sockets.add(client).add(upstream);
    const end = () => {
      this.sockets.delete(client);
      this.sockets.delete(upstream);
      client.destroy();
      upstream.destroy();
    };
    client.on('error', end);
    upstream.on('error', end);
    client.on('close', end);
    upstream.on('close', () => setTimeout(end, 50));
    let upload = null;
    const later = (fn) => (mode === 'slow' ? setTimeout(fn, this.slowMs) : fn());
    if (mode === 'slow') this.counts.slowed++;
    let held = false;
    client.on('data', (chunk) => {
      if (upload === null) upload = chunk.toString('latin1', 0, UPLOAD.length) === UPLOAD;
      if (upload && mode === 'stall') {
        if (held) return;
        // The request's head, which a small body may share a chunk with.
        const head = chunk.indexOf('\r\n\r\n');
        if (head < 0) {
          upstream.write(chunk);
          return;
        }
        held = true;
        this.counts.stalled++;
        upstream.write(chunk.subarray(0, head + 4));
        return;
      }
      later(() => { if (!upstream.destroyed) upstream.write(chunk); });
    });
    let answered = false;
    upstream.on('data', (chunk) => {
      if (mode === 'hang') {
        if (!answered) this.counts.hung++;
        answered = true;
        return;
      }
      if (upload && mode === 'gateway') {
        if (answered) return;
        answered = true;
        this.counts.gateway++;
        const text = `HTTP/1.1 ${this.status} Gateway\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\ngateway`;
        client.end(text);
        return;
      }
      if (upload && mode === 'cut') {
        if (!answered) this.counts.cut++;
        answered = true;
        client.destroy();
        return;
      }
      later(() => { if (!client.destroyed) client.write(chunk); });
    });
  }

  async set(mode, { status } = {}) {
    if (status) this.status = status;
    if (mode === this.mode) return;
    if (mode === 'down') {
      this.counts.refusedWindows++;
      const closed = new Promise((resolve) => this.server.close(resolve));
      for (const s of this.sockets) s.destroy();
      await closed;
    } else if (this.mode === 'down') {
      await this.listen();
    }
    this.mode = mode;
  }

  close() {
    for (const s of this.sockets) s.destroy();
    if (this.mode !== 'down') this.server.close();
  }
}

const MODES = new Set(['pass', 'down', 'slow', 'hang', 'stall', 'gateway', 'cut']);

module.exports = { FaultProxy, MODES };

// As a program, driven by lines on its standard input: a mode, with the
// status for "gateway" or the delay in ms for "slow" ("gateway 504"), or
// "counts"; each answered by one JSON line {mode, counts}.
//   fault-proxy.js CERT KEY CA PORT UPSTREAM-PORT [SERVERNAME]
// Without arguments (node --test runs every file of this folder) it does nothing.
if (require.main === module && process.argv.length > 2) {
  const [cert, key, ca, port, upstream, servername] = process.argv.slice(2);
  if (!upstream) {
    console.error('usage: fault-proxy.js CERT KEY CA PORT UPSTREAM-PORT [SERVERNAME]');
    process.exit(2);
  }
  const proxy = new FaultProxy({ cert, key, ca, port: Number(port), upstream: Number(upstream), servername });
  const tell = () => console.log(JSON.stringify({ mode: proxy.mode, counts: proxy.counts }));
  proxy.listen().then(tell);
  let pending = '';
  let queue = Promise.resolve();
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (text) => {
    pending += text;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const [mode, arg] = pending.slice(0, nl).trim().split(/\s+/);
      pending = pending.slice(nl + 1);
      queue = queue.then(async () => {
        if (mode === 'slow' && arg) proxy.slowMs = Number(arg);
        if (MODES.has(mode)) await proxy.set(mode, { status: mode === 'gateway' ? Number(arg) || 502 : undefined });
        tell();
      });
    }
  });
  process.stdin.on('end', () => queue.then(() => { proxy.close(); process.exit(0); }));
}
