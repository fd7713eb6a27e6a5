'use strict';

const assert = require('node:assert/strict');
const http = require('node:http');
const { execFile } = require('node:child_process');
const { describe, it } = require('node:test');
const oauth = require('../oauth');

// One GET to the loopback listener, as the browser makes it.
function visit(uri, query, headers = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(uri);
    if (query) url.search = new URLSearchParams(query).toString();
    const req = http.get(url, { headers }, (res) => {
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
  const endings = [
    ['the code with the right state', { code: 'abc', state: STATE }, 'code', 200, 'connected'],
    ['a cancel', { error: 'access_denied', state: STATE }, 'cancelled', 200, 'cancelled'],
    ['another error', { error: 'server_error', state: STATE }, 'failed', 200, 'failed'],
    ['no code', { state: STATE }, 'failed', 400, 'failed'],
  ];
  for (const [name, query, kind, status, shown] of endings) {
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

  // Anyone may send these, so none of them may end the sign-in: afterwards
  // the right answer still connects.
  const kept = [
    ['a forged state', { code: 'abc', state: oauth.newState() }, 400, 1],
    ['no state', { code: 'abc' }, 400, 1],
    ['the state of another sign-in that is a prefix', { code: 'abc', state: STATE.slice(0, 20) }, 400, 1],
    ['a cancel with a forged state', { error: 'access_denied', state: 'x' }, 400, 1],
    ['the right state from another uid', { code: 'abc', state: STATE }, 403, 0, () => 4242],
    ['the right state from a peer the kernel does not list', { code: 'abc', state: STATE }, 403, 0, () => null],
  ];
  for (const [name, query, status, refusals, whose] of kept) {
    it(`refuses ${name} and keeps waiting for the real answer`, async () => {
      const owners = whose ? [whose] : [];
      // The first request comes from whoever the case says, the rest from the user.
      const redirect = await oauth.LoopbackRedirect.open({
        timeoutMs: 10000, uid: 1001, peerUid: async () => (owners.length ? owners.shift()() : 1001),
      });
      let refused = 0;
      redirect.onRefused = () => { refused += 1; };
      const waiting = redirect.wait(STATE);
      const { status: got, body } = await visit(redirect.uri, query);
      assert.equal(got, status);
      assert.equal(resultOf(body), 'refused');
      assert.equal(body.includes('abc'), false, 'the page does not echo the code');
      assert.equal(refused, refusals, 'a refusal the user is told of');
      const page = visit(redirect.uri, { code: 'real', state: STATE });
      assert.deepEqual(await waiting, { kind: 'code', code: 'real' });
      redirect.respond('connected');
      assert.equal((await page).status, 200);
    });
  }

  // The page after the sign-in speaks the browser's language.
  const languages = [
    ['a German browser', 'de-DE,de;q=0.9,en;q=0.8', 'de', 'Belvane Drucker ist verbunden'],
    ['an English one that also reads German', 'en-US,en;q=0.9,de;q=0.5', 'en', 'Belvane Drucker is connected'],
    ['German weighted above English', 'de;q=0.7, en;q=0.2', 'de', 'Belvane Drucker ist verbunden'],
    ['a language there are no pages for, then German', 'fr-FR,fr;q=0.9,de;q=0.3', 'de', 'Belvane Drucker ist verbunden'],
    ['a language there are no pages for alone', 'fr', 'en', 'Belvane Drucker is connected'],
    ['no header', undefined, 'en', 'Belvane Drucker is connected'],
  ];
  for (const [name, header, lang, title] of languages) {
    it(`answers ${name} in its language`, async () => {
      const redirect = await oauth.LoopbackRedirect.open({ timeoutMs: 10000 });
      const waiting = redirect.wait(STATE);
      const page = visit(redirect.uri, { code: 'abc', state: STATE },
        header === undefined ? {} : { 'Accept-Language': header });
      await waiting;
      redirect.respond('connected');
      const { body } = await page;
      assert.match(body, new RegExp(`<html lang="${lang}">`));
      assert.ok(body.includes(`<title>${title}</title>`), body);
    });
  }
  it("names the window's button as the window does", () => {
    assert.ok(oauth.page('cancelled', 'de').includes('„Konto verbinden“'));
    assert.ok(oauth.page('cancelled', 'en').includes('“Connect account”'));
  });

  // The kernel's tables as a little-endian machine prints them; the peer of
  // 127.0.0.1:5000 (us) is the socket at 127.0.0.1:40000.
  const US = { localAddress: '127.0.0.1', localPort: 5000, remoteAddress: '127.0.0.1', remotePort: 40000 };
  const HEAD = '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n';
  const row = (local, remote, uid, inode = 777) =>
    `   0: ${local} ${remote} 01 00000000:00000000 00:00000000 00000000  ${uid}        0 ${inode} 1 0000000000000000 20 4 0 10 -1\n`;
  const v4 = (port) => `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const mapped = (port) => `0000000000000000FFFF00000100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const tables = [
    ['an IPv4 peer', [HEAD + row(v4(5000), v4(40000), 0) + row(v4(40000), v4(5000), 1001), HEAD], 1001],
    ['an IPv6 socket on the IPv4-mapped address', [HEAD, HEAD + row(mapped(40000), mapped(5000), 1002)], 1002],
    ['the peer gone (only our end listed)', [HEAD + row(v4(5000), v4(40000), 0), HEAD], null],
    ['a TIME_WAIT leftover of the same ends', [HEAD + row(v4(40000), v4(5000), 0, 0), HEAD], null],
    ['the same port talking to another listener', [HEAD + row(v4(40000), v4(5001), 1001), HEAD], null],
    ['two owners for the same ends', [HEAD + row(v4(40000), v4(5000), 1001), HEAD + row(mapped(40000), mapped(5000), 1002)], null],
    ['another host on the same port', [HEAD + row('0200007F:9C40', v4(5000), 1001), HEAD], null],
    ['an IPv6 address that is not IPv4', [HEAD, HEAD + row('00000000000000000000000001000000:9C40', mapped(5000), 1001)], null],
  ];
  for (const [name, texts, uid] of tables) {
    it(`finds the peer's owner in the kernel's tables: ${name}`, () => {
      assert.equal(oauth.peerUidIn(texts, US, true), uid);
    });
  }

  it('reads addresses in either byte order', () => {
    assert.equal(oauth.tableAddress('0100007F', true), '127.0.0.1');
    assert.equal(oauth.tableAddress('7F000001', false), '127.0.0.1');
    assert.equal(oauth.tableAddress('0000000000000000FFFF00000100007F', true), '127.0.0.1');
    assert.equal(oauth.tableAddress('00000000000000000000FFFF7F000001', false), '127.0.0.1');
    assert.equal(oauth.tableAddress('0100007', true), null);
  });

  it('knows its own connections from the kernel', async () => {
    const redirect = await oauth.LoopbackRedirect.open({ timeoutMs: 10000 });
    const waiting = redirect.wait(STATE);
    const page = visit(redirect.uri, { code: 'mine', state: STATE });
    assert.deepEqual(await waiting, { kind: 'code', code: 'mine' });
    redirect.respond('connected');
    assert.equal((await page).status, 200);
  });

  it('refuses the right state from a process of another uid', { skip: process.getuid() !== 0 && 'needs root to be another uid' }, async () => {
    const redirect = await oauth.LoopbackRedirect.open({ timeoutMs: 10000 });
    const waiting = redirect.wait(STATE);
    const url = new URL(redirect.uri);
    url.search = new URLSearchParams({ code: 'theirs', state: STATE }).toString();
    const status = await new Promise((resolve, reject) => {
      execFile(process.execPath, ['-e', `require('http').get(${JSON.stringify(url.href)}, (r) => console.log(r.statusCode))`],
        { uid: 65534, gid: 65534 }, (error, stdout) => (error ? reject(error) : resolve(stdout.trim())));
    });
    assert.equal(status, '403');
    const page = visit(redirect.uri, { code: 'mine', state: STATE });
    assert.deepEqual(await waiting, { kind: 'code', code: 'mine' });
    redirect.respond('connected');
    assert.equal((await page).status, 200);
  });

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
