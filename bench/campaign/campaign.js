'use strict';
// The runtime under a long fault campaign, with its production timing: the
// reference runtime (adapter.js) as the agent runs it, for the outbox and for
// the web account in front of the real account service, while the service
// goes down, flaps, turns slow, hangs, answers 5xx after storing and has its
// answers cut, and while the agent quits and the runtime is killed mid-job.
// Counts every job, every fault and every runtime that ended while its input
// was open (must be none), and checks after each job and each restart:
//   ok => in the account once; in the account => a delivered or uncertain
//   row; a failed row => not in the account.
//
//   node bench/campaign/campaign.js [--minutes N] [--pass-share P] [--out DIR]

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const RUNTIME_TEST = path.join(__dirname, '..', '..', 'companions', 'runtime', 'test');
const { FakeAgent, handoffId, pdf } = require(path.join(RUNTIME_TEST, 'fake-agent'));
const { AccountService, browse, unavailable } = require(path.join(RUNTIME_TEST, 'account-service'));
const { FaultProxy } = require(path.join(RUNTIME_TEST, 'fault-proxy'));

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const MINUTES = Number(option('--minutes', '30'));
const OUT = option('--out', null);
const JOB_ANSWER_MS = 330000;  // the agent's 320 s, and a margin
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const pick = (list) => list[Math.floor(Math.random() * list.length)];
const log = (...a) => console.log(new Date().toISOString(), ...a);

const MiB = 1024 * 1024;
// 1 page most of the time, now and then 2 MiB, every 100th job 20 MiB.
function documentFor(n) {
  if (n % 100 === 99) return pdf(20 * MiB - 4096);
  if (n % 7 === 6) return pdf(2 * MiB);
  return pdf(4096);
}

// The outbox's files of a job's document: "<title> <key>.pdf" or "<key>.pdf".
function outboxFiles(dir, uuid) {
  const names = fs.existsSync(dir) ? fs.readdirSync(dir) : [];
  return names.filter((n) => n === `${uuid}.pdf` || n.endsWith(` ${uuid}.pdf`)).map((n) => path.join(dir, n));
}

// Whatever waits for an answer of this agent's runtime gets none now.
function release(agent) {
  for (const w of agent.waiters) {
    clearTimeout(w.timer);
    w.resolve(null);
  }
  agent.waiters = [];
}

// One account's runtime, its fake agent, and what it was told.
class Lane {
  constructor(kind, { service, proxy }) {
    this.kind = kind;
    this.service = service;
    this.proxy = proxy;
    this.root = fs.mkdtempSync(path.join('/var/tmp', `bv-campaign-${kind}-`));
    this.keyring = { open: true };
    this.stored = { ok: true, value: null };  // what the agent's state file holds
    this.figures = {
      jobs: 0, ok: 0, notOk: 0, late: 0, violations: [], deaths: [], fatal: 0, endsAtInput: 0, kills: 0, quits: 0,
      uncertain: 0, reconciled: 0, outcomes: {},
    };
    this.inFlight = new Map();  // uuid -> {id, bytes}
    this.agent = null;
    this.generation = 0;
  }

  config() {
    if (this.kind === 'outbox') return { appOrigin: 'https://app.belvane.test:8443' };
    return { appOrigin: `https://127.0.0.1:${this.proxy.port}`, account: 'web', caFile: this.service.files.ca };
  }

  async startAgent() {
    const gen = ++this.generation;
    const a = new FakeAgent({
      root: this.root, config: this.config(), load: this.stored, keyring: this.keyring,
      onBrowser: (url) => {
        if (this.service && new URL(url).pathname === '/oauth/authorize') a.browsing = browse(this.service, url);
      },
    });
    a.expectedEnd = false;
    const errFile = path.join(this.root, `stderr-${gen}`);
    const fd = fs.openSync(errFile, 'w');
    a.start({ stderr: fd });
    fs.closeSync(fd);
    // The state line that follows each answer is what the window shows for it.
    a.answered = [];
    a.after = new Map();
    a.observe((m) => {
      if (m.type === 'request' && m.action === 'stateSave' && a.saveOk) this.stored = { ok: true, value: m.value };
      if (m.type === 'jobResult') a.answered.push(m.id);
      // An error the runtime's guard caught: it went on, but something slipped through.
      if (m.type === 'fatal') {
        this.figures.fatal++;
        log(`${this.kind}: FATAL (caught by the guard), stderr in ${errFile}`);
      }
      if (m.type === 'state') {
        a.last = m;
        for (const id of a.answered) a.after.set(id, m);
        a.answered = [];
      }
    });
    a.exited.then(({ code, signal }) => {
      if (a.expectedEnd) {
        if (a.endedByInput) this.figures.endsAtInput++;
        return;
      }
      const stderr = fs.readFileSync(errFile, 'utf8').slice(-4000);
      this.figures.deaths.push({ at: new Date().toISOString(), code, signal, stderr });
      log(`${this.kind}: RUNTIME DIED code ${code} signal ${signal}\n${stderr}`);
      this.dead = true;
      release(a);
    });
    this.agent = a;
    this.dead = false;
    await a.ready();
    return a;
  }

  async connect() {
    if (this.kind === 'outbox') {
      await this.agent.connect();
      return;
    }
    this.agent.send({ type: 'control', action: 'connect' });
    await this.agent.next((m) => m.type === 'state' && m.connected === true, 60000);
    assert.equal((await this.agent.browsing).result, 'connected');
  }

  // The agent ends: quits (its input closed; the runtime must end by itself)
  // or the runtime is killed; then a new agent starts from the state file.
  async restart(how) {
    const a = this.agent;
    a.expectedEnd = true;
    if (how === 'quit') {
      this.figures.quits++;
      a.endedByInput = true;
      a.child.stdin.end();
    } else {
      this.figures.kills++;
      a.child.kill(how);
    }
    const ended = await Promise.race([a.exited, sleep(JOB_ANSWER_MS).then(() => null)]);
    if (!ended) {
      this.figures.violations.push(`${how}: the runtime did not end`);
      a.child.kill('SIGKILL');
      await a.exited;
    }
    release(a);
    await this.startAgent();
    // What was in flight must now have its row if it reached the account.
    const state = this.agent.last;
    for (const [uuid] of this.inFlight) await this.check(uuid, state, null, `after ${how}`);
    this.inFlight.clear();  // checked here; their workers go on with new jobs
  }

  async inAccount(uuid, bytes) {
    if (this.kind === 'outbox') {
      const files = outboxFiles(this.agent.outbox, uuid);
      if (files.length !== 1) return files.length;
      const file = files[0];
      if (bytes && !fs.readFileSync(file).equals(bytes)) return -1;
      return 1;
    }
    return this.service.count(uuid);
  }

  async check(uuid, state, ok, when) {
    const rows = (state && state.jobs) || [];
    const row = rows.filter((r) => r.nativeJobUuid === uuid);
    const outcome = row.length ? row[0].outcome : 'none';
    const held = await this.inAccount(uuid, null);
    const bad = (what) => {
      this.figures.violations.push(`${this.kind} ${uuid} ${when}: ${what} (row ${outcome}, held ${held}, ok ${ok})`);
      log(`${this.kind}: VIOLATION ${what} ${uuid} ${when} row ${outcome} held ${held}`);
    };
    if (row.length > 1) bad('two rows');
    if (held > 1 || held < 0) bad('held more than once or damaged');
    if (ok === true && held !== 1) bad('ok but not in the account');
    if (held === 1 && outcome !== 'delivered' && outcome !== 'uncertain' && outcome !== 'pending') bad('in the account without its row');
    if (outcome === 'failed' && held !== 0) bad('failed but in the account');
    if (outcome === 'delivered' && held !== 1) bad('delivered but not in the account');
    return outcome;
  }

  async job(n) {
    if (this.dead) await this.startAgent();
    const a = this.agent;
    const bytes = documentFor(n);
    const id = handoffId();
    const uuid = crypto.randomUUID();
    this.inFlight.set(uuid, { id, bytes });
    this.figures.jobs++;
    const title = n % 11 === 0 ? `Ada \ud83d ${n}` : `campaign ${this.kind} ${n}`;
    a.job(id, title, bytes, uuid);
    let result = null;
    try {
      result = await a.next((m) => m.type === 'jobResult' && m.id === id, JOB_ANSWER_MS);
    } catch {
      result = null;
    }
    this.inFlight.delete(uuid);
    if (a !== this.agent) return;  // restarted meanwhile: checked there
    if (!result) {
      if (!a.expectedEnd && !this.dead) this.figures.late++;
      return;
    }
    if (result.ok) this.figures.ok++;
    else this.figures.notOk++;
    // A refusal comes at once (while saves fail, say): no flood of rows that
    // would push the others out of the runtime's 50.
    if (!result.ok) await sleep(250);
    for (let i = 0; i < 500 && !a.after.has(id); i++) await sleep(10);
    const outcome = await this.check(uuid, a.after.get(id), result.ok === true, 'after its answer');
    a.after.delete(id);
    // The outboxes would fill the disk: a checked document goes (its row stays).
    if (this.kind === 'outbox') {
      for (const file of outboxFiles(a.outbox, uuid)) fs.rmSync(file, { force: true });
      await sleep(50);
    }
    this.figures.outcomes[outcome] = (this.figures.outcomes[outcome] || 0) + 1;
    if (outcome === 'uncertain') this.figures.uncertain++;
  }

  // Reconcile every uncertain row while the service answers.
  async reconcileAll() {
    const a = this.agent;
    if (!a || this.dead || !a.last) return;
    for (const row of (a.last.jobs || []).filter((r) => r.outcome === 'uncertain')) {
      a.send({ type: 'control', action: 'reconcile', operationId: row.operationId });
      try {
        const s = await a.next((m) => m.type === 'state' &&
          (m.jobs || []).some((r) => r.operationId === row.operationId && r.outcome !== 'uncertain'), 40000);
        this.figures.reconciled++;
        await this.check(row.nativeJobUuid, s, null, 'after reconcile');
      } catch {
        // still unclear: the service did not answer in time
      }
    }
  }

  async close() {
    const a = this.agent;
    if (a) {
      a.expectedEnd = true;
      a.endedByInput = true;
      a.child.stdin.end();
      await Promise.race([a.exited, sleep(JOB_ANSWER_MS)]);
      for (const w of a.waiters) clearTimeout(w.timer);
    }
  }
}

async function main() {
  const why = unavailable();
  if (why) {
    console.error(`cannot run: ${why}`);
    process.exit(77);
  }
  const service = await AccountService.start({ accessTtl: 45 });
  const Database = require(path.join(__dirname, '..', '..', 'companions', 'account', 'node_modules', 'better-sqlite3'));
  const db = new Database(path.join(service.data, 'account.db'), { readonly: true, fileMustExist: true });
  const byKey = db.prepare('SELECT COUNT(*) AS n FROM operations WHERE key = ?');
  service.count = (key) => byKey.get(key).n;
  const proxy = new FaultProxy({ cert: service.files.cert, key: service.files.key, ca: service.files.ca, upstream: service.port });
  await proxy.listen();

  const outbox = new Lane('outbox', {});
  const web = new Lane('web', { service, proxy });
  for (const lane of [outbox, web]) {
    await lane.startAgent();
    await lane.connect();
  }
  const end = Date.now() + MINUTES * 60000;
  const faults = { web: {}, outbox: {} };
  const count = (kind, name) => {
    faults[kind][name] = (faults[kind][name] || 0) + 1;
    log(`fault ${kind} ${name}`);
  };

  // The service's faults: a phase every 20-40 s.
  // Each fault as often as the others; passing phases as often as all of them
  // with --pass-share 0.5, so that jobs also get through.
  const faultPhases = ['down', 'flap', 'slow', 'hang', 'gateway', 'cut'];
  const passShare = Number(option('--pass-share', '0.2'));
  const nextPhase = () => (Math.random() < passShare ? 'pass' : pick(faultPhases));
  const serviceFaults = (async () => {
    while (Date.now() < end) {
      const phase = nextPhase();
      const until = Date.now() + 20000 + Math.random() * 20000;
      count('web', phase);
      if (phase === 'flap') {
        while (Date.now() < until) {
          await proxy.set(proxy.mode === 'down' ? 'pass' : 'down');
          await sleep(1000 + Math.random() * 3000);
        }
      } else {
        await proxy.set(phase, { status: pick([500, 502, 503, 504]) });
        if (phase === 'slow') proxy.slowMs = pick([500, 3000, 8000]);
        await sleep(until - Date.now());
      }
      await proxy.set('pass');
      await web.reconcileAll();
    }
    await proxy.set('pass');
  })();

  // The agent's faults, on both lanes: now and then it quits mid-job or its
  // runtime is killed mid-job; the outbox's state file refuses saves a while.
  const agentFaults = (lane) => (async () => {
    while (Date.now() < end) {
      await sleep(60000 + Math.random() * 120000);
      if (Date.now() >= end) break;
      const how = pick(['quit', 'SIGKILL', 'SIGTERM', 'save-fails']);
      count(lane.kind, how);
      if (how === 'save-fails') {
        lane.agent.saveOk = false;
        await sleep(15000);
        if (lane.agent) lane.agent.saveOk = true;
        continue;
      }
      await sleep(Math.random() * 300);  // somewhere inside a job
      await lane.restart(how);
    }
  })();

  const workers = (lane, n) => Array.from({ length: n }, (_, w) => (async () => {
    for (let i = w; Date.now() < end; i += n) await lane.job(i);
  })());

  const progress = setInterval(() => {
    log(`outbox ${JSON.stringify(outbox.figures.outcomes)} web ${JSON.stringify(web.figures.outcomes)} ` +
      `deaths ${outbox.figures.deaths.length + web.figures.deaths.length} ` +
      `violations ${outbox.figures.violations.length + web.figures.violations.length} proxy ${proxy.mode}`);
  }, 60000);
  const started = Date.now();
  await Promise.all([serviceFaults, agentFaults(outbox), agentFaults(web), ...workers(outbox, 2), ...workers(web, 2)]);
  await web.reconcileAll();
  clearInterval(progress);
  await outbox.close();
  await web.close();
  proxy.close();
  db.close();
  await service.close();

  const report = {
    minutes: (Date.now() - started) / 60000,
    faults,
    proxy: proxy.counts,
    outbox: outbox.figures,
    web: web.figures,
  };
  const text = JSON.stringify(report, null, 1);
  console.log(text);
  if (OUT) {
    fs.mkdirSync(OUT, { recursive: true });
    fs.writeFileSync(path.join(OUT, 'campaign.json'), text);
  }
  // The runtimes' standard error stays where anything went wrong.
  for (const lane of [outbox, web]) {
    const f = lane.figures;
    if (f.deaths.length + f.violations.length + f.fatal === 0) fs.rmSync(lane.root, { recursive: true, force: true });
    else console.log(`${lane.kind}: kept ${lane.root}`);
  }
  const bad = outbox.figures.deaths.length + web.figures.deaths.length +
    outbox.figures.violations.length + web.figures.violations.length;
  process.exit(bad ? 1 : 0);
}

main().catch((err) => {
  console.error(err);
  process.exit(2);
});
