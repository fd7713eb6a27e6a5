'use strict';
// The lines the runtime writes for each job, in order, with their sizes and
// when they came, against an agent that answers at once: which whole-history
// lines a job costs and where its "jobResult" sits among them.
// Usage: node bench/lines.js [--web] [--rows N] [--jobs N] [--burst] [FOLDER]
// --rows: the history the state file holds (the row limit lifted, as
// bench_peers's history table does); --burst: the jobs sent at once rather
// than each after the last one's answer and a pause; FOLDER: the runtime's
// modules of another version.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { FakeAgent, handoffId, pdf } = require('../test/fake-agent');
const { AccountService, browse } = require('../test/account-service');

const args = process.argv.slice(2);
const WEB = args.includes('--web');
const BURST = args.includes('--burst');
const option = (name, fallback) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : fallback);
const ROWS = option('--rows', 10000);
const JOBS = option('--jobs', 3);
const FOLDER = args.filter((a, i) => !a.startsWith('--') && !['--rows', '--jobs'].includes(args[i - 1]))[0];
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  const service = WEB ? await AccountService.start() : null;
  const jobs = Array.from({ length: ROWS }, (_, i) => ({ operationId: handoffId(), name: `history ${i}`,
    receivedAt: Date.now() - i * 1000, outcome: 'delivered', nativeJobUuid: crypto.randomUUID() }));
  const options = { load: { ok: true, value: { connected: true, jobs } } };
  let a = null;
  if (WEB) {
    options.config = { appOrigin: service.origin, account: 'web', caFile: service.files.ca };
    options.keyring = { open: true };
    options.onBrowser = (url) => {
      if (new URL(url).pathname === '/oauth/authorize') a.browsing = browse(service, url);
    };
  }
  a = new FakeAgent(options);
  if (FOLDER) {
    for (const name of fs.readdirSync(FOLDER).filter((n) => n.endsWith('.js'))) {
      fs.copyFileSync(path.join(FOLDER, name), path.join(path.dirname(a.script), name));
    }
  }
  fs.writeFileSync(a.script, fs.readFileSync(a.script, 'utf8').replace(/(\bMAX_ROWS\s*=\s*)\d+/, '$11000000'));
  a.start();
  await a.ready();
  if (WEB) {
    a.send({ type: 'control', action: 'connect' });
    await a.next((m) => m.type === 'state' && m.connected === true, 30000);
    await a.browsing;
  } else {
    await a.connect();
  }
  await pause(1500);
  const t0 = process.hrtime.bigint();
  const at = () => (Number(process.hrtime.bigint() - t0) / 1e6).toFixed(1).padStart(8);
  const log = [];
  const names = new Map();
  a.observe((m) => {
    const what = m.type === 'request' ? `${m.action} request` : m.type === 'jobResult' ? `jobResult ${names.get(m.id)}` : m.type;
    log.push(`${at()} ms  ${what.padEnd(24)} ${a.lines[a.lines.length - 1].length} bytes`);
  });
  const page = pdf(3000);
  const ids = [];
  for (let i = 0; i < JOBS; i++) {
    const id = handoffId();
    ids.push(id);
    names.set(id, `job ${i + 1}`);
    log.push(`${at()} ms  -> job ${i + 1}`);
    a.job(id, 'bench', page);
    if (!BURST) {
      await a.next({ type: 'jobResult', id }, 30000);
      await pause(20);
    }
  }
  if (BURST) await a.results(ids, 30000);
  await pause(1500);
  console.log(`${WEB ? 'web' : 'outbox'}, ${ROWS} rows, ${JOBS} jobs ${BURST ? 'at once' : 'each 20 ms after the last answer'}`);
  console.log(log.join('\n'));
  await a.close();
  a.remove();
  if (service) await service.close();
})();
