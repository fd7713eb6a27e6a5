'use strict';

const assert = require('node:assert/strict');
const http = require('node:http');
const { describe, it } = require('node:test');
const oauth = require('../oauth');

// One GET to the loopback listener, as the browser makes it.
function visit(uri, query) {
  return new Promise((resolve, reject) => {
    const url = new URL(uri);
    if (query) url.search = new URLSearchParams(query).toString();
    const req = http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body, headers: res.headers }));
    });
    req.on('error', reject);
  });
}

function resultOf(body) {
  const m = /data-result="([a-z]+)"/.exec(body);
  return m && m[1];
}

describe('PKCE', () => {
  it('derives the S256 challenge of the example in RFC 7636', () => {
    assert.equal(oauth.challengeOf('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk'),
      'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });

  it('makes a fresh verifier of 43 unreserved characters each time, with its challenge', () => {
    const a = oauth.pkce();
    const b = oauth.pkce();
    assert.match(a.verifier, /^[A-Za-z0-9_-]{43}$/);
    assert.notEqual(a.verifier, b.verifier);
    assert.equal(a.challenge, oauth.challengeOf(a.verifier));
    assert.equal(a.method, 'S256');
    assert.notEqual(oauth.newState(), oauth.newState());
  });

  it('asks for the code with the challenge and the loopback redirect', () => {
    const url = new URL(oauth.authorizeUrl('https://app.belvane.test:8443', {
      clientId: 'belvane-printer', redirectUri: 'http://127.0.0.1:5000/callback', state: 's t', challenge: 'c',
    }));
    assert.equal(url.origin, 'https://app.belvane.test:8443');
    assert.equal(url.pathname, '/oauth/authorize');
    assert.equal(url.hash, '');
    assert.deepEqual(Object.fromEntries(url.searchParams), {
      response_type: 'code', client_id: 'belvane-printer', redirect_uri: 'http://127.0.0.1:5000/callback',
      state: 's t', code_challenge: 'c', code_challenge_method: 'S256',
    });
  });
});

describe('loopback redirect', () => {
  const STATE = oauth.newState();
  const cases = [
    ['the code with the right state', { code: 'abc', state: STATE }, 'code', 200, 'connected'],
    ['a forged state', { code: 'abc', state: oauth.newState() }, 'refused', 400, 'refused'],
    ['no state', { code: 'abc' }, 'refused', 400, 'refused'],
    ['the state of another sign-in that is a prefix', { code: 'abc', state: STATE.slice(0, 20) }, 'refused', 400, 'refused'],
    ['a cancel', { error: 'access_denied', state: STATE }, 'cancelled', 200, 'cancelled'],
    ['a cancel with a forged state', { error: 'access_denied', state: 'x' }, 'refused', 400, 'refused'],
    ['another error', { error: 'server_error', state: STATE }, 'failed', 200, 'failed'],
    ['no code', { state: STATE }, 'failed', 400, 'failed'],
  ];
  for (const [name, query, kind, status, shown] of cases) {
    it(`ends the wait on ${name} and closes the listener`, async () => {
      const redirect = await oauth.LoopbackRedirect.open({ timeoutMs: 10000 });
      assert.equal(redirect.server.address().address, '127.0.0.1');
      assert.match(redirect.uri, /^http:\/\/127\.0\.0\.1:\d+\/callback$/);
      const waiting = redirect.wait(STATE);
      const page = visit(redirect.uri, query);
      const result = await waiting;
      assert.equal(result.kind, kind);
      if (kind === 'code') {
        assert.equal(result.code, 'abc');
        redirect.respond('connected');  // the browser waits for the exchange's outcome
      }
      const { status: got, body, headers } = await page;
      assert.equal(got, status);
      assert.equal(resultOf(body), shown);
      assert.equal(headers['cache-control'], 'no-store');
      assert.equal(body.includes('abc'), false, 'the page does not echo the code');
      // One answer per sign-in: the port takes nothing more.
      await assert.rejects(visit(redirect.uri, { code: 'again', state: STATE }), { code: 'ECONNREFUSED' });
    });
  }

  it('answers other paths with 404 and keeps waiting', async () => {
    const redirect = await oauth.LoopbackRedirect.open({ timeoutMs: 10000 });
    const waiting = redirect.wait(STATE);
    const favicon = await visit(redirect.uri.replace('/callback', '/favicon.ico'));
    assert.equal(favicon.status, 404);
    const page = visit(redirect.uri, { error: 'access_denied', state: STATE });
    assert.equal((await waiting).kind, 'cancelled');
    assert.equal((await page).status, 200);
  });

  it('closes when nobody comes back in time', async () => {
    const redirect = await oauth.LoopbackRedirect.open({ timeoutMs: 50 });
    assert.equal((await redirect.wait(STATE)).kind, 'timeout');
    await assert.rejects(visit(redirect.uri, { code: 'late', state: STATE }), { code: 'ECONNREFUSED' });
  });

  it('tells a browser that is still waiting when the sign-in is dropped', async () => {
    const redirect = await oauth.LoopbackRedirect.open({ timeoutMs: 10000 });
    const waiting = redirect.wait(STATE);
    const page = visit(redirect.uri, { code: 'abc', state: STATE });
    assert.equal((await waiting).kind, 'code');
    redirect.close();
    const { status, body } = await page;
    assert.equal(status, 400);
    assert.equal(resultOf(body), 'failed');
  });
});
