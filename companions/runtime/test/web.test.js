'use strict';
// adapter.js with "account": "web", as the agent runs it, against the real
// account service: what the agent sees, what the keyring holds, what is left on disk.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after, afterEach } = require('node:test');
const { FakeAgent, handoffId, pdf, closedAfterEach } = require('./fake-agent');
const { AccountService, browse, unavailable } = require('./account-service');
const { Client } = require('../https_client');
const oauth = require('../oauth');

const why = unavailable();

const agents = closedAfterEach(afterEach);

// Every file under dir, read whole.
function files(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...files(p));
    else if (entry.isFile()) out.push([p, fs.readFileSync(p)]);
  }
  return out;
}

describe('web account in the runtime', { skip: why || false }, () => {
  let service;
  let client;
  before(async () => {
    service = await AccountService.start();
    client = new Client(service.origin, service.caPem);
  });
  after(async () => {
    if (client) client.close();
    if (service) await service.close();
  });

  function agent({ keyring = { open: true }, load, user } = {}) {
    const a = new FakeAgent({
      config: { appOrigin: service.origin, account: 'web', caFile: service.files.ca },
      load,
      keyring,
      onBrowser: (url) => {
        if (new URL(url).pathname === '/oauth/authorize') a.browsing = browse(service, url, user);
      },
    });
    agents.push(a);
    return a;
  }

  async function connected() {
    const a = agent().start();
    await a.ready();
    const state = await a.connect();
    assert.equal((await a.browsing).result, 'connected');
    return { a, state };
  }

  // What the service holds under a key, asked with a token refreshed from the keyring.
  async function held(refreshToken, key) {
    const r = await oauth.refreshAccess(client, { refreshToken, clientId: 'belvane-printer' });
    assert.equal(r.ok, true);
    const res = await service.fetch(`/api/print-operations/by-key/${key}`, { headers: { Authorization: `Bearer ${r.accessToken}` } });
    return res.status === 200 ? JSON.parse(res.body) : null;
  }

  it('connects through the browser and keeps the refresh token in the keyring only', async () => {
    const a = agent().start();
    const first = await a.ready();
    assert.equal(first.connected, false);
    a.send({ type: 'control', action: 'connect' });
    const state = await a.next((m) => m.type === 'state' && m.connected === true);
    assert.equal((await a.browsing).result, 'connected');
    assert.equal(state.account, 'alice', 'whose account it is');
    assert.equal(state.target, '127.0.0.1');
    assert.equal('code' in state, false);
    const secret = a.keyring.secret;
    assert.equal(typeof secret, 'string');
    const authorize = new URL(a.browser[0]);
    assert.equal(authorize.searchParams.get('code_challenge_method'), 'S256');
    assert.match(authorize.searchParams.get('redirect_uri'), /^http:\/\/127\.0\.0\.1:\d+\/callback$/);
    // Its only way out is the one request that hands it to the keyring.
    const carrying = a.lines.filter((l) => l.includes(secret));
    assert.equal(carrying.length, 1);
    assert.equal(JSON.parse(carrying[0]).action, 'secretSave');
    assert.equal(JSON.stringify(a.saved).includes(secret), false);
    await a.end();
    for (const [file, bytes] of files(a.root)) assert.equal(bytes.includes(secret), false, file);
  });

  it('delivers a job once, byte for byte, and answers its second hand-off without a second copy', async () => {
    const { a } = await connected();
    const bytes = pdf(300000);
    const id = handoffId();
    const uuid = a.job(id, 'Rechnung 7.pdf', bytes);
    assert.equal((await a.next({ type: 'jobResult', id })).ok, true);
    const stored = await held(a.keyring.secret, uuid);
    assert.equal(stored.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
    assert.equal(stored.title, 'Rechnung 7.pdf');
    const again = handoffId();
    a.job(again, 'Rechnung 7.pdf', bytes, uuid);
    assert.equal((await a.next({ type: 'jobResult', id: again })).ok, true);
    assert.equal((await held(a.keyring.secret, uuid)).id, stored.id);
    const state = await a.next((m) => m.type === 'state' && m.jobs.every((r) => r.outcome !== 'pending'));
    assert.deepEqual(state.jobs.map((r) => [r.nativeJobUuid, r.outcome]), [[uuid, 'delivered']]);
  });

  it('delivers a maximal document of 20 MiB', async () => {
    const { a } = await connected();
    const bytes = pdf(20971520);
    const id = handoffId();
    const uuid = a.job(id, 'maximal', bytes);
    assert.equal((await a.next({ type: 'jobResult', id }, 120000)).ok, true);
    const stored = await held(a.keyring.secret, uuid);
    assert.equal(stored.size, bytes.length);
    assert.equal(stored.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
  });

  it('takes a job that comes before the start-up refresh has finished', async () => {
    const { a } = await connected();
    await a.end();
    const b = agent({ keyring: a.keyring, load: { ok: true, value: a.saved.at(-1) } }).start();
    const id = handoffId();
    const uuid = b.job(id, 'early', pdf());
    assert.equal((await b.next({ type: 'jobResult', id })).ok, true);
    assert.notEqual(await held(b.keyring.secret, uuid), null);
  });

  const starts = [
    ['a revoked token', (k) => { service.revokeTokens(); return k; }, 'LOGIN_REQUIRED', true],
    ['a locked keyring', (k) => ({ ...k, open: false }), 'SECRET_UNAVAILABLE', false],
    ['no token in the keyring', () => ({ open: true }), undefined, false],
  ];
  for (const [name, keyring, code, cleared] of starts) {
    it(`starts not connected with ${name}`, async () => {
      const { a } = await connected();
      await a.end();
      const b = agent({ keyring: keyring(a.keyring), load: { ok: true, value: a.saved.at(-1) } }).start();
      await b.ready();
      const state = await b.next((m) => m.type === 'state' && m.connected === false);
      assert.equal(state.code, code);
      assert.equal(b.requests.some((r) => r.action === 'secretClear'), cleared);
      if (cleared) assert.equal(b.keyring.secret, undefined);
      // The print dialog's answer: the job is refused.
      const id = handoffId();
      b.job(id, 'refused', pdf());
      assert.equal((await b.next({ type: 'jobResult', id })).ok, false);
    });
  }

  it('asks the keyring nothing while the session is locked, and loads it at unlock', async () => {
    const { a } = await connected();
    await a.end();
    const b = agent({ keyring: a.keyring, load: { ok: true, value: a.saved.at(-1) } }).start({ locked: true });
    await b.ready();
    b.send({ type: 'control', action: 'history' });  // any state after the start-up
    await b.state();
    assert.equal(b.requests.some((r) => r.action.startsWith('secret')), false);
    b.send({ type: 'control', action: 'session', locked: false });
    await b.next({ type: 'request', action: 'secretLoad' });
    const state = await b.next((m) => m.type === 'state' && m.connected === true && !m.code);
    assert.equal(state.connected, true);
  });

  const unclear = [
    ['the service has it', true, 'delivered'],
    ['the service does not have it', false, 'failed'],
  ];
  for (const [name, uploaded, outcome] of unclear) {
    it(`reconciles an upload cut short by the last run: ${name}`, async () => {
      const { a } = await connected();
      const uuid = crypto.randomUUID();
      if (uploaded) {
        const r = await oauth.refreshAccess(client, { refreshToken: a.keyring.secret, clientId: 'belvane-printer' });
        const body = pdf();
        const res = await service.fetch('/api/print-operations', {
          method: 'POST', body,
          headers: { Authorization: `Bearer ${r.accessToken}`, 'Idempotency-Key': uuid, 'Content-Type': 'application/pdf',
            'X-Document-Title': 'n', 'Content-Length': body.length },
        });
        assert.equal(res.status, 201);
      }
      await a.end();
      const id = handoffId();
      const value = { connected: true, jobs: [{ operationId: id, name: 'n', receivedAt: 1, outcome: 'pending', nativeJobUuid: uuid }] };
      const b = agent({ keyring: a.keyring, load: { ok: true, value } }).start();
      const state = await b.ready();
      assert.equal(state.jobs[0].outcome, 'uncertain');
      assert.equal(state.code, 'RECONCILE_REQUIRED');
      b.send({ type: 'control', action: 'reconcile', operationId: id });
      const after = await b.next((m) => m.type === 'state' && m.jobs[0].outcome !== 'uncertain');
      assert.equal(after.jobs[0].outcome, outcome);
      assert.equal('code' in after, false);
      assert.equal(b.saved.at(-1).jobs[0].outcome, outcome);
    });
  }

  it('answers a new hand-off of an unclear upload from the service, without sending it again', async () => {
    const { a } = await connected();
    const uuid = crypto.randomUUID();
    const first = pdf();
    const r = await oauth.refreshAccess(client, { refreshToken: a.keyring.secret, clientId: 'belvane-printer' });
    const res = await service.fetch('/api/print-operations', {
      method: 'POST', body: first,
      headers: { Authorization: `Bearer ${r.accessToken}`, 'Idempotency-Key': uuid, 'Content-Type': 'application/pdf',
        'X-Document-Title': 'n', 'Content-Length': first.length },
    });
    assert.equal(res.status, 201);
    await a.end();
    const value = { connected: true, jobs: [{ operationId: handoffId(), name: 'n', receivedAt: 1, outcome: 'pending', nativeJobUuid: uuid }] };
    const b = agent({ keyring: a.keyring, load: { ok: true, value } }).start();
    await b.ready();
    // Another body under the same key: an upload of it would be refused as a reused key.
    const id = handoffId();
    b.job(id, 'n', pdf(), uuid);
    assert.equal((await b.next({ type: 'jobResult', id })).ok, true);
    assert.equal((await held(b.keyring.secret, uuid)).sha256, crypto.createHash('sha256').update(first).digest('hex'));
    const state = await b.next((m) => m.type === 'state' && m.jobs.every((row) => row.outcome !== 'pending'));
    assert.deepEqual(state.jobs.map((row) => row.outcome), ['delivered']);
  });

  it('opens the print operations page, and on removal revokes the token and clears the keyring', async () => {
    const { a } = await connected();
    const secret = a.keyring.secret;
    a.send({ type: 'control', action: 'history' });
    await a.next({ type: 'request', action: 'browser' });
    assert.equal(a.browser.at(-1), `${service.origin}/accounting/incoming-invoices/print-operations`);
    a.send({ type: 'control', action: 'remove' });
    const request = await a.next({ type: 'request', action: 'remove' });
    assert.equal(a.keyring.secret, undefined);
    const actions = a.requests.map((r) => r.action);
    assert.equal(actions.indexOf('secretClear') < actions.indexOf('remove'), true);
    assert.equal((await oauth.refreshAccess(client, { refreshToken: secret, clientId: 'belvane-printer' })).error, 'invalid_grant');
    a.reply(request.id, true, null, 'SETUP_REQUIRED');
    await a.next({ type: 'removed' });
  });

  it('ends at the end of its input while a sign-in waits for the browser', { timeout: 20000 }, async () => {
    const a = agent({ user: null });
    a.onBrowser = null;  // the user never comes back
    a.start();
    await a.ready();
    a.send({ type: 'control', action: 'connect' });
    await a.next({ type: 'request', action: 'browser' });
    const { code } = await a.end();
    assert.equal(code, 0);
  });

  // The window says to go on in the browser while the sign-in waits there.
  it('is busy from the opened sign-in page until its answer', async () => {
    const a = agent();
    const onBrowser = a.onBrowser;
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    a.onBrowser = (url) => held.then(() => onBrowser(url));
    a.start();
    await a.ready();
    a.send({ type: 'control', action: 'connect' });
    await a.next({ type: 'request', action: 'browser' });
    const waiting = await a.next((m) => m.type === 'state' && m.busy === true);
    assert.equal(waiting.connected, false);
    release();
    const after = await a.next((m) => m.type === 'state' && m.busy === false);
    assert.equal(after.connected, true);
    assert.equal('code' in after, false);
  });

  it('shows a refused sign-in, stores nothing, and goes on waiting for the real one', async () => {
    const a = agent({ user: { tamper: (l) => l.replace(/state=[^&]+/, 'state=forged') } }).start();
    await a.ready();
    a.send({ type: 'control', action: 'connect' });
    const state = await a.next((m) => m.type === 'state' && m.code === 'SIGN_IN_REFUSED');
    assert.equal(state.connected, false);
    assert.equal(state.account, undefined, 'an account name before any sign-in');
    assert.equal((await a.browsing).result, 'refused');
    assert.equal(a.requests.some((r) => r.action === 'secretSave'), false);
    assert.equal(a.keyring.secret, undefined);
    // The listener is still there for the answer with the right state.
    const redirect = new URL(a.requests.find((r) => r.action === 'browser').value).searchParams.get('redirect_uri');
    const still = await new Promise((resolve) => {
      require('node:http').get(`${redirect}?state=x`, (res) => { res.resume(); resolve(res.statusCode); })
        .on('error', (e) => resolve(e.code));
    });
    assert.equal(still, 400);
  });
});
