'use strict';
// Times a 1-page job from its line to its answer against an agent that saves
// the way the real one does: synchronously, in line order, with a full write,
// fsync, rename and directory fsync before it reads the next line.
// Usage: node bench/saves.js RUNS SCRIPT...   (each script is run RUNS times, interleaved)

const fs = require('node:fs');
const path = require('node:path');
const { FakeAgent, handoffId, pdf } = require('../test/fake-agent');

const RUNS = Number(process.argv[2] || 30);
const SCRIPTS = process.argv.slice(3);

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

async function once(source, page) {
  const a = new SavingAgent({ source }).start();
  await a.ready();
  await a.connect();
  await a.next({ type: 'request', action: 'browser' });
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
})();
