'use strict';
// The web account against the real account service: sign-in, uploads under
// the job's key, the uncertain upload and its reconcile, a revoked token, the
// service gone. Only the cut after the body comes from a proxy.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { describe, it, before, after } = require('node:test');
const { WebAccount } = require('../web_account');
const { Client } = require('../https_client');
const oauth = require('../oauth');
const { deliveryKey } = require('../delivery_key');
const { AccountService, CuttingProxy, browse, unavailable, USER } = require('./account-service');

const why = unavailable();

// Short enough for a test, in the proportions of the real ones.
const TIMING = { jobBudgetMs: 4000, attemptMs: 2000, backoffMs: [50, 100, 200], signInMs: 10000, startRetryMs: [60000] };

function pdf(size = 3000) {
  const bytes = crypto.randomBytes(size);
  bytes.write('%PDF-1.7\n', 0, 'latin1');
  return bytes;
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// The runtime's side of the agent: a keyring, the browser (a user who signs
// in, or does what the test says), and what the account reported.
// user: what the user does on the sign-in page (see browse), or null: nothing at all.
function host(service, { user = {}, keyringOpen = true, saveOk = true } = {}) {
  const h = {
    locked: false,
    keyring: {},
    asked: [],
    reports: [],
    browsed: null,
    async ask(action, value) {
      h.asked.push(action);
      if (action === 'browser') {
        h.opened = value;
        if (user) h.browsed = browse(service, value, user);
        return { ok: true, value: null };
      }
      if (!keyringOpen || (action === 'secretSave' && !saveOk)) return { ok: false, value: null };
      if (action === 'secretSave') h.keyring.secret = value;
      if (action === 'secretClear') delete h.keyring.secret;
      return { ok: true, value: action === 'secretLoad' ? h.keyring.secret || null : null };
    },
    report(r) { h.reports.push(r); },
    get state() { return Object.assign({}, ...h.reports); },
  };
  return h;
}

function account(h, origin, caFile) {
  return new WebAccount(h, { origin, caFile }, { timing: TIMING });
}

async function signedIn(service, origin = service.origin) {
  const h = host(service);
  const a = account(h, origin, service.files.ca);
  await a.start();
  await a.connect();
  assert.equal((await h.browsed).result, 'connected');
  assert.equal(h.state.connected, true);
  return { h, a };
}

// What the service holds under a key, asked with the user's own token.
async function held(service, a, key) {
  const res = await service.fetch(`/api/print-operations/by-key/${key}`, {
    headers: { Authorization: `Bearer ${a.access.token}` },
  });
  return res.status === 200 ? JSON.parse(res.body) : null;
}

describe('web account against the account service', { skip: why || false }, () => {
  let service;
  before(async () => { service = await AccountService.start(); });
  after(async () => { if (service) await service.close(); });

  describe('sign-in', () => {
    it('keeps the refresh token only in the keyring and reports connected', async () => {
      const { h, a } = await signedIn(service);
      assert.equal(typeof h.keyring.secret, 'string');
      assert.equal(h.keyring.secret.length > 20, true);
      assert.deepEqual(h.asked, ['secretLoad', 'browser', 'secretSave']);
      assert.equal(JSON.stringify(h.reports).includes(h.keyring.secret), false);
      assert.equal(JSON.stringify(a.persist()).includes(h.keyring.secret), false);
      assert.equal(a.accountName, USER, 'the name of the account that signed in');
      assert.equal(a.target, '127.0.0.1');
      // A fresh start refreshes from the keyring alone.
      const b = account(h, service.origin, service.files.ca);
      await b.start();
      assert.deepEqual(h.reports.at(-1), { connected: true, code: null });
      a.close();
      b.close();
    });

    it('stores nothing after a cancel', async () => {
      const h = host(service, { user: { action: 'cancel' } });
      const a = account(h, service.origin, service.files.ca);
      await a.start();
      await a.connect();
      assert.equal((await h.browsed).result, 'cancelled');
      assert.equal(h.asked.includes('secretSave'), false);
      assert.equal(h.keyring.secret, undefined);
      assert.notEqual(h.state.connected, true);
      assert.equal(h.state.code || undefined, undefined);
      a.close();
    });

    const refusals = [
      ['a forged state', (l) => l.replace(/state=[^&]+/, 'state=forged')],
      ['a missing state', (l) => l.replace(/[?&]state=[^&]+/, '')],
    ];
    for (const [name, tamper] of refusals) {
      it(`stores nothing after ${name}, and the real answer still connects`, async () => {
        const h = host(service, { user: { tamper } });
        const a = account(h, service.origin, service.files.ca);
        await a.start();
        const connecting = a.connect();
        while (!h.browsed) await new Promise((resolve) => setTimeout(resolve, 10));
        const { result, location } = await h.browsed;
        assert.equal(result, 'refused');
        assert.equal(h.asked.includes('secretSave'), false);
        assert.equal(h.keyring.secret, undefined);
        assert.notEqual(h.state.connected, true);
        assert.equal(h.state.code, 'SIGN_IN_REFUSED');
        // The code of that answer with the state the sign-in asked for.
        const real = new URL(location);
        real.searchParams.set('state', new URL(h.opened).searchParams.get('state'));
        const status = await new Promise((resolve, reject) => {
          require('node:http').get(real, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
        });
        await connecting;
        assert.equal(status, 200);
        assert.equal(h.state.connected, true);
        assert.equal(h.state.code, null);
        assert.equal(typeof h.keyring.secret, 'string');
        a.close();
      });
    }

    it('keeps no sign-in that the keyring would not store', async () => {
      const h = host(service, { saveOk: false });
      const a = account(h, service.origin, service.files.ca);
      await a.start();
      await a.connect();
      assert.equal((await h.browsed).result, 'unstored');
      assert.equal(h.asked.includes('secretSave'), true);
      assert.notEqual(h.state.connected, true);
      assert.equal(h.state.code, 'SECRET_UNAVAILABLE');
      assert.equal(a.refreshToken, null);
      a.close();
    });

    it('closes the listener when the user walks away from the sign-in page', async () => {
      const h = host(service, { user: null });
      const a = new WebAccount(h, { origin: service.origin, caFile: service.files.ca }, { timing: { ...TIMING, signInMs: 100 } });
      await a.start();
      await a.connect();
      const redirect = new URL(h.opened).searchParams.get('redirect_uri');
      const refused = await new Promise((resolve) => {
        require('node:http').get(redirect, () => resolve(false)).on('error', (e) => resolve(e.code));
      });
      assert.equal(refused, 'ECONNREFUSED');
      assert.notEqual(h.state.connected, true);
      assert.equal(h.asked.includes('secretSave'), false);
      a.close();
    });

    // A sign-in page the user closed sends nothing: after a while the window
    // offers Connect again, and until a new press the page still signs in.
    async function busyEnds(h) {
      for (let i = 0; i < 200 && !(h.reports.some((r) => r.busy === true) && h.state.busy === false); i++) {
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      assert.equal(h.state.busy, false, JSON.stringify(h.reports));
      assert.notEqual(h.state.connected, true);
    }
    // A sign-in whose page nobody answers, until Connect is offered again.
    async function unanswered() {
      const h = host(service, { user: null });
      const timing = { ...TIMING, signInBusyMs: 100 };
      const a = new WebAccount(h, { origin: service.origin, caFile: service.files.ca }, { timing });
      await a.start();
      const connecting = a.connect();
      await busyEnds(h);
      return { h, a, connecting };
    }

    it('offers Connect again when the sign-in page goes unanswered, and still signs in on it', async () => {
      const { h, a, connecting } = await unanswered();
      assert.equal((await browse(service, h.opened, {})).result, 'connected');
      await connecting;
      assert.equal(h.state.connected, true);
      assert.equal(h.state.busy, false);
      a.close();
    });

    it('starts afresh on a press after the page went unanswered, and the old page is gone', async () => {
      const { h, a, connecting: first } = await unanswered();
      const old = new URL(h.opened).searchParams.get('redirect_uri');
      h.reports.length = 0;
      const second = a.connect();
      await first;
      for (let i = 0; i < 200 && h.state.busy !== true; i++) await new Promise((resolve) => setTimeout(resolve, 10));
      assert.notEqual(new URL(h.opened).searchParams.get('redirect_uri'), old);
      const refused = await new Promise((resolve) => {
        require('node:http').get(old, () => resolve(false)).on('error', (e) => resolve(e.code));
      });
      assert.equal(refused, 'ECONNREFUSED');
      assert.equal((await browse(service, h.opened, {})).result, 'connected');
      await second;
      assert.equal(h.state.connected, true);
      a.close();
    });

    it('refuses a code exchanged with the wrong verifier, twice, or for another redirect', async () => {
      const client = new Client(service.origin, service.caPem);
      // One authorization code per case, obtained as the runtime would.
      async function code() {
        const redirect = await oauth.LoopbackRedirect.open({ timeoutMs: 10000 });
        const state = oauth.newState();
        const p = oauth.pkce();
        const waiting = redirect.wait(state);
        const url = oauth.authorizeUrl(service.origin, { clientId: 'belvane-printer', redirectUri: redirect.uri, state, challenge: p.challenge });
        const browsing = browse(service, url);
        const r = await waiting;
        redirect.respond('connected');
        await browsing;
        return { code: r.code, redirectUri: redirect.uri, verifier: p.verifier };
      }
      const exchange = (c, over = {}) => oauth.exchangeCode(client, { clientId: 'belvane-printer', ...c, ...over });
      const cases = [
        ['another verifier', (c) => exchange(c, { verifier: oauth.pkce().verifier }), 'invalid_grant'],
        ['another redirect', (c) => exchange(c, { redirectUri: 'http://127.0.0.1:1/callback' }), 'invalid_grant'],
        ['another client', (c) => exchange(c, { clientId: 'someone-else' }), 'invalid_client'],
        ['a code used before', async (c) => {
          assert.equal((await exchange(c)).ok, true);
          return exchange(c);
        }, 'invalid_grant'],
      ];
      for (const [name, run, error] of cases) {
        const result = await run(await code());
        assert.equal(result.ok, false, name);
        assert.equal(result.error, error, name);
      }
      // Not refusals: a service that cannot be reached, and one whose certificate is not trusted.
      const down = new Client('https://127.0.0.1:1', service.caPem);
      assert.equal((await oauth.refreshAccess(down, { refreshToken: 'x', clientId: 'belvane-printer' })).error, 'unreachable');
      const untrusted = new Client(service.origin);
      assert.equal((await oauth.refreshAccess(untrusted, { refreshToken: 'x', clientId: 'belvane-printer' })).error, 'untrusted');
      client.close();
      down.close();
      untrusted.close();
    });
  });

  describe('delivery', () => {
    it('uploads a document once under its key, and answers a second hand-off from the service', async () => {
      const { a } = await signedIn(service);
      const key = crypto.randomUUID();
      const bytes = pdf(200000);
      const row = { nativeJobUuid: key, name: 'Rechnung – März.pdf' };
      assert.equal((await a.deliver(row, bytes)).outcome, 'delivered');
      const first = await held(service, a, key);
      assert.equal(first.size, bytes.length);
      assert.equal(first.sha256, sha256(bytes));
      assert.equal(first.title, row.name);
      assert.equal((await a.deliver(row, bytes)).outcome, 'delivered');
      assert.equal((await held(service, a, key)).id, first.id);
      assert.equal((await a.lookup(row)).outcome, 'delivered');
      assert.equal((await a.lookup({ nativeJobUuid: crypto.randomUUID() })).outcome, 'failed');
      a.close();
    });

    it('keeps each document of one job under its own key, also when two are the same bytes', async () => {
      const { a } = await signedIn(service);
      const uuid = crypto.randomUUID();
      const docs = [pdf(3000), pdf(4000)];
      docs.push(docs[0]);
      const rows = docs.map((_, i) => (i === 0 ? { nativeJobUuid: uuid, name: 'Rechnung' }
        : { nativeJobUuid: uuid, document: i + 1, name: 'Rechnung' }));
      for (const [i, row] of rows.entries()) assert.equal((await a.deliver(row, docs[i])).outcome, 'delivered');
      const keys = rows.map((row) => deliveryKey(row.nativeJobUuid, row.document));
      assert.equal(keys[0], uuid);
      assert.equal(new Set(keys).size, 3);
      const stored = [];
      for (const [i, key] of keys.entries()) {
        const copy = await held(service, a, key);
        assert.equal(copy.sha256, sha256(docs[i]));
        stored.push(copy.id);
        assert.equal((await a.lookup(rows[i])).outcome, 'delivered');
      }
      // The job run again: the service answers from what it holds.
      assert.equal((await a.deliver(rows[1], docs[1])).outcome, 'delivered');
      assert.equal((await held(service, a, keys[1])).id, stored[1]);
      a.close();
    });

    it('refuses what the service refuses, without retrying', async () => {
      const { a } = await signedIn(service);
      const key = crypto.randomUUID();
      assert.equal((await a.deliver({ nativeJobUuid: key, name: 'a' }, pdf())).outcome, 'delivered');
      const reused = await a.deliver({ nativeJobUuid: key, name: 'a' }, pdf());
      assert.deepEqual([reused.outcome, reused.code], ['failed', 'KEY_REUSED']);
      a.close();
    });

    it('settles an upload cut after its body every time by the key: delivered, held once', async () => {
      const proxy = await CuttingProxy.start(service.port);
      const origin = `https://127.0.0.1:${proxy.port}`;
      const { a } = await signedIn(service, origin);
      const key = crypto.randomUUID();
      const bytes = pdf(100000);
      proxy.cutAfter = bytes.length;  // uploads only: a lookup sends far less
      const row = { nativeJobUuid: key, name: 'cut' };
      const result = await a.deliver(row, bytes);
      assert.deepEqual([result.outcome, result.code], ['delivered', null]);
      assert.equal(proxy.cuts > 1, true, 'retried under the same key');
      assert.equal((await held(service, a, key)).sha256, sha256(bytes));
      a.close();
      await proxy.close();
    });

    it('fails a job while the service is down, and delivers once it is back', async () => {
      const { a } = await signedIn(service);
      await service.stop();
      const row = { nativeJobUuid: crypto.randomUUID(), name: 'down' };
      try {
        const result = await a.deliver(row, pdf());
        assert.deepEqual([result.outcome, result.code], ['failed', 'SERVICE_UNREACHABLE']);
        assert.deepEqual(await a.lookup(row), { outcome: null, code: 'SERVICE_UNREACHABLE' });
      } finally {
        await service.launch();
      }
      assert.equal((await a.deliver(row, pdf())).outcome, 'delivered');
      a.close();
    });

    // What lets the runtime take back "the service is away" once it is not.
    it('tells whether the service answers', async () => {
      const { a } = await signedIn(service);
      assert.equal(await a.probe(), true);
      await service.stop();
      try {
        assert.equal(await a.probe(), false);
      } finally {
        await service.launch();
      }
      assert.equal(await a.probe(), true);
      a.close();
    });

    it('disconnects and clears the keyring when the service has revoked the tokens', async () => {
      const { h, a } = await signedIn(service);
      service.revokeTokens();
      const result = await a.deliver({ nativeJobUuid: crypto.randomUUID(), name: 'revoked' }, pdf());
      assert.deepEqual([result.outcome, result.code, result.disconnected], ['failed', 'CONNECT_AND_REPRINT', true]);
      assert.equal(h.keyring.secret, undefined);
      // Connecting again works.
      await a.connect();
      assert.equal((await h.browsed).result, 'connected');
      assert.equal((await a.deliver({ nativeJobUuid: crypto.randomUUID(), name: 'again' }, pdf())).outcome, 'delivered');
      a.close();
    });

    it('revokes the token on removal', async () => {
      const { h, a } = await signedIn(service);
      const token = h.keyring.secret;
      await a.remove();
      assert.equal(h.keyring.secret, undefined);
      const client = new Client(service.origin, service.caPem);
      assert.equal((await oauth.refreshAccess(client, { refreshToken: token, clientId: 'belvane-printer' })).error, 'invalid_grant');
      client.close();
    });
  });

  describe('start-up', () => {
    it('is not connected, without asking again, when the keyring is locked', async () => {
      const h = host(service, { keyringOpen: false });
      const a = account(h, service.origin, service.files.ca);
      await a.start();
      assert.deepEqual(h.reports.at(-1), { connected: false, code: 'SECRET_UNAVAILABLE' });
      assert.deepEqual(h.asked, ['secretLoad']);
    });

    it('stays connected with the reason shown when the service is down at start', async () => {
      const { h } = await signedIn(service);
      await service.stop();
      const b = account(h, service.origin, service.files.ca);
      try {
        await b.start();
        assert.deepEqual(h.reports.at(-1), { connected: true, code: 'SERVICE_UNREACHABLE' });
        assert.equal(typeof h.keyring.secret, 'string', 'the token is kept');
      } finally {
        await service.launch();
      }
      assert.equal((await b.deliver({ nativeJobUuid: crypto.randomUUID(), name: 'later' }, pdf())).outcome, 'delivered');
      b.close();
    });
  });
});
