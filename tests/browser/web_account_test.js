'use strict';
// The web account as alice uses it: she presses connect, signs in on the
// service's page in her browser, prints, looks at her history; and what she
// sees when the service, the network or her keyring fail her. Real account
// service (HTTPS, SQLite), real reference runtime as alice, real chromium
// opened through xdg-open. Run by web_account_test.sh inside bv-sandbox --net.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { deliveryKey } = require('../../companions/runtime/delivery_key');
const {
  Agent, serviceProxy, Service, driver, pdf, sha256, filesHolding, until, sleep, bobWatches,
  ORIGIN, ALICE, STATE_FILE, PASSWORD, SANDBOX, NAME,
} = require('./world');
const BOB_PASSWORD = 'Bobs-eigenes-1!';

const ARTEFACTS = process.env.BV_ARTEFACTS || path.join(SANDBOX, 'artefacts');
const HISTORY = `${ORIGIN}/accounting/incoming-invoices/print-operations`;
const service = new Service();
const proxy = serviceProxy();
const keyring = { locked: false };
let agent = null;

// Where a file of the runtime's could be: none may hold the refresh token.
const DISK = [ALICE.home, '/var/tmp', '/run/user/1001', `${SANDBOX}/app`];

async function freshAgent(options = {}) {
  if (agent) await agent.stop();
  agent = new Agent({ keyring });
  agent.start(options);
  await agent.waitState('the first state', () => true);
  return agent;
}

// Back to no sign-in at all, for the next case.
async function signedOut() {
  service.revokeTokens('alice');
  delete keyring.secret;
  await freshAgent();
  await agent.waitState('not connected', (s) => s.connected === false);
}

// The page the runtime's loopback listener showed the browser, by its text.
function loopbackPage() {
  return driver('text', 'http://127.0.0.1:');
}

before(async () => {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  service.addAccount('alice', PASSWORD);
  service.addAccount('bob', BOB_PASSWORD);
  await service.start();
  await proxy.listen();
});

after(async () => {
  if (agent) await agent.stop();
  proxy.close();
  await service.stop();
});

test('signing in from the connect button', async (t) => {
  await freshAgent();
  assert.equal(agent.state.connected, false, 'connected before any sign-in');

  await t.test('a cancelled sign-in stores nothing and leaves alice not connected', async () => {
    const before = agent.browserUrls.length;
    agent.control('connect');
    const url = await agent.waitFor('the sign-in page', () => agent.browserUrls[before]);
    assert.equal(new URL(url).pathname, '/oauth/authorize');
    await driver('cancel', url);
    const page = await loopbackPage();
    assert.match(page.url, /error=access_denied/);
    await sleep(300);
    assert.equal(keyring.secret, undefined, 'a secret was stored');
    assert.equal(agent.state.connected, false);
  });

  await t.test('a forged state on the redirect is refused, stores nothing, and her sign-in goes on', async () => {
    const before = agent.browserUrls.length;
    agent.control('connect');
    const url = new URL(await agent.waitFor('the sign-in page', () => agent.browserUrls[before]));
    const forged = new URL(url.searchParams.get('redirect_uri'));
    forged.searchParams.set('code', 'a-code-from-elsewhere');
    forged.searchParams.set('state', `${url.searchParams.get('state')}x`);
    await driver('wait', url.href);
    await driver('goto', url.href, forged.href);
    await agent.waitState('the refusal', (s) => s.code === 'SIGN_IN_REFUSED');
    assert.equal(keyring.secret, undefined, 'a secret was stored');
    assert.equal(agent.state.connected, false);
    // Back on the sign-in page, she signs in: the listener still waits for her.
    await driver('goto', forged.href, url.href);
    await driver('sign-in', url.href, 'alice', PASSWORD);
    await agent.waitState('connected', (s) => s.connected === true && !s.busy);
    assert.equal(agent.state.account, 'alice');
    assert.equal(agent.state.code ?? null, null);
    await signedOut();
  });

  // bob reads her authorize URL from a command line, signs in as himself on
  // it and sends his code, with her state, to her listener.
  const attacks = [
    ['his code with her state', undefined],
    ['a wrong state, only to end her sign-in', 'wrong-state'],
  ];
  for (const [name, mode] of attacks) {
    await t.test(`bob at her listener with ${name}: refused, and her own sign-in completes`, async () => {
      const bob = await bobWatches(BOB_PASSWORD, mode);
      try {
        const before = agent.browserUrls.length;
        agent.control('connect');
        const url = new URL(await agent.waitFor('the sign-in page', () => agent.browserUrls[before]));
        const seen = await bob.result;
        assert.equal(seen.state, url.searchParams.get('state'), 'bob did not find her sign-in');
        assert.deepEqual([seen.status, seen.result], [403, 'refused'], 'bob was heard');
        await sleep(500);
        assert.equal(agent.state.connected, false, 'connected to bob\'s account');
        assert.equal(agent.state.code ?? null, null, 'bob put a code in her window');
        assert.equal(keyring.secret, undefined, 'a secret was stored');
        assert.equal(service.cli(['revoke-tokens', '--user', 'bob']).trim(), 'revoked 0', 'bob\'s code was exchanged');
        await driver('sign-in', url.href, 'alice', PASSWORD);
        await agent.waitState('connected', (s) => s.connected === true && !s.busy);
        assert.equal(agent.state.account, 'alice');
        assert.equal(service.cli(['revoke-tokens', '--user', 'bob']).trim(), 'revoked 0');
      } finally {
        bob.stop();
      }
      await signedOut();
    });
  }

  await t.test('signing in connects her; the refresh token is in the keyring and nowhere on disk', async () => {
    const { page } = await agent.connect();
    assert.match(page.url, /^http:\/\/127\.0\.0\.1:\d+\//, 'the browser did not come back to the runtime');
    await agent.waitState('connected', (s) => s.connected === true && !s.busy);
    assert.equal(agent.state.code ?? null, null);
    // Whose account the prints go to, beside the service it is on.
    assert.equal(agent.state.account, 'alice');
    assert.equal(agent.state.target, NAME);
    await driver('shot', 'http://127.0.0.1:', path.join(ARTEFACTS, 'signed-in.png'));
    const token = keyring.secret;
    assert.equal(typeof token, 'string');
    assert.ok(token.length >= 16, 'a refresh token that short');
    assert.deepEqual(filesHolding(token, DISK), [], 'the refresh token is on disk');
    assert.ok(!fs.readFileSync(STATE_FILE, 'utf8').includes(token), 'the token is in the state file');
    // Its only way out of the runtime is the request to keep it.
    const carrying = agent.lines.filter((l) => l.includes(token)).map((l) => JSON.parse(l));
    assert.deepEqual(carrying.map((m) => [m.type, m.action]), [['request', 'secretSave']]);
  });
});

test('printing: the service holds the document byte for byte, once; the history page lists it', async () => {
  const document = pdf('Rechnung 2026-0042');
  const job = agent.print(document, 'Rechnung März');
  assert.deepEqual(await job.verdict, { ok: true });
  const stored = service.stored(job.nativeJobUuid);
  assert.deepEqual(stored, [{ sha256: sha256(document), size: document.length }]);
  await agent.waitState('the delivered row', () => agent.row(job.nativeJobUuid)?.outcome === 'delivered');

  const before = agent.browserUrls.length;
  agent.control('history');
  const url = await agent.waitFor('the history page', () => agent.browserUrls[before]);
  assert.equal(url, HISTORY);
  const listed = await driver('text', HISTORY, '#operations');
  assert.match(listed.text, /Rechnung März/);
  await driver('shot', HISTORY, path.join(ARTEFACTS, 'history.png'));
  const links = (await driver('links', HISTORY, '#operations a')).links
    .filter((l) => /\/accounting\/incoming-invoices\/print-operations\/[^/]+\.pdf$/.test(l));
  assert.equal(links.length, 1, `links: ${links}`);
  const fetched = await driver('fetch', HISTORY, links[0]);
  assert.deepEqual([fetched.status, fetched.type, fetched.sha256], [200, 'application/pdf', sha256(document)]);
});

// lp a.pdf b.pdf a.pdf: one CUPS job, its UUID on each document.
test('a job of three documents: each stored once under its own key, and a re-run stores nothing more', async () => {
  const nativeJobUuid = crypto.randomUUID();
  const documents = [pdf('first of three'), pdf('second of three')];
  documents.push(documents[0]);
  for (const round of ['printed', 'run again']) {
    for (const [i, document] of documents.entries()) {
      const job = agent.print(document, `Teil ${i + 1}`, 60000, { nativeJobUuid, document: i + 1 });
      assert.deepEqual(await job.verdict, { ok: true }, `${round}: document ${i + 1}`);
    }
    for (const [i, document] of documents.entries()) {
      assert.deepEqual(service.stored(deliveryKey(nativeJobUuid, i + 1)),
        [{ sha256: sha256(document), size: document.length }], `${round}: document ${i + 1}`);
    }
  }
  await agent.waitState('three delivered rows', () =>
    (agent.state?.jobs || []).filter((r) => r.nativeJobUuid === nativeJobUuid && r.outcome === 'delivered').length === 3);
});

test('the connection cut after the upload was sent: the lookup by key finds it, delivered', async () => {
  await proxy.set('cut');
  const document = pdf('cut, then found');
  const job = agent.print(document, 'Abgeschnitten, gefunden');
  try {
    assert.deepEqual(await job.verdict, { ok: true }, 'the service holds it: the job is done');
  } finally {
    await proxy.set('pass');
  }
  assert.ok(proxy.counts.cut >= 1, 'no answer was cut');
  await agent.waitState('the delivered row', () => agent.row(job.nativeJobUuid)?.outcome === 'delivered');
  assert.deepEqual(service.stored(job.nativeJobUuid), [{ sha256: sha256(document), size: document.length }]);
});

test('cut after the upload, then the service unreachable: uncertain, then reconcile settles it as delivered', async () => {
  await proxy.set('cut');
  const document = pdf('cut after sending');
  const job = agent.print(document, 'Abgeschnitten');
  let verdict;
  try {
    // Stored, its answer cut: from now on nothing answers, the lookup neither.
    for (let i = 0; i < 400 && service.stored(job.nativeJobUuid).length === 0; i++) await sleep(25);
    await proxy.set('down');
    verdict = await job.verdict;
  } finally {
    await proxy.set('pass');
  }
  assert.deepEqual(verdict, { ok: false }, 'completed without a confirmation');
  const row = await agent.waitState('the uncertain row', () => agent.row(job.nativeJobUuid)?.outcome === 'uncertain')
    .then(() => agent.row(job.nativeJobUuid));
  assert.equal(agent.state.code, 'RECONCILE_REQUIRED');
  assert.equal(service.stored(job.nativeJobUuid).length, 1);

  agent.control('reconcile', { operationId: row.operationId });
  await agent.waitState('the reconciled row', () => agent.row(job.nativeJobUuid)?.outcome === 'delivered');
  assert.deepEqual(service.stored(job.nativeJobUuid), [{ sha256: sha256(document), size: document.length }]);
});

test('the service down during a print: the job never completes without arriving', async () => {
  await service.stop();
  await proxy.set('down');
  const job = agent.print(pdf('service down'), 'Dienst weg');
  let outcome;
  try {
    assert.deepEqual(await job.verdict, { ok: false }, 'completed while the service was down');
    // The row's outcome may follow the verdict in a later state.
    await agent.waitState('the settled row', () => agent.row(job.nativeJobUuid)?.outcome !== 'pending'
      && agent.row(job.nativeJobUuid));
    outcome = agent.row(job.nativeJobUuid).outcome;
  } finally {
    await proxy.set('pass');
    await service.start();
  }
  assert.ok(['failed', 'uncertain'].includes(outcome), `outcome ${outcome}`);
  // Nothing can have reached a service that refused every connection.
  assert.equal(service.stored(job.nativeJobUuid).length, 0);
  // The service kept what it had through its restart: three jobs of one
  // document and the three documents of one job, each once under its key.
  assert.equal(agent.state.jobs.filter((r) => r.outcome === 'delivered')
    .map((r) => service.stored(deliveryKey(r.nativeJobUuid, r.document)).length).join(), '1,1,1,1,1,1');
});

test('the token revoked on the service: not connected, and connecting again works', async () => {
  service.revokeTokens('alice');
  const job = agent.print(pdf('after revocation'), 'Widerrufen');
  assert.deepEqual(await job.verdict, { ok: false });
  await agent.waitState('not connected', (s) => s.connected === false);
  assert.equal(service.stored(job.nativeJobUuid).length, 0);
  assert.equal(keyring.secret, undefined, 'the dead token is still in the keyring');

  await agent.connect();
  await agent.waitState('connected again', (s) => s.connected === true && !s.busy);
  assert.equal(typeof keyring.secret, 'string');
  const again = agent.print(pdf('connected again'), 'Wieder verbunden');
  assert.deepEqual(await again.verdict, { ok: true });
  assert.equal(service.stored(again.nativeJobUuid).length, 1);
});

test('a locked keyring: no prompt, not connected, a clear status', async (t) => {
  keyring.locked = true;
  try {
    await t.test('at start', async () => {
      await freshAgent();
      await agent.waitState('the keyring refusal', (s) => s.code === 'SECRET_UNAVAILABLE');
      assert.equal(agent.state.connected, false);
      assert.deepEqual(agent.browserUrls, [], 'a browser was opened');
      const job = agent.print(pdf('keyring locked'), 'Gesperrt');
      assert.deepEqual(await job.verdict, { ok: false });
      assert.equal(service.stored(job.nativeJobUuid).length, 0);
    });

    await t.test('signing in while it is locked keeps nothing', async () => {
      const secretBefore = keyring.secret;
      await agent.connect();
      await agent.waitState('the keyring refusal', (s) => s.code === 'SECRET_UNAVAILABLE' && !s.busy);
      assert.equal(agent.state.connected, false);
      assert.equal(keyring.secret, secretBefore);
    });
  } finally {
    keyring.locked = false;
  }

  await t.test('unlocked, the stored sign-in comes back', async () => {
    agent.send({ type: 'control', action: 'session', locked: false });
    await agent.waitState('connected', (s) => s.connected === true);
  });
});
