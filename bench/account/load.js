'use strict';
// Throughput of the reference account service for 1-page uploads: N users, each
// uploading new documents back to back for a fixed time, over HTTPS against the
// real service (a child process, its database on the file system of TMPDIR).
//
//   node bench/account/load.js [--seconds S] [--users 1,4] [--connection keep-alive|new]

const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const { performance } = require('node:perf_hooks');
const { Service, addAccount, connect, HOST } = require('../../companions/account/test/helpers');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const SECONDS = Number(option('seconds', '10'));
const USERS = option('users', '1,4').split(',').map(Number);
const CONNECTION = option('connection', 'keep-alive');
const WARMUP_MS = 1000;

// A whole one-page PDF with a line of text, as a print job of a short note is.
function onePage() {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const text = 'BT /F1 12 Tf 72 770 Td (Invoice 4711 - one page) Tj ET';
  objects[3] = `<< /Length ${text.length} >>\nstream\n${text}\nendstream`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

function uploadOnce(service, agent, ca, token, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: service.port, servername: HOST, ca, agent, method: 'POST', path: '/api/print-operations',
      headers: {
        Authorization: `Bearer ${token}`, 'Idempotency-Key': crypto.randomUUID(), 'Content-Type': 'application/pdf',
        'X-Document-Title': 'Invoice%204711', 'Content-Length': body.length,
      },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function run(service, users, body, ca) {
  const stopAt = performance.now() + WARMUP_MS + SECONDS * 1000;
  const countFrom = performance.now() + WARMUP_MS;
  const latencies = [];
  let errors = 0;
  const worker = async (user) => {
    const agent = CONNECTION === 'new' ? false : new https.Agent({ keepAlive: true, maxSockets: 1 });
    for (;;) {
      const t0 = performance.now();
      if (t0 >= stopAt) break;
      const status = await uploadOnce(service, agent, ca, user.access_token, body);
      const t1 = performance.now();
      if (t0 >= countFrom && t1 <= stopAt) {
        if (status === 201) latencies.push(t1 - t0);
        else errors++;
      }
    }
    if (agent) agent.destroy();
  };
  await Promise.all(users.map(worker));
  latencies.sort((a, b) => a - b);
  const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { docs: latencies.length, perSecond: latencies.length / SECONDS, p50: pick(0.5), p99: pick(0.99), errors };
}

async function main() {
  const service = new Service({ args: ['--access-ttl', String(3600 + SECONDS * 10)] });
  const most = Math.max(...USERS);
  for (let i = 1; i <= most; i++) addAccount(service.data, `user${i}`, `password ${i}`);
  await service.start();
  try {
    const users = [];
    for (let i = 1; i <= most; i++) users.push(await connect(service, `user${i}`, `password ${i}`));
    const body = onePage();
    const ca = fs.readFileSync(service.ca.ca);
    console.log(`1-page PDF of ${body.length} bytes, ${SECONDS} s per row after ${WARMUP_MS} ms warm-up, ` +
      `connection ${CONNECTION}, database in ${service.data}`);
    console.log('| users | documents | documents/s | p50 ms | p99 ms | errors |');
    console.log('|---:|---:|---:|---:|---:|---:|');
    for (const n of USERS) {
      const r = await run(service, users.slice(0, n), body, ca);
      console.log(`| ${n} | ${r.docs} | ${r.perSecond.toFixed(0)} | ${r.p50.toFixed(2)} | ${r.p99.toFixed(2)} | ${r.errors} |`);
    }
  } finally {
    await service.stop();
    service.remove();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
