'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const {
  Service, addAccount, revokeTokens, pkce, authorizeQuery, setCookies, formOf, cookieHeader, signIn, redirectParams,
  connect, upload, pdf, CLIENT_ID, REDIRECT,
} = require('./helpers');

const PASSWORD = 'correct horse';

function exchange(service, fields) {
  return service.json('POST', '/oauth/token', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ grant_type: 'authorization_code', client_id: CLIENT_ID, redirect_uri: REDIRECT, ...fields }).toString(),
  });
}

function tokenForm(service, fields) {
  return service.json('POST', '/oauth/token', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
}

async function codeFor(service, p = pkce(), extra = {}) {
  const { res } = await signIn(service, { user: 'alice', password: PASSWORD, query: authorizeQuery({ pkce: p, ...extra }) });
  assert.equal(res.status, 302);
  return redirectParams(res).params.code;
}

async function uploadStatus(service, token) {
  return (await upload(service, token, crypto.randomUUID(), pdf())).status;
}

describe('OAuth', () => {
  let service;
  before(async () => {
    service = new Service();
    addAccount(service.data, 'alice', PASSWORD);
    addAccount(service.data, 'bob', 'bob-password');
    await service.start();
  });
  after(async () => {
    const { code } = await service.stop();
    assert.equal(code, 0, 'SIGTERM ends the service cleanly');
    service.remove();
  });

  describe('the sign-in page', () => {
    it('shows the form with its fields, a form token and a browser cookie', async () => {
      const res = await service.request('GET', authorizeQuery());
      assert.equal(res.status, 200);
      assert.match(res.headers['content-type'], /^text\/html/);
      const html = res.body.toString();
      for (const id of ['username', 'password', 'sign-in', 'cancel']) assert.match(html, new RegExp(`id="${id}"`));
      assert.match(html, /<form method="post" action="\/oauth\/authorize">/);
      const form = formOf(res);
      assert.match(form.token, /^[A-Za-z0-9_-]{43}$/);
      const c = setCookies(res).bv_form.line;
      for (const attr of ['HttpOnly', 'Secure', 'SameSite=Lax']) assert.ok(c.includes(attr), c);
      assert.equal(res.headers['x-frame-options'], 'DENY');
    });

    const refused = [
      ['an unknown client', { client_id: 'other' }],
      ['no client', { client_id: undefined }],
      ['a redirect to another host', { redirect_uri: 'https://evil.example/cb' }],
      ['a redirect to localhost by name', { redirect_uri: 'http://localhost:48211/cb' }],
      ['an https loopback redirect', { redirect_uri: 'https://127.0.0.1:48211/cb' }],
      ['a loopback redirect without a port', { redirect_uri: 'http://127.0.0.1/cb' }],
      ['a loopback redirect with a user', { redirect_uri: 'http://x@127.0.0.1:48211/cb' }],
      ['a loopback redirect with a fragment', { redirect_uri: 'http://127.0.0.1:48211/cb#x' }],
      ['a lookalike loopback host', { redirect_uri: 'http://127.0.0.1.evil.example:48211/cb' }],
      ['port 0', { redirect_uri: 'http://127.0.0.1:0/cb' }],
      ['the plain method', { code_challenge_method: 'plain' }],
      ['no challenge', { code_challenge: undefined }],
      ['a short challenge', { code_challenge: 'abc' }],
      ['another response type', { response_type: 'token' }],
      ['no state', { state: undefined }],
    ];
    for (const [name, override] of refused) {
      it(`refuses ${name} with a page and no redirect`, async () => {
        const res = await service.request('GET', authorizeQuery(override));
        assert.equal(res.status, 400);
        assert.equal(res.headers.location, undefined);
        assert.match(res.body.toString(), /<h1 id="title">Sign-in refused<\/h1>/);
        assert.doesNotMatch(res.body.toString(), /form_token/);
      });
    }

    it('refuses a repeated parameter', async () => {
      const res = await service.request('GET', `${authorizeQuery()}&redirect_uri=${encodeURIComponent('https://evil.example/')}`);
      assert.equal(res.status, 400);
      assert.equal(res.headers.location, undefined);
    });

    it('takes the IPv6 loopback address and keeps a query of the redirect', async () => {
      const redirect = 'http://[::1]:50123/done?from=printer';
      const { res } = await signIn(service, { user: 'alice', password: PASSWORD, query: authorizeQuery({ redirect_uri: redirect }) });
      assert.equal(res.status, 302);
      const { url, params } = redirectParams(res);
      assert.equal(`${url.protocol}//${url.host}${url.pathname}`, 'http://[::1]:50123/done');
      assert.equal(params.from, 'printer');
      assert.equal(params.state, 'state-1');
    });

    it('escapes what it puts into the page', async () => {
      // state is echoed to the client only, never into HTML; the form token is ours.
      const res = await service.request('GET', authorizeQuery({ state: '"><script>alert(1)</script>' }));
      assert.equal(res.status, 200);
      assert.doesNotMatch(res.body.toString(), /<script>/);
    });
  });

  describe('signing in', () => {
    it('redirects with a code and the state, and sets a session cookie', async () => {
      const { res } = await signIn(service, { user: 'alice', password: PASSWORD, query: authorizeQuery({ state: 'a b&c' }) });
      assert.equal(res.status, 302);
      const { url, params } = redirectParams(res);
      assert.equal(`${url.origin}${url.pathname}`, REDIRECT);
      assert.match(params.code, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(params.state, 'a b&c');
      const c = setCookies(res).bv_session.line;
      for (const attr of ['HttpOnly', 'Secure', 'SameSite=Lax', 'Path=/']) assert.ok(c.includes(attr), c);
    });

    const wrong = [
      ['a wrong password', 'alice', 'wrong'],
      ["another account's password", 'alice', 'bob-password'],
      ['an unknown user', 'mallory', PASSWORD],
      ['an empty password', 'alice', ''],
    ];
    for (const [name, user, password] of wrong) {
      it(`shows the page again with a message for ${name}`, async () => {
        const { res, form } = await signIn(service, { user, password });
        assert.equal(res.status, 200);
        assert.equal(res.headers.location, undefined);
        const again = formOf(res, form.jar);
        assert.match(again.html, /id="message" role="alert">The user name or the password is wrong/);
        assert.notEqual(again.token, form.token, 'a fresh form token');
        assert.equal(setCookies(res).bv_session, undefined);
        // The fresh form still signs in, to the same redirect.
        const ok = await service.form('/oauth/authorize',
          { form_token: again.token, username: 'alice', password: PASSWORD, action: 'sign-in' }, { Cookie: cookieHeader(again.jar) });
        assert.equal(ok.status, 302);
        assert.equal(redirectParams(ok).params.state, 'state-1');
      });
    }

    it('cancel redirects with access_denied and the state, and grants nothing', async () => {
      const { res } = await signIn(service, { user: '', password: '', action: 'cancel' });
      assert.equal(res.status, 302);
      const { params } = redirectParams(res);
      assert.deepEqual(params, { error: 'access_denied', state: 'state-1' });
      assert.equal(setCookies(res).bv_session, undefined);
    });

    it('refuses a form token used twice', async () => {
      const page = await service.request('GET', authorizeQuery());
      const form = formOf(page);
      const fields = { form_token: form.token, username: 'alice', password: PASSWORD, action: 'sign-in' };
      const first = await service.form('/oauth/authorize', fields, { Cookie: cookieHeader(form.jar) });
      assert.equal(first.status, 302);
      const second = await service.form('/oauth/authorize', fields, { Cookie: cookieHeader(form.jar) });
      assert.equal(second.status, 400);
      assert.equal(second.headers.location, undefined);
      assert.match(second.body.toString(), /expired or was already used/);
    });

    const forged = [
      ['without the browser cookie', (form) => ({ token: form.token, cookie: '' })],
      ["with another browser's cookie", (form) => ({ token: form.token, cookie: 'bv_form=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' })],
      ['with a made-up form token', (form) => ({ token: 'B'.repeat(43), cookie: cookieHeader(form.jar) })],
      ['without a form token', (form) => ({ token: undefined, cookie: cookieHeader(form.jar) })],
    ];
    for (const [name, make] of forged) {
      it(`refuses a form submitted ${name}`, async () => {
        const form = formOf(await service.request('GET', authorizeQuery()));
        const { token, cookie } = make(form);
        const fields = { username: 'alice', password: PASSWORD, action: 'sign-in' };
        if (token !== undefined) fields.form_token = token;
        const res = await service.form('/oauth/authorize', fields, cookie ? { Cookie: cookie } : {});
        assert.equal(res.status, 400);
        assert.equal(res.headers.location, undefined);
        assert.equal(setCookies(res).bv_session, undefined);
      });
    }

    it('refuses an oversized form without reading it', async () => {
      const res = await service.request('POST', '/oauth/authorize', {
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `a=${'x'.repeat(20000)}`,
      });
      assert.equal(res.status, 413);
    });
  });

  describe('the token endpoint', () => {
    it('exchanges a code for tokens, refreshes without rotating, and revokes', async () => {
      const p = pkce();
      const code = await codeFor(service, p);
      const tok = await exchange(service, { code, code_verifier: p.verifier });
      assert.equal(tok.status, 200);
      assert.equal(tok.headers['cache-control'], 'no-store');
      assert.equal(tok.json.token_type, 'Bearer');
      assert.equal(tok.json.expires_in, 3600);
      assert.match(tok.json.access_token, /^[A-Za-z0-9_-]{43}$/);
      assert.match(tok.json.refresh_token, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(tok.json.account, 'alice');
      assert.equal(await uploadStatus(service, tok.json.access_token), 201);

      const r1 = await tokenForm(service, { grant_type: 'refresh_token', refresh_token: tok.json.refresh_token, client_id: CLIENT_ID });
      assert.equal(r1.status, 200);
      assert.equal(r1.json.refresh_token, undefined, 'the refresh token stays the same');
      assert.notEqual(r1.json.access_token, tok.json.access_token);
      assert.equal(r1.json.account, 'alice');
      // A lost answer loses nothing: the same refresh token works again.
      const r2 = await tokenForm(service, { grant_type: 'refresh_token', refresh_token: tok.json.refresh_token, client_id: CLIENT_ID });
      assert.equal(r2.status, 200);
      assert.equal(await uploadStatus(service, r1.json.access_token), 201);

      const rv = await tokenForm(service, { token: tok.json.refresh_token, client_id: CLIENT_ID });
      assert.equal(rv.status, 400, 'the revoke form is not a grant');
      const revoked = await service.form('/oauth/revoke', { token: tok.json.refresh_token, client_id: CLIENT_ID });
      assert.equal(revoked.status, 200);
      const after = await tokenForm(service, { grant_type: 'refresh_token', refresh_token: tok.json.refresh_token, client_id: CLIENT_ID });
      assert.equal(after.status, 400);
      assert.equal(after.json.error, 'invalid_grant');
      for (const access of [tok.json.access_token, r1.json.access_token, r2.json.access_token]) {
        assert.equal(await uploadStatus(service, access), 401, 'its access tokens went with it');
      }
    });

    it('names the account that signed in, not the first one', async () => {
      const p = pkce();
      const { res } = await signIn(service, { user: 'bob', password: 'bob-password', query: authorizeQuery({ pkce: p }) });
      const tok = await exchange(service, { code: redirectParams(res).params.code, code_verifier: p.verifier });
      assert.equal(tok.json.account, 'bob');
      const again = await tokenForm(service, { grant_type: 'refresh_token', refresh_token: tok.json.refresh_token, client_id: CLIENT_ID });
      assert.equal(again.json.account, 'bob');
    });

    it('revokes a single access token and keeps the refresh token', async () => {
      const t = await connect(service, 'alice', PASSWORD);
      assert.equal((await service.form('/oauth/revoke', { token: t.access_token, client_id: CLIENT_ID, token_type_hint: 'access_token' })).status, 200);
      assert.equal(await uploadStatus(service, t.access_token), 401);
      const r = await tokenForm(service, { grant_type: 'refresh_token', refresh_token: t.refresh_token, client_id: CLIENT_ID });
      assert.equal(r.status, 200);
    });

    it('answers 200 to the revocation of an unknown token', async () => {
      const res = await service.form('/oauth/revoke', { token: 'not-a-token', client_id: CLIENT_ID });
      assert.equal(res.status, 200);
    });

    it('refuses a verifier that does not match the challenge, and burns the code', async () => {
      const p = pkce();
      const code = await codeFor(service, p);
      const bad = await exchange(service, { code, code_verifier: pkce().verifier });
      assert.equal(bad.status, 400);
      assert.equal(bad.json.error, 'invalid_grant');
      const good = await exchange(service, { code, code_verifier: p.verifier });
      assert.equal(good.json.error, 'invalid_grant', 'a code gets one attempt');
    });

    it('refuses a code used twice and withdraws what the first use granted', async () => {
      const p = pkce();
      const code = await codeFor(service, p);
      const first = await exchange(service, { code, code_verifier: p.verifier });
      assert.equal(first.status, 200);
      const second = await exchange(service, { code, code_verifier: p.verifier });
      assert.equal(second.status, 400);
      assert.equal(second.json.error, 'invalid_grant');
      assert.equal(await uploadStatus(service, first.json.access_token), 401);
      const r = await tokenForm(service, { grant_type: 'refresh_token', refresh_token: first.json.refresh_token, client_id: CLIENT_ID });
      assert.equal(r.json.error, 'invalid_grant');
    });

    it('refuses an expired code', async () => {
      const shortLived = new Service({ args: ['--code-ttl', '1'] });
      try {
        addAccount(shortLived.data, 'alice', PASSWORD);
        await shortLived.start();
        const p = pkce();
        const code = await codeFor(shortLived, p);
        await new Promise((r) => setTimeout(r, 1200));
        const res = await exchange(shortLived, { code, code_verifier: p.verifier });
        assert.equal(res.status, 400);
        assert.equal(res.json.error, 'invalid_grant');
        assert.match(res.json.error_description, /expired/);
      } finally {
        await shortLived.stop();
        shortLived.remove();
      }
    });

    it('refuses a code presented with another redirect URI', async () => {
      const p = pkce();
      const code = await codeFor(service, p);
      const res = await exchange(service, { code, code_verifier: p.verifier, redirect_uri: 'http://127.0.0.1:48212/callback' });
      assert.equal(res.json.error, 'invalid_grant');
    });

    const malformed = [
      ['another client', { client_id: 'other' }, 'invalid_client'],
      ['no client', { client_id: '' }, 'invalid_client'],
      ['no grant type', { grant_type: '' }, 'invalid_request'],
      ['an unknown grant type', { grant_type: 'password' }, 'unsupported_grant_type'],
      ['no verifier', { code_verifier: '' }, 'invalid_request'],
      ['a short verifier', { code_verifier: 'abc' }, 'invalid_request'],
      ['an unknown code', { code: 'C'.repeat(43) }, 'invalid_grant'],
    ];
    for (const [name, fields, error] of malformed) {
      it(`answers ${error} for ${name}`, async () => {
        const p = pkce();
        const body = { grant_type: 'authorization_code', code: 'C'.repeat(43), code_verifier: p.verifier, client_id: CLIENT_ID, redirect_uri: REDIRECT, ...fields };
        for (const k of Object.keys(body)) if (body[k] === '') delete body[k];
        const res = await tokenForm(service, body);
        assert.equal(res.status, 400);
        assert.equal(res.json.error, error);
        assert.equal(typeof res.json.error_description, 'string');
      });
    }

    it('refuses a token request that is not a form, or too large', async () => {
      const json = await service.json('POST', '/oauth/token', { headers: { 'Content-Type': 'application/json' }, body: '{}' });
      assert.equal(json.status, 400);
      assert.equal(json.json.error, 'invalid_request');
      const big = await service.json('POST', '/oauth/token', {
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `grant_type=${'x'.repeat(17000)}`,
      });
      assert.equal(big.status, 413);
    });

    it('revoke-tokens on the command line ends every grant of that user only', async () => {
      const a = await connect(service, 'alice', PASSWORD);
      const b = await connect(service, 'bob', 'bob-password');
      assert.match(revokeTokens(service.data, 'alice'), /^revoked [1-9]\d*\n$/);
      assert.equal(await uploadStatus(service, a.access_token), 401);
      const r = await tokenForm(service, { grant_type: 'refresh_token', refresh_token: a.refresh_token, client_id: CLIENT_ID });
      assert.equal(r.json.error, 'invalid_grant');
      assert.equal(await uploadStatus(service, b.access_token), 201);
    });
  });

  it('keeps no secret in the clear, in its files or its log', async () => {
    const t = await connect(service, 'alice', PASSWORD);
    const secrets = [PASSWORD, 'bob-password', t.access_token, t.refresh_token, t.session];
    const files = fs.readdirSync(service.data).map((f) => fs.readFileSync(path.join(service.data, f)));
    for (const s of secrets) {
      for (const bytes of files) assert.equal(bytes.includes(s), false);
      assert.equal(service.stderr.includes(s), false);
    }
  });
});

describe('accounts', () => {
  it('has none built in, and add-account replaces a password', async () => {
    const service = new Service();
    try {
      await service.start();
      const none = await signIn(service, { user: 'admin', password: 'admin' });
      assert.equal(none.res.status, 200);
      assert.match(none.res.body.toString(), /wrong/);
      await service.stop();
      addAccount(service.data, 'carol', 'first');
      addAccount(service.data, 'carol', 'second');
      await service.start();
      assert.equal((await signIn(service, { user: 'carol', password: 'first' })).res.status, 200);
      assert.equal((await signIn(service, { user: 'carol', password: 'second' })).res.status, 302);
    } finally {
      await service.stop();
      service.remove();
    }
  });
});
