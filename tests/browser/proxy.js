'use strict';
// A TLS proxy in front of the account service for the browser tests' faults.
// As a module: Proxy. As a program, driven by lines on its standard input
// ("pass", "drop-answers", "down"; each acknowledged by "mode <m> <dropped>"):
//   proxy.js NAME CA-DIR PORT UPSTREAM-PORT
const fs = require('node:fs');
const tls = require('node:tls');

const NAME = process.env.BV_SERVICE_NAME || 'books.belvane.test';
const CA_DIR = process.env.BV_CA_DIR;
const SERVICE_PORT = 8443;
const PROXY_PORT = 8444;

// In front of the service, holding its certificate, so that it sees the
// requests and answers as they are. "pass" forwards both ways;
// "drop-answers" forwards every request whole and, once the service begins
// to answer an upload (it has committed the document by then), cuts the
// client's connection without that answer; other answers (a token refresh)
// go through. "down" refuses connections.
class Proxy {
  constructor({ name = NAME, caDir = CA_DIR, port = PROXY_PORT, upstream = SERVICE_PORT } = {}) {
    this.name = name;
    this.caDir = caDir;
    this.port = port;
    this.upstreamPort = upstream;
    this.mode = 'pass';
    this.sockets = new Set();
    this.dropped = 0;
    this.tls = { cert: fs.readFileSync(`${caDir}/${name}.pem`), key: fs.readFileSync(`${caDir}/${name}.key`) };
  }

  listen() {
    this.server = tls.createServer(this.tls, (client) => this.serve(client));
    return new Promise((resolve) => this.server.listen(this.port, '127.0.0.1', resolve));
  }

  serve(client) {
    const upstream = tls.connect({ host: '127.0.0.1', port: this.upstreamPort, servername: this.name,
      ca: fs.readFileSync(`${this.caDir}/ca.pem`) });
    this.sockets.add(client).add(upstream);
    const forget = () => { this.sockets.delete(client); this.sockets.delete(upstream); };
    client.on('close', () => { forget(); upstream.destroy(); });
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
    let upload = false;  // the runtime opens one connection per request
    client.on('data', (chunk) => {
      if (chunk.toString('latin1', 0, 27) === 'POST /api/print-operations ') upload = true;
      upstream.write(chunk);
    });
    client.on('end', () => upstream.end());
    upstream.on('data', (chunk) => {
      if (this.mode === 'drop-answers' && upload) {
        this.dropped += 1;
        client.destroy();
        upstream.destroy();
        return;
      }
      client.write(chunk);
    });
    upstream.on('end', () => client.end());
  }

  async set(mode) {
    if (mode === this.mode) return;
    if (mode === 'down') {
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

module.exports = { Proxy };

if (require.main === module) {
  const [name, caDir, port, upstream] = process.argv.slice(2);
  if (!upstream) {
    console.error('usage: proxy.js NAME CA-DIR PORT UPSTREAM-PORT');
    process.exit(2);
  }
  const proxy = new Proxy({ name, caDir, port: Number(port), upstream: Number(upstream) });
  proxy.listen().then(() => console.log(`listening ${port}`));
  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', async (text) => {
    pending += text;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const mode = pending.slice(0, nl).trim();
      pending = pending.slice(nl + 1);
      if (['pass', 'drop-answers', 'down'].includes(mode)) await proxy.set(mode);
      console.log(`mode ${proxy.mode} ${proxy.dropped}`);
    }
  });
  process.stdin.on('end', () => { proxy.close(); process.exit(0); });
}
