'use strict';
// The runtime killed at each point of a job, then started again from what the
// agent's state file holds, as the agent does: once it is back, what the
// account holds and what the history says agree. Completed => in the account
// once; in the account => a delivered or uncertain row; failed => not there.
// Then the faults after the body (a gateway's 5xx, a cut) and the clock set
// back and forward during a job.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after, afterEach } = require('node:test');
const { FakeAgent, handoffId, pdf, settle, closedAfterEach } = require('./fake-agent');
const { AccountService, browse, unavailable } = require('./account-service');
const { FaultProxy } = require('./fault-proxy');
const { deliveryKey } = require('../delivery_key');

const MiB = 1024 * 1024;
const SIZES = [['1 page', 4096], ['20 MiB', 20 * MiB]];
const SIGNALS = ['SIGKILL', 'SIGTERM'];

const agents = closedAfterEach(afterEach);

// The agent's state file: the value of the last stateSave the agent stored.
function stateFile(a, before = null) {
  let stored = before;
  a.observe((m) => {
    if (m.type === 'request' && m.action === 'stateSave' && a.saveOk) stored = m.value;
  });
  return () => stored;
}

async function kill(a, signal) {
  a.child.kill(signal);
  await a.exited;
}

// The first state after start-up in which no row of `uuid` is still open.
async function settled(b, uuid) {
  const open = (m) => (m.jobs || []).some((r) => r.nativeJobUuid === uuid && ['pending', 'uncertain'].includes(r.outcome));
  const state = await b.ready();
  if (!open(state)) return state;
  return b.next((m) => m.type === 'state' && !open(m), 20000).catch(() => state);
}

// The outbox file of a document, by its key at the end of the name, or a path that is not there.
function fileOf(dir, key) {
  const names = fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => !n.startsWith('.') && n.endsWith(`${key}.pdf`)) : [];
  assert.equal(names.length <= 1, true, `more than one file for ${key}: ${names}`);
  return path.join(dir, names[0] || `${key}.pdf`);
}

function rowsOf(state, uuid) {
  return (state.jobs || []).filter((r) => r.nativeJobUuid === uuid).map((r) => r.outcome);
}

function invariant(held, rows, ok) {
  assert.equal(rows.length <= 1, true, `one row at most: ${rows}`);
  assert.equal(held <= 1, true, 'never held twice');
  if (ok === true) assert.equal(held, 1, 'answered ok: in the account');
  if (held === 1) assert.equal(['delivered', 'uncertain'].includes(rows[0]), true, `in the account: its row says ${rows[0]}`);
  if (rows[0] === 'failed' || rows[0] === undefined) assert.equal(held, 0, `row ${rows[0]}: not in the account`);
}

// Where the runtime is killed, for each account, and what must hold after:
// the row the history shows, null where either outcome is sound (the kill
// raced the write). A point marked answered is reached with the job's answer.
const KILL_POINTS = {
  outbox: [
    ['before the job line', 'none'],
    ['right after the job line', null],
    ['after the write, before its row was saved', 'delivered', 'answered'],
    ['right after the answer, its save still waiting', 'delivered', 'answered'],
    ['after the answer', 'delivered', 'answered'],
  ],
  web: [
    ['before the job line', 'none'],
    ['right after the job line', null],
    ['after the upload, before its answer', 'delivered'],
    ['right after the answer, its save still waiting', 'delivered', 'answered'],
    ['after the answer', 'delivered', 'answered'],
  ],
};
// The answer goes before the save, and the save waits for a next job to share it.
const BEFORE_SAVE = 'right after the answer, its save still waiting';

// One row of the table: the job sent as far as the point, the runtime killed
// and started again from what the agent's state file holds; then what the
// account holds and what the history says must agree. `world` is the
// account's: connected() → {a, stored}, hold(point, a) before the job line,
// reached(point, uuid) after it, release() after the kill, again(a, state)
// the next run, held(b, uuid, bytes) how often the account holds it.
async function killedAt(world, [point, expected, answered], bytesLong, signal) {
  const { a, stored } = await world.connected();
  const bytes = pdf(bytesLong);
  const id = handoffId();
  const uuid = crypto.randomUUID();
  let ok = null;
  if (point !== 'before the job line') {
    await world.hold(point, a);
    a.job(id, 'Rechnung 9', bytes, uuid);
    if (answered) {
      ok = (await a.next({ type: 'jobResult', id }, 60000)).ok;
      if (point === BEFORE_SAVE) {
        assert.notEqual(rowsOf(stored() || {}, uuid)[0], 'delivered', 'killed before its row was saved delivered');
      } else {
        if (point === 'after the answer') await a.next({ type: 'state' });
        await settle(100);  // the save's answer, for the row that was saved
      }
    } else {
      await world.reached(point, uuid);
    }
  }
  await kill(a, signal);
  await world.release();
  const b = world.again(a, stored());
  b.start();
  const state = await settled(b, uuid);
  const rows = rowsOf(state, uuid);
  invariant(world.held(b, uuid, bytes), rows, ok);
  if (expected !== null) assert.deepEqual(rows, expected === 'none' ? [] : [expected]);
  return b;
}

// An outbox runtime connected and settled, with the state it saves recorded.
async function connectedOutbox() {
  const a = new FakeAgent();
  agents.push(a);
  const stored = stateFile(a);
  a.start();
  await a.ready();
  await a.connect();
  await settle(100);
  return { a, stored };
}

function killTable(world, account) {
  for (const row of KILL_POINTS[account]) {
    for (const [size, bytesLong] of SIZES) {
      for (const signal of SIGNALS) {
        it(`${signal} ${row[0]}, ${size}`, { timeout: 90000 }, async () => {
          const b = await killedAt(world, row, bytesLong, signal);
          if (world.after) await world.after(b, row);
        });
      }
    }
  }
}

// Jobs one after the other, as a queue sends them, share one save: a run
// killed after the last answer, before that save, lists every one of them.
function sharedSave(world) {
  it('SIGKILL after three jobs one after the other, before the save they share', { timeout: 90000 }, async () => {
    const { a, stored } = await world.connected();
    const jobs = [];
    for (let i = 0; i < 3; i++) {
      const id = handoffId();
      const uuid = crypto.randomUUID();
      const bytes = pdf(4096 + i);
      a.job(id, `Rechnung ${i}`, bytes, uuid);
      assert.equal((await a.next({ type: 'jobResult', id }, 30000)).ok, true);
      jobs.push({ uuid, bytes });
    }
    assert.notEqual(rowsOf(stored() || {}, jobs[2].uuid)[0], 'delivered', 'killed before the last row was saved');
    await kill(a, 'SIGKILL');
    await world.release();
    const b = world.again(a, stored());
    b.start();
    const open = (m) => jobs.some(({ uuid }) => rowsOf(m, uuid).some((o) => o === 'pending' || o === 'uncertain'));
    let state = await b.ready();
    if (open(state)) state = await b.next((m) => m.type === 'state' && !open(m), 20000);
    for (const { uuid, bytes } of jobs) {
      assert.deepEqual(rowsOf(state, uuid), ['delivered']);
      assert.equal(world.held(b, uuid, bytes), 1);
    }
  });
}

describe('outbox: the runtime killed during a job', () => {
  const world = {
    connected: connectedOutbox,
    async hold(point, a) {
      if (point === 'after the write, before its row was saved') a.saveOk = false;
    },
    async reached() {},
    async release() {},
    again(a, state) {
      const b = new FakeAgent({ root: a.root, load: { ok: true, value: state } });
      agents.push(b);
      return b;
    },
    held(b, uuid, bytes) {
      const file = fileOf(b.outbox, uuid);
      if (!fs.existsSync(file)) return 0;
      assert.equal(fs.readFileSync(file).equals(bytes), true, 'the bytes printed');
      return 1;
    },
    // The notes beside the documents go once the rows are saved.
    async after(b, [, expected]) {
      const notes = () => (fs.existsSync(b.outbox) ? fs.readdirSync(b.outbox).filter((n) => n.startsWith('.')) : []);
      for (let i = 0; i < 60 && notes().length > 0; i++) await settle(50);
      if (expected !== null && expected !== 'none') assert.deepEqual(notes(), []);
    },
  };
  killTable(world, 'outbox');
  sharedSave(world);

  // The document is written to a temporary name while its line still comes:
  // a run that ends then leaves a part of it, which is no document and no row.
  for (const signal of SIGNALS) {
    it(`${signal} while the job line is still arriving, its document half written`, { timeout: 60000 }, async () => {
      const { a, stored } = await connectedOutbox();
      const uuid = crypto.randomUUID();
      const message = { type: 'job', id: handoffId(), generation: 'g', nativeJobUuid: uuid, title: 'Rechnung 9' };
      const line = Buffer.from(`${JSON.stringify({ ...message, pdf: pdf(20 * MiB).toString('base64') })}\n`);
      a.child.stdin.write(line.subarray(0, line.length >> 1));
      const spooled = () => fs.readdirSync(a.outbox).filter((n) => n.startsWith('.'))
        .some((n) => fs.statSync(path.join(a.outbox, n)).size > MiB);
      for (let i = 0; i < 200 && !spooled(); i++) await settle(25);
      assert.equal(spooled(), true, 'written as the line arrives');
      await kill(a, signal);
      const b = new FakeAgent({ root: a.root, load: { ok: true, value: stored() } });
      agents.push(b);
      b.start();
      const state = await settled(b, uuid);
      assert.deepEqual(rowsOf(state, uuid), []);
      assert.deepEqual(fs.readdirSync(b.outbox), [], 'neither the document nor its part');
    });
  }

  it('a temporary name without its document (a write cut short) makes no row and goes', async () => {
    const a = new FakeAgent();
    agents.push(a);
    const uuid = crypto.randomUUID();
    fs.mkdirSync(a.outbox, { recursive: true });
    const hex = (id) => id.replace(/-/g, '');
    const tag = `${hex(uuid)}.2.${hex(handoffId())}.${Date.now().toString(36)}.${Buffer.from('Rechnung').toString('base64url')}`;
    fs.writeFileSync(path.join(a.outbox, `.${tag}.0123456789ab.tmp`), '%PDF-1.7 half');
    fs.writeFileSync(path.join(a.outbox, '.0123456789ab.tmp'), '%PDF-1.7 half');
    a.start();
    const state = await a.ready();
    assert.deepEqual(rowsOf(state, uuid), []);
    assert.deepEqual(fs.readdirSync(a.outbox), []);
  });

  // Runs whose state file took no row (every save refused), each ended by
  // SIGKILL once its jobs were answered: the next run brings the rows back
  // from the outbox alone. `jobs` are [title, bytes, place]; `check` gets the
  // next run, its rows of the job and what the first run showed of them.
  const long = `Ada \ud83d ${'ü'.repeat(120)}`;  // longer than a name can keep
  const twice = pdf(4096);
  const REBUILT = [
    ['the title, the time and the hand-off id of a row the state file missed', [[long, pdf(), 1]], async (b, rows, shown) => {
      const [row] = rows;
      assert.deepEqual([row.operationId, row.outcome, row.receivedAt],
        [shown[0].operationId, 'delivered', Math.floor(shown[0].receivedAt)]);
      assert.equal(long.replace('\ud83d', '\ufffd').startsWith(row.name), true, row.name);
      assert.equal(Buffer.byteLength(row.name) >= 110, true);
    }],
    // lp a.pdf b.pdf a.pdf: each document's row comes back with its place,
    // and the job run again after the restart adds no file and no row.
    ['each document of a job of three with its place, and a re-run doubles none',
      [['Teil 1', twice, 1], ['Teil 2', pdf(5000), 2], ['Teil 3', twice, 3]], async (b, rows, shown, jobs, uuid) => {
        assert.deepEqual(rows.map((r) => [r.name, r.document, r.outcome]).sort(),
          [['Teil 1', undefined, 'delivered'], ['Teil 2', 2, 'delivered'], ['Teil 3', 3, 'delivered']]);
        await b.connect();
        for (const [title, bytes, document] of jobs) {
          const id = handoffId();
          b.job(id, title, bytes, uuid, { document });
          assert.equal((await b.next({ type: 'jobResult', id })).ok, true);
        }
        const state = await b.next({ type: 'state' });
        assert.equal(state.jobs.filter((r) => r.nativeJobUuid === uuid).length, 3);
        const files = fs.readdirSync(b.outbox).filter((n) => !n.startsWith('.'));
        assert.equal(files.length, 3, `files: ${files}`);
        for (const [, bytes, document] of jobs) {
          assert.equal(fs.readFileSync(fileOf(b.outbox, deliveryKey(uuid, document))).equals(bytes), true, `document ${document}`);
        }
      }],
  ];
  for (const [name, jobs, check] of REBUILT) {
    it(`brings back ${name}`, async () => {
      const a = new FakeAgent();
      agents.push(a);
      a.saveOk = false;
      a.start();
      await a.ready();
      await a.connect();
      const uuid = crypto.randomUUID();
      for (const [title, bytes, document] of jobs) {
        const id = handoffId();
        a.job(id, title, bytes, uuid, document > 1 ? { document } : {});
        assert.equal((await a.next({ type: 'jobResult', id })).ok, true);
      }
      const shown = (await a.next({ type: 'state' })).jobs.filter((r) => r.nativeJobUuid === uuid).reverse();
      await kill(a, 'SIGKILL');
      const b = new FakeAgent({ root: a.root });
      agents.push(b);
      b.start();
      const rows = (await b.ready()).jobs.filter((r) => r.nativeJobUuid === uuid);
      await check(b, rows, shown, jobs, uuid);
    });
  }
});

// The runtime is never started again, so nothing may end it while its input is open.
describe('the runtime goes on after an error nobody caught', () => {
  const cases = [
    ['an exception thrown in a timer', { BV_THROW: 'exception' }, false],
    ['a rejection without a handler', { BV_THROW: 'rejection' }, false],
    ['its output closed by the other side (EPIPE)', {}, true],
  ];
  for (const [name, env, closeOutput] of cases) {
    it(name, async () => {
      const a = new FakeAgent();
      agents.push(a);
      a.start({ preload: path.join(__dirname, 'throw-later.js'), env });
      await a.ready();
      await a.connect();
      if (closeOutput) {
        a.child.stdout.destroy();
        a.job(handoffId(), 'into a closed pipe', pdf());
        await settle(500);
        assert.equal(a.child.exitCode, null, 'still running');
        assert.equal(a.child.signalCode, null, 'still running');
        a.child.stdin.end();
        assert.deepEqual(await a.exited, { code: 0, signal: null }, 'ends at the end of its input');
        return;
      }
      await a.next({ type: 'fatal' }, 5000);
      const id = handoffId();
      const uuid = a.job(id, 'after the error', pdf());
      assert.equal((await a.next({ type: 'jobResult', id })).ok, true);
      assert.equal(fs.existsSync(fileOf(a.outbox, uuid)), true);
      assert.equal(a.child.exitCode, null);
    });
  }
});

const why = unavailable();

describe('web account: the runtime killed during a job, and faults after the body', { skip: why || false }, () => {
  let service;
  let proxy;
  let db;
  before(async () => {
    service = await AccountService.start();
    proxy = new FaultProxy({ cert: service.files.cert, key: service.files.key, ca: service.files.ca, upstream: service.port });
    await proxy.listen();
    const Database = require(path.join(__dirname, '..', '..', 'account', 'node_modules', 'better-sqlite3'));
    db = new Database(path.join(service.data, 'account.db'), { readonly: true, fileMustExist: true });
  });
  after(async () => {
    if (db) db.close();
    if (proxy) proxy.close();
    if (service) await service.close();
  });
  afterEach(() => proxy.set('pass'));

  const heldCount = (uuid) => db.prepare('SELECT COUNT(*) AS n FROM operations WHERE key = ?').get(uuid).n;

  function agent({ keyring = { open: true }, load, root } = {}) {
    const a = new FakeAgent({
      root, load, keyring,
      config: { appOrigin: `https://127.0.0.1:${proxy.port}`, account: 'web', caFile: service.files.ca },
      onBrowser: (url) => {
        if (new URL(url).pathname === '/oauth/authorize') a.browsing = browse(service, url);
      },
    });
    agents.push(a);
    return a;
  }

  async function connected(options = {}) {
    const a = agent();
    const stored = stateFile(a);
    a.start(options);
    await a.ready();
    a.send({ type: 'control', action: 'connect' });
    await a.next((m) => m.type === 'state' && m.connected === true, 30000);
    assert.equal((await a.browsing).result, 'connected');
    return { a, stored };
  }

  async function until(test, ms = 30000) {
    for (const end = Date.now() + ms; Date.now() < end; await settle(20)) if (test()) return;
    assert.fail('never came');
  }

  const world = {
    connected,
    async hold(point) {
      if (point === 'after the upload, before its answer') await proxy.set('hang');
    },
    async reached(point, uuid) {
      if (point === 'after the upload, before its answer') await until(() => heldCount(uuid) === 1);
    },
    release: () => proxy.set('pass'),
    again: (a, state) => agent({ keyring: a.keyring, root: a.root, load: { ok: true, value: state } }),
    held: (b, uuid) => heldCount(uuid),
  };
  killTable(world, 'web');
  sharedSave(world);

  // The agent gone (the end of the runtime's input) while a job still tries,
  // and the agent started again at once, as a user does: the old runtime
  // begins no upload and ends the one under way, so that nothing arrives
  // behind the next run's question by key.
  const GONE = [
    ['between two attempts (the service refusing connections)', 'down'],
    ['with its upload under way', 'stall'],
  ];
  for (const [name, mode] of GONE) {
    it(`the agent gone ${name}: nothing arrives behind the next run's lookup`, { timeout: 60000 }, async () => {
      const { a, stored } = await connected();
      const stalled = proxy.counts.stalled;
      await proxy.set(mode);
      const id = handoffId();
      const uuid = a.job(id, 'verlassen', pdf());
      await until(() => rowsOf(stored() || {}, uuid)[0] === 'pending' && (mode !== 'stall' || proxy.counts.stalled > stalled));
      a.child.stdin.end();
      await proxy.set('pass');
      const b = agent({ keyring: a.keyring, root: a.root, load: { ok: true, value: stored() } });
      b.start();
      const rows = rowsOf(await settled(b, uuid), uuid);
      assert.deepEqual(await a.exited, { code: 0, signal: null });
      invariant(heldCount(uuid), rows, null);
      assert.deepEqual([rows, heldCount(uuid)], [['failed'], 0]);
    });
  }

  // A row found by the job's bare UUID would take the first document's copy
  // for the second's: a document never stored would then be listed delivered.
  it('settles the second document of a job by its own key after a crash', { timeout: 60000 }, async () => {
    const { a, stored } = await connected();
    const uuid = crypto.randomUUID();
    const first = handoffId();
    a.job(first, 'Teil 1', pdf(), uuid);
    assert.equal((await a.next({ type: 'jobResult', id: first }, 30000)).ok, true);
    await proxy.set('down');
    const second = handoffId();
    a.job(second, 'Teil 2', pdf(5000), uuid, { document: 2 });
    // Its row is recorded before the upload, which cannot reach the service.
    await until(() => (stored()?.jobs || []).some((r) => r.operationId === second));
    await kill(a, 'SIGKILL');
    await proxy.set('pass');
    const b = agent({ keyring: a.keyring, root: a.root, load: { ok: true, value: stored() } });
    b.start();
    const state = await settled(b, uuid);
    const rows = state.jobs.filter((r) => r.nativeJobUuid === uuid).map((r) => `${r.document || 1} ${r.outcome}`);
    assert.deepEqual(rows.sort(), ['1 delivered', '2 failed']);
    assert.deepEqual([heldCount(uuid), heldCount(deliveryKey(uuid, 2))], [1, 0]);
  });

  it('fails a job whose row the state file cannot take, and uploads nothing', { timeout: 30000 }, async () => {
    const { a } = await connected();
    a.saveOk = false;
    const id = handoffId();
    const uuid = a.job(id, 'unrecorded', pdf());
    assert.equal((await a.next({ type: 'jobResult', id })).ok, false);
    const state = await a.next({ type: 'state' });
    assert.deepEqual(rowsOf(state, uuid), ['failed']);
    assert.equal(heldCount(uuid), 0);
  });

  it('keeps the row of an upload under way while 60 later jobs fill the list', { timeout: 60000 }, async () => {
    const { a } = await connected({ preload: path.join(__dirname, 'clock-jump.js') });
    await proxy.set('hang');
    const id = handoffId();
    const uuid = a.job(id, 'slow', pdf());
    await until(() => heldCount(uuid) === 1);
    // Refused at once (not a PDF): each one a failed row in front of it.
    const refused = Array.from({ length: 60 }, () => handoffId());
    for (const r of refused) a.job(r, 'refused', Buffer.from('not a PDF'));
    await a.results(refused, 20000);
    await proxy.set('pass');
    assert.equal((await a.next({ type: 'jobResult', id }, 30000)).ok, true);
    const state = await a.next({ type: 'state' });
    assert.equal(state.jobs.length, 50);
    assert.deepEqual(rowsOf(state, uuid), ['delivered']);
  });

  // What the service holds and what the row says after a fault that comes
  // once the whole body was sent; the lookup by key settles it.
  const AFTER_BODY = [
    ['a 502 after the service stored it', 'gateway', 502, 'delivered'],
    ['a 504 after the service stored it', 'gateway', 504, 'delivered'],
    ['a 500 after the service stored it', 'gateway', 500, 'delivered'],
    ['the connection cut after the body', 'cut', null, 'delivered'],
  ];
  for (const [name, mode, status, outcome] of AFTER_BODY) {
    it(`settles ${name} by the key: ${outcome}, held once`, { timeout: 60000 }, async () => {
      const { a } = await connected({ preload: path.join(__dirname, 'clock-jump.js') });
      await proxy.set(mode, { status });
      const id = handoffId();
      const uuid = a.job(id, 'after the body', pdf());
      const result = await a.next({ type: 'jobResult', id }, 30000);
      const state = await a.next((m) => m.type === 'state' && rowsOf(m, uuid).every((o) => o !== 'pending'));
      assert.deepEqual(rowsOf(state, uuid), [outcome]);
      assert.equal(result.ok, outcome === 'delivered');
      assert.equal(heldCount(uuid), 1);
      invariant(heldCount(uuid), rowsOf(state, uuid), result.ok);
    });
  }

  it('leaves the row uncertain when after a 5xx the lookup cannot be made either', { timeout: 60000 }, async () => {
    const { a } = await connected({ preload: path.join(__dirname, 'clock-jump.js') });
    await proxy.set('gateway', { status: 502 });
    // Every lookup meets the service down: the proxy goes down with the first 502.
    const counted = proxy.counts.gateway;
    const id = handoffId();
    const uuid = a.job(id, 'unclear', pdf());
    await until(() => proxy.counts.gateway > counted);
    await settle(50);
    await proxy.set('down');
    const result = await a.next({ type: 'jobResult', id }, 30000);
    const state = await a.next((m) => m.type === 'state' && rowsOf(m, uuid).every((o) => o !== 'pending'));
    assert.equal(result.ok, false);
    assert.deepEqual(rowsOf(state, uuid), ['uncertain']);
    assert.equal(state.code, 'RECONCILE_REQUIRED');
    assert.equal(heldCount(uuid), 1);
  });

  // The wall clock set back 1 h or forward 2 h just after the job came: the
  // retries run for the budget (4 s under clock-jump.js) all the same.
  const JUMPS = [['not moved', 0], ['set back 1 h', -3600000], ['set forward 2 h', 7200000]];
  for (const [name, jump] of JUMPS) {
    it(`retries for its budget with the clock ${name}`, { timeout: 30000 }, async () => {
      const { a } = await connected({
        preload: path.join(__dirname, 'clock-jump.js'),
        env: { BV_CLOCK_JUMP_MS: String(jump) },
      });
      await proxy.set('down');
      const started = Date.now();
      const id = handoffId();
      const uuid = a.job(id, 'clock', pdf());
      await settle(300);
      a.child.kill('SIGUSR2');
      const result = await a.next({ type: 'jobResult', id }, 15000);
      const took = Date.now() - started;
      assert.equal(result.ok, false);
      assert.equal(heldCount(uuid), 0);
      assert.equal(took > 2500 && took < 6000, true, `answered after ${took} ms`);
    });
  }
});
