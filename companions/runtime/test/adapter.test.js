'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, afterEach } = require('node:test');
const { FakeAgent, ORIGIN, handoffId, pdf, settle, closedAfterEach } = require('./fake-agent');

const agents = closedAfterEach(afterEach);
function agent(options) {
  const a = new FakeAgent(options);
  agents.push(a);
  return a;
}

// The documents and anything else left there; the notes beside documents
// whose rows are not saved yet come and go with the saves (tested apart).
function outboxEntries(a) {
  const note = /^\.[0-9a-f]{32}\.[0-9a-z]+\.[0-9A-F]{32}\.[0-9a-z]+\.[A-Za-z0-9_-]*\.[0-9a-f]{12}\.tmp$/;
  return fs.existsSync(a.outbox) ? fs.readdirSync(a.outbox).filter((n) => !note.test(n)).sort() : [];
}

// The job UUIDs the outbox's files are named by, whatever title stands before them.
const FILE_KEY = / ?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\.pdf$/;
function outboxKeys(a) {
  return outboxEntries(a).map((name) => (FILE_KEY.exec(name) || [])[1] || name).sort();
}

// The one outbox file of this job, or a path that is not there.
function fileOf(a, uuid) {
  const names = outboxEntries(a).filter((name) => name.endsWith(`${uuid}.pdf`));
  assert.equal(names.length <= 1, true, `more than one file for ${uuid}: ${names}`);
  return path.join(a.outbox, names[0] || `${uuid}.pdf`);
}

function typesOf(a, from = 0) {
  return a.messages.slice(from).map((m) => (m.type === 'request' ? `request:${m.action}` : m.type));
}

describe('start-up', () => {
  it('asks for the stored state first, then sends the whole state document', async () => {
    const a = agent().start();
    const state = await a.ready();
    assert.deepEqual(typesOf(a).slice(0, 2), ['request:stateLoad', 'state']);
    assert.equal(typeof a.messages[0].id, 'string');
    assert.equal(state.connected, false);
    assert.equal(state.busy, false);
    assert.equal(state.queue, true);
    assert.equal(typeof state.account, 'string');
    assert.equal(typeof state.target, 'string');
    assert.deepEqual(state.jobs, []);
    assert.equal('code' in state, false);
  });

  it('reports no queue when the user has no generation', async () => {
    const state = await agent().start({ generation: null }).ready();
    assert.equal(state.queue, false);
  });

  const unusable = [
    ['no state file', { ok: true, value: null }],
    ['a failed load', { ok: false, value: null }],
    ['an array', { ok: true, value: [1, 2] }],
    ['a string', { ok: true, value: 'connected' }],
    ['rows that are not a list', { ok: true, value: { connected: 'yes', jobs: 'many' } }],
  ];
  for (const [name, load] of unusable) {
    it(`starts disconnected and empty from ${name}`, async () => {
      const state = await agent({ load }).start().ready();
      assert.equal(state.connected, false);
      assert.deepEqual(state.jobs, []);
    });
  }

  it('keeps only well-formed stored rows', async () => {
    const good = { operationId: handoffId(), name: 'ok', receivedAt: 5, outcome: 'delivered' };
    const jobs = [good, { operationId: 1, name: 'x', receivedAt: 1, outcome: 'delivered' }, null, 'row',
      { operationId: handoffId(), name: 'x', receivedAt: 1, outcome: 'exploded' }];
    const state = await agent({ load: { ok: true, value: { connected: true, jobs } } }).start().ready();
    assert.equal(state.connected, true);
    assert.deepEqual(state.jobs, [good]);
  });
});

describe('connect', () => {
  it('connects without a browser, makes the folder, and is restored on the next start', async () => {
    const a = agent().start();
    await a.ready();
    const state = await a.connect();
    const save = a.saved.at(-1);
    assert.equal(save.connected, true);
    assert.equal(fs.statSync(a.outbox).isDirectory(), true);
    await settle();
    assert.deepEqual(a.browser, []);
    assert.equal(state.account.length > 0, true);
    await a.end();

    const b = agent({ load: { ok: true, value: save }, root: a.root }).start();
    const restored = await b.ready();
    assert.equal(restored.connected, true);
  });

  // Where documents go, in the user's language: the first of the start's
  // languages that has words, else English.
  const languages = [
    [['de-DE', 'en-US'], 'Ablage auf diesem Computer', 'Ordner ~/.local/share/belvane-outbox'],
    [['fr_FR.UTF-8', 'de'], 'Ablage auf diesem Computer', 'Ordner ~/.local/share/belvane-outbox'],
    [['en-GB', 'de'], 'Outbox on this computer', 'folder ~/.local/share/belvane-outbox'],
    [['fr'], 'Outbox on this computer', 'folder ~/.local/share/belvane-outbox'],
    [undefined, 'Outbox on this computer', 'folder ~/.local/share/belvane-outbox'],
    ['de', 'Outbox on this computer', 'folder ~/.local/share/belvane-outbox'],
  ];
  for (const [list, account, target] of languages) {
    it(`names the outbox and its folder for the languages ${JSON.stringify(list)}`, async () => {
      const a = agent().start({ languages: list });
      await a.ready();
      const state = await a.connect();
      assert.equal(state.account, account);
      assert.equal(state.target, target);
    });
  }

  it('shows a folder it cannot make, and stays disconnected', async () => {
    const a = agent().start();
    await a.ready();
    fs.mkdirSync(path.dirname(a.outbox), { recursive: true });
    fs.writeFileSync(a.outbox, 'in the way');
    a.send({ type: 'control', action: 'connect' });
    const state = await a.next((m) => m.type === 'state' && m.code === 'OUTBOX_UNAVAILABLE');
    assert.equal(state.connected, false);
  });

  it('sets up the print path first when the user has none, and signs in once it is there', async () => {
    const a = agent().start({ generation: null });
    await a.ready();
    a.send({ type: 'control', action: 'connect' });
    const request = await a.next({ type: 'request', action: 'configure' });
    const during = a.messages.findLast((m) => m.type === 'state');
    assert.equal(during.busy, true);
    assert.equal(during.connected, false);
    await settle();
    assert.deepEqual(a.browser, []);
    assert.equal(a.saved.some((s) => s.connected === true), false);
    a.reply(request.id, true, crypto.randomUUID(), 'SETUP_REQUIRED');
    const state = await a.next((m) => m.type === 'state' && m.connected === true);
    assert.equal(state.busy, false);
    assert.equal(state.queue, true);
    assert.equal('code' in state, false);
    assert.equal(a.saved.at(-1).connected, true);
    // Set up now: connecting again asks for no second run.
    a.send({ type: 'control', action: 'connect' });
    await a.state();
    await settle();
    assert.equal(a.requests.filter((r) => r.action === 'configure').length, 1);
  });

  const failedSetups = [
    ['the run failed', false, null, false],
    ['the run succeeded but the agent could not take jobs', false, 'generation', true],
    ['no generation came back', true, null, false],
  ];
  for (const [name, ok, value, queue] of failedSetups) {
    it(`stays disconnected and shows the failure when ${name}, and asks again on the next connect`, async () => {
      const a = agent().start({ generation: null });
      await a.ready();
      a.send({ type: 'control', action: 'connect' });
      const request = await a.next({ type: 'request', action: 'configure' });
      a.reply(request.id, ok, value === 'generation' ? crypto.randomUUID() : value, 'SETUP_REQUIRED');
      const state = await a.next((m) => m.type === 'state' && m.busy === false);
      assert.equal(state.connected, false);
      assert.equal(state.code, 'SETUP_FAILED');
      assert.equal(state.queue, queue);
      assert.deepEqual(a.browser, []);
      a.send({ type: 'control', action: 'connect' });
      if (queue) {
        // The queue is there: connecting signs in without another setup run.
        const next = await a.next((m) => m.type === 'state' && m.connected === true);
        assert.equal('code' in next, false);
      } else {
        await a.next({ type: 'request', action: 'configure' });
      }
      assert.equal(a.requests.filter((r) => r.action === 'configure').length, queue ? 1 : 2);
    });
  }

  // The history button opens no page, with an origin or without, and the
  // status line says where the history is instead, in the user's language.
  it('connects, opens no history page, and says where the history is', async () => {
    const histories = [
      [['de-DE'], 'Druckverlauf: die Liste unten, die Dokumente im Ordner ~/.local/share/belvane-outbox'],
      [['en-US'], 'Print history: the list below, the documents in the folder ~/.local/share/belvane-outbox'],
    ];
    for (const config of [null, { appOrigin: ORIGIN }]) {
      for (const [languages, target] of histories) {
        const a = agent({ config }).start({ languages });
        await a.ready();
        await a.connect();
        a.send({ type: 'control', action: 'history' });
        const state = await a.state();
        assert.equal(state.connected, true);
        assert.equal('code' in state, false);
        assert.equal(state.target, target);
        await settle();
        assert.deepEqual(a.browser, []);
      }
    }
  });
});

describe('jobs', () => {
  it('answers ok only once "<title> <job uuid>.pdf" holds the document, and lists the job', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    const jobs = [[handoffId(), 'Invoice 1.pdf', pdf(10000)], [handoffId(), 'Rechnung – März', pdf(5)]];
    const uuids = new Map();
    const seen = new Map();
    // Read the file at the moment the answer arrives, before anything else happens.
    a.observe((m) => {
      if (m.type !== 'jobResult') return;
      const file = fileOf(a, uuids.get(m.id));
      seen.set(m.id, fs.existsSync(file) ? fs.readFileSync(file) : null);
    });
    const before = Date.now();
    for (const [id, title, bytes] of jobs) uuids.set(id, a.job(id, title, bytes));
    const results = await a.results(jobs.map(([id]) => id));
    const state = await a.next((m) => m.type === 'state' && m.jobs.length === 2 &&
      m.jobs.every((r) => r.outcome !== 'pending'));
    for (const [id, title, bytes] of jobs) {
      assert.equal(results.get(id).ok, true);
      assert.deepEqual(seen.get(id), bytes);
      const row = state.jobs.find((r) => r.operationId === id);
      assert.equal(row.name, title);
      assert.equal(row.outcome, 'delivered');
      assert.equal(row.nativeJobUuid, uuids.get(id));
      assert.equal(row.receivedAt >= before && row.receivedAt <= Date.now(), true);
    }
    assert.equal(a.saved.at(-1).jobs.length, 2);
    assert.equal(fs.statSync(a.outbox).mode & 0o777, 0o700);
    assert.deepEqual(outboxEntries(a), jobs.map(([id, title]) =>
      `${title.replace(/\.pdf$/, '')} ${uuids.get(id)}.pdf`).sort());
  });

  const broken = [
    ['a document without the PDF signature', Buffer.from('hello world, not a pdf').toString('base64')],
    ['Base64 with foreign characters', `${pdf(300).toString('base64')}!!!!`],
    ['Base64 in the URL-safe alphabet', pdf(3000).toString('base64').replace(/\+/g, '-').replace(/\//g, '_')],
    ['truncated Base64', pdf(301).toString('base64').slice(0, -1)],
    ['an empty document', ''],
    ['no document at all', undefined],
    ['a document that is not a string', 12345],
  ];
  for (const [name, text] of broken) {
    it(`refuses ${name}`, async () => {
      const a = agent().start();
      await a.ready();
      await a.connect();
      const id = handoffId();
      a.job(id, 'broken', text);
      const result = await a.next({ type: 'jobResult', id });
      assert.equal(result.ok, false);
      const state = await a.state();
      assert.equal(state.jobs[0].outcome, 'failed');
      assert.deepEqual(outboxEntries(a), []);
    });
  }

  it('refuses a job while not connected', async () => {
    const a = agent().start();
    await a.ready();
    const id = handoffId();
    a.job(id, 'early', pdf());
    const result = await a.next({ type: 'jobResult', id });
    assert.equal(result.ok, false);
    assert.deepEqual(outboxEntries(a), []);
  });

  it('keys the file by the job UUID and keeps the title from naming another place', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    const titles = ['../../escape', '/etc/passwd', 'a/b/c', '..', '.hidden', 'tab\tand\nline', '\\server\\x',
      'ü'.repeat(200), '', '   '];
    const ids = titles.map(() => handoffId());
    const uuids = titles.map((title, i) => a.job(ids[i], title, pdf()));
    const results = await a.results(ids);
    for (const id of ids) assert.equal(results.get(id).ok, true);
    assert.deepEqual(outboxKeys(a), [...uuids].sort());
    for (const name of outboxEntries(a)) {
      assert.equal(/^[.\s]|[\u0000-\u001f/\\]/.test(name), false, name);
      assert.equal(Buffer.byteLength(name) <= 200, true, name);
      assert.equal(name.includes('\ufffd'), false, name);
    }
    assert.equal(outboxEntries(a).includes(`${uuids[titles.indexOf('a/b/c')]}.pdf`), false);
    assert.equal(outboxEntries(a).includes(`a b c ${uuids[titles.indexOf('a/b/c')]}.pdf`), true);
    assert.equal(outboxEntries(a).includes(`${uuids[titles.indexOf('')]}.pdf`), true);
    assert.deepEqual(fs.readdirSync(path.dirname(a.outbox)), ['belvane-outbox']);
    assert.deepEqual(fs.readdirSync(a.home), ['.local']);
  });

  const unsafe = [
    ['a hand-off id', '../../../tmp/x', undefined],
    ['a job UUID', handoffId(), '../../../tmp/x'],
    ['an upper-case job UUID', handoffId(), handoffId()],
    ['no job UUID', handoffId(), null],
  ];
  for (const [name, id, uuid] of unsafe) {
    it(`refuses ${name} that could name another file or no job`, async () => {
      const a = agent().start();
      await a.ready();
      await a.connect();
      a.job(id, 'x', pdf(), uuid);
      const result = await a.next({ type: 'jobResult', id });
      assert.equal(result.ok, false);
      assert.deepEqual(outboxEntries(a), []);
    });
  }

  it('answers ok false when the outbox cannot be written', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    fs.rmSync(a.outbox, { recursive: true });
    fs.writeFileSync(a.outbox, 'in the way');
    const id = handoffId();
    a.job(id, 'blocked', pdf());
    assert.equal((await a.next({ type: 'jobResult', id })).ok, false);
    const state = await a.state();
    assert.equal(state.jobs[0].outcome, 'failed');
  });

  it('keeps the most recent rows, newest first, and the shortened title', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    const ids = Array.from({ length: 60 }, () => handoffId());
    ids.forEach((id, i) => a.job(id, i === 59 ? 'x'.repeat(100000) : `job ${i}`, pdf(64)));
    await a.results(ids);
    const state = await a.next((m) => m.type === 'state' && m.jobs.every((r) => r.outcome === 'delivered'));
    assert.equal(state.jobs.length, 50);
    assert.deepEqual(state.jobs.map((r) => r.operationId), ids.slice(10).reverse());
    assert.equal(state.jobs[0].name.length <= 1000, true);
    assert.equal(a.saved.at(-1).jobs.length, 50);
  });

  it('finishes a job that arrives just before the end of input, then exits with 0', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    const id = handoffId();
    const bytes = pdf(2 * 1024 * 1024);
    const uuid = a.job(id, 'last', bytes);
    const { code } = await a.end();
    assert.equal(code, 0);
    assert.deepEqual(fs.readFileSync(fileOf(a, uuid)), bytes);
    assert.equal(a.messages.some((m) => m.type === 'jobResult' && m.id === id && m.ok === true), true);
  });
});

describe('saving the state', () => {
  async function connected(options) {
    const a = agent(options).start();
    await a.ready();
    await a.connect();
    return a;
  }

  // The job's answer comes first and its one save after it, so that the
  // agent's fsync does not hold the verdict; nor does a state line showing
  // a quick delivery under way, which the agent would read whole first.
  const jobs = [
    ['a delivered job', false, () => pdf(2000), true, 'delivered'],
    ['a refused job', false, () => 'bm90IGEgcGRm', false, 'failed'],
    ['a job already in the outbox', true, () => pdf(900), true, 'delivered'],
  ];
  for (const [name, again, bytes, ok, outcome] of jobs) {
    it(`saves ${name} once, after its answer, with no state line in front of it`, async () => {
      const a = await connected();
      let uuid;
      if (again) {
        const first = handoffId();
        uuid = a.job(first, 'first', pdf(3000));
        await a.next({ type: 'jobResult', id: first });
        await a.state();
      }
      const from = a.messages.length;
      const id = handoffId();
      uuid = a.job(id, name, bytes(), uuid);
      const result = await a.next({ type: 'jobResult', id });
      await a.state();
      const after = a.messages.slice(from);
      const answer = after.indexOf(result);
      const saves = after.filter((m) => m.type === 'request' && m.action === 'stateSave');
      assert.equal(result.ok, ok);
      assert.equal(saves.length, 1);
      assert.equal(after.indexOf(saves[0]) > answer, true);
      assert.deepEqual(after.slice(0, answer).filter((m) => m.type === 'state'), []);
      assert.deepEqual(saves[0].value.jobs.filter((r) => r.nativeJobUuid === uuid).map((r) => r.outcome), [outcome]);
    });
  }

  it('tells the user while saves fail, delivers all the same, and stores everything with the next save', async () => {
    const a = await connected({ saveOk: false });
    const failing = await a.next((m) => m.type === 'state' && m.code === 'SAVE_FAILED');
    assert.equal(failing.connected, true);
    const first = handoffId();
    const uuid = a.job(first, 'unsaved', pdf());
    assert.equal((await a.next({ type: 'jobResult', id: first })).ok, true);
    assert.equal((await a.state()).code, 'SAVE_FAILED');
    assert.deepEqual(a.saved, []);
    a.saveOk = true;
    const second = handoffId();
    a.job(second, 'saved', pdf());
    await a.next({ type: 'jobResult', id: second });
    const mended = await a.next((m) => m.type === 'state' && !('code' in m));
    assert.deepEqual(mended.jobs.map((r) => r.operationId), [second, first]);
    assert.equal(a.saved.length, 1);
    assert.equal(a.saved[0].connected, true);
    assert.deepEqual(a.saved[0].jobs.map((r) => [r.operationId, r.outcome]), [[second, 'delivered'], [first, 'delivered']]);
    assert.equal(a.saved[0].jobs[1].nativeJobUuid, uuid);
  });
});

describe('each document of a CUPS job', () => {
  const PLACE_KEY = /^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  async function deliver(a, uuid, place, bytes) {
    const id = handoffId();
    a.job(id, `document ${place}`, bytes, uuid, place === undefined ? {} : { document: place });
    return (await a.next({ type: 'jobResult', id })).ok;
  }

  it('delivers every document of one job once, same bytes or not, and again nothing', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    const uuid = crypto.randomUUID();
    const docs = [pdf(3000), pdf(4000)];
    docs.push(docs[0]);
    // The first document as a filter that does not know its place sends it.
    assert.equal(await deliver(a, uuid, undefined, docs[0]), true);
    assert.equal(await deliver(a, uuid, 2, docs[1]), true);
    assert.equal(await deliver(a, uuid, 3, docs[2]), true);
    const entries = outboxEntries(a);
    assert.equal(entries.length, 3);
    // "<title> <key>.pdf": the key is what keeps each document once.
    const keys = entries.map((e) => e.slice(-40, -4));
    assert.ok(keys.includes(uuid));
    const later = keys.filter((k) => k !== uuid);
    assert.equal(later.length, 2);
    for (const key of later) assert.match(key, PLACE_KEY);
    // A job run again (CUPS restarted it): each document is there already.
    for (const [i, place] of [1, 2, 3].entries()) assert.equal(await deliver(a, uuid, place, docs[i]), true);
    assert.deepEqual(outboxEntries(a), entries);
    const state = await a.next((m) => m.type === 'state' && m.jobs.length === 3 &&
      m.jobs.every((r) => r.outcome === 'delivered'));
    // The first keeps the form of a row of one document.
    assert.deepEqual(state.jobs.map((r) => [r.nativeJobUuid, r.document ?? 'none']).sort(),
      [[uuid, 2], [uuid, 3], [uuid, 'none']]);
    const held = new Set(entries.map((e) => fs.readFileSync(path.join(a.outbox, e)).toString('latin1')));
    assert.equal(held.size, 2);  // two documents were the same bytes, each has its own file
  });

  it('refuses a job whose place is no place', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    for (const place of [0, -1, 1.5, '2', null, 2147483648]) {
      assert.equal(await deliver(a, crypto.randomUUID(), place, pdf(3000)), false, `place ${place}`);
    }
    assert.deepEqual(outboxEntries(a), []);
  });

  it('keeps the place of a stored row, so a later run finds the document it delivered', async () => {
    const first = agent().start();
    await first.ready();
    await first.connect();
    const uuid = crypto.randomUUID();
    assert.equal(await deliver(first, uuid, 2, pdf(3000)), true);
    const saved = await first.next((m) => m.type === 'state' && m.jobs.length === 1 && m.jobs[0].outcome === 'delivered');
    await first.close();
    const stored = { connected: true, jobs: saved.jobs };
    const again = agent({ root: first.root, load: { ok: true, value: stored } }).start();
    assert.equal((await again.ready()).jobs[0].document, 2);
    assert.equal(await deliver(again, uuid, 2, pdf(5000)), true);
    assert.equal(outboxEntries(again).length, 1);
    await again.close();
  });
});

describe('exactly once per CUPS job', () => {
  // What a second hand-off of one CUPS job leaves: the first copy, one row.
  async function secondHandOff(a, uuid, firstBytes) {
    const id = handoffId();
    a.job(id, 'again', pdf(777), uuid);
    assert.equal((await a.next({ type: 'jobResult', id })).ok, true);
    const state = await a.next((m) => m.type === 'state' && m.jobs.every((r) => r.outcome !== 'pending'));
    assert.deepEqual(outboxKeys(a), [uuid]);
    assert.deepEqual(fs.readFileSync(fileOf(a, uuid)), firstBytes);
    assert.deepEqual(state.jobs.filter((r) => r.nativeJobUuid === uuid).map((r) => r.outcome), ['delivered']);
    assert.equal(state.jobs.length, 1);
    assert.equal('code' in state, false);
    return id;
  }

  // A connected runtime that has delivered one job in this run.
  async function oneDelivered() {
    const a = agent().start();
    await a.ready();
    await a.connect();
    const first = pdf(3000);
    const id = handoffId();
    const uuid = a.job(id, 'once', first);
    assert.equal((await a.next({ type: 'jobResult', id })).ok, true);
    return { a, uuid, first };
  }

  it('answers a job delivered in this run ok again without a second copy or row', async () => {
    const { a, uuid, first } = await oneDelivered();
    await secondHandOff(a, uuid, first);
  });

  it('gives a hand-off that comes while the first is still being written the same answer', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    const first = pdf(4 * 1024 * 1024);
    const ids = [handoffId(), handoffId()];
    const uuid = a.job(ids[0], 'first', first);
    a.job(ids[1], 'second', pdf(5000), uuid);
    const results = await a.results(ids);
    assert.deepEqual(ids.map((id) => results.get(id).ok), [true, true]);
    assert.deepEqual(outboxKeys(a), [uuid]);
    assert.deepEqual(fs.readFileSync(fileOf(a, uuid)), first);
  });

  // An earlier run of the runtime, as its stored state and the outbox tell it.
  const earlier = [
    ['delivered and confirmed', 'delivered', true],
    ['written, its answer lost', 'pending', true],
    ['written, its row pushed out', null, true],
    ['started, never written', 'pending', false],
    ['failed', 'failed', false],
  ];
  for (const [name, outcome, written] of earlier) {
    it(`delivers once across a restart when the earlier delivery was ${name}`, async () => {
      const uuid = crypto.randomUUID();
      const jobs = outcome ? [{ operationId: handoffId(), name: 'n', receivedAt: 1, outcome, nativeJobUuid: uuid }] : [];
      const a = agent({ load: { ok: true, value: { connected: true, jobs } } });
      const firstBytes = pdf(2000);
      if (written) {
        fs.mkdirSync(a.outbox, { recursive: true });
        fs.writeFileSync(path.join(a.outbox, `${uuid}.pdf`), firstBytes);
      }
      a.start();
      await a.ready();
      const id = handoffId();
      const bytes = written ? pdf(777) : firstBytes;
      a.job(id, 'again', bytes, uuid);
      assert.equal((await a.next({ type: 'jobResult', id })).ok, true);
      const state = await a.next((m) => m.type === 'state' && m.jobs.every((r) => r.outcome !== 'pending'));
      assert.deepEqual(outboxKeys(a), [uuid]);
      assert.deepEqual(fs.readFileSync(fileOf(a, uuid)), firstBytes);
      assert.deepEqual(state.jobs.map((r) => [r.nativeJobUuid, r.outcome]), [[uuid, 'delivered']]);
      assert.deepEqual(a.saved.at(-1).jobs.map((r) => [r.nativeJobUuid, r.outcome]), [[uuid, 'delivered']]);
      if (outcome) assert.equal(state.jobs[0].operationId, jobs[0].operationId);
    });
  }

  it('leaves a delivered job as it was when a later hand-off of it is refused', async () => {
    const { a, uuid, first } = await oneDelivered();
    const broken = handoffId();
    a.job(broken, 'broken', 'bm90IGEgcGRm', uuid);
    assert.equal((await a.next({ type: 'jobResult', id: broken })).ok, false);
    const state = await a.state();
    assert.deepEqual(state.jobs.map((r) => r.outcome), ['delivered']);
    assert.deepEqual(fs.readFileSync(fileOf(a, uuid)), first);
  });
});

describe('reconcile', () => {
  it('leaves a row alone that is not unclear, and asks nothing for it', async () => {
    const rows = ['delivered', 'failed'].map((outcome) => ({ operationId: handoffId(), name: outcome,
      receivedAt: 1, outcome, nativeJobUuid: crypto.randomUUID() }));
    const a = agent({ load: { ok: true, value: { connected: true, jobs: rows } } }).start();
    await a.ready();
    const saves = a.requests.filter((r) => r.action === 'stateSave').length;
    for (const row of rows) {
      a.send({ type: 'control', action: 'reconcile', operationId: row.operationId });
      const state = await a.state();
      assert.deepEqual(state.jobs.map((r) => r.outcome), ['delivered', 'failed']);
    }
    await settle();
    assert.equal(a.requests.filter((r) => r.action === 'stateSave').length, saves);
  });

  const cases = [
    ['the file is in the outbox', true, 'delivered'],
    ['the file is missing', false, 'failed'],
  ];
  // Rows of earlier versions carry no job UUID; their file is named by the hand-off id.
  for (const [name, present, outcome] of cases) for (const keyed of [true, false]) {
    it(`settles an unclear operation as ${outcome} when ${name} (${keyed ? 'job UUID' : 'older row'})`, async () => {
      const id = handoffId();
      const row = { operationId: id, name: 'n', receivedAt: 1, outcome: 'pending' };
      if (keyed) row.nativeJobUuid = crypto.randomUUID();
      const value = { connected: true, jobs: [row] };
      const a = agent({ load: { ok: true, value } });
      if (present) {
        fs.mkdirSync(a.outbox, { recursive: true });
        fs.writeFileSync(path.join(a.outbox, `${keyed ? row.nativeJobUuid : id}.pdf`), pdf());
      }
      const state = await a.start().ready();
      assert.equal(state.jobs[0].outcome, 'uncertain');
      assert.equal(state.code, 'RECONCILE_REQUIRED');
      a.send({ type: 'control', action: 'reconcile', operationId: id });
      const after = await a.next((m) => m.type === 'state' && m.jobs[0].outcome !== 'uncertain');
      assert.equal(after.jobs[0].outcome, outcome);
      assert.equal('code' in after, false);
      assert.equal(a.saved.at(-1).jobs[0].outcome, outcome);
    });
  }
});

describe('history and removal', () => {
  // The web account's page, its address built from the origin as stated.
  const origins = [
    ['as configured', ORIGIN, `${ORIGIN}/accounting/incoming-invoices/print-operations`],
    ['with a trailing slash', 'http://127.0.0.1:8080/', 'http://127.0.0.1:8080/accounting/incoming-invoices/print-operations'],
    ['with a stated default port', 'https://app.belvane.test:443', 'https://app.belvane.test:443/accounting/incoming-invoices/print-operations'],
  ];
  for (const [name, origin, url] of origins) {
    it(`opens the print operations page of an origin ${name}`, async () => {
      const a = agent({ config: { appOrigin: origin, account: 'web' } }).start();
      await a.ready();
      a.send({ type: 'control', action: 'history' });
      await a.next({ type: 'request', action: 'browser' });
      assert.deepEqual(a.browser, [url]);
    });
  }

  it('sends "removed" once the removal has succeeded, even after later replies', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    a.send({ type: 'control', action: 'remove' });
    const request = await a.next({ type: 'request', action: 'remove' });
    assert.equal((await a.messages.findLast((m) => m.type === 'state')).busy, true);
    // Other requests are answered while the setup still runs.
    const id = handoffId();
    a.job(id, 'during removal', pdf());
    assert.equal((await a.next({ type: 'jobResult', id })).ok, true);
    assert.equal(a.messages.some((m) => m.type === 'removed'), false);
    a.reply(request.id, true, null, 'SETUP_REQUIRED');
    await a.next({ type: 'removed' });
  });

  it('refuses the removal while a print is being delivered, and takes it once it is done', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    const id = handoffId();
    a.job(id, 'in flight', pdf(8 * 1024 * 1024));
    a.send({ type: 'control', action: 'remove' });
    const refused = await a.next((m) => m.type === 'state' && m.code === 'JOBS_IN_PROGRESS');
    assert.equal(refused.busy, false);
    assert.equal((await a.next({ type: 'jobResult', id })).ok, true);
    const cleared = await a.next((m) => m.type === 'state' && !('code' in m));
    assert.equal(cleared.jobs[0].outcome, 'delivered');
    await settle();
    assert.equal(a.requests.some((r) => r.action === 'remove'), false);
    a.send({ type: 'control', action: 'remove' });
    const request = await a.next({ type: 'request', action: 'remove' });
    a.reply(request.id, true, null, 'SETUP_REQUIRED');
    await a.next({ type: 'removed' });
  });

  it('says "removed" only after the deliveries that came during the removal have ended', async () => {
    const a = agent().start();
    await a.ready();
    await a.connect();
    a.send({ type: 'control', action: 'remove' });
    const request = await a.next({ type: 'request', action: 'remove' });
    const ids = [handoffId(), handoffId()];
    a.job(ids[0], 'late one', pdf(8 * 1024 * 1024));
    a.job(ids[1], 'late two', pdf(4 * 1024 * 1024));
    a.reply(request.id, true, null, 'SETUP_REQUIRED');
    await a.next({ type: 'removed' });
    const order = a.messages.filter((m) => m.type === 'jobResult' || m.type === 'removed').map((m) => m.type);
    assert.deepEqual(order, ['jobResult', 'jobResult', 'removed']);
  });

  it('shows the failure and stays when the removal fails', async () => {
    const a = agent().start();
    await a.ready();
    a.send({ type: 'control', action: 'remove' });
    const request = await a.next({ type: 'request', action: 'remove' });
    a.reply(request.id, false, null, 'SETUP_REQUIRED');
    const state = await a.next((m) => m.type === 'state' && m.busy === false);
    assert.equal(state.code, 'SETUP_FAILED');
    assert.equal(a.messages.some((m) => m.type === 'removed'), false);
    a.send({ type: 'control', action: 'connect' });  // still working, and the failure is cleared
    const next = await a.next((m) => m.type === 'state' && m.connected === true);
    assert.equal('code' in next, false);
  });
});

describe('session lock', () => {
  const locks = [['start', undefined], ['control', undefined], ['start', null], ['control', null]];
  for (const [how, generation] of locks) {
    const whose = generation === null ? ', user not set up' : '';
    it(`asks for no browser or setup while locked (locked by ${how}${whose})`, async () => {
      const a = agent().start({ locked: how === 'start', generation });
      await a.ready();
      if (how === 'control') a.send({ type: 'control', action: 'session', locked: true });
      const from = a.messages.length;
      for (const action of ['connect', 'history', 'remove']) {
        a.send({ type: 'control', action });
        await a.state();
      }
      assert.deepEqual(typesOf(a, from), ['state', 'state', 'state']);
      a.send({ type: 'control', action: 'session', locked: false });
      a.send({ type: 'control', action: 'connect' });
      if (generation === null) {
        await a.next({ type: 'request', action: 'configure' });
        assert.deepEqual(a.requests.map((r) => r.action), ['stateLoad', 'configure']);
      } else {
        await a.next((m) => m.type === 'state' && m.connected === true);
        assert.deepEqual(a.requests.map((r) => r.action), ['stateLoad', 'stateSave']);
      }
    });
  }
});
