'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const { describe, it, before, after } = require('node:test');
const { Service, addAccount, connect, upload, pdf, HOST, CLIENT_ID } = require('./helpers');

const MAX = 20 * 1024 * 1024;

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

function byKey(service, token, key) {
  return service.json('GET', `/api/print-operations/by-key/${key}`, { headers: { Authorization: `Bearer ${token}` } });
}

// Sends headers at once and the body in pieces, so that an early answer can be
// seen before the body is done; resolves with the status and how much was sent.
function streamUpload(service, token, { total, contentLength, chunk = 64 * 1024 }) {
  return new Promise((resolve, reject) => {
    const headers = {
      Authorization: `Bearer ${token}`, 'Idempotency-Key': crypto.randomUUID(), 'Content-Type': 'application/pdf',
    };
    if (contentLength !== undefined) headers['Content-Length'] = contentLength;
    let sent = 0;
    let answered = null;
    const req = https.request({
      host: '127.0.0.1', port: service.port, servername: HOST, ca: fs.readFileSync(service.ca.ca),
      method: 'POST', path: '/api/print-operations', headers, agent: false,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        answered = { status: res.statusCode, body: JSON.parse(Buffer.concat(chunks).toString()), sentBeforeAnswer: sent };
        resolve(answered);
      });
    });
    req.on('error', (err) => {
      // The service drops the connection after its answer; a write that fails then is expected.
      if (!answered) setTimeout(() => (answered ? resolve(answered) : reject(err)), 100);
    });
    const piece = Buffer.alloc(chunk, 0x20);
    piece.write('%PDF-1.4\n');
    const pump = () => {
      while (sent < total && answered === null) {
        const n = Math.min(chunk, total - sent);
        sent += n;
        if (!req.write(n === chunk ? piece : piece.subarray(0, n))) {
          req.once('drain', pump);
          return;
        }
      }
      if (sent >= total) req.end();
    };
    pump();
  });
}

describe('print operations', () => {
  let service;
  // Access tokens live two seconds here, for the expired token.
  let shortLived;
  let alice;
  let bob;
  before(async () => {
    service = new Service();
    shortLived = new Service({ args: ['--access-ttl', '2'] });
    for (const s of [service, shortLived]) {
      addAccount(s.data, 'alice', 'alice-pw');
      addAccount(s.data, 'bob', 'bob-pw');
      await s.start();
    }
    alice = await connect(service, 'alice', 'alice-pw');
    bob = await connect(service, 'bob', 'bob-pw');
  });
  after(async () => {
    for (const s of [service, shortLived]) {
      await s.stop();
      s.remove();
    }
  });

  it('stores a new document once and answers with the operation', async () => {
    const key = crypto.randomUUID();
    const doc = pdf('new');
    const before = Date.now();
    const res = await upload(service, alice.access_token, key, doc, { title: 'Rechnung März — 2/3 <b>' });
    assert.equal(res.status, 201);
    assert.match(res.json.id, /^[0-9a-f-]{36}$/);
    assert.equal(res.json.key, key);
    assert.equal(res.json.title, 'Rechnung März — 2/3 <b>');
    assert.equal(res.json.size, doc.length);
    assert.equal(res.json.sha256, sha256(doc));
    assert.ok(res.json.receivedAt >= before && res.json.receivedAt <= Date.now());
    const found = await byKey(service, alice.access_token, key);
    assert.equal(found.status, 200);
    assert.deepEqual(found.json, res.json);
  });

  it('answers the same operation for the same key and bytes, storing nothing new', async () => {
    const key = crypto.randomUUID();
    const first = await upload(service, alice.access_token, key, pdf('twice'));
    const again = await upload(service, alice.access_token, key, pdf('twice'), { title: 'another title' });
    assert.equal(first.status, 201);
    assert.equal(again.status, 200);
    assert.deepEqual(again.json, first.json);
    const page = await service.request('GET', '/accounting/incoming-invoices/print-operations',
      { headers: { Cookie: `bv_session=${alice.session}` } });
    assert.equal(page.body.toString().split(`data-key="${key}"`).length - 1, 1, 'one row for the key');
  });

  it('stores one copy when the same key arrives on several connections at once', async () => {
    const key = crypto.randomUUID();
    const doc = Buffer.alloc(2 * 1024 * 1024, 0x20);
    doc.write('%PDF-1.4\n');
    const all = await Promise.all(Array.from({ length: 6 }, () => upload(service, alice.access_token, key, doc)));
    assert.deepEqual(all.map((r) => r.status).sort(), [200, 200, 200, 200, 200, 201]);
    assert.equal(new Set(all.map((r) => r.json.id)).size, 1);
  });

  it('refuses other bytes under a key already used', async () => {
    const key = crypto.randomUUID();
    assert.equal((await upload(service, alice.access_token, key, pdf('one'))).status, 201);
    const other = await upload(service, alice.access_token, key, pdf('two'));
    assert.equal(other.status, 409);
    assert.deepEqual(other.json, { error: 'key_reused' });
    assert.equal((await byKey(service, alice.access_token, key)).json.sha256, sha256(pdf('one')));
  });

  it("keeps each user's keys apart", async () => {
    const key = crypto.randomUUID();
    const a = await upload(service, alice.access_token, key, pdf('alice'));
    const b = await upload(service, bob.access_token, key, pdf('bob'));
    assert.equal(a.status, 201);
    assert.equal(b.status, 201);
    assert.notEqual(a.json.id, b.json.id);
    assert.equal((await byKey(service, bob.access_token, key)).json.sha256, sha256(pdf('bob')));
    const unknown = await byKey(service, bob.access_token, crypto.randomUUID());
    assert.equal(unknown.status, 404);
    assert.deepEqual(unknown.json, { error: 'not_found' });
  });

  it('takes a document of exactly the limit', async () => {
    const doc = Buffer.alloc(MAX, 0x20);
    doc.write('%PDF-1.7\n');
    const res = await upload(service, alice.access_token, crypto.randomUUID(), doc);
    assert.equal(res.status, 201);
    assert.equal(res.json.size, MAX);
    assert.equal(res.json.sha256, sha256(doc));
  });

  describe('too large', () => {
    it('refuses a stated length over the limit before the body is sent', async () => {
        const res = await streamUpload(service, alice.access_token, { total: MAX + 1, contentLength: 1024 ** 3 });
      assert.equal(res.status, 413);
      assert.deepEqual(res.body, { error: 'too_large' });
      assert.ok(res.sentBeforeAnswer < MAX / 2, `answered after ${res.sentBeforeAnswer} bytes`);
    });

    it('refuses a chunked body once it passes the limit', async () => {
        // Far more than the limit and what socket buffers hold, so that an answer
      // given only at the body's end would show.
      const res = await streamUpload(service, alice.access_token, { total: 4 * MAX });
      assert.equal(res.status, 413);
      assert.ok(res.sentBeforeAnswer < 2 * MAX, `answered after ${res.sentBeforeAnswer} bytes`);
    });

    it('refuses 100-continue with an oversized length without taking the body', async () => {
        const status = await new Promise((resolve, reject) => {
        const req = https.request({
          host: '127.0.0.1', port: service.port, servername: HOST, ca: fs.readFileSync(service.ca.ca),
          method: 'POST', path: '/api/print-operations', agent: false,
          headers: {
            Authorization: `Bearer ${alice.access_token}`, 'Idempotency-Key': crypto.randomUUID(),
            'Content-Type': 'application/pdf', 'Content-Length': MAX + 1, Expect: '100-continue',
          },
        }, (res) => { res.resume(); resolve(res.statusCode); });
        req.on('continue', () => reject(new Error('the service asked for the body')));
        req.on('error', reject);
        req.flushHeaders();
      });
      assert.equal(status, 413);
    });

    it('takes a document sent after 100-continue', async () => {
        const doc = pdf('continued');
      const res = await new Promise((resolve, reject) => {
        const req = https.request({
          host: '127.0.0.1', port: service.port, servername: HOST, ca: fs.readFileSync(service.ca.ca),
          method: 'POST', path: '/api/print-operations', agent: false,
          headers: {
            Authorization: `Bearer ${alice.access_token}`, 'Idempotency-Key': crypto.randomUUID(),
            'Content-Type': 'application/pdf', 'Content-Length': doc.length, Expect: '100-continue',
          },
        }, (r) => {
          const chunks = [];
          r.on('data', (c) => chunks.push(c));
          r.on('end', () => resolve({ status: r.statusCode, json: JSON.parse(Buffer.concat(chunks)) }));
        });
        req.on('continue', () => req.end(doc));
        req.on('error', reject);
        req.flushHeaders();
      });
      assert.equal(res.status, 201);
      assert.equal(res.json.sha256, sha256(doc));
    });

    it('still serves after refusing', async () => {
      const res = await upload(service, alice.access_token, crypto.randomUUID(), pdf('after'));
      assert.equal(res.status, 201);
    });
  });

  describe('bad requests', () => {
    const cases = [
      ['not a PDF', { body: Buffer.from('<html>not a pdf</html>') }, /not a PDF/],
      ['an empty body', { body: Buffer.alloc(0) }, /not a PDF/],
      ['another content type', { type: 'text/plain' }, /Content-Type/],
      ['an upper-case key', { key: crypto.randomUUID().toUpperCase() }, /Idempotency-Key/],
      ['a key that is no UUID', { key: 'job-17' }, /Idempotency-Key/],
      ['no key', { key: null }, /Idempotency-Key/],
      ['a title that is not percent-encoded UTF-8', { rawTitle: '%E0%A4%A' }, /X-Document-Title/],
      ['a title of invalid UTF-8', { rawTitle: '%C3%28' }, /X-Document-Title/],
      ['an overlong title', { rawTitle: 'x'.repeat(1025) }, /X-Document-Title/],
    ];
    for (const [name, c, message] of cases) {
      it(`answers 400 for ${name} and stores nothing`, async () => {
            const key = c.key === undefined ? crypto.randomUUID() : c.key;
        const headers = {};
        if (c.rawTitle !== undefined) headers['X-Document-Title'] = c.rawTitle;
        if (key === null) headers['Idempotency-Key'] = undefined;
        const res = await upload(service, alice.access_token, key || '', c.body || pdf(), { type: c.type, headers });
        assert.equal(res.status, 400);
        assert.equal(res.json.error, 'bad_request');
        assert.match(res.json.error_description, message);
        if (key && /^[0-9a-f-]{36}$/.test(key)) assert.equal((await byKey(service, alice.access_token, key)).status, 404);
      });
    }

    it('answers 404 and 405 for what it does not have', async () => {
      assert.equal((await service.request('GET', '/api/nothing')).status, 404);
      assert.equal((await service.request('GET', '/api/print-operations')).status, 405);
    });
  });

  describe('tokens', () => {
    const cases = [
      ['no token', async () => undefined],
      ['a malformed token', async () => 'Bearer nonsense'],
      ['an unknown token', async () => `Bearer ${'A'.repeat(43)}`],
      ['a refresh token in place of an access token', async () => `Bearer ${(await connect(service, 'alice', 'alice-pw')).refresh_token}`],
      ['another scheme', async () => `Basic ${Buffer.from('alice:alice-pw').toString('base64')}`],
      ['an expired token', async () => {
        const t = await connect(shortLived, 'alice', 'alice-pw');
        await new Promise((r) => setTimeout(r, 2200));
        return `Bearer ${t.access_token}`;
      }, () => shortLived],
      ['a revoked token', async () => {
        const t = await connect(service, 'alice', 'alice-pw');
        await service.form('/oauth/revoke', { token: t.refresh_token, client_id: CLIENT_ID });
        return `Bearer ${t.access_token}`;
      }],
    ];
    for (const [name, authorization, which = () => service] of cases) {
      it(`answers 401 to ${name}, for the upload and the lookup`, async () => {
        const svc = which();
        const auth = await authorization();
        const key = crypto.randomUUID();
        const headers = { 'Idempotency-Key': key, 'Content-Type': 'application/pdf' };
        if (auth) headers.Authorization = auth;
        const up = await svc.json('POST', '/api/print-operations', { headers, body: pdf(name) });
        assert.equal(up.status, 401);
        assert.deepEqual(up.json, { error: 'invalid_token' });
        assert.match(up.headers['www-authenticate'], /^Bearer error="invalid_token"/);
        const look = await svc.json('GET', `/api/print-operations/by-key/${key}`, { headers: auth ? { Authorization: auth } : {} });
        assert.equal(look.status, 401);
        const t = await connect(svc, 'alice', 'alice-pw');
        assert.equal((await byKey(svc, t.access_token, key)).status, 404, 'nothing was stored');
      });
    }
  });

  it('stores nothing of an upload cut off before its end', async () => {
    const key = crypto.randomUUID();
    const doc = Buffer.alloc(1024 * 1024, 0x20);
    doc.write('%PDF-1.4\n');
    const log = service.stderr;
    await new Promise((resolve) => {
      const req = https.request({
        host: '127.0.0.1', port: service.port, servername: HOST, ca: fs.readFileSync(service.ca.ca),
        method: 'POST', path: '/api/print-operations', agent: false,
        headers: {
          Authorization: `Bearer ${alice.access_token}`, 'Idempotency-Key': key, 'Content-Type': 'application/pdf',
          'Content-Length': doc.length,
        },
      });
      req.on('error', () => resolve());
      req.write(doc.subarray(0, doc.length / 2), () => setTimeout(() => req.destroy(), 100));
    });
    // The service is still serving, has nothing under the key, and said nothing of it.
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await byKey(service, alice.access_token, key)).status, 404);
    assert.equal(service.stderr, log);
    assert.equal((await upload(service, alice.access_token, key, pdf('whole'))).status, 201);
  });

  it('keeps everything across a restart', async () => {
    const key = crypto.randomUUID();
    const doc = pdf('kept');
    const stored = await upload(service, alice.access_token, key, doc, { title: 'Kept' });
    assert.equal(stored.status, 201);
    assert.equal((await service.stop()).code, 0);
    await service.start();
    // The refresh token, the session and the document all outlive the process.
    const r = await service.json('POST', '/oauth/token', {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: alice.refresh_token, client_id: CLIENT_ID }).toString(),
    });
    assert.equal(r.status, 200);
    const found = await byKey(service, r.json.access_token, key);
    assert.deepEqual(found.json, stored.json);
    assert.equal((await upload(service, r.json.access_token, key, doc)).status, 200);
    const file = await service.request('GET', `/accounting/incoming-invoices/print-operations/${stored.json.id}.pdf`,
      { headers: { Cookie: `bv_session=${alice.session}` } });
    assert.equal(file.status, 200);
    assert.ok(file.body.equals(doc));
  });

  it('logs no document bytes', () => {
    assert.equal(service.stderr.includes('%PDF'), false);
  });
});
