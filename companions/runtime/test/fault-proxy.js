'use strict';
// A TLS proxy in front of the account service (tests and the fault campaign)
// that shows each fault a network and a gateway can show, on cue:
//   pass      both ways as they are
//   down      no listener (connection refused)
//   slow      every chunk both ways held `slowMs`
//   hang      requests reach the service, no answer ever comes back
//   gateway   an upload reaches the service whole (it stores it), and the
//             client gets `status` (502, 504, 500) in place of its answer
//   cut       an upload reaches the service whole, the connection is cut
//             once the service begins to answer
// Other requests than uploads (token refreshes, lookups) pass in every mode
// but down, slow and hang.

const fs = require('node:fs');
const tls = require('node:tls');

const UPLOAD = 'POST /api/print-operations ';

class FaultProxy {
  constructor({ cert, key, ca, upstream }) {
    this.tls = { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
    this.ca = fs.readFileSync(ca);
    this.upstream = upstream;
    this.mode = 'pass';
    this.status = 502;
    this.slowMs = 2000;
    this.sockets = new Set();
    this.counts = { connections: 0, refusedWindows: 0, gateway: 0, cut: 0, hung: 0, slowed: 0 };
    this.server = null;
    this.port = 0;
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
    const upstream = tls.connect({ host: '127.0.0.1', port: this.upstream, ca: this.ca });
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
    client.on('data', (chunk) => {
      if (upload === null) upload = chunk.toString('latin1', 0, UPLOAD.length) === UPLOAD;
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

module.exports = { FaultProxy };
