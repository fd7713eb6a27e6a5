'use strict';
// The upload's retry and back-off, on a clock of its own: each answer a
// service can give, in sequences no real service can be made to give on cue.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { describe, it } = require('node:test');
const { WebAccount, TIMING } = require('../web_account');
const { TransportError } = require('../https_client');

const UUID = crypto.randomUUID();
const BYTES = Buffer.from('%PDF-1.7 retry');

// Outcomes of one upload attempt.
const NOT_SENT = 'refused connection';   // nothing can have arrived
const CUT = 'cut after the body';        // may have arrived
const STALL = 'no answer after the body'; // may have arrived, after the whole attempt time
const UNTRUSTED = 'untrusted certificate';

// A service whose upload answers come from a script; the token endpoint answers
// every refresh with `refresh` (a status and JSON), a lookup by key with
// `lookup` (a status, or NOT_SENT).
function world({ uploads, refresh = { status: 200, json: { access_token: 'at', expires_in: 3600 } }, lookup = NOT_SENT }) {
  let t = 1000000;
  const w = {
    attempts: [],   // {headers, body, timeoutMs, at}
    lookups: [],
    refreshes: 0,
    sleeps: [],
    asked: [],
    reports: [],
    now: () => t,
  };
  const script = [...uploads];
  const client = {
    async send(req) {
      if (req.method === 'GET') {
        w.lookups.push({ ...req, at: t });
        assert.equal(req.path, `/api/print-operations/by-key/${UUID}`);
        if (lookup === NOT_SENT) throw new TransportError('refused', { sent: false, code: 'ECONNREFUSED' });
        return { status: lookup, json: null };
      }
      w.attempts.push({ ...req, at: t });
      const next = script.length > 1 ? script.shift() : script[0];
      if (typeof next === 'number') return { status: next, json: next < 300 ? { id: 'op1' } : { error: 'x' } };
      if (next === STALL) {
        t += req.timeoutMs;
        throw new TransportError('timed out', { sent: true, code: 'ETIMEDOUT' });
      }
      if (next === UNTRUSTED) throw new TransportError('bad cert', { sent: false, code: 'UNABLE_TO_VERIFY_LEAF_SIGNATURE' });
      throw new TransportError(next, { sent: next === CUT, code: 'ECONNRESET' });
    },
    async postForm(path, fields) {
      assert.equal(path, '/oauth/token');
      assert.equal(fields.grant_type, 'refresh_token');
      w.refreshes++;
      return refresh;
    },
    close() {},
  };
  const host = {
    locked: false,
    async ask(action, value) {
      w.asked.push(action);
      if (action === 'secretLoad') return { ok: true, value: 'rt' };
      return { ok: true, value: null };
    },
    report(r) { w.reports.push(r); },
  };
  w.account = new WebAccount(host, { origin: 'https://app.belvane.test' }, {
    client,
    now: () => t,
    sleep: async (ms) => { w.sleeps.push(ms); t += ms; },
  });
  w.start = t;
  return w;
}

async function deliver(w) {
  await w.account.start();
  return w.account.deliver({ nativeJobUuid: UUID, name: 'Rechnung März' }, BYTES);
}

describe('upload retries', () => {
  const cases = [
    // name, uploads, outcome, attempts (null: as many as the budget allows),
    // the lookup by key at the end (null: none may be made)
    ['confirmed at once', [201], 'delivered', 1, null],
    ['already stored under its key', [200], 'delivered', 1, null],
    ['refused connections, then confirmed', [NOT_SENT, NOT_SENT, 201], 'delivered', 3, null],
    ['cut after the body, then confirmed as stored', [CUT, 200], 'delivered', 2, null],
    ['service errors, then confirmed', [500, 503, 201], 'delivered', 3, null],
    ['never reachable', [NOT_SENT], 'failed', null, null],
    ['always failing on the service, and it holds nothing', [500], 'failed', null, 404],
    ['a gateway\'s 502 after the service stored it', [502], 'delivered', null, 200],
    ['a gateway\'s 504 every time, and no lookup answered', [504], 'uncertain', null, NOT_SENT],
    ['a 5xx, then never reachable, and it holds nothing', [500, NOT_SENT], 'failed', null, 404],
    ['a 5xx, and the lookup answered 5xx', [500], 'uncertain', null, 503],
    ['cut after the body every time, no lookup answered', [CUT], 'uncertain', null, NOT_SENT],
    ['cut after the body every time, and it holds it', [CUT], 'delivered', null, 200],
    ['cut after the body every time, and it holds nothing', [CUT], 'failed', null, 404],
    ['cut once, then never reachable', [CUT, NOT_SENT], 'uncertain', null, NOT_SENT],
    ['no answer after the body, twice in the budget', [STALL], 'uncertain', 2, NOT_SENT],
    ['not a PDF to the service', [400], 'failed', 1, null],
    ['its key taken by another document', [409], 'failed', 1, null],
    ['too large', [413], 'failed', 1, null],
    ['the account full', [507], 'failed', 1, null],
    ['an untrusted certificate', [UNTRUSTED], 'failed', 1, null],
  ];
  for (const [name, uploads, outcome, attempts, lookup] of cases) {
    it(`${outcome}: ${name}`, async () => {
      const w = world({ uploads, lookup: lookup === null ? NOT_SENT : lookup });
      const result = await deliver(w);
      assert.equal(result.outcome, outcome);
      assert.equal(w.lookups.length, lookup === null ? 0 : 1, 'asked by key once, only when it may have arrived');
      if (attempts !== null) assert.equal(w.attempts.length, attempts);
      else assert.equal(w.attempts.length > 3, true, 'retried while the budget lasted');
      // Every attempt carries the same key and document, and has to end by the deadline.
      const deadline = w.start + TIMING.jobBudgetMs;
      for (const a of w.attempts) {
        assert.equal(a.method, 'POST');
        assert.equal(a.path, '/api/print-operations');
        assert.equal(a.headers['Idempotency-Key'], UUID);
        assert.equal(a.headers.Authorization, 'Bearer at');
        assert.equal(a.headers['Content-Type'], 'application/pdf');
        assert.equal(decodeURIComponent(a.headers['X-Document-Title']), 'Rechnung März');
        assert.equal(a.body, BYTES);
        assert.equal(a.at + a.timeoutMs <= deadline, true);
      }
      assert.equal(w.now() <= deadline, true, 'answered within the budget');
      // Back-off grows and never repeats an attempt at once.
      for (let i = 1; i < w.sleeps.length; i++) assert.equal(w.sleeps[i] >= w.sleeps[i - 1], true);
      assert.equal(w.sleeps.every((ms) => ms >= 1000), true);
      if (outcome === 'uncertain') assert.equal(result.code, 'RECONCILE_REQUIRED');
    });
  }
});

describe('the budget', () => {
  it('counts from when the job came, not from when its upload began', async () => {
    const w = world({ uploads: [NOT_SENT] });
    await w.account.start();
    const received = w.now() - (TIMING.jobBudgetMs - 20000);  // the job waited for most of its budget
    const result = await w.account.deliver({ nativeJobUuid: UUID, name: 'late' }, BYTES, received);
    assert.equal(result.outcome, 'failed');
    assert.equal(w.now() <= received + TIMING.jobBudgetMs, true);
    for (const a of w.attempts) assert.equal(a.at + a.timeoutMs <= received + TIMING.jobBudgetMs, true);
  });
});

describe('the title header', () => {
  it('carries a title with a lone surrogate, which JSON lets through, as U+FFFD', async () => {
    const w = world({ uploads: [201] });
    await w.account.start();
    const result = await w.account.deliver({ nativeJobUuid: UUID, name: 'a\ud800b' }, BYTES);
    assert.equal(result.outcome, 'delivered');
    assert.equal(decodeURIComponent(w.attempts[0].headers['X-Document-Title']), 'a\ufffdb');
  });
});

describe('the refresh at start', () => {
  const answers = [
    ['a new access token', { status: 200, json: { access_token: 'at', expires_in: 60 } }, true, null, false],
    ['invalid_grant', { status: 400, json: { error: 'invalid_grant' } }, false, 'LOGIN_REQUIRED', true],
    ['invalid_client', { status: 400, json: { error: 'invalid_client' } }, false, 'LOGIN_REQUIRED', true],
    ['invalid_request', { status: 400, json: { error: 'invalid_request' } }, true, 'SERVICE_FAILED', false],
    ['a 503 page', { status: 503, json: null }, true, 'SERVICE_UNREACHABLE', false],
  ];
  for (const [name, refresh, connected, code, cleared] of answers) {
    it(`after ${name}: ${connected ? 'connected' : 'not connected'}, the token ${cleared ? 'cleared' : 'kept'}`, async () => {
      const w = world({ uploads: [201], refresh });
      await w.account.start();
      assert.deepEqual(w.reports.at(-1), { connected, code });
      assert.equal(w.asked.includes('secretClear'), cleared);
      w.account.close();
    });
  }

  it('shares one refresh between jobs that need a token at the same time', async () => {
    const w = world({ uploads: [201] });
    await w.account.start();
    w.account.access = null;
    const rows = [1, 2, 3].map(() => ({ nativeJobUuid: crypto.randomUUID(), name: 'x' }));
    const results = await Promise.all(rows.map((row) => w.account.deliver(row, BYTES)));
    assert.deepEqual(results.map((r) => r.outcome), ['delivered', 'delivered', 'delivered']);
    assert.equal(w.refreshes, 2);  // at start, and one for the three
  });
});

describe('authorization during an upload', () => {
  it('refreshes once on 401 and uploads again', async () => {
    const w = world({ uploads: [401, 201] });
    const result = await deliver(w);
    assert.equal(result.outcome, 'delivered');
    assert.equal(w.refreshes, 2);  // at start, and after the 401
    assert.equal(w.attempts.length, 2);
  });

  it('refreshes again on each expiry as long as the refresh token works', async () => {
    const w = world({ uploads: [401, 401, 401, 201] });
    const result = await deliver(w);
    assert.equal(result.outcome, 'delivered');
    assert.equal(w.refreshes, 4);  // at start, and after each 401
    assert.equal(w.attempts.length, 4);
  });

  it('backs off from a service that refuses every fresh token, and stays connected', async () => {
    const w = world({ uploads: [401] });
    const result = await deliver(w);
    assert.deepEqual([result.outcome, result.code, result.disconnected], ['failed', 'SERVICE_FAILED', undefined]);
    assert.equal(w.attempts.length > 3, true, 'retried while the budget lasted');
    assert.equal(w.sleeps.length >= w.attempts.length / 2 - 1, true, 'no burst of uploads');
    assert.equal(w.now() <= w.start + TIMING.jobBudgetMs, true);
  });

  it('ends as "connect and print again" once the refresh token is refused after a 401', async () => {
    const w = world({ uploads: [401] });
    await w.account.start();
    w.account.client.postForm = async () => ({ status: 400, json: { error: 'invalid_grant' } });
    const result = await w.account.deliver({ nativeJobUuid: UUID, name: 'x' }, BYTES);
    assert.deepEqual([result.outcome, result.code, result.disconnected], ['failed', 'CONNECT_AND_REPRINT', true]);
    assert.equal(w.attempts.length, 1);
  });

  it('disconnects and clears the secret when the refresh token is refused', async () => {
    const w = world({ uploads: [401], refresh: { status: 400, json: { error: 'invalid_grant' } } });
    await w.account.start();
    assert.deepEqual(w.reports.at(-1), { connected: false, code: 'LOGIN_REQUIRED' });
    assert.equal(w.asked.includes('secretClear'), true);
    const result = await w.account.deliver({ nativeJobUuid: UUID, name: 'x' }, BYTES);
    assert.equal(result.outcome, 'failed');
    assert.equal(w.attempts.length, 0, 'nothing is uploaded without a token');
  });

  it('stays connected when the token endpoint cannot be reached at start, and uploads once it answers', async () => {
    let reachable = false;
    const w = world({ uploads: [201] });
    const inner = w.account.client.postForm;
    w.account.client.postForm = async (...args) => {
      if (!reachable) throw new TransportError('refused', { sent: false, code: 'ECONNREFUSED' });
      return inner(...args);
    };
    await w.account.start();
    assert.deepEqual(w.reports.at(-1), { connected: true, code: 'SERVICE_UNREACHABLE' });
    assert.equal(w.asked.includes('secretClear'), false, 'the token may still be good');
    reachable = true;
    const result = await w.account.deliver({ nativeJobUuid: UUID, name: 'x' }, BYTES);
    assert.equal(result.outcome, 'delivered');
    w.account.close();
  });
});
