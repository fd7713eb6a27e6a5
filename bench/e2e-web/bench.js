'use strict';
// A 20 MiB job through the reference runtime, web account against outbox
// account, interleaved in one run: from the agent handing the job over (the
// "job" line) to the runtime's "jobResult". Run by run.sh in bv-sandbox --net.
//   node bench.js [ROUNDS]
const fs = require('node:fs');
const path = require('node:path');
const { Agent, Service, driver, pdf, sha256, ALICE, NAME, SERVICE_PORT, SANDBOX, PASSWORD } =
  require('../../tests/browser/world');

const ROUNDS = Number(process.argv[2] || 11);
const SIZE = 20 * 1024 * 1024;
const ORIGIN = `https://${NAME}:${SERVICE_PORT}`;  // straight to the service, no proxy

// A PDF of exactly SIZE bytes: a real one, padded with a comment before its end.
function document(n) {
  const head = pdf(`bench ${n}`);
  const eof = head.lastIndexOf('%%EOF');
  const pad = Buffer.alloc(SIZE - head.length, 'x');
  pad[0] = 0x25; pad[pad.length - 1] = 0x0a;  // "%...\n": a comment line
  return Buffer.concat([head.subarray(0, eof), pad, head.subarray(eof)]);
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[s.length >> 1]; };

(async () => {
  const service = new Service({ origin: ORIGIN });
  service.addAccount('alice', PASSWORD);
  await service.start();
  const web = new Agent({ keyring: { locked: false }, origin: ORIGIN, shortClock: false });
  const outbox = new Agent({ keyring: { locked: false }, account: 'outbox', origin: ORIGIN, shortClock: false,
    stateFile: `${ALICE.home}/.local/share/bench-outbox-state/state.json` });
  for (const a of [web, outbox]) {
    a.start();
    await a.waitState('the first state', () => true);
  }
  // The web account signed in as alice would: through her browser.
  web.control('connect');
  const url = await web.waitFor('the sign-in page', () => web.browserUrls[0]);
  await driver('sign-in', url, 'alice', PASSWORD);
  await web.waitState('connected', (s) => s.connected === true && !s.busy);
  outbox.send({ type: 'control', action: 'connect' });
  await outbox.waitState('the outbox connected', (s) => s.connected === true);

  const times = { web: [], outbox: [] };
  for (let round = 0; round < ROUNDS; round++) {
    // Alternating which goes first, so neither always meets a warmer machine.
    const order = round % 2 ? [['outbox', outbox], ['web', web]] : [['web', web], ['outbox', outbox]];
    for (const [name, agent] of order) {
      const bytes = document(`${name} ${round}`);
      const started = process.hrtime.bigint();
      const job = agent.print(bytes, `bench ${name} ${round}`, 300000);
      const { ok } = await job.verdict;
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (!ok) throw new Error(`${name} round ${round} was not accepted`);
      if (name === 'web') {
        const stored = service.stored(job.nativeJobUuid);
        if (stored.length !== 1 || stored[0].sha256 !== sha256(bytes)) throw new Error('web: not stored once as sent');
      }
      if (round > 0) times[name].push(ms);  // the first round warms both up
    }
  }
  const w = median(times.web);
  const o = median(times.outbox);
  console.log(`20 MiB job, "job" line to "jobResult", ${ROUNDS - 1} rounds after one warm-up (interleaved):`);
  console.log(`  web account (HTTPS upload, SQLite commit): median ${w.toFixed(0)} ms ` +
    `(min ${Math.min(...times.web).toFixed(0)}, max ${Math.max(...times.web).toFixed(0)})`);
  console.log(`  outbox account (file, fsync):              median ${o.toFixed(0)} ms ` +
    `(min ${Math.min(...times.outbox).toFixed(0)}, max ${Math.max(...times.outbox).toFixed(0)})`);
  console.log(`  ratio web/outbox: ${(w / o).toFixed(2)}x`);
  await web.stop();
  await outbox.stop();
  await service.stop();
})().catch((error) => {
  console.error(`bench: ${error.message}`);
  process.exit(1);
});
