'use strict';
// The runtime's resident memory when idle: started as the agent starts it,
// connected, one 1-page job delivered, then left alone for a few seconds.
// Usage: node bench/idle.js RUNS FOLDER...   (each FOLDER holds the runtime's modules; interleaved)

const fs = require('node:fs');
const path = require('node:path');
const { FakeAgent, handoffId, pdf, settle } = require('../test/fake-agent');

const RUNS = Number(process.argv[2] || 5);
const FOLDERS = process.argv.slice(3);

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(text)[1]);
  return { rss: kib('VmRSS'), anon: kib('RssAnon'), file: kib('RssFile') };
}

async function once(folder) {
  const a = new FakeAgent();
  for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.js'))) {
    fs.copyFileSync(path.join(folder, name), path.join(path.dirname(a.script), name));
  }
  a.start();
  await a.ready();
  await a.connect();
  const id = handoffId();
  a.job(id, 'idle', pdf(3000));
  await a.next({ type: 'jobResult', id });
  await settle(3000);
  const s = status(a.child.pid);
  await a.end();
  a.remove();
  return s;
}

(async () => {
  const results = FOLDERS.map(() => []);
  for (let r = 0; r < RUNS; r++) {
    for (let f = 0; f < FOLDERS.length; f++) results[f].push(await once(path.resolve(FOLDERS[f])));
  }
  const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  FOLDERS.forEach((folder, f) => {
    const m = (key) => (median(results[f].map((s) => s[key])) / 1024).toFixed(1);
    console.log(`${folder.padEnd(36)} VmRSS ${m('rss')} MiB   anonymous ${m('anon')}   file ${m('file')}   (${RUNS} runs)`);
  });
})();
