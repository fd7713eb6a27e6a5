'use strict';
// Times a 1-page job from its line to its answer against an agent that saves
// the way the real one does: synchronously, in line order, with a full write,
// fsync, rename and directory fsync before it reads the next line.
// Usage: node bench/saves.js RUNS [--web] SCRIPT...   (each run RUNS times, interleaved)
// A SCRIPT that is a folder holds the runtime's modules (adapter.js,
// web_account.js, ...) of another version. --web: the web account against the
// account service (companions/account), signed in once per runtime.

const fs = require('node:fs');
const path = require('node:path');
const { FakeAgent, handoffId, pdf } = require('../test/fake-agent');
const { AccountService, browse } = require('../test/account-service');

const RUNS = Number(process.argv[2] || 30);
const WEB = process.argv.includes('--web');
const SCRIPTS = process.argv.slice(3).filter((a) => a !== '--web');
let service = null;

class SavingAgent extends FakeAgent {
  answer(message) {
    if (message.action !== 'stateSave') return super.answer(message);
    this.requests.push(message);
    const dir = path.join(this.root, 'state');
    fs.mkdirSync(dir, { recursive: true });
    const temp = path.join(dir, '.new');
    const fd = fs.openSync(temp, 'w', 0o600);
    fs.writeSync(fd, JSON.stringify(message.value));
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fs.renameSync(temp, path.join(dir, 'state.json'));
    const dfd = fs.openSync(dir, 'r');
    fs.fsyncSync(dfd);
    fs.closeSync(dfd);
    this.saved.push(message.value);
    return this.reply(message.id, true, null, 'NATIVE_UNAVAILABLE');
  }
}

function agentFor(source) {
  const folder = fs.statSync(source).isDirectory();
  const options = folder ? {} : { source };
  if (WEB) {
    options.config = { appOrigin: service.origin, account: 'web', caFile: service.files.ca };
    options.keyring = { open: true };
    options.onBrowser = (url) => {
      if (new URL(url).pathname === '/oauth/authorize') a.browsing = browse(service, url);
    };
  }
  const a = new SavingAgent(options);
  if (folder) {
    for (const name of fs.readdirSync(source).filter((n) => n.endsWith('.js'))) {
      fs.copyFileSync(path.join(source, name), path.join(path.dirname(a.script), name));
    }
  }
  return a;
}

async function once(source, page) {
  const a = agentFor(source).start();
  await a.ready();
  if (WEB) {
    a.send({ type: 'control', action: 'connect' });
    await a.next((m) => m.type === 'state' && m.connected === true);
    await a.browsing;
  } else {
    await a.connect();  // the outbox needs no browser
  }
  const times = [];
  // A few jobs per runtime, each waited for, as CUPS sends them one at a time.
  for (let i = 0; i < 5; i++) {
    const id = handoffId();
    const start = process.hrtime.bigint();
    a.job(id, 'bench', page);
    await a.next({ type: 'jobResult', id });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    await a.next((m) => m.type === 'state' && m.jobs.every((r) => r.outcome !== 'pending'));
  }
  await a.end();
  a.remove();
  return times;
}

(async () => {
  if (WEB) service = await AccountService.start();
  const page = pdf(3000);
  const results = SCRIPTS.map(() => []);
  for (let r = 0; r < RUNS; r++) {
    for (let s = 0; s < SCRIPTS.length; s++) results[s].push(...await once(path.resolve(SCRIPTS[s]), page));
  }
  for (let s = 0; s < SCRIPTS.length; s++) {
    const sorted = [...results[s]].sort((x, y) => x - y);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    console.log(`${SCRIPTS[s].padEnd(40)} median ${at(0.5).toFixed(2)} ms   p95 ${at(0.95).toFixed(2)}   min ${
      sorted[0].toFixed(2)}   (${sorted.length} jobs)`);
  }
  if (service) await service.close();
})();
